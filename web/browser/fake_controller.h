// A stand-in for the controller's HTTP side, for the console's browser tests
// and benchmark: it serves the embedded console at "/" and answers the
// console's calls with canned JSON that a test sets, records every request,
// checks the root token like the controller when one is set, and serves a
// live log stream that records when its client leaves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/result.h"
#include "platform/http/header.h"
#include "platform/http/server.h"

namespace kopa::browser {

using Json = nlohmann::json;

struct SeenCall {
  std::string method;
  std::string target;  // path and query as sent
  platform::http::Header header;
  std::string body;
};

class FakeController {
 public:
  static Result<std::unique_ptr<FakeController>> Start();
  ~FakeController();

  std::string Url(const std::string& path = "/") const;

  // The body answered (inside the envelope) to method and path; a path with
  // a query answers only that exact target, one without answers any query.
  void Answer(const std::string& method, const std::string& path, Json body);
  // A refusal: status and the envelope's message.
  void Refuse(const std::string& method, const std::string& path, int status, const std::string& message);
  // With a token set, every /api call needs "Authorization: Basic " and the
  // Base64 of ":" + token, else 401 as the controller answers it.
  void RequireRootToken(const std::string& token);

  std::vector<SeenCall> Seen(const std::string& method, const std::string& path) const;
  // Whether the live log stream is open, and when it was last closed.
  bool StreamOpen() const;
  std::optional<std::chrono::steady_clock::time_point> StreamClosedAt() const;

 private:
  FakeController() = default;
  void Serve(platform::http::ResponseWriter& w, platform::http::Request& r);
  void Stream(platform::http::ResponseWriter& w, platform::http::Request& r);

  struct Canned {
    int status = 200;
    std::string text;
  };

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Canned> answers_;
  std::vector<SeenCall> seen_;
  std::string expected_auth_;
  int open_streams_ = 0;
  std::optional<std::chrono::steady_clock::time_point> stream_closed_at_;
  platform::http::Handler files_;
  std::unique_ptr<platform::http::Server> server_;
  std::thread thread_;
};

}  // namespace kopa::browser
