/*
 * Serves an in-memory image registry over HTTP and lets a test watch and script it. Start fills
 * the state from a JSON catalogue, registers the routes and serves on a thread of its own. Each
 * request first passes RecordAndScript, which records it and then plays a canned answer if one is
 * queued for that method and path, or else hands it to the router. Handlers added through Route
 * run under mu_, while streams run without it. Each recorded request, answer or stream end raises
 * generation_ and wakes WaitUntil.
 */
#include "standin.h"

#include <algorithm>

#include "platform/base/clock.h"
#include "platform/gotext/timefmt.h"
#include "platform/http/body.h"
#include "platform/http/url.h"

namespace kopa::tools::registry_standin {

namespace {

// Invalid UTF-8 is replaced instead of making dump() throw, as a test may well send such bytes and
// have them echoed.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Headers have to be set before WriteHeader, which sends them.
void WriteJson(http::ResponseWriter& w, int code, const std::string& text) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(code);
  (void)w.Write(text);
}

void Ok(http::ResponseWriter& w, const Json& body) { WriteJson(w, 200, Envelope("OK", "", Dump(body))); }
void OkEmpty(http::ResponseWriter& w) { WriteJson(w, 200, Envelope("OK", "")); }
void Fail(http::ResponseWriter& w, int code, const std::string& message) {
  WriteJson(w, code, Envelope("FAIL", message));
}

// The request body as a JSON value, or null when it is not JSON.
Json ParseBody(const std::string& body) { return Json::parse(body, nullptr, false); }

// A missing key and a value that is not a string both read as "", so callers need one check for
// both. The value passed in should be an object.
std::string Text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string Now(std::chrono::seconds later = std::chrono::seconds(0)) {
  return gotext::FormatRFC3339(SystemClock().Now().Add(later));
}

}  // namespace

// Wraps an answer in the registry's envelope. The key "body" is absent, not null, when no body is
// given.
std::string Envelope(std::string_view status, std::string_view message, std::optional<std::string_view> body) {
  Json envelope = {{"status", status}, {"message", message}};
  // The body is parsed so that it nests as JSON instead of appearing as a quoted string. Text that
  // is not JSON makes this throw.
  if (body) envelope["body"] = Json::parse(*body);
  return Dump(envelope) + "\n";
}

Result<std::unique_ptr<RegistryStandin>> RegistryStandin::Start(const std::string& address,
                                                                const std::string& catalogue) {
  std::unique_ptr<RegistryStandin> s(new RegistryStandin());
  s->catalogue_ = Json::parse(catalogue, nullptr, false);
  if (!s->catalogue_.is_object()) return NewError("registry stand-in: the catalogue is not a JSON object");
  const Json& c = s->catalogue_;
  if (c.contains("api_version")) s->apiVersion_ = c["api_version"].get<std::string>();
  if (c.contains("templates")) {
    for (const Json& t : c["templates"]) s->templates_.push_back(t);
  }
  if (c.contains("groups")) {
    // Groups are keyed by their own "name", so of two entries with one name the later wins.
    for (const Json& g : c["groups"]) s->groups_[Text(g, "name")] = g;
  }
  if (c.contains("files")) {
    // A file is just a path and a size; its bytes are generated when it is requested.
    for (const auto& [path, size] : c["files"].items()) s->files_[path] = size.get<int64_t>();
  }
  if (c.contains("resources")) {
    for (const auto& [group, resources] : c["resources"].items()) s->resources_[group] = resources;
  }
  s->Routes();
  http::ServerConfig config;
  config.address = address;
  // Recorded before routing, so that requests the router redirects or
  // refuses are seen too.
  config.handler = s->RecordAndScript(s->router_.AsHandler());
  config.error_log = [](std::string_view) {};
  s->server_ = std::make_unique<http::Server>(std::move(config));
  if (Error err = s->server_->Listen(); !err.ok()) return err;
  // Read after Listen, because the port is known for certain only once the socket is bound.
  s->port_ = s->server_->port();
  // The thread uses a plain pointer to the server, so the server must outlive it. Stop sees to
  // that by joining the thread before the members are destroyed.
  s->thread_ = std::thread([server = s->server_.get()] { (void)server->Serve(); });
  return s;
}

