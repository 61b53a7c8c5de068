// HTTP/2 on TLS listeners, seen through clients that speak it themselves:
// curl, nghttp2's own tools (nghttp, h2load) and Go's HTTP client (h2peer).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include "platform/http/http_test_util.h"
#include "platform/http/server.h"
#include "support/subprocess.h"

namespace kopa::platform::http {
namespace {

using testing::Curl;
using testing::ReadFile;
using testing::Signal;
using testing::TestServer;
using testing::WriteFile;
using namespace std::chrono_literals;

constexpr std::string_view kPattern = "0123456789abcdef";
// 32 MiB is eight times the 4 MiB that the stall test lets the client take in, so a handler that
// was not held back would plainly overshoot that test's bound.
constexpr size_t kStreamBytes = 32 << 20;

// Appends whole 16-byte copies and cuts the surplus: Pattern(20) grows to 32 bytes and is trimmed
// to 20. A length that is a multiple of 16 ends on a full pattern, so such pieces written one
// after another equal one long Pattern.
std::string Pattern(size_t bytes) {
  std::string out;
  out.reserve(bytes);
  while (out.size() < bytes) out += kPattern;
  out.resize(bytes);
  return out;
}

// What the handlers saw, for the tests to check.
struct Seen {
  std::mutex mu;
  std::map<std::string, std::string> poll_remote;  // long poll name -> client address
  std::map<std::string, Context> poll_context;
  Signal a_parked, c_parked, release_c;
  std::atomic<size_t> streamed{0};
  std::atomic<int> active{0}, most_active{0};
};

// Captures seen by reference, so the Seen object must outlive each server built with this handler.
// Several requests may run the handler at once, which is why what they share sits behind the mutex
// or in atomics.
Handler Handlers(Seen& seen) {
  return [&seen](ResponseWriter& w, Request& r) {
    const std::string& path = r.url.path;
    if (path == "/json") {
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(R"({"status":"OK","data":{"queue":"node-1","tasks":[1,2,3]}})");
    } else if (path == "/big") {
      // A streamed answer: written in pieces, flushed as it goes.
      const std::string piece = Pattern(16 << 10);
      // 128 pieces of 16 KiB make 2 MiB, and since each piece ends on a full pattern the whole
      // equals Pattern(2 << 20). Pieces 0, 4, 8 and so on are followed by a flush, 32 in all.
      for (int i = 0; i < 128; ++i) {
        if (!w.Write(piece).ok()) return;
        if (i % 4 == 0) Flush(w);
      }
    } else if (path == "/echo") {
      auto body = ReadAll(r.body());
      if (!body.ok()) return WriteError(w, body.error().Message(), 400);
      w.Header().Set("X-Length", std::to_string(body->size()));
      (void)w.Write(*body);
    } else if (path == "/refuse") {
      // Answered without a look at the body.
      w.WriteHeader(401);
      (void)w.Write("refused");
    } else if (path == "/nocontent") {
      w.WriteHeader(204);
    } else if (path == "/panic") {
      throw std::runtime_error("handler failed");
    } else if (path == "/poll") {
      const std::string name = r.Query().Get("name");
      {
        std::lock_guard lock(seen.mu);
        seen.poll_remote[name] = r.remote_addr;
        seen.poll_context.emplace(name, r.context());
      }
      // The head goes out before the handler waits, so the client has its response while the body
      // is still open.
      w.WriteHeader(200);
      Flush(w);
      if (name == "a") {
        seen.a_parked.Notify();
        r.context().WaitFor(20s);
      } else {
        seen.c_parked.Notify();
        if (seen.release_c.WaitFor(20s)) (void)w.Write("c finished");
      }
    } else if (path == "/check") {
      // Waits for the cancelled long poll, then tells what the others saw.
      std::lock_guard lock(seen.mu);
      // Waiting for a first gives its cancellation time to take effect before c is looked at; had
      // the reset ended the other stream too, c's context could show it here. count comes first
      // because at throws for a name that never polled.
      const bool a_done = seen.poll_context.count("a") && seen.poll_context.at("a").WaitFor(10s);
      const bool c_done = seen.poll_context.count("c") && seen.poll_context.at("c").Done();
      const bool same = seen.poll_remote["a"] == r.remote_addr && seen.poll_remote["c"] == r.remote_addr;
      (void)w.Write("a_cancelled=" + std::to_string(a_done) + " c_cancelled=" + std::to_string(c_done) +
                    " one_connection=" + std::to_string(same));
      // Only now may c finish: released earlier, its handler could have returned before its
      // context was read.
      seen.release_c.Notify();
    } else if (path == "/stream") {
      const std::string piece = Pattern(16 << 10);
      // 32 MiB in 16 KiB pieces is 2048 writes. streamed moves only after Write returns, so it
      // stops growing while a Write is held up by a client that does not read.
      for (size_t sent = 0; sent < kStreamBytes; sent += piece.size()) {
        if (!w.Write(piece).ok()) return;
        seen.streamed = sent + piece.size();
      }
    } else if (path == "/progress") {
      (void)w.Write(std::to_string(seen.streamed.load()));
    } else if (path == "/addr") {
      (void)w.Write(r.remote_addr);
    } else if (path == "/slow") {
      const int now = ++seen.active;
      int most = seen.most_active.load();
      // Raises the maximum without a lock. On failure compare_exchange_weak reloads most: with now
      // = 5 and a rival that has just stored 6, the loop ends and 6 stays; had the rival stored 4,
      // it tries again.
      while (now > most && !seen.most_active.compare_exchange_weak(most, now)) {
      }
      r.context().WaitFor(5ms);
      --seen.active;
      (void)w.Write("ok");
    } else {
      NotFound(w, r);
    }
  };
}

class Http2Test : public testing::PkiTest {
 protected:
  // adjust runs after TLS and HTTP/2 are switched on, so a case can undo either. Servers started
  // by one test share seen_, which outlives them as a fixture member; gtest builds a new fixture
  // for each test, so the counters start from zero.
  std::unique_ptr<TestServer> Start(const std::function<void(ServerConfig&)>& adjust = {}) {
    return std::make_unique<TestServer>(Handlers(seen_), [&](ServerConfig& config) {
      config.tls = ServerTls();
      config.http2 = true;
      if (adjust) adjust(config);
    });
  }

