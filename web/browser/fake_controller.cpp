/*
 * Runs an HTTP server on a thread of its own that answers from a table keyed by method and path.
 * Start seeds the table with an idle controller that has no nodes, instances or groups, and a test
 * replaces entries through Answer and Refuse while the server runs. Serve records each request,
 * then looks for a reply in the table, and for a GET without one turns to the log stream or the
 * embedded files before it ends in a 404. One mutex guards the table, the recorded calls, the
 * expected credentials and the stream's state, because the test and the server reach them from
 * different threads.
 */
#include "fake_controller.h"

#include "kopa_console.h"
#include "platform/http/body.h"
#include "platform/http/file_server.h"

namespace kopa::browser {

namespace http = platform::http;

namespace {

// A null pointer leaves the "body" key out altogether, as refusals do, while a pointer to a JSON
// null keeps the key with the value null.
std::string Envelope(const std::string& status, const std::string& message, const Json* body) {
  Json e = {{"status", status}, {"message", message}};
  if (body) e["body"] = *body;
  return e.dump() + "\n";
}

// Each three bytes form 24 bits, cut into four 6-bit indexes into the alphabet. A tail of one or
// two bytes is padded with zero bits and '=': ":a" (0x3A 0x61) gives the indexes 14, 38 and 4,
// hence "OmE=".
std::string Base64(const std::string& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts matter where char is signed: a byte above 127 would otherwise widen to a negative
    // number and overwrite the bits of its neighbours.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += a[(v >> s) & 63];
  }
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += i + 1 < in.size() ? a[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<FakeController>> FakeController::Start() {
  std::unique_ptr<FakeController> f(new FakeController());
  f->files_ = http::FileServer(embedded::ConsoleFiles());
  f->Answer("GET", "/config/v1/auth", Json::object());
  f->Answer("GET", "/config/v1/features", {{"features", {{"*", true}}}});
  f->Answer("GET", "/api/v1/status",
            {{"status", "Running"}, {"version", "1.4.0-test"}, {"registry_address", "http://registry.test:5001"},
             {"registry_status", "OK"}});
  f->Answer("GET", "/api/v1/userinfo", Json::array());
  for (const char* path : {"/api/v1/node", "/api/v1/vm", "/api/v1/group", "/api/v1/registry/vm"}) {
    f->Answer("GET", path, Json::array());
  }
  http::ServerConfig config;
  // The handler keeps a raw pointer, which moving the unique_ptr to the caller does not change. It
  // stays valid because the destructor joins the serving thread before the members go.
  config.handler = [p = f.get()](http::ResponseWriter& w, http::Request& r) { p->Serve(w, r); };
  config.error_log = [](std::string_view) {};
  f->server_ = std::make_unique<http::Server>(std::move(config));
  // Listening comes before the thread starts, so that a failure reaches the caller as an error.
  // The thread is then still empty, which is why the destructor asks whether it can be joined.
  if (Error err = f->server_->Listen(); !err.ok()) return err;
  f->thread_ = std::thread([s = f->server_.get()] { (void)s->Serve(); });
  return f;
}

FakeController::~FakeController() {
  server_->Stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeController::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
}

// Answer and Refuse write to the same key, so the later call wins.
void FakeController::Answer(const std::string& method, const std::string& path, Json body) {
  std::lock_guard lock(mu_);
  answers_[{method, path}] = {200, Envelope("OK", "", &body)};
}

void FakeController::Refuse(const std::string& method, const std::string& path, int status,
                            const std::string& message) {
  std::lock_guard lock(mu_);
  answers_[{method, path}] = {status, Envelope("FAIL", message, nullptr)};
}

// An empty token still turns the check on: the expected value is then "Basic Og==", the encoding
// of ":" alone.
void FakeController::RequireRootToken(const std::string& token) {
  std::lock_guard lock(mu_);
  expected_auth_ = "Basic " + Base64(":" + token);
}

std::vector<SeenCall> FakeController::Seen(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<SeenCall> out;
  for (const auto& call : seen_) {
    // The query is cut off before comparing, so "/api/v1/vm?x=1" counts as "/api/v1/vm", and a
    // path passed here with a query matches nothing.
    if (call.method == method && call.target.substr(0, call.target.find('?')) == path) out.push_back(call);
  }
  return out;
}

bool FakeController::StreamOpen() const {
  std::lock_guard lock(mu_);
  return open_streams_ > 0;
}

std::optional<std::chrono::steady_clock::time_point> FakeController::StreamClosedAt() const {
  std::lock_guard lock(mu_);
  return stream_closed_at_;
}

void FakeController::Stream(http::ResponseWriter& w, http::Request& r) {
  {
    std::lock_guard lock(mu_);
    ++open_streams_;
  }
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  std::string service = r.Query().Get("service");
  // The count bounds a stream whose client never leaves: 6000 lines with pauses of 100 ms last
  // about ten minutes. The lock is not held in this loop, so a test can ask StreamOpen meanwhile.
  for (int i = 0; !r.context().Done() && i < 6000; ++i) {
    // A line that would run script if it were ever taken as markup.
    std::string line = "line " + std::to_string(i) + " of " + service + " <img src=x onerror=alert(2)>\n";
    if (!w.Write(line).ok()) break;
    http::Flush(w);
    r.context().WaitFor(std::chrono::milliseconds(100));
  }
  std::lock_guard lock(mu_);
  --open_streams_;
  stream_closed_at_ = std::chrono::steady_clock::now();
}

void FakeController::Serve(http::ResponseWriter& w, http::Request& r) {
  std::string body;
  if (auto read = http::ReadAll(r.body(), 1 << 20); read.ok()) body = *read;
  const std::string path = r.url.path;
  Canned canned;
  bool found = false;
  {
    std::lock_guard lock(mu_);
    // Recorded ahead of the token check, so that Seen also returns the calls that were refused
    // with 401.
    seen_.push_back({r.method, r.target, r.header, body});
    if (path.starts_with("/api/") && !expected_auth_.empty() && r.header.Get("Authorization") != expected_auth_) {
      canned = {401, Envelope("FAIL", "Authentication Required", nullptr)};
      found = true;
    } else if (auto exact = answers_.find({r.method, r.target}); exact != answers_.end()) {
      canned = exact->second;
      found = true;
    } else if (auto it = answers_.find({r.method, path}); it != answers_.end()) {
      canned = it->second;
      found = true;
    }
  }
  // Stream locks the mutex itself, so it may run only after the block above has released it. A
  // scripted answer for this path takes the place of the stream.
  if (!found && r.method == "GET" && path == "/api/v1/registry/log/streamer") return Stream(w, r);
  if (!found && r.method == "GET" && !path.starts_with("/api/")) return files_(w, r);
  if (!found) canned = {404, Envelope("FAIL", "not scripted: " + r.method + " " + path, nullptr)};
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(canned.status);
  (void)w.Write(canned.text);
}

}  // namespace kopa::browser