RegistryStandin::~RegistryStandin() { Stop(); }

// The server is stopped first so that Serve returns; joining before that would wait forever. A
// second call, such as the destructor's after an explicit Stop, finds nothing left to join.
void RegistryStandin::Stop() {
  if (server_) server_->Stop();
  if (thread_.joinable()) thread_.join();
}

std::string RegistryStandin::Url() const { return "http://127.0.0.1:" + std::to_string(port()); }

// Queues answers for one method and path, replacing a script already there along with its unused
// answers. The path is compared in its escaped form.
void RegistryStandin::Script(const std::string& method, const std::string& path, std::vector<Canned> answers,
                             bool holdLast) {
  std::lock_guard lock(mu_);
  scripts_[{method, path}] = {std::deque<Canned>(answers.begin(), answers.end()), holdLast};
}

void RegistryStandin::ClearScript(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  scripts_.erase({method, path});
}

// Returns a copy taken under the lock, so the caller can walk it while requests keep arriving.
std::vector<SeenRequest> RegistryStandin::Seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<SeenRequest> RegistryStandin::SeenOn(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<SeenRequest> out;
  for (const SeenRequest& s : seen_) {
    if (s.method == method && s.path == path) out.push_back(s);
  }
  return out;
}

void RegistryStandin::ClearSeen() {
  std::lock_guard lock(mu_);
  seen_.clear();
}

std::vector<std::string> RegistryStandin::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<StreamEnd> RegistryStandin::StreamEnds() const {
  std::lock_guard lock(mu_);
  return streamEnds_;
}

// Plays one canned answer in order: hook, delay, headers, the body in pieces, generated bytes, and
// the cut-off if there is one. It runs without mu_, so delays and hooks do not hold up other
// requests.
void RegistryStandin::WriteCanned(http::ResponseWriter& w, const http::Request& r, const Canned& c) {
  if (c.before) c.before();
  // WaitFor returns true when the request ended during the wait; then there is nobody left to
  // answer.
  if (c.delay.count() > 0 && r.context().WaitFor(c.delay)) return;
  if (!c.contentType.empty()) w.Header().Set("Content-Type", c.contentType);
  for (const auto& [name, value] : c.headers) w.Header().Add(name, value);
  w.WriteHeader(c.status);
  const size_t pieces = std::max<size_t>(1, c.pieces);
  // Rounded up so that the pieces cover the whole body: 10 bytes in 3 pieces give a size of 4 and
  // writes of 4, 4 and 2 bytes.
  const size_t size = (c.body.size() + pieces - 1) / pieces;
  for (size_t i = 0; i < pieces; ++i) {
    if (i > 0) {
      // Flushed before the pause, so that the client gets the previous piece now and not together
      // with the next one.
      http::Flush(w);
      if (r.context().WaitFor(c.pause)) return;
      if (c.beforePiece) c.beforePiece();
    }
    // Rounding up can use up the body early. 5 bytes in 4 pieces have size 2 and would start the
    // last piece at 6, where substr throws; capped at 5 it is an empty write.
    const size_t from = std::min(c.body.size(), i * size);
    if (!w.Write(std::string_view(c.body).substr(from, size)).ok()) return;
  }
  if (c.streamBytes != 0) StreamGenerated(w, r, c);
  if (c.cutOff) {
    // What was written so far is pushed out before the hook runs and the exception aborts the
    // response.
    http::Flush(w);
    c.cutOff();
    throw http::AbortHandler{};
  }
}

