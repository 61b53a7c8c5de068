// The two registry proxies, over a real listener and the registry stand-in.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "api/api_test_fixture.h"
#include "platform/http/http_test_util.h"
#include "registry-standin/standin.h"

namespace kopa::api {
namespace {

using namespace std::chrono_literals;
using http::testing::RawConnection;
using http::testing::TestServer;
using tools::registry_standin::Canned;
using tools::registry_standin::RegistryStandin;

// The resident set of this process, in bytes.
int64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives this figure in kB. For "VmRSS:  2048 kB", substr(6) leaves "  2048 kB",
    // stoll skips the blanks and stops at the unit, and 2048 * 1024 gives 2097152 bytes.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  // Reached when there is no such line or the file could not be opened, as getline then fails at
  // once.
  return -1;
}

// Sends request to 127.0.0.1:port and reads the answer to its end in small
// pieces with pauses, keeping none of it; the number of bytes read.
int64_t ReadSlowlyAndDiscard(int port, const std::string& request, std::chrono::seconds limit) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A short send counts as a failure too, since half a request would leave the server waiting for
  // the rest. The caller sees -1, which no completed read can return.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return -1;
  }
  // The deadline below is checked between reads, so a silent server could hold recv past it. With
  // this timeout a single read waits 5 seconds at most, and the whole call ends within about limit
  // plus 5 seconds.
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  int64_t total = 0;
  // One buffer is overwritten by each read. The reader runs in the process whose memory is being
  // measured, so whatever it kept would count against the proxy.
  char buf[16 << 10];
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int reads = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Zero is the end of the answer, negative an error or the timeout. Either way the count so far
    // is returned, and the caller judges whether it is enough.
    if (n <= 0) break;
    total += n;
    // Eight reads take at most 128 KiB, so an answer of 200 MiB meets at least 1600 pauses. That
    // keeps the reader behind the sender without making the test long.
    if (++reads % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  close(fd);
  return total;
}

class ProxyTest : public ApiTest {
 protected:
  // Runs once, before the first test of the suite, so the registry client is in place for all of
  // them.
  static void SetUpTestSuite() { ConfigureRegistryClient(); }

  // The base fixture comes first because core and root are used below.
  void SetUp() override {
    ApiTest::SetUp();
    auto started = RegistryStandin::Start("127.0.0.1:0", "{}");
    ASSERT_TRUE(started.ok()) << started.error().Message();
    registry = std::move(*started);
    core->settings["LocalRegistryAddress"] = registry->Url() + "/ignored/base?q=1";
    server = std::make_unique<TestServer>(root.AsHandler());
  }

  void TearDown() override {
    // The listener stops before the registry it forwards to, and the base fixture goes last, the
    // reverse of SetUp.
    server->Stop();
    registry->Stop();
    ApiTest::TearDown();
  }

  // Sends a raw request and returns the connection for reading the answer.
  std::unique_ptr<RawConnection> Send(const std::string& request) {
    auto conn = std::make_unique<RawConnection>(server->port());
    // An ASSERT would not compile here, as it returns without a value and this method returns the
    // connection.
    EXPECT_TRUE(conn->Send(request));
    return conn;
  }

  std::unique_ptr<RegistryStandin> registry;
  std::unique_ptr<TestServer> server;
};

TEST_F(ProxyTest, TargetsAndHeaders) {
  http::Header header;
  header.Set("X-Keep", "yes");
  header.Add("Accept", "text/plain");
  header.Add("Accept", "application/json");
  // Naming X-Hop in Connection makes it a field of this one connection, so it must be dropped
  // along with Connection itself.
  header.Set("Connection", "X-Hop");
  header.Set("X-Hop", "no");
  header.Set("Content-Length", "10");
  header.Set("Expect", "100-continue");
  header.Set("Proxy-Authorization", "Basic eDp5");
  header.Set("Cookie", "session=abc");
  // Stripping /api/v1/registry leaves /files/logs/a%20b. The query is copied as written, so %2F
  // stays escaped instead of turning into a slash.
  auto answer = Serve({.method = "GET", .target = "/api/v1/registry/files/logs/a%20b?tail=10&x=%2F", .header = header});
  ASSERT_EQ(answer.code, 200) << answer.body;
  const auto seen = registry->Seen().back();
  EXPECT_EQ(seen.target, "/files/logs/a%20b?tail=10&x=%2F") << "the path replaces the address's, the query is copied";
  EXPECT_EQ(seen.header.Get("X-Keep"), "yes");
  // Both values arrive in order, because request headers are added one by one. In answers the
  // proxy keeps the last value of a field.
  EXPECT_EQ(seen.header.Values("Accept"), (std::vector<std::string>{"text/plain", "application/json"}));
  EXPECT_EQ(seen.header.Get("Cookie"), "session=abc");
  for (const char* dropped : {"X-Hop", "Connection", "Content-Length", "Expect", "Proxy-Authorization"}) {
    EXPECT_FALSE(seen.header.Has(dropped)) << dropped;
  }
  // The header set above contains no Authorization, yet the registry must receive the root
  // credentials.
  EXPECT_EQ(seen.header.Get("Authorization"), auth::RootBasicAuthorization(kRootToken));

  ASSERT_EQ(Serve({"GET", "/api/v1/registry/log/archive?name=x"}).code, 200);
  EXPECT_EQ(registry->Seen().back().target, "/log/archive?name=x");
  // For the revert only /api/v1/ is stripped, so "registry" stays in the path and the leading
  // slash is put back.
  ASSERT_EQ(Serve({"DELETE", "/api/v1/registry/revert?id=t1&tag=v1"}).code, 200);
  EXPECT_EQ(registry->Seen().back().target, "/registry/revert?id=t1&tag=v1");
  EXPECT_EQ(registry->Seen().back().method, "DELETE");
}