  // Puts the CA option in front and this path's URL last, so a URL already among args is fetched
  // first by the same curl process.
  kopa::testing::RunResult CurlTls(const TestServer& server, const std::string& path, std::vector<std::string> args) {
    args.insert(args.begin(), {"--cacert", pki_->ca_cert});
    args.push_back(server.Url(path, true));
    return Curl(args);
  }

  kopa::testing::RunResult Peer(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {KOPA_H2PEER_PATH, "-ca", pki_->ca_cert});
    return kopa::testing::RunProgram(args, input, {}, std::chrono::seconds(60));
  }

  nlohmann::json PeerJson(std::vector<std::string> args) {
    auto run = Peer(std::move(args));
    EXPECT_EQ(run.exit_status, 0) << run.err;
    return nlohmann::json::parse(run.out, nullptr, false);
  }

  Seen seen_;
};

TEST_F(Http2Test, H2IsOfferedOnlyWhenTheTlsSettingsAllowIt) {
  struct Case {
    std::string name;
    std::function<void(ServerConfig&)> adjust;
    std::vector<std::string> curl;
    std::string version;
  };
  // An empty adjust or curl list keeps the defaults. In the last case the server's list does hold
  // the required suite, so HTTP/2 could be offered, but the client accepts only a CBC suite, and
  // the connection must settle on HTTP/1.1.
  const std::vector<Case> cases = {
      {"TLS 1.3", {}, {}, "2"},
      {"TLS 1.2 with an AEAD suite", {}, {"--tls-max", "1.2"}, "2"},
      {"HTTP/2 not asked for", [](ServerConfig& c) { c.http2 = false; }, {}, "1.1"},
      {"a suite list without the suite HTTP/2 requires",
       [](ServerConfig& c) {
         c.tls->cipher_list = "ECDHE-ECDSA-AES256-GCM-SHA384";
         c.tls->max_version = TlsVersion::kTls12;
       },
       {},
       "1.1"},
      {"a client that settles on a suite HTTP/2 forbids",
       [](ServerConfig& c) { c.tls->cipher_list = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-SHA"; },
       {"--tls-max", "1.2", "--ciphers", "ECDHE-ECDSA-AES128-SHA"},
       "1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Start(c.adjust);
    std::vector<std::string> args = {"--http2", "-o", "/dev/null", "-w", "%{http_version}"};
    args.insert(args.end(), c.curl.begin(), c.curl.end());
    auto run = CurlTls(*server, "/json", args);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, c.version);
  }

  // No HTTP/2 without TLS, neither by upgrade nor by prior knowledge.
  TestServer plain(Handlers(seen_), [](ServerConfig& c) { c.http2 = true; });
  auto upgrade = Curl({"--http2", "-o", "/dev/null", "-w", "%{http_version}", plain.Url("/json")});
  EXPECT_EQ(upgrade.out, "1.1") << upgrade.err;
  // Here curl speaks HTTP/2 from the first byte, so there is nothing to fall back to and the
  // transfer has to fail, within 5 s at the latest.
  auto prior = Curl({"--http2-prior-knowledge", "-o", "/dev/null", plain.Url("/json")}, 5);
  EXPECT_NE(prior.exit_status, 0);
}

TEST(Http2Refusal, NamesWhatTheTlsSettingsLack) {
  struct Case {
    std::string name;
    std::function<void(ServerTlsConfig&)> adjust;
    std::string refusal;  // "" when HTTP/2 can be offered
  };
  // Either of the two AES_128_GCM_SHA256 suites is enough, wherever it stands in the list. A list
  // with neither is refused unless the minimum version is TLS 1.3, whose suites cipher_list does
  // not govern.
  const std::vector<Case> cases = {
      {"defaults", {}, ""},
      {"a list with the RSA suite", [](ServerTlsConfig& t) { t.cipher_list = "AES256-SHA:ECDHE-RSA-AES128-GCM-SHA256"; },
       ""},
      {"a list with the ECDSA suite", [](ServerTlsConfig& t) { t.cipher_list = "ECDHE-ECDSA-AES128-GCM-SHA256"; }, ""},
      {"a list without either",
       [](ServerTlsConfig& t) { t.cipher_list = "ECDHE-RSA-AES256-GCM-SHA384:AES128-SHA"; },
       "http2: TLSConfig.CipherSuites is missing an HTTP/2-required AES_128_GCM_SHA256 cipher (need at least one of "
       "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 or TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256)"},
      {"a list without either, but TLS 1.3 only",
       [](ServerTlsConfig& t) {
         t.cipher_list = "AES128-SHA";
         t.min_version = TlsVersion::kTls13;
       },
       ""},
      {"at most TLS 1.1", [](ServerTlsConfig& t) { t.max_version = TlsVersion::kTls11; },
       "http2: TLS 1.2 or later is required, and the maximum TLS version is below it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerTlsConfig tls;
    if (c.adjust) c.adjust(tls);
    Error err = Http2Refusal(tls);
    EXPECT_EQ(err.ok() ? "" : err.Message(), c.refusal);
  }
}

TEST_F(Http2Test, CurlGetsTheSameAnswersOverBothVersions) {
  auto server = Start();
  const std::string upload = dir_->path() + "/upload";
  WriteFile(upload, Pattern(3 << 20) + "tail");  // beyond the stream's window
  struct Case {
    std::string path;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"/json", {}},
      {"/big", {}},
      {"/echo", {"--data-binary", "@" + upload, "-H", "Content-Type: application/octet-stream"}},
      {"/echo", {"--data-binary", R"({"timeout":30000000000})"}},  // comes with its head
      {"/json", {"--head"}},
      {"/nocontent", {}},
      {"/missing", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + (c.args.empty() ? "" : c.args.front()));
    std::string bodies[2];
    std::string summaries[2];
    for (int v = 0; v < 2; ++v) {
      const std::string file = dir_->path() + "/answer" + std::to_string(v);
      std::vector<std::string> args = {
          v == 0 ? "--http1.1" : "--http2", "-o", file, "-w",
          "%{http_version} %{http_code} %{content_type} %{size_download} %header{content-length}"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      auto run = CurlTls(*server, c.path, args);
      ASSERT_EQ(run.exit_status, 0) << run.err;
      bodies[v] = ReadFile(file);
      // Cuts off the version, the one field that must differ: "2 200 text/plain" leaves " 200
      // text/plain" for the comparison.
      summaries[v] = run.out.substr(run.out.find(' '));
      EXPECT_EQ(run.out.substr(0, run.out.find(' ')), v == 0 ? "1.1" : "2");
    }
    EXPECT_EQ(summaries[1], summaries[0]);
    // (With --head the file holds the head, which tells the versions apart.)
    if (c.args != std::vector<std::string>{"--head"}) {
      EXPECT_TRUE(bodies[1] == bodies[0]) << bodies[1].size() << " bytes over HTTP/2, " << bodies[0].size()
                                          << " over HTTP/1.1";
    }
  }
  // The upload came through whole.
  auto echo = CurlTls(*server, "/echo", {"--http2", "--data-binary", "@" + upload, "-o", "/dev/null", "-w",
                                         "%header{x-length}"});
  EXPECT_EQ(echo.out, std::to_string((3 << 20) + 4));
}

TEST_F(Http2Test, GoClientGetsTheSameAnswersOverBothVersions) {
  auto server = Start();
  const std::string base = "https://127.0.0.1:" + std::to_string(server->port());
  struct Case {
    std::string method, path, body;
  };
  const std::vector<Case> cases = {
      {"GET", "/json", ""},
      {"GET", "/big", ""},
      {"POST", "/echo", Pattern(700 << 10)},
      {"GET", "/missing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    std::vector<std::string> request = {"fetch", c.method, base + c.path};
    if (!c.body.empty()) request.push_back("-");
    std::vector<std::string> h1 = request;
    h1.insert(h1.begin(), "-h1");
    auto over2 = Peer(request, c.body);
    auto over1 = Peer(h1, c.body);
    ASSERT_EQ(over2.exit_status, 0) << over2.err;
    ASSERT_EQ(over1.exit_status, 0) << over1.err;
    // The tool's stderr starts with the protocol. Both prefixes are 9 characters long with their
    // space, so what follows from index 9 can be compared between the versions.
    EXPECT_EQ(over2.err.substr(0, 9), "HTTP/2.0 ");
    EXPECT_EQ(over1.err.substr(0, 9), "HTTP/1.1 ");
    EXPECT_EQ(over2.err.substr(9), over1.err.substr(9));  // the status
    EXPECT_TRUE(over2.out == over1.out) << over2.out.size() << " vs " << over1.out.size() << " bytes";
  }
}

TEST_F(Http2Test, AStreamResetEndsOnlyItsOwnRequest) {
  auto server = Start();
  auto got = PeerJson({"reset", "https://127.0.0.1:" + std::to_string(server->port())});
  EXPECT_EQ(got["protos"], nlohmann::json({"HTTP/2.0", "HTTP/2.0", "HTTP/2.0"}));
  // Only a was cancelled: c was still running when /check looked, and all three requests came from
  // one client address.
  EXPECT_EQ(got["check"], "a_cancelled=1 c_cancelled=0 one_connection=1");
  EXPECT_EQ(got["c"], "c finished");
  EXPECT_NE(got["a_error"], "<nil>");  // the client saw its own cancellation
}

TEST_F(Http2Test, AClientThatDoesNotReadHoldsBackTheHandler) {
  auto server = Start();
  auto got = PeerJson({"stall", "https://127.0.0.1:" + std::to_string(server->port())});
  EXPECT_EQ(got["proto"], "HTTP/2.0");
  // Go's client takes up to 4 MiB of a stream before its reader asks; the
  // handler gets no further than that and a small buffer.
  const size_t stalled = got["stalled_at"];
  EXPECT_GT(stalled, 0u);
  // The bound is 4325376 bytes, or 264 pieces of 16 KiB, and the check above it rules out a stream
  // that never began.
  EXPECT_LE(stalled, (4u << 20) + (128u << 10));
  EXPECT_EQ(got["read"], kStreamBytes);
  EXPECT_EQ(got["pattern_ok"], true);
}

TEST_F(Http2Test, NghttpWithTinyWindowsGetsTheWholeAnswer) {
  auto server = Start();
  // Windows of 2^10-1 bytes for the stream and the connection.
  auto run = kopa::testing::RunProgram({"nghttp", "-w", "10", "-W", "10", server->Url("/big", true)}, "", {},
                                       std::chrono::seconds(60));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  // With 1023 bytes per window the 2 MiB need 2051 windows, so the answer arrives whole only if
  // the server resumes after each window update.
  EXPECT_TRUE(run.out == Pattern(2 << 20)) << run.out.size() << " bytes";
}

// h2load's figures: requests that succeeded and failed.
std::pair<int, int> H2loadOutcome(const std::string& out) {
  // -1 stays when the summary line is missing or cut short, so the checks on the counts fail
  // instead of passing on zeros.
  int succeeded = -1, failed = -1;
  if (size_t at = out.find(" done, "); at != std::string::npos) {
    sscanf(out.c_str() + at, " done, %d succeeded, %d failed", &succeeded, &failed);
  }
  return {succeeded, failed};
}

kopa::testing::RunResult H2load(const TestServer& server, const std::string& requests, const std::string& streams) {
  return kopa::testing::RunProgram({"h2load", "-n", requests, "-c", "1", "-m", streams, server.Url("/slow", true)}, "",
                                   {}, std::chrono::seconds(60));
}

TEST_F(Http2Test, ManyConcurrentStreamsRunSideBySideOnOneConnection) {
  auto server = Start();
  auto run = H2load(*server, "1000", "100");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(H2loadOutcome(run.out), std::make_pair(1000, 0)) << run.out;
  // More than 8 at once shows that streams do not wait for one another; 100 is what -m allows.
  EXPECT_GT(seen_.most_active.load(), 8);
  EXPECT_LE(seen_.most_active.load(), 100);
}

TEST_F(Http2Test, StreamsBeyondTheBoundAreRefused) {
  auto server = Start([](ServerConfig& c) { c.http2_max_streams = 8; });
  // h2load opens 50 streams at once, before it can know the bound; those
  // beyond it are refused, and it keeps to the bound from then on.
  auto run = H2load(*server, "400", "50");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  auto [succeeded, failed] = H2loadOutcome(run.out);
  // Each of the 400 requests must end as a success or a failure. At most 50 - 8 = 42 may fail,
  // since only the first burst is sent without knowing the bound.
  EXPECT_EQ(succeeded + failed, 400) << run.out;
  EXPECT_LE(failed, 50 - 8) << run.out;
  EXPECT_LE(seen_.most_active.load(), 8);
}

TEST_F(Http2Test, IdleConnectionsAreClosed) {
  auto server = Start([](ServerConfig& c) { c.idle_timeout = 300ms; });
  const std::string base = "https://127.0.0.1:" + std::to_string(server->port());
  // 20 stays below the 300 ms idle timeout and 1000 goes past it, so only the second run needs a
  // new connection.
  auto kept = PeerJson({"idle", base, "20"});
  EXPECT_EQ(kept["proto"], "HTTP/2.0");
  EXPECT_EQ(kept["first"], kept["second"]);  // one connection
  auto closed = PeerJson({"idle", base, "1000"});
  EXPECT_NE(closed["first"], closed["second"]);
}

TEST_F(Http2Test, HeadLimitAndHandlerFailuresAnswerOnlyTheirStream) {
  // The 4096-byte limit lies between the two test headers: 1000 bytes pass with 200, 6000 are
  // answered 431.
  auto server = Start([](ServerConfig& c) { c.max_header_bytes = 4096; });
  for (const char* version : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(version);
    auto small = CurlTls(*server, "/json", {version, "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                            "X-Big: " + std::string(1000, 'a')});
    EXPECT_EQ(small.out, "200");
    auto big = CurlTls(*server, "/json", {version, "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                          "X-Big: " + std::string(6000, 'a')});
    EXPECT_EQ(big.out, "431");
  }
  // A handler that throws resets its stream; the connection serves on.
  auto run = CurlTls(*server, "/json", {"--http2", "-w", "%{http_code}:%{num_connects} ", server->Url("/panic", true)});
  EXPECT_EQ(run.out, R"(000:1 {"status":"OK","data":{"queue":"node-1","tasks":[1,2,3]}}200:0 )") << run.err;
  // The log line is written on the server's side and may come after curl has ended, so the test
  // waits for it.
  EXPECT_TRUE(server->WaitForLog("http: panic serving 127.0.0.1:")) << ::testing::PrintToString(server->Logs());
}

// A request body that trickles in is answered 408 once its grace is spent,
// over either version; one that keeps a fair pace is read whole.
// A request refused before the client has sent its small body: the client
// is let finish it and sees the refusal. (Reset at once, curl took the
// reset for a failure whenever it came before the body was out.)
TEST_F(Http2Test, ARefusalAnsweredBeforeASmallBodyReachesTheClientAsItsStatus) {
  auto server = Start();
  // Whether the refusal or the body comes first can vary from run to run, so one try would prove
  // little.
  for (int i = 0; i < 50; ++i) {
    auto refused = CurlTls(*server, "/refuse", {"--http2", "-X", "POST", "-d", "{}", "-w", " %{http_code}"});
    EXPECT_EQ(refused.exit_status, 0) << refused.err;
    EXPECT_EQ(refused.out, "refused 401");
  }
}

TEST_F(Http2Test, ABodyThatComesTooSlowlyIsAnswered408OverBothVersions) {
  auto server = Start([](ServerConfig& c) {
    c.body_grace = 300ms;
    c.min_body_rate = 100;
  });
  const std::string url = server->Url("/echo", true);
  for (bool h1 : {true, false}) {
    SCOPED_TRACE(h1 ? "HTTP/1.1" : "HTTP/2");
    std::vector<std::string> args = {"trickle", url, "200"};
    if (h1) args.insert(args.begin(), "-h1");
    auto trickled = PeerJson(args);
    EXPECT_EQ(trickled["proto"], h1 ? "HTTP/1.1" : "HTTP/2.0");
    // /echo asks for 400 when it cannot read the body, so the 408 and its text are not the
    // handler's own.
    EXPECT_EQ(trickled["status"], 408) << trickled.dump();
    EXPECT_EQ(trickled["body"], "408 Request Timeout");
  }
  // Curl() passes an empty input, while this upload has to arrive through a pipe, so the command
  // goes to sh and repeats Curl's options. The * and the -w format are quoted to keep the shell
  // from touching them.
  const std::string curl =
      "curl -sS --noproxy '*' --max-time 20 --cacert " + pki_->ca_cert + " -T - -o /dev/null -w '%{http_code}' " + url;
  for (const std::string version : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(version);
    // Three pieces of 1000 bytes with 0.1 s between them come to roughly 10000 bytes a second, far
    // above the minimum rate of 100.
    auto paced = kopa::testing::RunProgram(
        {"sh", "-c", "for i in 1 2 3; do head -c 1000 /dev/zero; sleep 0.1; done | " + curl + " " + version}, "", {},
        30s);
    EXPECT_EQ(paced.out, "200") << paced.err;
  }
}

}  // namespace
}  // namespace kopa::platform::http