// Sends streamBytes bytes of filler, or streams until the client leaves when the number is
// negative. How far it got is recorded through Ended either way.
void RegistryStandin::StreamGenerated(http::ResponseWriter& w, const http::Request& r, const Canned& c) {
  const std::string piece(32 << 10, 'x');
  StreamEnd end;
  end.path = r.url.EscapedPath();
  while (c.streamBytes < 0 || end.sent < c.streamBytes) {
    if (c.pause.count() > 0 && r.context().WaitFor(c.pause)) {
      end.clientLeft = true;
      break;
    }
    // The last piece is cut to what remains: for 100000 bytes, three pieces of 32768 leave 1696.
    const size_t n = c.streamBytes < 0 ? piece.size()
                                       : static_cast<size_t>(std::min<int64_t>(piece.size(), c.streamBytes - end.sent));
    // An endless stream is flushed piece by piece, so the client sees data although the response
    // never completes. A piece during which the client left is not added to the sent count.
    if (!w.Write(std::string_view(piece).substr(0, n)).ok() || (c.streamBytes < 0 && !http::Flush(w)) ||
        r.context().Done()) {
      end.clientLeft = true;
      break;
    }
    end.sent += static_cast<int64_t>(n);
  }
  Ended(std::move(end));
}

// Records the end of a stream and wakes waiters. The lock is released before the notification, so
// a woken thread does not run straight into it.
void RegistryStandin::Ended(StreamEnd end) {
  end.at = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    streamEnds_.push_back(std::move(end));
    ++generation_;
  }
  cv_.notify_all();
}

// Writes numbered log lines until the client goes away; there is no other way out of the loop, so
// each recorded end has clientLeft set.
void RegistryStandin::StreamLog(http::ResponseWriter& w, const http::Request& r) {
  // Slow enough to watch, fast enough that a test sees lines at once.
  constexpr std::chrono::milliseconds kLinePause{100};
  const std::string service = r.Query().Get("service");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  StreamEnd end;
  end.path = r.url.EscapedPath();
  for (int64_t n = 0;; ++n) {
    const std::string line = "line " + std::to_string(n) + " of " + service + "\n";
    if (!w.Write(line).ok() || !http::Flush(w) || r.context().WaitFor(kLinePause)) {
      end.clientLeft = true;
      break;
    }
    end.sent += static_cast<int64_t>(line.size());
  }
  Ended(std::move(end));
}

// Lists the catalogue files below a folder, named relative to it: for "/files/a" the file
// "/files/a/b/x.bin" is listed as "b/x.bin". Deeper levels are not grouped, and a folder with no
// files gives an empty list, not a 404.
void RegistryStandin::ListFiles(http::ResponseWriter& w, const std::string& folder) {
  const std::string prefix = folder.ends_with("/") ? folder : folder + "/";
  Json list = Json::array();
  for (const auto& [path, size] : files_) {
    if (path.starts_with(prefix)) list.push_back(Json{{"name", path.substr(prefix.size())}, {"size", size}});
  }
  Ok(w, list);
}

std::vector<std::string> RegistryStandin::LogChunks() const {
  std::lock_guard lock(mu_);
  return logChunks_;
}

// Waits until done() holds or the timeout passes. done() is called without mu_, so it may use
// Seen, Events and the other accessors that lock it.
bool RegistryStandin::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(mu_);
      // Read before done() is evaluated. A change that comes in between makes generation_ differ
      // from this value, so the wait below returns at once instead of missing it.
      seen = generation_;
    }
    if (done()) return true;
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return generation_ != seen; })) {
      lock.unlock();
      // One last check at the deadline, after unlocking because done() may take the lock itself.
      return done();
    }
  }
}

void RegistryStandin::SetApiVersion(std::string version) {
  std::lock_guard lock(mu_);
  apiVersion_ = std::move(version);
}