TEST_F(ProxyTest, TheRegistrysAnswerPassesUnchanged) {
  // An unusual status and a repeated field make it visible whether the proxy copies the answer or
  // rebuilds it. X-Private is named by Connection and therefore must not pass.
  registry->Script("GET", "/files/x", {Canned{.status = 418, .body = "<teapot>", .contentType = "text/html",
                                              .headers = {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"},
                                                          {"X-Registry", "r"}, {"Connection", "X-Private"},
                                                          {"X-Private", "p"}}}});
  auto answer = Serve({"GET", "/api/v1/registry/files/x"});
  EXPECT_EQ(answer.code, 418);
  EXPECT_EQ(answer.body, "<teapot>");
  EXPECT_EQ(answer.header.Get("Content-Type"), "text/html");
  EXPECT_EQ(answer.header.Values("Set-Cookie"), std::vector<std::string>{"b=2"}) << "the last value wins";
  EXPECT_EQ(answer.header.Get("X-Registry"), "r");
  EXPECT_FALSE(answer.header.Has("X-Private"));
  EXPECT_FALSE(answer.header.Has("Connection"));
}

TEST_F(ProxyTest, FailuresBeforeTheRegistryAnswers) {
  // The bracket is left open, so the address already fails to parse and no request is sent.
  core->settings["LocalRegistryAddress"] = "http://[::1";
  EXPECT_EQ(Serve({"GET", "/api/v1/registry/files/x"}).code, 500);
  core->settings["LocalRegistryAddress"] = "";
  testing::Answer answer;
  // The expected text belongs to the sending step, which has a message of its own, apart from the
  // one for an address that cannot be parsed.
  std::string logged = Logged([&] { answer = Serve({"DELETE", "/api/v1/registry/revert"}); });
  EXPECT_EQ(answer.code, 500);
  EXPECT_NE(logged.find("failed to send request to registry"), std::string::npos) << logged;
  // Counts on nothing listening on port 1, so the connection is refused.
  core->settings["LocalRegistryAddress"] = "http://127.0.0.1:1";
  EXPECT_EQ(Serve({"GET", "/api/v1/registry/log/x"}).code, 500);
}

TEST_F(ProxyTest, RevertWithABodyDoesNotHang) {
  const auto begin = std::chrono::steady_clock::now();
  // The body is exactly the announced 10 bytes. The proxy forwards none of it; passing the length
  // on alone would leave the registry waiting.
  auto conn = Send(
      "DELETE /api/v1/registry/revert?id=t1 HTTP/1.1\r\nHost: controller\r\nContent-Type: application/json\r\n"
      "Content-Length: 10\r\n\r\n{\"x\":1234}");
  // The wait of 5 seconds is longer than the 3 allowed below, so a stalled revert shows up as a
  // failed check and not as a test that hangs.
  std::string answer = conn->ReadUntil("\r\n\r\n", 5s);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  auto seen = registry->SeenOn("DELETE", "/registry/revert");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "") << "the revert forwards no body";
  EXPECT_FALSE(seen[0].header.Has("Content-Length"));
}

TEST_F(ProxyTest, ACallerLeavingClosesTheRegistryConnection) {
  registry->Script("GET", "/log/live", {Canned{.body = "first line\n", .pause = 20ms, .streamBytes = -1}});
  std::string logged = Logged([&] {
    auto conn = Send("GET /api/v1/registry/log/live HTTP/1.1\r\nHost: controller\r\n\r\n");
    // Waiting for the first line makes sure the stream is running through the proxy before the
    // caller leaves.
    std::string head = conn->ReadUntil("first line", 5s);
    ASSERT_NE(head.find("first line"), std::string::npos) << head;
    conn->Close();
    const auto left = std::chrono::steady_clock::now();
    // The wait is more patient than the limit of one second checked below, so a slow close is
    // reported with its own message. An ASSERT in here leaves the lambda, not the test.
    ASSERT_TRUE(registry->WaitUntil([&] { return !registry->StreamEnds().empty(); }, 5s));
    const auto end = registry->StreamEnds().back();
    EXPECT_TRUE(end.clientLeft);
    EXPECT_LT(end.at - left, 1s) << "the registry's connection closes within a second";
  });
  // For files and logs a caller who leaves is a normal end, and the proxy returns before it logs
  // anything.
  EXPECT_EQ(logged.find("failed to copy registry response"), std::string::npos) << logged;
}

