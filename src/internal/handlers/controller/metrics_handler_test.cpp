/*
 * Sends requests through a real router with the metrics middleware at its root and compares the
 * histogram's counts before and after each one. The fixture mounts an API subrouter, the health
 * endpoints and a catch-all page route, so that patterns, prefixes, error statuses, exceptions and
 * flushing all pass through the same middleware. Because the histogram is shared by the whole
 * process, the tests mostly compare differences rather than totals. The last test exercises the
 * response wrapper alone.
 */
#include "internal/handlers/controller/metrics_handler.h"

#include <gtest/gtest.h>

#include "internal/controller/metrics/metrics.h"
#include "internal/handlers/healthcheck.h"
#include "internal/wrapper/response_writer.h"
#include "platform/http/recorder.h"
#include "platform/http/router.h"

namespace kopa::handlers::controller {
namespace {

namespace http = platform::http;

// Observations so far in the series of these labels.
uint64_t Observations(const std::string& method, const std::string& url, const std::string& status) {
  auto family = metrics::HttpApiRequestDurationHist.Collect();
  for (const auto& m : family.metrics) {
    std::map<std::string, std::string> labels(m.labels.begin(), m.labels.end());
    if (labels["method"] == method && labels["url"] == url && labels["status"] == status) return m.count;
  }
  // A series that has no sample yet counts as zero, so "before + 1" also holds for the first
  // request of its kind.
  return 0;
}

// A writer that cannot flush.
class PlainWriter final : public http::ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  void WriteHeader(int code) override { code_ = code; }
  Error Write(std::string_view) override { return Error(); }
  // Zero stands for "nothing sent yet", which works because WriteHeader is given real status
  // codes.
  bool HeaderWritten() const override { return code_ != 0; }

 private:
  http::Header header_;
  int code_ = 0;
};

class MetricsHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed on the root router, the middleware also wraps the routes of the subrouters made
    // below.
    root_.Use(MetricsHandler);
    http::Router& api = root_.PathPrefix("/api").Subrouter();
    api.Handle("/v1/group/{groupName}", [](http::ResponseWriter& w, http::Request&) { (void)w.Write("{}"); })
        .Methods({"GET"});
    api.Handle("/v1/missing", [](http::ResponseWriter& w, http::Request&) {
      w.WriteHeader(404);
      (void)w.Write("no");
    });
    api.Handle("/v1/boom", [](http::ResponseWriter&, http::Request&) { throw std::runtime_error("boom"); });
    // Keeps what http::Flush reported, so a test can tell whether the writer the handler received
    // could flush.
    api.Handle("/v1/stream", [this](http::ResponseWriter& w, http::Request&) { flushed_ = http::Flush(w); });
    // Only liveness is switched on; readiness keeps its default of false, which is why the cases
    // expect 503 from "/readyz".
    health_.SetLivez(true);
    NewHealthcheckHandler(health_).RegisterRoutes(root_.PathPrefix("/").Subrouter());
    // Catches GET requests for other paths. Its samples are expected under "/", whatever path was
    // asked for.
    root_.PathPrefix("/").Subrouter().PathPrefix("/").Methods({"GET"}).SetHandler(
        [](http::ResponseWriter& w, http::Request&) { (void)w.Write("console"); });
  }

  void Serve(http::ResponseWriter& w, const std::string& method, const std::string& target) {
    http::Request r = http::NewRequest(method, target);
    root_.ServeHTTP(w, r);
  }

  http::Router root_;
  health::Health health_;
  bool flushed_ = false;
};

TEST_F(MetricsHandlerTest, ObservesMethodRoutePatternAndStatus) {
  struct Case {
    std::string method, target;
    std::string url, status;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/v1/group/dev", "/api/v1/group/{groupName}", "200"},
      {"GET", "/api/v1/group/dev?x=1", "/api/v1/group/{groupName}", "200"},
      {"GET", "/api/v1/group/ops", "/api/v1/group/{groupName}", "200"},
      {"GET", "/api/v1/missing", "/api/v1/missing", "404"},
      {"HEAD", "/livez", "/livez", "200"},
      {"HEAD", "/readyz", "/readyz", "503"},
      // Any path under a prefix route shares the prefix's series.
      {"GET", "/some/page", "/", "200"},
      {"GET", "/other/page.js", "/", "200"},
  };
  // The series are process-wide: each request adds one to its own.
  for (const auto& c : cases) {
    uint64_t before = Observations(c.method, c.url, c.status);
    http::ResponseRecorder w;
    Serve(w, c.method, c.target);
    EXPECT_EQ(Observations(c.method, c.url, c.status), before + 1) << c.method << " " << c.target;
  }
  // Looks at every series collected so far, to show that a concrete path did not become a label
  // beside its template.
  for (const auto& m : metrics::HttpApiRequestDurationHist.Collect().metrics) {
    std::map<std::string, std::string> labels(m.labels.begin(), m.labels.end());
    EXPECT_NE(labels["url"], "/api/v1/group/dev");
    EXPECT_NE(labels["url"], "/some/page");
  }
}

TEST_F(MetricsHandlerTest, RequestsThatMatchNoRouteAreNotObserved) {
  uint64_t before = Observations("POST", "/livez", "405");
  http::ResponseRecorder w;
  Serve(w, "POST", "/livez");
  EXPECT_EQ(w.code, 405);
  EXPECT_EQ(Observations("POST", "/livez", "405"), before);
  // UrlLabel gives an empty string for a request without a route, so a sample recorded after all
  // would show up here.
  EXPECT_EQ(Observations("POST", "", "405"), 0u);
}

TEST_F(MetricsHandlerTest, AThrowingHandlerIsObservedAndTheExceptionGoesOn) {
  // The handler throws before it sets a status, so the sample carries the wrapper's initial 200.
  uint64_t before = Observations("GET", "/api/v1/boom", "200");
  http::ResponseRecorder w;
  EXPECT_THROW(Serve(w, "GET", "/api/v1/boom"), std::runtime_error);
  EXPECT_EQ(Observations("GET", "/api/v1/boom", "200"), before + 1);
}

TEST_F(MetricsHandlerTest, StreamingHandlersKeepTheirFlushing) {
  // The recorder can flush and PlainWriter cannot, so the two requests take the two branches of
  // MetricsHandler.
  http::ResponseRecorder flushing;
  Serve(flushing, "GET", "/api/v1/stream");
  EXPECT_TRUE(flushed_);
  EXPECT_TRUE(flushing.flushed);

  PlainWriter plain;
  Serve(plain, "GET", "/api/v1/stream");
  // The second request overwrote flushed_, so the false comes from PlainWriter and not from the
  // fixture's initial value.
  EXPECT_FALSE(flushed_);
}

TEST(WrapperTest, RemembersTheStatusAndPassesEverythingOn) {
  http::ResponseRecorder recorder;
  wrapper::ResponseWriter w = wrapper::NewResponseWriter(recorder);
  EXPECT_EQ(w.GetStatusCode(), 200);
  // The status reads 200 before anything is sent, while HeaderWritten asks the recorder and is
  // still false.
  EXPECT_FALSE(w.HeaderWritten());
  w.Header().Set("X-Test", "1");
  w.WriteHeader(418);
  ASSERT_TRUE(w.Write("teapot").ok());
  EXPECT_EQ(w.GetStatusCode(), 418);
  EXPECT_TRUE(w.HeaderWritten());
  EXPECT_EQ(recorder.code, 418);
  EXPECT_EQ(recorder.sent_header.Get("X-Test"), "1");
  EXPECT_EQ(recorder.body, "teapot");
}

}  // namespace
}  // namespace kopa::handlers::controller