// Wraps the router: records each request, then answers from the script or passes it on. The lock
// is held for the bookkeeping but not while answering, since the handlers take it themselves and
// streams can run for long.
http::Handler RegistryStandin::RecordAndScript(http::Handler next) {
  return [this, next](http::ResponseWriter& w, http::Request& r) {
    std::string body = http::ReadAll(r.body()).value_or("");
    // Reading the body used it up, so a fresh one is put in its place for the handler. This has to
    // come before the text is moved into the record.
    r.set_body(std::make_shared<http::StringBody>(body));
    const std::string path = r.url.EscapedPath();
    std::optional<Canned> canned;
    {
      std::lock_guard lock(mu_);
      seen_.push_back({r.method, r.target, path, r.header, std::move(body), std::chrono::steady_clock::now()});
      ++generation_;
      auto it = scripts_.find({r.method, path});
      if (it != scripts_.end() && !it->second.answers.empty()) {
        canned = it->second.answers.front();
        // With holdLast the final answer stays queued. Answers A and B then play as A, B, B and so
        // on; without it they play as A, B, after which the registry's own route answers.
        if (it->second.answers.size() > 1 || !it->second.holdLast) it->second.answers.pop_front();
      }
    }
    // Waiters see the request as it arrives, and again once it is answered.
    cv_.notify_all();
    if (canned) {
      WriteCanned(w, r, *canned);
    } else {
      next(w, r);
    }
    {
      std::lock_guard lock(mu_);
      ++generation_;
    }
    cv_.notify_all();
  };
}

// Registers a handler that gets the body already read and runs with mu_ held. Such handlers use
// the shared state directly and must not lock mu_ themselves or call the accessors that do.
void RegistryStandin::Route(const std::string& path, std::initializer_list<std::string_view> methods,
                            OwnHandler handler) {
  // A path ending in "/" matches everything below it; other paths match exactly.
  auto& route = path.ends_with("/") ? router_.PathPrefix(path) : router_.Path(path);
  route.Methods(methods).SetHandler([this, handler](http::ResponseWriter& w, http::Request& r) {
    const std::string body = http::ReadAll(r.body()).value_or("");
    std::lock_guard lock(mu_);
    handler(w, r, body);
  });
}

// Exact paths are registered ahead of the prefixes that also cover them, such as "/log/services"
// before "/log/", and the catch-all comes last.
void RegistryStandin::Routes() {
  Route("/registry/vm", {"GET"}, [this](auto& w, auto& r, auto&) {
    if (r.Query().Has("id")) {
      Template(w, r);
    } else {
      TemplatesV1(w);
    }
  });
  Route("/registry/vm", {"DELETE"}, [this](auto& w, auto& r, auto&) { DeleteTemplate(w, r); });
  Route("/registry/v2/vm", {"GET"}, [this](auto& w, auto& r, auto&) { TemplatesV2(w, r); });
  Route("/registry/status", {"GET"}, [this](auto& w, auto&, auto&) {
    // The catalogue can override this answer; the second argument is used when it has no such key.
    Ok(w, catalogue_.value("status", Json{{"status", "OK"}, {"version", "standin"}}));
  });
  Route("/registry/disk", {"GET"}, [this](auto& w, auto&, auto&) {
    Ok(w, catalogue_.value("disk", Json{{"total", 0}, {"free", 0}}));
  });
  Route("/registry/apiVersion", {"GET"}, [this](auto& w, auto&, auto&) { Ok(w, Json{{"version", apiVersion_}}); });
  Route("/v1/apikey", {"GET", "POST", "PUT", "DELETE"},
        [this](auto& w, auto& r, auto& body) { ApiKeys(w, r, body); });
  Route("/admin/v1/api/permission", {"GET"},
        [this](auto& w, auto&, auto&) { Ok(w, catalogue_.value("permissions", Json::array())); });
  Route("/admin/v1/api/permission/resources/permissions", {"GET"},
        [this](auto& w, auto&, auto&) { Ok(w, catalogue_.value("available_permissions", Json::array())); });
  Route("/admin/v1/api/permission/group", {"GET", "POST", "DELETE"},
        [this](auto& w, auto& r, auto& body) { Groups(w, r, body); });
  Route("/admin/v1/api/permission/group/", {"GET", "POST"},
        [this](auto& w, auto& r, auto& body) { GroupResources(w, r, body); });
  Route("/log/event", {"POST"}, [this](auto& w, auto&, auto& body) {
    events_.push_back(body);
    OkEmpty(w);
  });
  Route("/log", {"POST"}, [this](auto& w, auto&, auto& body) {
    logChunks_.push_back(body);
    OkEmpty(w);
  });
  Route("/registry/revert", {"DELETE"}, [](auto& w, auto&, auto&) { OkEmpty(w); });
  Route("/log/services", {"GET"},
        [this](auto& w, auto&, auto&) { Ok(w, catalogue_.value("log_services", Json::array({"registry"}))); });
  // Streams run without holding the stand-in's lock.
  router_.Path("/log/streamer").Methods({"GET"}).SetHandler(
      [this](http::ResponseWriter& w, http::Request& r) { StreamLog(w, r); });
  // Files of the catalogue stream their generated bytes; other paths answer
  // a listing of the files below them.
  for (const std::string prefix : {"/files/", "/log/"}) {
    router_.PathPrefix(prefix).Methods({"GET"}).SetHandler([this](http::ResponseWriter& w, http::Request& r) {
      // files_ is filled in Start before the server runs, so it is read here without the lock.
      auto file = files_.find(r.url.path);
      if (file == files_.end()) return ListFiles(w, r.url.path);
      Canned generated;
      generated.contentType = "application/octet-stream";
      // A size of 0 gives an empty answer and no StreamEnd, as WriteCanned skips the generator; a
      // negative size streams without end.
      generated.streamBytes = file->second;
      WriteCanned(w, r, generated);
    });
  }
  // Everything else is recorded too, and not found.
  router_.PathPrefix("/").SetHandler([](http::ResponseWriter& w, http::Request& r) {
    Fail(w, 404, "no route " + r.method + " " + r.url.EscapedPath());
  });
}

