// A small image registry service of our own: it answers the calls the
// controller makes of the registry (templates with versions and tags from a
// JSON catalogue, status, disk, api version, delete, API keys, permission
// groups and resources kept in memory) and receives event records and log
// chunks. It records every request it sees, and tests can script the next
// answers of any route: canned statuses and bodies, slow answers, failures
// that last until cleared.
//
// Catalogue (every member optional):
//   {"api_version": "v2", "status": {"status": "OK", "version": "1.0"},
//    "disk": {"total": 100, "free": 40},
//    "templates": [{"id": "t1", "name": "ubuntu", "arch": "amd64", "size": 1,
//                   "last_pull": 0, "last_push": 0, "versions": [...]}],
//    "permissions": [{"name": "start_vm"}],
//    "groups": [{"name": "devs", "permissions": ["start_vm"]}],
//    "resources": {"devs": [{"id": "n1", "id_type": "id", "type": "node",
//                            "permissions": ["use"]}]},
//    "available_permissions": [{"resource_type": "node", "permissions": {...}}]}
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/result.h"
#include "platform/http/header.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace kopa::tools::registry_standin {

namespace http = platform::http;
using Json = nlohmann::ordered_json;

// A request as it arrived.
struct SeenRequest {
  std::string method;
  std::string target;  // the escaped path and query, exactly as sent
  std::string path;    // the escaped path alone
  http::Header header;
  std::string body;
  std::chrono::steady_clock::time_point at;
};

// An answer given in place of the stand-in's own.
struct Canned {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  // Waited before the status line is sent.
  std::chrono::milliseconds delay{0};
  // The body goes out in this many pieces with a pause before each but the first.
  size_t pieces = 1;
  std::chrono::milliseconds pause{0};
  // Run first, in the request's thread: a test can hold the answer back.
  std::function<void()> before{};
};

// The registry envelope: {"status", "message", "body"}; body is JSON text.
std::string Envelope(std::string_view status, std::string_view message, std::optional<std::string_view> body = {});

class RegistryStandin {
 public:
  // Listens on address ("127.0.0.1:0" picks a free port) and serves in a
  // thread of its own. Fails on a catalogue that is not a JSON object and on
  // a listener that cannot be opened.
  static Result<std::unique_ptr<RegistryStandin>> Start(const std::string& address, const std::string& catalogue);
  ~RegistryStandin();
  RegistryStandin(const RegistryStandin&) = delete;
  RegistryStandin& operator=(const RegistryStandin&) = delete;

  // "http://127.0.0.1:<port>"
  std::string Url() const;
  int port() const { return port_; }

  // The next requests of method to path (escaped) get these answers in turn;
  // with holdLast the last one keeps being given until ClearScript.
  void Script(const std::string& method, const std::string& path, std::vector<Canned> answers, bool holdLast = false);
  void ClearScript(const std::string& method, const std::string& path);

  std::vector<SeenRequest> Seen() const;
  std::vector<SeenRequest> SeenOn(std::string_view method, std::string_view path) const;
  void ClearSeen();

  // Bodies the event receiver ("/log/event") and the log receiver ("/log")
  // accepted with their own answers (scripted answers accept nothing).
  std::vector<std::string> Events() const;
  std::vector<std::string> LogChunks() const;

  // Waits until done() holds, re-checking whenever a request arrives or is
  // answered (and at the end); false when timeout passed first.
  bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

  void SetApiVersion(std::string version);

  // Stops serving; requests in progress end.
  void Stop();

 private:
  RegistryStandin() = default;
  void Routes();
  // Records the request and gives its scripted answer, if any; else next.
  http::Handler RecordAndScript(http::Handler next);
  // A route whose handler runs under mu_ and reads the whole request body.
  using OwnHandler = std::function<void(http::ResponseWriter&, const http::Request&, const std::string& body)>;
  void Route(const std::string& path, std::initializer_list<std::string_view> methods, OwnHandler handler);

  void Template(http::ResponseWriter& w, const http::Request& r);
  void TemplatesV1(http::ResponseWriter& w);
  void TemplatesV2(http::ResponseWriter& w, const http::Request& r);
  void DeleteTemplate(http::ResponseWriter& w, const http::Request& r);
  void ApiKeys(http::ResponseWriter& w, const http::Request& r, const std::string& body);
  void Groups(http::ResponseWriter& w, const http::Request& r, const std::string& body);
  void GroupResources(http::ResponseWriter& w, const http::Request& r, const std::string& body);

  struct PlannedAnswers {
    std::deque<Canned> answers;
    bool holdLast = false;
  };

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  uint64_t generation_ = 0;
  std::vector<SeenRequest> seen_;
  std::vector<std::string> events_;
  std::vector<std::string> logChunks_;
  std::map<std::pair<std::string, std::string>, PlannedAnswers> scripts_;

  Json catalogue_;
  std::string apiVersion_ = "v2";
  std::vector<Json> templates_;
  std::map<std::string, Json> apiKeys_;
  std::map<std::string, Json> groups_;
  std::map<std::string, Json> resources_;

  http::Router router_;
  std::unique_ptr<http::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace kopa::tools::registry_standin
