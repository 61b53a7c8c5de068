// Helpers for the tests that run kopa-controller as a process: calls over
// HTTP, a running controller with its own log folder, and runs that end by
// themselves.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http_test_util.h"
#include "support/subprocess.h"

namespace kopa::cmd::controller::testing {

using kopa::testing::ChildProcess;
using kopa::testing::FreePort;
using kopa::testing::RunProgram;
using kopa::testing::TempDir;
using platform::http::testing::Curl;
using Json = nlohmann::json;

struct Answer {
  int code = 0;
  std::string body;
};

inline Answer Call(const std::string& method, const std::string& url, const std::string& body = "") {
  std::vector<std::string> args = {"-o", "-", "-w", "\n%{http_code}", "-X", method};
  if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
  args.push_back(url);
  auto run = Curl(args);
  size_t cut = run.out.rfind('\n');
  if (run.exit_status != 0 || cut == std::string::npos) return Answer{};
  return Answer{std::atoi(run.out.c_str() + cut + 1), run.out.substr(0, cut)};
}

inline Json Body(const Answer& answer) {
  EXPECT_EQ(answer.code, 200) << answer.body;
  Json parsed = Json::parse(answer.body, nullptr, false);
  EXPECT_EQ(parsed.value("status", ""), "OK") << answer.body;
  return parsed.contains("body") ? parsed["body"] : Json();
}

// The body of a REST answer that must succeed; a failure names the call.
inline Json RestBody(const std::string& method, const std::string& url, const std::string& body = "") {
  Answer answer = Call(method, url, body);
  EXPECT_EQ(answer.code, 200) << method << " " << url << ": " << answer.body;
  Json parsed = Json::parse(answer.body, nullptr, false);
  return parsed.is_object() && parsed.contains("body") ? parsed["body"] : Json();
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A running kopa-controller on a free port, its logs in its own folder.
class Controller {
 public:
  // launcher, when given, runs the program (prlimit and its options, say).
  Controller(std::vector<std::string> args, std::map<std::string, std::string> env = {},
             std::vector<std::string> launcher = {})
      : port_(FreePort()) {
    env["PATH"] = std::getenv("PATH");
    if (!env.count("KOPA_LISTEN_ADDR")) args.push_back("-listen_addr=127.0.0.1:" + std::to_string(port_));
    args.insert(args.begin(), {KOPA_CONTROLLER_PATH, "-log_dir=" + logDir(), "-kopa-registry=http://127.0.0.1:9"});
    args.insert(args.begin(), launcher.begin(), launcher.end());
    started_ = process_.Start(args, env, dir_.path() + "/output.log");
  }
  // Listening on the port that KOPA_LISTEN_ADDR names.
  static std::map<std::string, std::string> ListenEnv(int port) {
    return {{"KOPA_LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)}};
  }
  Controller(int port, std::vector<std::string> args) : Controller(std::move(args), ListenEnv(port)) { port_ = port; }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string logDir() const { return dir_.path() + "/logs"; }
  // Waits (bounded) until the INFO log holds text: the logger flushes its
  // files every few seconds.
  bool Logged(const std::string& text) const {
    for (int i = 0; i < 150; ++i) {
      if (ReadFile(logDir() + "/kopa-controller.INFO").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::string Output() const { return ReadFile(dir_.path() + "/output.log"); }
  ChildProcess& process() { return process_; }

  // Waits (bounded) until /readyz answers 200; false when the process ended
  // or the time ran out.
  bool WaitReady(std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (started_ && std::chrono::steady_clock::now() < until && process_.Running()) {
      if (Call("GET", Url("/readyz")).code == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  TempDir dir_;
  int port_;
  ChildProcess process_;
  bool started_ = false;
};

// What a run of the program that ends by itself printed and how it ended.
struct Ended {
  int status = -1;
  std::string err;
};

inline Ended RunController(std::vector<std::string> args) {
  args.insert(args.begin(), KOPA_CONTROLLER_PATH);
  auto run = RunProgram(args, "", {}, std::chrono::seconds(60));
  return {run.exit_status, run.out + run.err};
}

}  // namespace kopa::cmd::controller::testing