// Answers with the catalogue entry as it stands, including keys the listings leave out.
void RegistryStandin::Template(http::ResponseWriter& w, const http::Request& r) {
  const std::string id = r.Query().Get("id");
  for (const Json& t : templates_) {
    if (Text(t, "id") == id) return Ok(w, t);
  }
  Fail(w, 404, "template " + id + " not found");
}

void RegistryStandin::TemplatesV1(http::ResponseWriter& w) {
  Json list = Json::array();
  // Each item is an object with a single pair, the id as key and the name as value, like {"id1":
  // "base"}.
  for (const Json& t : templates_) list.push_back(Json{{Text(t, "id"), Text(t, "name")}});
  Ok(w, list);
}

void RegistryStandin::TemplatesV2(http::ResponseWriter& w, const http::Request& r) {
  const std::string search = r.Query().Get("search");
  Json list = Json::array();
  for (const Json& t : templates_) {
    // An empty search is found in every name, so a request without one lists all templates.
    if (Text(t, "name").find(search) == std::string::npos) continue;
    Json item;
    for (const char* key : {"id", "name", "size", "arch", "last_pull", "last_push"}) {
      // Keys the catalogue entry lacks are left out of the item instead of being sent as null.
      if (t.contains(key)) item[key] = t[key];
    }
    list.push_back(item);
  }
  Ok(w, list);
}

void RegistryStandin::DeleteTemplate(http::ResponseWriter& w, const http::Request& r) {
  const std::string id = r.Query().Get("id");
  auto it = std::find_if(templates_.begin(), templates_.end(), [&](const Json& t) { return Text(t, "id") == id; });
  if (it == templates_.end()) return Fail(w, 404, "template " + id + " not found");
  templates_.erase(it);
  OkEmpty(w);
}

