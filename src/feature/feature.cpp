/*
 * Keeps named switches under one reader-writer lock, so lookups run side by side and see each
 * change whole.
 */
#include "feature/feature.h"

#include <mutex>

namespace kopa::feature {

bool Flags::IsEnabled(std::string_view name) const {
  std::shared_lock lock(l);
  // An own switch set to false ends the lookup here, even when "*" is on.
  if (auto it = flags.find(name); it != flags.end()) return it->second;
  if (auto it = flags.find(kAll); it != flags.end()) return it->second;
  return false;
}

void Flags::Block(const Feature& name) {
  std::unique_lock lock(l);
  flags[name] = false;
  blocked.insert(name);
}

void Flags::Set(const std::vector<Feature>& names) {
  std::unique_lock lock(l);
  std::map<Feature, bool, std::less<>> fresh;
  for (const auto& name : names) fresh[name] = true;
  // Must follow the listed names, so that blocking wins over listing.
  for (const auto& name : blocked) fresh[name] = false;
  flags = std::move(fresh);
}

std::map<Feature, bool> Flags::GetFlags() const {
  std::shared_lock lock(l);
  return {flags.begin(), flags.end()};
}

std::shared_ptr<Flags> NewFlagSet() { return std::make_shared<Flags>(); }

}  // namespace kopa::feature
