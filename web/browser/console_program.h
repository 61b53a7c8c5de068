// kopa-controller as the console's browser tests and benchmark run it: on a
// private etcd, beside the image registry stand-in (served from this process,
// so that a test sees what reaches it) and, when asked, a fleet of simulated
// nodes (tools/node-sim) reporting to a queue listener of its own.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/http/client.h"
#include "registry-standin/standin.h"
#include "support/etcd_server.h"
#include "support/subprocess.h"

namespace kopa::cmd::controller::testing {
class Controller;
}

namespace kopa::browser {

using Json = nlohmann::json;

class ConsoleProgram {
 public:
  struct Options {
    // The registry stand-in's catalogue.
    std::string catalogue = "{}";
    // With a root token, authentication is on and the test's own calls log
    // in with it.
    std::string rootToken = "";
    // Further flags of the controller.
    std::vector<std::string> flags = {};
  };

  // Starts the store, the stand-in and the controller, and waits (bounded)
  // until the controller is ready. Errors name what did not start.
  static Result<std::unique_ptr<ConsoleProgram>> Start(Options options);
  ~ConsoleProgram();
  ConsoleProgram(const ConsoleProgram&) = delete;
  ConsoleProgram& operator=(const ConsoleProgram&) = delete;

  std::string Url(const std::string& path = "/") const;
  tools::registry_standin::RegistryStandin& registry() { return *registry_; }
  // What the controller printed, for failure messages.
  std::string Output() const;

  // Starts node-sim with count nodes (flags are added to its command line)
  // and waits (bounded by timeout) until the controller lists them all.
  Error SimulateNodes(int count, const std::vector<std::string>& flags = {},
                      std::chrono::seconds timeout = std::chrono::seconds(120));

  // Ends the simulated nodes at once: from then on they are silent.
  void StopNodes();

  // Ends the controller and starts it again on the same address, store and
  // registry, with authentication on under rootToken (the test's own calls
  // log in with it from then on); waits (bounded) until it is ready.
  Error RestartWithAuth(const std::string& rootToken);

  // A REST call as the test (as root with a root token): the body of the
  // answer's envelope, or an error with the status and message.
  Result<Json> Call(const std::string& method, const std::string& path, const Json& body = nullptr);

 private:
  ConsoleProgram() = default;

  // Starts the controller with flags and authentication as rootToken says,
  // on port when it is not 0, and waits (bounded) until it is ready.
  Error StartController(const std::string& rootToken, int port = 0);

  std::string rootToken_;
  std::vector<std::string> flags_;
  int queuePort_ = 0;
  testing::TempDir dir_;
  std::unique_ptr<testing::EtcdServer> etcd_;
  std::unique_ptr<tools::registry_standin::RegistryStandin> registry_;
  std::unique_ptr<cmd::controller::testing::Controller> controller_;
  std::shared_ptr<platform::http::Client> client_;
  testing::ChildProcess nodeSim_;
};

}  // namespace kopa::browser
