#include "standin_process.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kopa::testing {

OidcStandin::OidcStandin(const std::string& client_secret, const std::string& log_path) {
  child_.Start({"/usr/bin/python3", KOPA_OIDC_STANDIN_SCRIPT, "0", client_secret}, CurrentEnvironment(), log_path);
  // Python with authlib starts in about a second; a loaded machine may take more.
  for (int i = 0; i < 300 && issuer_.empty() && child_.Running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream log(log_path);
    std::string line;
    while (std::getline(log, line)) {
      // The address is what follows the six characters of "READY ". The log is read again from its
      // start in each round, so it does not matter when the line appeared.
      if (line.starts_with("READY ")) issuer_ = line.substr(6);
    }
  }
}

OidcStandin::~OidcStandin() { child_.Kill(); }

nlohmann::json OidcStandin::Post(const std::string& path, const nlohmann::json& body) {
  auto r = RunProgram({"curl", "-sS", "--noproxy", "*", "--max-time", "30", "-H", "Content-Type: application/json",
                       "--data-binary", "@-", issuer_ + path},
                      body.dump());
  // Without -f curl exits with 0 on an HTTP error status, so this catches transport failures and
  // timeouts; an error answer is parsed and returned like any other.
  if (r.exit_status != 0) throw std::runtime_error("stand-in " + path + ": " + r.err);
  return nlohmann::json::parse(r.out);
}

void OidcStandin::Control(const nlohmann::json& body) { Post("/control", body); }

nlohmann::json OidcStandin::Mint(const nlohmann::json& claims, const nlohmann::json& mischief,
                                 const nlohmann::json& userinfo) {
  nlohmann::json req = {{"claims", claims}, {"mischief", mischief}};
  // The key is left out when no userinfo is given, rather than sent as null.
  if (!userinfo.is_null()) req["userinfo"] = userinfo;
  return Post("/mint", req);
}

std::map<std::string, int> OidcStandin::Counts() {
  auto r = RunProgram({"curl", "-sS", "--noproxy", "*", "--max-time", "30", issuer_ + "/control/counts"});
  return nlohmann::json::parse(r.out).get<std::map<std::string, int>>();
}

}  // namespace kopa::testing
