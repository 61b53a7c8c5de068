// Runs the OpenID provider stand-in for a test or a benchmark: started on a
// free port with a client secret, scripted through its control route.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/subprocess.h"

namespace kopa::testing {

class OidcStandin {
 public:
  // Starts the stand-in and waits (bounded) until it prints its address.
  OidcStandin(const std::string& client_secret, const std::string& log_path);
  ~OidcStandin();

  bool ok() const { return !issuer_.empty(); }
  const std::string& issuer() const { return issuer_; }
  static constexpr const char* kClientId = "kopa-controller";

  // POST /control with this JSON.
  void Control(const nlohmann::json& body);
  // POST /mint: {"access_token", "id_token"} for these claims.
  nlohmann::json Mint(const nlohmann::json& claims, const nlohmann::json& mischief = nlohmann::json::object(),
                      const nlohmann::json& userinfo = nullptr);
  // Requests so far per path.
  std::map<std::string, int> Counts();

 private:
  nlohmann::json Post(const std::string& path, const nlohmann::json& body);
  ChildProcess child_;
  std::string issuer_;
};

}  // namespace kopa::testing