// The registry's status has gone out when its answer breaks off: the
// caller's answer breaks off too, the connection closed without the last
// chunk, with nothing appended that reads like an end.
TEST_F(ProxyTest, AnAnswerTheRegistryBreaksOffIsBrokenOff) {
  struct Case {
    std::string method, registryPath, target;
  };
  // Both kinds of proxy are covered, as they share the copy loop but treat a caller who left
  // differently.
  const std::vector<Case> cases = {
      {"GET", "/log/streamer", "/api/v1/registry/log/streamer?service=registry"},
      {"GET", "/files/logs/a.log", "/api/v1/registry/files/logs/a.log"},
      {"DELETE", "/registry/revert", "/api/v1/registry/revert?id=t1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The registry dies once the caller has the answer's beginning.
    std::promise<void> seen;
    std::shared_future<void> cut = seen.get_future().share();
    registry->Script(c.method, c.registryPath,
                     {Canned{.body = "line 1\n", .contentType = "text/plain", .cutOff = [cut] { cut.wait_for(10s); }}});
    std::string answer;
    std::string logged = Logged([&] {
      auto conn = Send(c.method + " " + c.target + " HTTP/1.1\r\nHost: controller\r\n\r\n");
      answer = conn->ReadUntil("line 1\n", 5s);
      // Releases the registry to break off, now that the first line has gone all the way to the
      // caller and the status can no longer be changed.
      seen.set_value();
      answer = conn->ReadToEnd(5s);
      EXPECT_TRUE(conn->PeerClosed(0s));
    });
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    // The line is 7 bytes, hence the chunk "7\r\nline 1\n\r\n". A finished answer would go on with
    // "0\r\n\r\n"; its absence is how the caller learns that something is missing.
    EXPECT_TRUE(answer.ends_with("\r\n\r\n7\r\nline 1\n\r\n")) << "no last chunk, nothing after the line: " << answer;
    EXPECT_NE(logged.find("failed to copy registry response: "), std::string::npos) << logged;
  }
}

TEST_F(ProxyTest, ALogLineReachesTheCallerWhileTheRegistryWaits) {
  // The second line follows after 60 seconds while the read below waits 10, so the first line can
  // arrive in time only if the proxy flushes each piece.
  registry->Script("GET", "/log/quiet", {Canned{.body = "line 1\nline 2\n", .contentType = "text/plain",
                                                .pieces = 2, .pause = 60s}});
  auto conn = Send("GET /api/v1/registry/log/quiet HTTP/1.1\r\nHost: controller\r\n\r\n");
  std::string seen = conn->ReadUntil("line 1\n", 10s);
  EXPECT_NE(seen.find("\r\n\r\n7\r\nline 1\n\r\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("line 2"), std::string::npos) << seen;
  // Leaves without waiting for the second line.
  conn->Close();
}

TEST_F(ProxyTest, LargeAnswersStreamThroughAFixedBuffer) {
  constexpr int64_t kTotal = 200ll << 20;
  registry->Script("GET", "/files/big.img", {Canned{.contentType = "application/octet-stream", .streamBytes = kTotal}});
  // Warm up the allocator and the connection pools.
  ASSERT_EQ(Serve({"GET", "/api/v1/registry/files/small"}).code, 200);
  // Taken after the warm-up, so that memory used once for pools and allocator does not count as
  // growth.
  const int64_t before = ResidentBytes();
  std::atomic<int64_t> peak = before;
  std::atomic<bool> done = false;
  // The sampler alone writes peak, which is why a separate load and store are enough. The main
  // thread reads it after the join.
  std::thread sampler([&] {
    while (!done) {
      peak = std::max<int64_t>(peak, ResidentBytes());
      std::this_thread::sleep_for(5ms);
    }
  });
  const int64_t received = ReadSlowlyAndDiscard(
      server->port(), "GET /api/v1/registry/files/big.img HTTP/1.1\r\nHost: controller\r\nConnection: close\r\n\r\n",
      60s);
  // Must come before the join, since the sampler loops until it sees this flag.
  done = true;
  sampler.join();
  // The count includes the headers and chunk sizes, so a whole answer is larger than the 209715200
  // bytes of content.
  EXPECT_GT(received, kTotal) << "the whole answer arrived, chunk framing included";
  RecordProperty("rss_growth_kib", std::to_string((peak - before) / 1024));
  // 16 MiB is 64 times the proxy's copy buffer of 256 KiB, which leaves room for noise, yet it is
  // under a tenth of the answer. Collecting the answer in memory would go far past it.
  EXPECT_LT(peak - before, 16ll << 20) << "resident set grew by " << (peak - before) / 1024 << " KiB";
}

}  // namespace
}  // namespace kopa::api
