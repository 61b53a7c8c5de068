/*
 * Checks the health endpoints at two levels: through a router with a recorder, where the status,
 * cache header and empty body are compared for combinations of the two switches, and through a
 * test server queried with curl, where the raw response text is compared. The handlers read the
 * Health object on each request, so one router serves every combination while the test flips the
 * switches.
 */
#include "internal/handlers/healthcheck.h"

#include <gtest/gtest.h>

#include "platform/http/http_test_util.h"
#include "platform/http/recorder.h"

namespace kopa::handlers {
namespace {

namespace http = platform::http;

TEST(HealthcheckTest, AnswersEachSwitchWithoutBody) {
  health::Health health;
  Healthcheck healthcheck = NewHealthcheckHandler(health);
  http::Router router;
  // A header set further out is replaced, not added to.
  router.Use([](http::Handler next) -> http::Handler {
    // Sets the header before the endpoint runs, so the endpoint's own value has something to
    // replace.
    return [next](http::ResponseWriter& w, http::Request& r) {
      w.Header().Set("Cache-Control", "public");
      next(w, r);
    };
  });
  healthcheck.RegisterRoutes(router);

  struct Case {
    bool livez, readyz;
    std::string method, path;
    int status;
  };
  // The rows with just one switch on show that neither endpoint reads the other's switch.
  const std::vector<Case> cases = {
      {false, false, "GET", "/livez", 503},  {false, false, "GET", "/readyz", 503},
      {true, false, "GET", "/livez", 200},   {true, false, "GET", "/readyz", 503},
      {true, false, "HEAD", "/livez", 200},  {true, false, "HEAD", "/readyz", 503},
      {true, true, "GET", "/readyz", 200},   {true, true, "HEAD", "/readyz", 200},
      {false, true, "GET", "/livez", 503},   {false, true, "GET", "/readyz", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " livez=" + std::to_string(c.livez) + " readyz=" + std::to_string(c.readyz));
    health.SetLivez(c.livez);
    health.SetReadyz(c.readyz);
    // The query and the body are there to show that neither affects the answer.
    http::Request r = http::NewRequest(c.method, c.path + "?ignored=1", "ignored body");
    http::ResponseRecorder w;
    router.ServeHTTP(w, r);
    EXPECT_EQ(w.code, c.status);
    // Compares the whole list of values, so a second value added beside the first would fail.
    EXPECT_EQ(w.sent_header.Values("Cache-Control"), std::vector<std::string>{"no-store, must-revalidate"});
    EXPECT_EQ(w.body, "");
  }
}

TEST(HealthcheckTest, OtherMethodsDoNotReachTheHandlers) {
  health::Health health;
  health.SetLivez(true);
  http::Router router;
  NewHealthcheckHandler(health).RegisterRoutes(router);
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    http::Request r = http::NewRequest(method, "/livez");
    http::ResponseRecorder w;
    router.ServeHTTP(w, r);
    EXPECT_EQ(w.code, 405) << method;
    // The handlers set this header on every answer, so its absence shows that they did not run.
    EXPECT_FALSE(w.sent_header.Has("Cache-Control")) << method;
  }
}

TEST(HealthcheckTest, HeadOverTheWireHasTheStatusAndNoBody) {
  health::Health health;
  health.SetLivez(true);
  http::Router router;
  NewHealthcheckHandler(health).RegisterRoutes(router);
  http::testing::TestServer server(router.AsHandler());
  // With -I curl sends HEAD; readiness was not switched on, hence the 503.
  auto ready = http::testing::Curl({"-I", server.Url("/readyz")});
  EXPECT_TRUE(ready.out.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << ready.out;
  EXPECT_NE(ready.out.find("Cache-Control: no-store, must-revalidate\r\n"), std::string::npos) << ready.out;
  auto live = http::testing::Curl({"-i", server.Url("/livez")});
  EXPECT_TRUE(live.out.starts_with("HTTP/1.1 200 OK\r\n")) << live.out;
  EXPECT_NE(live.out.find("Content-Length: 0\r\n"), std::string::npos) << live.out;
  // The output ends at the blank line that closes the headers, so no body follows.
  EXPECT_TRUE(live.out.ends_with("\r\n\r\n")) << live.out;
}

}  // namespace
}  // namespace kopa::handlers