// Lists, creates, replaces or deletes API keys. GET takes the id from the query, while the other
// methods, DELETE included, take it from the JSON body.
void RegistryStandin::ApiKeys(http::ResponseWriter& w, const http::Request& r, const std::string& body) {
  if (r.method == "GET") {
    const std::string id = r.Query().Get("id");
    Json list = Json::array();
    for (const auto& [keyId, key] : apiKeys_) {
      if (id.empty() || keyId == id) list.push_back(key);
    }
    // A named key that does not exist is a 404, but listing everything when there are no keys is
    // an empty list.
    if (!id.empty() && list.empty()) return Fail(w, 404, "api key " + id + " not found");
    return Ok(w, list);
  }
  const Json in = ParseBody(body);
  const std::string id = in.is_object() ? Text(in, "id") : "";
  if (id.empty()) return Fail(w, 400, "the request names no api key id");
  auto it = apiKeys_.find(id);
  if (r.method == "DELETE") {
    if (it == apiKeys_.end()) return Fail(w, 404, "api key " + id + " not found");
    apiKeys_.erase(it);
    return OkEmpty(w);
  }
  // POST only creates and PUT only replaces, so each fails in the case that belongs to the other.
  if (r.method == "POST" && it != apiKeys_.end()) return Fail(w, 409, "api key " + id + " already exists");
  if (r.method == "PUT" && it == apiKeys_.end()) return Fail(w, 404, "api key " + id + " not found");
  const int64_t ttl = in.value("ttl", int64_t{0});
  Json key = {{"id", id},
              {"groups", in.value("groups", Json::array())},
              {"expiration", Now(std::chrono::seconds(ttl))},
              {"created", it != apiKeys_.end() ? (*it).second["created"] : Json(Now())}};
  apiKeys_[id] = key;
  if (r.method == "POST") return Ok(w, Json(id));
  OkEmpty(w);
}

// Lists, deletes or stores permission groups. GET and DELETE name the group in the query; POST
// takes it from the body and overwrites a group of the same name, whose resources stay as they
// are.
void RegistryStandin::Groups(http::ResponseWriter& w, const http::Request& r, const std::string& body) {
  const std::string id = r.Query().Get("id");
  if (r.method == "GET") {
    Json list = Json::array();
    for (const auto& [name, group] : groups_) {
      if (id.empty() || name == id) list.push_back(group);
    }
    if (!id.empty() && list.empty()) return Fail(w, 404, "permission group " + id + " not found");
    return Ok(w, list);
  }
  if (r.method == "DELETE") {
    if (groups_.erase(id) == 0) return Fail(w, 404, "permission group " + id + " not found");
    // The resources go with the group, or a new group of the same name would inherit them.
    resources_.erase(id);
    return OkEmpty(w);
  }
  const Json group = ParseBody(body);
  if (!group.is_object() || Text(group, "name").empty()) return Fail(w, 400, "the body is not a permission group");
  groups_[Text(group, "name")] = group;
  OkEmpty(w);
}

// Reads or replaces the resource list of one group. The path is checked by hand because the route
// matches the whole prefix.
void RegistryStandin::GroupResources(http::ResponseWriter& w, const http::Request& r, const std::string& body) {
  // The group name is one escaped segment: /admin/v1/api/permission/group/<name>/resources
  constexpr std::string_view prefix = "/admin/v1/api/permission/group/";
  constexpr std::string_view suffix = "/resources";
  const std::string path = r.url.EscapedPath();
  // The size check rejects an empty name. It also catches ".../group/resources", where prefix and
  // suffix share one slash: the path is one character shorter than both together, and the length
  // computed below would wrap around.
  if (!path.starts_with(prefix) || !path.ends_with(suffix) || path.size() <= prefix.size() + suffix.size()) {
    return Fail(w, 404, "no route " + r.method + " " + path);
  }
  std::string_view segment = std::string_view(path).substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  // Checked while still escaped: a raw slash means an extra segment, whereas the name "a%2Fb"
  // passes and becomes "a/b" when unescaped.
  if (segment.find('/') != std::string_view::npos) return Fail(w, 404, "no route " + path);
  Result<std::string> name = http::PathUnescape(segment);
  if (!name.ok() || !groups_.contains(*name)) {
    return Fail(w, 404, "permission group " + name.value_or(std::string(segment)) + " not found");
  }
  if (r.method == "GET") {
    auto it = resources_.find(*name);
    // A group that exists but was never given resources has an empty list, not a 404.
    return Ok(w, it != resources_.end() ? it->second : Json::array());
  }
  const Json resources = ParseBody(body);
  if (!resources.is_array()) return Fail(w, 400, "the body is not a list of resources");
  // The list is replaced as a whole, not merged, so posting [] clears it.
  resources_[*name] = resources;
  OkEmpty(w);
}

}  // namespace kopa::tools::registry_standin
