// A small WebDriver client for the console's browser tests and benchmark:
// Debian's chromedriver started on a free port, one headless Chromium
// session (a page of 1280x800 unless resized), and the few commands the tests use, sent over the
// project's HTTP client.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/base/result.h"
#include "platform/http/client.h"
#include "support/subprocess.h"

namespace kopa::browser {

using Json = nlohmann::json;

class Browser {
 public:
  // Starts chromedriver and opens a session; dir receives the driver's log
  // and the browser's profile. Errors name what failed.
  static Result<std::unique_ptr<Browser>> Start(const std::string& dir);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Sizes the window so that the page itself is width x height.
  Error Resize(int width, int height);
  Error Navigate(const std::string& url);
  // Runs script in the page (its "return" value comes back as JSON).
  Result<Json> Execute(const std::string& script, const Json& args = Json::array());
  // Polls script every 50 ms until it returns something truthy; returns that
  // value, or an error naming what was awaited after timeout (generous by
  // default: a loaded machine draws slowly).
  Result<Json> WaitFor(const std::string& script, const std::string& what,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The id of the first element matching a CSS selector.
  Result<std::string> Find(const std::string& css);
  Error Click(const std::string& css);
  Error Type(const std::string& css, const std::string& text);
  // The open alert's text, or nullopt when none is open.
  std::optional<std::string> AlertText();
  // The current page's cookies as WebDriver reports them, and changes to them.
  Result<Json> Cookies();
  Error AddCookie(const std::string& name, const std::string& value);
  Error DeleteCookies();
  // A PNG of the viewport.
  Result<std::string> Screenshot();
  Error SaveScreenshot(const std::string& path);

 private:
  Browser() = default;
  Result<Json> Command(const std::string& method, const std::string& path, const Json& body = nullptr);

  std::shared_ptr<platform::http::Client> client_;
  std::string driver_url_;
  std::string session_;
  testing::ChildProcess driver_;
};

}  // namespace kopa::browser
