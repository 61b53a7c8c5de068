// AuthConfig: which authentication features are on, published to the web
// console as a JSON object (GET /config/v1/auth). Filled by start-up before
// any listener serves and only read afterwards.
#pragma once

#include <map>
#include <string>

#include "platform/gotext/json.h"
#include "platform/gotext/nonnil.h"

namespace kopa::auth::authentication {

class AuthConfig {
 public:
  // A map Go made: an empty one is written {}, never null.
  using Map = gotext::NonNil<std::map<std::string, gotext::JsonValue>>;

  // Sets the entry key, replacing an earlier one.
  void Register(std::string key, gotext::JsonValue value) { config_[std::move(key)] = std::move(value); }
  const Map& GetConfig() const { return config_; }

 private:
  Map config_;
};

}  // namespace kopa::auth::authentication
