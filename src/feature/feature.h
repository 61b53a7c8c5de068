// Feature switches: which features are on, with "*" as the value for every
// name that has no switch of its own. A blocked name stays off for good.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kopa::feature {

using Feature = std::string;

inline constexpr std::string_view kAll = "*";
inline constexpr std::string_view kAuthentication = "authentication";
inline constexpr std::string_view kAuthorization = "authorization";
inline constexpr std::string_view kResourceManagement = "resource-management";
inline constexpr std::string_view kGroups = "groups";
inline constexpr std::string_view kPriority = "priority";
inline constexpr std::string_view kEventLogging = "eventLogging";

class Flags {
 public:
  // The name's own switch, else the switch "*", else off.
  bool IsEnabled(std::string_view name) const;
  // Switches the name off and keeps it off through later Set calls.
  void Block(const Feature& name);
  // Replaces every switch: the listed names on, then the blocked ones off.
  void Set(const std::vector<Feature>& names);
  // A copy of the switches.
  std::map<Feature, bool> GetFlags() const;

 private:
  mutable std::shared_mutex l;
  std::map<Feature, bool, std::less<>> flags;
  std::set<Feature, std::less<>> blocked;
};

// A new set with no switches and nothing blocked: every name is off.
std::shared_ptr<Flags> NewFlagSet();

}  // namespace kopa::feature
