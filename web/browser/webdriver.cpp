/*
 * Drives a headless Chromium by sending JSON commands over HTTP to a chromedriver child process.
 * Start launches the driver, polls it until it is ready, opens a session and sizes the page; the
 * other methods then work on paths below that session. All of them go through Command, which
 * unwraps the "value" of an answer or turns a failure into an error. Click and Type look their
 * element up anew on each call, so no element id outlives a redraw of the page.
 */
#include "webdriver.h"

#include <fstream>
#include <thread>

#include "platform/gotext/base64.h"

namespace kopa::browser {

namespace http = platform::http;

namespace {

// WebDriver returns an element as an object that holds its id under this fixed key.
constexpr char kElementKey[] = "element-6066-11e4-a52e-4f735466cecf";

// Follows JavaScript's idea of truth for values that arrive as JSON: empty arrays and objects
// count as true, while null, which is also what undefined arrives as, counts as false.
bool Truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return true;
}

}  // namespace

Result<std::unique_ptr<Browser>> Browser::Start(const std::string& dir) {
  std::unique_ptr<Browser> b(new Browser());
  http::ClientConfig config;
  config.request_timeout = std::chrono::seconds(60);
  auto client = http::Client::New(std::move(config));
  if (!client.ok()) return client.error();
  b->client_ = *client;
  int port = testing::FreePort();
  b->driver_url_ = "http://127.0.0.1:" + std::to_string(port);
  auto env = testing::CurrentEnvironment();
  if (!b->driver_.Start({"/usr/bin/chromedriver", "--port=" + std::to_string(port)}, env,
                        dir + "/chromedriver.log")) {
    return NewError("cannot start /usr/bin/chromedriver");
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    // Until the driver listens this call fails, so an error here only means another try. The loop
    // ends early if the process has exited.
    auto status = b->Command("GET", "/status");
    if (status.ok() && status->value("ready", false)) break;
    if (std::chrono::steady_clock::now() > until || !b->driver_.Running()) {
      return NewError("chromedriver did not become ready");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Log and profile both live below dir, so browsers that run at the same time need a directory
  // each; Chromium does not share a profile between processes.
  Json caps = {{"capabilities",
                {{"alwaysMatch",
                  {{"browserName", "chrome"},
                   {"goog:chromeOptions",
                    {{"binary", "/usr/bin/chromium"},
                     {"args",
                      {"--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                       "--window-size=1280,800", "--hide-scrollbars", "--no-first-run",
                       "--user-data-dir=" + dir + "/chromium-profile"}}}}}}}}};
  auto session = b->Command("POST", "/session", caps);
  if (!session.ok()) return session.error();
  // Stored before anything else can fail: on an early return the destructor then closes this
  // session as well as killing the driver.
  b->session_ = session->value("sessionId", "");
  if (b->session_.empty()) return NewError("no WebDriver session: " + session->dump());
  Error sized = b->Resize(1280, 800);
  if (!sized.ok()) return sized;
  return b;
}

Error Browser::Resize(int width, int height) {
  // The window's size counts the browser's own frame.
  auto frame = Execute("return [window.outerWidth - window.innerWidth, window.outerHeight - window.innerHeight];");
  if (!frame.ok()) return frame.error();
  // With an outer window of 1296x888 around a page of 1280x800 the frame is 16 by 88, so a page of
  // 1000x600 asks for a window of 1016x688.
  auto rect = Command("POST", "/session/" + session_ + "/window/rect",
                      {{"width", width + (*frame)[0].get<int>()}, {"height", height + (*frame)[1].get<int>()}});
  return rect.ok() ? Error() : rect.error();
}

// The session is closed while the driver still lives to carry it out, and its result is ignored
// because a destructor has nobody to report to.
Browser::~Browser() {
  if (!session_.empty()) (void)Command("DELETE", "/session/" + session_);
  driver_.Kill();
}

Result<Json> Browser::Command(const std::string& method, const std::string& path, const Json& body) {
  // WebDriver expects a JSON object with every POST, so one without parameters, such as a click,
  // sends "{}"; other methods without a body send nothing.
  std::string text = body.is_null() ? (method == "POST" ? "{}" : "") : body.dump();
  auto request = http::NewClientRequest(Context::Background(), method, driver_url_ + path, text);
  request.header.Set("Content-Type", "application/json");
  auto response = client_->Do(std::move(request));
  if (!response.ok()) return response.error();
  auto answer = http::ReadAll(response->body());
  if (!answer.ok()) return answer.error();
  // Parsing without exceptions marks bad input as discarded, which becomes an ordinary error with
  // the raw text in it.
  Json parsed = Json::parse(*answer, nullptr, false);
  if (parsed.is_discarded()) return NewError(method + " " + path + ": not JSON: " + *answer);
  Json value = parsed.contains("value") ? parsed["value"] : Json();
  // A failed command carries "error" and "message" inside "value", and both go into the error
  // text. An answer of another shape is quoted whole.
  if (response->status_code != 200) {
    std::string message = value.is_object() ? value.value("error", "") + ": " + value.value("message", "") : *answer;
    return NewError(method + " " + path + ": " + message);
  }
  return value;
}

Error Browser::Navigate(const std::string& url) {
  auto r = Command("POST", "/session/" + session_ + "/url", {{"url", url}});
  return r.ok() ? Error() : r.error();
}

// The script is the body of a function, so it needs "return" to give a value, and it reads args,
// which must be an array, as arguments[0] and so on.
Result<Json> Browser::Execute(const std::string& script, const Json& args) {
  return Command("POST", "/session/" + session_ + "/execute/sync", {{"script", script}, {"args", args}});
}

// A script that fails counts as not yet true, since the page may still be loading; its error shows
// up only as the last result in the timeout message. The script runs at least once, even with a
// timeout of zero, and its result is looked at before the clock.
Result<Json> Browser::WaitFor(const std::string& script, const std::string& what, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  std::string last;
  for (;;) {
    auto value = Execute(script);
    if (value.ok() && Truthy(*value)) return *value;
    last = value.ok() ? value->dump() : value.error().Message();
    if (std::chrono::steady_clock::now() > until) return NewError("timed out waiting for " + what + " (last: " + last + ")");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A selector that matches nothing is an error from the driver. The session sets no implicit wait,
// so await elements that are drawn later with WaitFor first.
Result<std::string> Browser::Find(const std::string& css) {
  auto found = Command("POST", "/session/" + session_ + "/element", {{"using", "css selector"}, {"value", css}});
  if (!found.ok()) return found.error();
  return found->value(kElementKey, "");
}

Error Browser::Click(const std::string& css) {
  auto id = Find(css);
  if (!id.ok()) return id.error();
  auto r = Command("POST", "/session/" + session_ + "/element/" + *id + "/click");
  return r.ok() ? Error() : r.error();
}

// The keys are added to what the field already holds; it is not cleared first.
Error Browser::Type(const std::string& css, const std::string& text) {
  auto id = Find(css);
  if (!id.ok()) return id.error();
  auto r = Command("POST", "/session/" + session_ + "/element/" + *id + "/value", {{"text", text}});
  return r.ok() ? Error() : r.error();
}

// Without an open alert the driver answers with an error, which becomes nullopt here, as does any
// other failure of the command.
std::optional<std::string> Browser::AlertText() {
  auto r = Command("GET", "/session/" + session_ + "/alert/text");
  if (!r.ok() || !r->is_string()) return std::nullopt;
  return r->get<std::string>();
}

Result<Json> Browser::Cookies() { return Command("GET", "/session/" + session_ + "/cookie"); }

// The cookie belongs to the host of the current page, so navigate there first. The path "/" makes
// it apply to all of that host's pages.
Error Browser::AddCookie(const std::string& name, const std::string& value) {
  auto r = Command("POST", "/session/" + session_ + "/cookie", {{"cookie", {{"name", name}, {"value", value}, {"path", "/"}}}});
  return r.ok() ? Error() : r.error();
}

Error Browser::DeleteCookies() {
  auto r = Command("DELETE", "/session/" + session_ + "/cookie");
  return r.ok() ? Error() : r.error();
}

Result<std::string> Browser::Screenshot() {
  auto r = Command("GET", "/session/" + session_ + "/screenshot");
  if (!r.ok()) return r.error();
  if (!r->is_string()) return NewError("no screenshot: " + r->dump());
  return gotext::Base64Decode(r->get<std::string>());
}

Error Browser::SaveScreenshot(const std::string& path) {
  auto png = Screenshot();
  if (!png.ok()) return png.error();
  std::ofstream out(path, std::ios::binary);
  out << *png;
  // A file that could not be opened leaves the stream failed through the write, so this one test
  // covers both.
  return out ? Error() : NewError("cannot write " + path);
}

}  // namespace kopa::browser
