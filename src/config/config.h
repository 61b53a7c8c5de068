// The process-wide settings store: runtime settings under text keys, such as
// the registry addresses the REST API can change while the process runs.
#pragma once

#include <any>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kopa::config {

// Keys of the controller's runtime settings.
inline constexpr std::string_view kConfigPrefix = "config/";
inline constexpr std::string_view kRemoteRegistryAddress = "config/RemoteRegistryAddress";
inline constexpr std::string_view kLocalRegistryAddress = "config/LocalRegistryAddress";
inline constexpr std::string_view kEventLogUrl = "config/EventLogUrl";

class Manager {
 public:
  // The value under key, or nothing.
  std::optional<std::any> Get(std::string_view key) const;
  // The value under key when it holds a T, or nothing.
  template <class T>
  std::optional<T> GetAs(std::string_view key) const {
    std::lock_guard lock(mutex);
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    if (const T* v = std::any_cast<T>(&it->second)) return *v;
    return std::nullopt;
  }
  // The value in its default text form (texts unchanged, numbers in decimal,
  // booleans as true/false); empty when absent.
  std::string GetString(std::string_view key) const;
  void Set(std::string key, std::any value);
  // Removes the key (spelled so); a missing key is no error.
  void Unet(std::string_view key);

 private:
  mutable std::mutex mutex;
  std::map<std::string, std::any, std::less<>> values;
};

// The process-wide store, made empty on first use.
Manager& GetConfigInstance();

}  // namespace kopa::config
