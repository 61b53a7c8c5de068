#include "console_program.h"

#include <thread>

#include "cmd/controller/process_testing.h"
#include "platform/gotext/base64.h"

namespace kopa::browser {

namespace http = platform::http;
using cmd::controller::testing::Controller;

Result<std::unique_ptr<ConsoleProgram>> ConsoleProgram::Start(Options options) {
  std::unique_ptr<ConsoleProgram> p(new ConsoleProgram());
  p->rootToken_ = options.rootToken;
  p->etcd_ = std::make_unique<testing::EtcdServer>();
  if (!p->etcd_->Start()) return NewError("the private etcd did not start");
  auto registry = tools::registry_standin::RegistryStandin::Start("127.0.0.1:0", options.catalogue);
  if (!registry.ok()) return registry.error();
  p->registry_ = std::move(*registry);

  // The nodes report to a listener of their own, which asks for no login.
  p->queuePort_ = testing::FreePort();
  // etcd and the registry must already be running here, because their addresses go into the flags.
  // No login flags are stored in flags_, since StartController adds them to a copy for each
  // launch.
  p->flags_ = {"-etcd-endpoints=" + p->etcd_->endpoint(), "-kopa-registry=" + p->registry_->Url(),
               "-queue-addr=127.0.0.1:" + std::to_string(p->queuePort_), "-reserve-task-timeout=2s"};
  p->flags_.insert(p->flags_.end(), options.flags.begin(), options.flags.end());
  if (Error started = p->StartController(options.rootToken); !started.ok()) return started;

  http::ClientConfig config;
  // Bounded, with room for the benchmark's long start requests.
  config.request_timeout = std::chrono::seconds(300);
  auto client = http::Client::New(std::move(config));
  if (!client.ok()) return client.error();
  p->client_ = *client;
  return p;
}

// Port 0 leaves the choice of port to Controller. An empty token starts the controller without
// login, and Call then sends no Authorization header.
Error ConsoleProgram::StartController(const std::string& rootToken, int port) {
  rootToken_ = rootToken;
  std::vector<std::string> flags = flags_;
  if (!rootToken.empty()) flags.insert(flags.end(), {"-enable-auth", "-root-token=" + rootToken});
  controller_ = port == 0 ? std::make_unique<Controller>(flags) : std::make_unique<Controller>(port, flags);
  // Generous: a loaded machine starts the program slowly.
  if (!controller_->WaitReady(std::chrono::seconds(120))) {
    return NewError("kopa-controller did not become ready:\n" + controller_->Output());
  }
  return Error();
}

Error ConsoleProgram::RestartWithAuth(const std::string& rootToken) {
  const std::string url = controller_->Url("");
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  controller_->process().Kill();
  controller_.reset();
  return StartController(rootToken, port);
}

ConsoleProgram::~ConsoleProgram() = default;

std::string ConsoleProgram::Url(const std::string& path) const { return controller_->Url(path); }

std::string ConsoleProgram::Output() const { return controller_->Output(); }

Error ConsoleProgram::SimulateNodes(int count, const std::vector<std::string>& flags, std::chrono::seconds timeout) {
  std::vector<std::string> argv = {NODE_SIM_PATH, "-url", "http://127.0.0.1:" + std::to_string(queuePort_),
                                   "-nodes", std::to_string(count), "-period", "2s",
                                   "-report", dir_.path() + "/node-sim.json"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  if (!nodeSim_.Start(argv, testing::CurrentEnvironment(), dir_.path() + "/node-sim.out")) {
    return NewError("cannot start " NODE_SIM_PATH);
  }
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::string last;
  for (;;) {
    auto nodes = Call("GET", "/api/v1/node");
    // A failed call is not fatal here; it is remembered in last and tried again. With count 3, a
    // list of 2 waits another 200 ms, while 3 or more succeeds.
    if (nodes.ok() && nodes->is_array() && static_cast<int>(nodes->size()) >= count) return Error();
    last = nodes.ok() ? std::to_string(nodes->size()) + " nodes listed" : nodes.error().Message();
    // Checked after the poll, so even a zero timeout gets one attempt. A simulator that has exited
    // ends the wait early.
    if (std::chrono::steady_clock::now() > until || !nodeSim_.Running()) {
      return NewError("the controller did not list " + std::to_string(count) + " simulated nodes (" + last + ")");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

void ConsoleProgram::StopNodes() { nodeSim_.Kill(); }

Result<Json> ConsoleProgram::Call(const std::string& method, const std::string& path, const Json& body) {
  auto request = http::NewClientRequest(Context::Background(), method, Url(path), body.is_null() ? "" : body.dump());
  request.header.Set("Content-Type", "application/json");
  // Basic credentials with an empty user name and the token as password.
  if (!rootToken_.empty()) request.header.Set("Authorization", "Basic " + gotext::Base64Encode(":" + rootToken_));
  auto response = client_->Do(std::move(request));
  if (!response.ok()) return response.error();
  auto text = http::ReadAll(response->body());
  if (!text.ok()) return text.error();
  // With exceptions turned off, malformed text yields a discarded value, which fails the is_object
  // test below and is reported with the raw reply.
  Json envelope = Json::parse(*text, nullptr, false);
  if (response->status_code != 200 || !envelope.is_object() || envelope.value("status", "") != "OK") {
    return NewError(method + " " + path + ": " + std::to_string(response->status_code) + " " + *text);
  }
  // A reply of {"status":"OK"} alone is a success and returns null.
  return envelope.contains("body") ? envelope["body"] : Json();
}

}  // namespace kopa::browser
