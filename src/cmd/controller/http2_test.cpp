// kopa-controller's TLS listeners over HTTP/2: the queue API, the REST API
// and a streamed registry answer read the same over both versions, with curl
// and with Go's client; a reset long poll leaves the others on its connection;
// TLS settings that HTTP/2 cannot use are logged and served over HTTP/1.1.
#include <gtest/gtest.h>

#include "cent_common/messages.h"
#include "cmd/controller/process_testing.h"
#include "kopaqueue/values.h"
#include "registry-standin/standin.h"
#include "support/etcd_server.h"

namespace kopa::cmd::controller {
namespace {

using namespace testing;
namespace http = platform::http;

// Each test starts its own controller against the fixture's etcd and talks to it through two
// clients, curl and a Go program. Both are told to trust the CA made in SetUp, so certificate
// checks stay on throughout.
class Http2Test : public kopa::testing::EtcdTest {
 protected:
  void SetUp() override { pki_ = http::testing::MakeTestPki(dir_.path()); }

  // Waits (bounded) until url answers 200 over TLS.
  bool WaitHttps(Controller& controller, const std::string& url) {
    // Up to 300 tries with a pause of 100 ms, so about 30 seconds plus the time curl itself takes.
    // A controller that has exited ends the wait at once.
    for (int i = 0; i < 300 && controller.process().Running(); ++i) {
      // The body is thrown away, so standard output holds the status code alone and can be
      // compared as a whole.
      if (Curl({"-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", pki_.ca_cert, url}).out == "200") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // curl over the given version: the body, and what else an answer tells.
  std::pair<std::string, std::string> CurlOver(const std::string& version, const std::string& method,
                                               const std::string& url, const std::string& body = "") {
    // Every call writes to the same file, so the body is read back before returning and the next
    // call can overwrite it.
    const std::string file = dir_.path() + "/answer";
    // The version comes first so that callers can check and cut it off: "2 200 text/plain 57" and
    // "1.1 200 text/plain 57" agree once the first 2 or 4 characters are gone.
    std::vector<std::string> args = {version, "-s", "--cacert", pki_.ca_cert, "-X", method, "-o", file, "-w",
                                     "%{http_version} %{http_code} %{content_type} %{size_download}"};
    // An empty body leaves the option out altogether, so a GET is sent without one.
    if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
    args.push_back(url);
    auto run = Curl(args);
    // An ASSERT cannot be used in a function that returns a value, so a failed run is recorded and
    // the caller carries on.
    EXPECT_EQ(run.exit_status, 0) << run.err;
    return {ReadFile(file), run.out};
  }

  // Puts the program's path and the CA in front, so callers pass only the options and the command
  // that follow. The run is limited to 60 seconds.
  kopa::testing::RunResult Go(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {KOPA_H2PEER_PATH, "-ca", pki_.ca_cert});
    return RunProgram(args, input, {}, std::chrono::seconds(60));
  }

  TempDir dir_;
  http::testing::TestPki pki_;
};

// Wraps an encoded node status in the JSON that the task route takes. If encoding fails, the
// failure is recorded and an empty task is sent.
std::string TaskBody(const std::string& node) {
  auto status = std::make_shared<cent_common::NodeStatusUpdate>();
  status->NodeId = node;
  status->NodeName = "mac-" + node;
  status->ConfigVersion = 1;
  auto text = kopaqueue::Encode(status);
  EXPECT_TRUE(text.ok());
  return Json{{"task", text.ok() ? *text : ""}}.dump();
}

TEST_F(Http2Test, BothListenersAnswerAlikeOverHttp2AndHttp11) {
  auto registry =
      tools::registry_standin::RegistryStandin::Start("127.0.0.1:0", R"({"files": {"/files/a.img": 3000000}})");
  ASSERT_TRUE(registry.ok()) << registry.error().Message();
  const int queuePort = FreePort();
  Controller controller({"-etcd-endpoints=" + etcd().endpoint(), "-kopa-registry=" + (*registry)->Url(), "-use-https",
                         "-server-cert=" + pki_.server_cert, "-server-key=" + pki_.server_key,
                         "-queue-addr=127.0.0.1:" + std::to_string(queuePort), "-use-queue-tls"});
  // Url gives an http address; replacing its first 4 characters turns the scheme into https and
  // leaves the host and port.
  const std::string main = controller.Url("").replace(0, 4, "https");
  const std::string queue = "https://127.0.0.1:" + std::to_string(queuePort);
  ASSERT_TRUE(WaitHttps(controller, main + "/readyz")) << controller.Output();
  // The queue has a listener of its own, so the main one being ready says nothing about this one.
  ASSERT_TRUE(WaitHttps(controller, queue + "/queue/v1/status")) << controller.Output();
  EXPECT_FALSE(controller.Logged("failed to configure http2 server"));

  // A node reports itself, and a task waits in a queue of its own.
  auto posted = CurlOver("--http2", "POST", queue + "/queue/v1/controller/task", TaskBody("node-7"));
  ASSERT_EQ(posted.second.substr(0, 6), "2 200 ") << posted.first;
  // Checked before the comparisons, so that the node list does not change between the request over
  // one version and the request over the other.
  ASSERT_TRUE(controller.Logged("new node added with id: node-7"));
  ASSERT_EQ(CurlOver("--http1.1", "POST", queue + "/queue/v1/q-x/task", TaskBody("node-8")).second.substr(0, 8),
            "1.1 200 ");

  struct Case {
    std::string method, url;
  };
  const std::vector<Case> cases = {
      {"GET", queue + "/queue/v1/status"},
      {"GET", queue + "/queue/v1/inspect"},
      {"GET", main + "/api/v1/node"},
      {"GET", main + "/api/v1/config"},
      {"GET", main + "/config/v1/auth"},
      {"GET", main + "/api/v1/registry/files/a.img"},  // streamed from the registry
      {"GET", main + "/api/v1/nowhere"},               // the console's answer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    auto [body1, summary1] = CurlOver("--http1.1", c.method, c.url);
    auto [body2, summary2] = CurlOver("--http2", c.method, c.url);
    EXPECT_EQ(summary1.substr(0, 4), "1.1 ");
    EXPECT_EQ(summary2.substr(0, 2), "2 ");
    // Compares status, content type and size without the version, whose text is "2 " on one side
    // and "1.1 " on the other.
    EXPECT_EQ(summary2.substr(2), summary1.substr(4));
    // EXPECT_TRUE with the sizes, not EXPECT_EQ, so that a mismatch does not print a body of
    // 3,000,000 bytes.
    EXPECT_TRUE(body2 == body1) << body2.size() << " bytes over HTTP/2, " << body1.size() << " over HTTP/1.1";

    auto go2 = Go({"fetch", c.method, c.url});
    auto go1 = Go({"-h1", "fetch", c.method, c.url});
    ASSERT_EQ(go2.exit_status, 0) << go2.err;
    ASSERT_EQ(go1.exit_status, 0) << go1.err;
    // The Go program writes the version and the summary to standard error and the body to standard
    // output. "HTTP/2.0 " and "HTTP/1.1 " are both 9 characters long, hence the same cut on both
    // sides below.
    EXPECT_EQ(go2.err.substr(0, 9), "HTTP/2.0 ");
    EXPECT_EQ(go2.err.substr(9), go1.err.substr(9));
    EXPECT_TRUE(go2.out == body1) << go2.out.size() << " bytes from Go over HTTP/2";
    EXPECT_TRUE(go1.out == body1) << go1.out.size() << " bytes from Go over HTTP/1.1";
  }
  // The loop shows only that the answers are equal, which two identical error pages would be too;
  // the size proves that the whole file came through.
  EXPECT_EQ(CurlOver("--http2", "GET", main + "/api/v1/registry/files/a.img").first.size(), 3000000u);
}

TEST_F(Http2Test, AResetLongPollLeavesTheOtherOnItsConnectionWaiting) {
  Controller controller({"-etcd-endpoints=" + etcd().endpoint(), "-use-https", "-server-cert=" + pki_.server_cert,
                         "-server-key=" + pki_.server_key});
  const std::string main = controller.Url("").replace(0, 4, "https");
  ASSERT_TRUE(WaitHttps(controller, main + "/readyz")) << controller.Output();

  // Two long polls share one connection; the first is reset, the second
  // still receives the task that comes for it.
  auto run = Go({"longpolls", main + "/queue/v1/q-a", main + "/queue/v1/q-b", main + "/queue/v1/q-b/task",
                 TaskBody("node-b"), "300"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  Json got = Json::parse(run.out, nullptr, false);
  // A missing a_error falls back to "<nil>" and fails, so the first poll must really report an
  // error.
  EXPECT_NE(got.value("a_error", "<nil>"), "<nil>");
  const std::string b = got.value("b", "");
  // The text is the version followed by JSON, so the first 9 characters are checked and the rest
  // is parsed.
  ASSERT_EQ(b.substr(0, 9), "HTTP/2.0 ") << b;
  Json reserved = Json::parse(b.substr(9), nullptr, false);
  EXPECT_EQ(reserved["body"].value("task", "").empty(), false) << b;
  // rfind with position 0 matches only at the start, so this asks for an id that begins with
  // "reserved/".
  EXPECT_EQ(reserved["body"].value("id", "").rfind("reserved/", 0), 0u) << b;
}

TEST_F(Http2Test, TlsSettingsWithoutTheRequiredSuiteAreServedOverHttp11) {
  // The only suite allowed uses AES-256, while HTTP/2 here requires one of the two AES-128 suites
  // named in the message below.
  Controller controller({"-etcd-endpoints=" + etcd().endpoint(), "-use-https", "-server-cert=" + pki_.server_cert,
                         "-server-key=" + pki_.server_key, "-cipher-suites=TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"});
  const std::string main = controller.Url("").replace(0, 4, "https");
  ASSERT_TRUE(WaitHttps(controller, main + "/readyz")) << controller.Output();
  EXPECT_TRUE(controller.Logged(
      "failed to configure http2 server: http2: TLSConfig.CipherSuites is missing an HTTP/2-required "
      "AES_128_GCM_SHA256 cipher (need at least one of TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 or "
      "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256)"));
  // curl offers HTTP/2 but accepts HTTP/1.1 when the server does not choose it, so the request
  // succeeds and the reported version shows what was agreed.
  EXPECT_EQ(CurlOver("--http2", "GET", main + "/readyz").second.substr(0, 8), "1.1 200 ");
}

}  // namespace
}  // namespace kopa::cmd::controller
