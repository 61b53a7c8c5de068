/*
 * Keeps one process-wide table that binds each registered name to one C++ type and answers lookups
 * in either direction. AddRegistration checks both indexes for conflicts, then merges new bases
 * into the entry already there or stores a new one. The FindRegistered overloads return pointers
 * into that table, and FindUpcast picks a base conversion from such an entry. Writers hold the
 * mutex exclusively and readers share it.
 */
#include "platform/gob/registry.h"

#include <cxxabi.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

#include "platform/gob/any.h"

namespace kopa::gob::detail {
namespace {

UpcastFn Lookup(const RegistryEntry& entry, std::type_index base) {
  for (const auto& [type, fn] : entry.bases) {
    if (type == base) return fn;
  }
  return nullptr;
}

struct Registry {
  std::shared_mutex mu;
  std::deque<RegistryEntry> entries;  // registration order; addresses stay put
  std::map<std::string, RegistryEntry*, std::less<>> by_name;
  std::unordered_map<std::type_index, RegistryEntry*> by_type;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // lives as long as the process
  return *registry;
}

}  // namespace

void AddRegistration(RegistryEntry entry) {
  if (entry.name.empty()) throw std::logic_error("gob: attempt to register empty name");
  if (IsBasicTypeName(entry.name)) {
    throw std::logic_error("gob: registering duplicate types for \"" + entry.name + "\"");
  }
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  auto named = r.by_name.find(entry.name);
  auto typed = r.by_type.find(entry.type);
  if (named != r.by_name.end() && named->second->type != entry.type) {
    throw std::logic_error("gob: registering duplicate types for \"" + entry.name + "\": " +
                           DescribeType(named->second->type) + " != " + DescribeType(entry.type));
  }
  if (typed != r.by_type.end() && typed->second->name != entry.name) {
    throw std::logic_error("gob: registering duplicate names for " + DescribeType(entry.type) + ": \"" +
                           typed->second->name + "\" != \"" + entry.name + "\"");
  }
  // With both conflict checks passed, a known name means this exact pair is already registered. If
  // the name is absent, so is the type, and the code below can add to both indexes.
  if (named != r.by_name.end()) {
    RegistryEntry& existing = *named->second;
    for (const auto& [base, fn] : entry.bases) {
      // A base already present keeps its first converter. Lookup is used here, not FindUpcast,
      // which would lock the mutex this thread already holds.
      if (Lookup(existing, base) == nullptr) existing.bases.emplace_back(base, fn);
    }
    return;
  }
  // The entry is stored before it is indexed because both maps keep its address.
  RegistryEntry& added = r.entries.emplace_back(std::move(entry));
  r.by_name.emplace(added.name, &added);
  r.by_type.emplace(added.type, &added);
}

const RegistryEntry* FindRegistered(std::string_view name) {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  auto it = r.by_name.find(name);
  return it == r.by_name.end() ? nullptr : it->second;
}

const RegistryEntry* FindRegistered(std::type_index type) {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  auto it = r.by_type.find(type);
  return it == r.by_type.end() ? nullptr : it->second;
}

// Takes the lock because a repeated registration can grow entry.bases, and so reallocate it, while
// another thread searches it.
UpcastFn FindUpcast(const RegistryEntry& entry, std::type_index base) {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  return Lookup(entry, base);
}

std::string DescribeType(std::type_index type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string text = status == 0 && demangled != nullptr ? demangled : type.name();
  // The text is copied by now; free accepts the null left by a failed demangle.
  std::free(demangled);
  return text;
}

// The result views the caller's characters and must not outlive them. A name without a slash comes
// back whole.
std::string_view GoTypeText(std::string_view registered_name) {
  if (size_t slash = registered_name.rfind('/'); slash != std::string_view::npos) {
    registered_name.remove_prefix(slash + 1);
  }
  return registered_name;
}

}  // namespace kopa::gob::detail

namespace kopa::gob {

std::vector<std::string> RegisteredNames() {
  auto& r = detail::TheRegistry();
  std::shared_lock lock(r.mu);
  std::vector<std::string> names;
  for (const auto& e : r.entries) names.push_back(e.name);
  return names;
}

}  // namespace kopa::gob
