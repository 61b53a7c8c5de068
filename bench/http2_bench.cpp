// HTTP/2 benchmark, both sides over TLS in one run with h2load: a small JSON
// answer asked for over one connection with 100 concurrent streams, against
// HTTP/1.1 over 100 connections; then the memory one connection needs to hold
// 250 streams whose handlers wait (long polls).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/park.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "support/subprocess.h"

namespace http = kopa::platform::http;
using kopa::testing::RunProgram;

namespace {

constexpr int kStreams = 100;
// All of these are open on a single connection at the same moment. A server limit on streams below
// this number would leave the run short of waiting handlers, and main would fail.
constexpr int kWaitingStreams = 250;
const std::string kBody = "{\"status\":\"OK\",\"message\":\"\",\"body\":{\"version\":\"0.1.0\",\"nodes\":12}}\n";

// exit does not unwind main, so this may be called while the serving thread is still joinable. A
// return from main at that point would destroy a joinable std::thread and terminate the process.
[[noreturn]] void Fail(const std::string& what) {
  fprintf(stderr, "%s\n", what.c_str());
  exit(1);
}

// Resident memory of this process alone, which holds the server. h2load is a child process, so its
// memory is not counted. Gives -1 when the kernel's text has no VmRSS line.
long RssKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // substr(6) drops "VmRSS:"; stol then skips the blanks and stops at the unit, so "VmRSS:
    // 20480 kB" gives 20480.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Runs h2load with args against url; its requests per second.
double RunH2load(std::vector<std::string> args, const std::string& url, int seconds) {
  args.insert(args.begin(), "h2load");
  args.insert(args.end(), {"-D", std::to_string(seconds), "--warm-up-time=1", url});
  // The 60 seconds on top of the measured time leave room for the warm-up second and for
  // connecting.
  auto run = RunProgram(args, "", {}, std::chrono::seconds(seconds + 60));
  if (run.exit_status != 0) Fail("h2load failed: " + run.err + run.out);
  std::smatch m;
  // h2load can exit with 0 although requests failed, so the count is read from its text: "5000
  // succeeded, 0 failed" passes, and a missing line counts as a failure too.
  if (!std::regex_search(run.out, m, std::regex(R"(\d+ succeeded, (\d+) failed)")) || m[1] != "0") {
    Fail("h2load saw failures:\n" + run.out);
  }
  // The elapsed time may be given in ms or s, but the rate is per second either way, so only the
  // rate is captured.
  if (!std::regex_search(run.out, m, std::regex(R"(finished in [0-9.]+m?s, ([0-9.]+) req/s)"))) {
    Fail("no rate in h2load's output:\n" + run.out);
  }
  return std::stod(m[1]);
}

// Handlers that wait, parked, until released.
class Waiters {
 public:
  // Checking released_ and adding the waker happen under the mutex that Release takes. A handler
  // is therefore either in wakers_ when Release walks it, or sees released_ and returns without
  // parking. The 60 second deadline bounds the wait if Release is never called.
  void Wait() {
    http::ParkingSpot spot;
    {
      std::lock_guard lock(mu_);
      if (released_) return;
      wakers_.push_back(spot.waker());
      // Counts handlers that have arrived and does not go down when they leave, so main can poll
      // it without missing a short peak.
      ++waiting_;
    }
    spot.Park(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  }
  int waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    for (auto& w : wakers_) w.Wake();
  }

 private:
  std::mutex mu_;
  std::vector<http::ParkingSpot::Waker> wakers_;
  int waiting_ = 0;
  bool released_ = false;
};

}  // namespace

int main() {
  const char* results_dir = std::getenv("KOPA_BENCH_RESULTS");
  const int seconds = std::getenv("KOPA_BENCH_SECONDS") ? std::atoi(std::getenv("KOPA_BENCH_SECONDS")) : 10;

  kopa::testing::TempDir dir;
  const std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
  // -nodes leaves the key without a passphrase, so the server can load it unattended. The
  // certificate names the loopback address, which is the host in base.
  auto made = RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                          "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                          "subjectAltName=IP:127.0.0.1"});
  if (made.exit_status != 0) Fail("openssl: " + made.err);

  Waiters waiters;
  http::Router router;
  router.Handle("/api/v1/status", [](http::ResponseWriter& w, http::Request&) {
        w.Header().Set("Content-Type", "application/json");
        (void)w.Write(kBody);
      }).Methods({"GET"});
  // Captures waiters by reference, which works because waiters is declared before the server and
  // so outlives it. The body goes out only after the release, which lets h2load finish its
  // requests.
  router.Handle("/wait", [&](http::ResponseWriter& w, http::Request&) {
        waiters.Wait();
        (void)w.Write(kBody);
      }).Methods({"GET"});
  http::ServerConfig config;
  config.handler = router.AsHandler();
  config.tls = http::ServerTlsConfig{.cert_file = cert, .key_file = key};
  config.http2 = true;
  http::Server server(config);
  // Listening on the main thread first means that a failed bind ends the run here, and that port()
  // is read once the socket is bound.
  if (auto err = server.Listen(); !err.ok()) Fail("listen: " + err.Message());
  std::thread serving([&] { (void)server.Serve(); });
  const std::string base = "https://127.0.0.1:" + std::to_string(server.port());

  // One connection, every stream's handler waiting; measured first, while
  // no earlier load has left stacks and buffers behind.
  const long rss_before = RssKiB();
  kopa::testing::ChildProcess load;
  // As many requests as streams on one connection: each of the 250 requests has to sit in a stream
  // of its own, since none is answered before the release.
  if (!load.Start({"h2load", "-n", std::to_string(kWaitingStreams), "-c", "1", "-m", std::to_string(kWaitingStreams),
                   base + "/wait"},
                  kopa::testing::CurrentEnvironment(), dir.path() + "/h2load-wait.out")) {
    Fail("cannot start h2load");
  }
  // At most 600 * 50 ms, about 30 seconds of sleep. That is well below the handlers' 60 second
  // deadline, so the first to park are still waiting when the memory is read.
  for (int i = 0; i < 600 && waiters.waiting() < kWaitingStreams; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (waiters.waiting() < kWaitingStreams) Fail("only " + std::to_string(waiters.waiting()) + " streams came");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long rss_waiting = RssKiB();
  // Must come after the memory reading and before load.Wait, because h2load exits only once its
  // requests are answered.
  waiters.Release();
  load.Wait(std::chrono::seconds(30));
  // Alternate, so that neither side benefits from running second.
  // One connection keeps h2load to one thread; the 100 connections get four,
  // so that the client is not what limits them.
  const double h1 =
      RunH2load({"--h1", "-t", "4", "-c", std::to_string(kStreams), "-m", "1"}, base + "/api/v1/status", seconds);
  const double h2 = RunH2load({"-t", "1", "-c", "1", "-m", std::to_string(kStreams)}, base + "/api/v1/status", seconds);
  const double ratio = h1 > 0 ? h2 / h1 : 0;

  server.Stop();
  serving.join();
  // Everything the process gained is divided by the streams, the connection's own share included:
  // from 10,000 to 60,000 KiB over 250 streams gives 200 KiB.
  const double kib_per_stream = static_cast<double>(rss_waiting - rss_before) / kWaitingStreams;

  printf("http/2 over TLS, %zu-byte JSON answer, %d s per side, h2load\n", kBody.size(), seconds);
  printf("  HTTP/2, 1 connection, %d streams: %10.0f requests/s\n", kStreams, h2);
  printf("  HTTP/1.1, %d connections:         %10.0f requests/s\n", kStreams, h1);
  printf("  ratio HTTP/2 / HTTP/1.1: %.2f (target 0.8 or better)\n", ratio);
  printf("  %d waiting streams on one connection: process RSS %.1f MB (%.1f MB before), %.1f KB per stream\n",
         kWaitingStreams, rss_waiting / 1024.0, rss_before / 1024.0, kib_per_stream);

  nlohmann::ordered_json out = {
      {"benchmark", "http2"},
      {"seconds", seconds},
      {"body_bytes", kBody.size()},
      {"http2_streams", kStreams},
      {"http2_requests_per_second", h2},
      {"http11_connections", kStreams},
      {"http11_requests_per_second", h1},
      {"ratio", ratio},
      {"ratio_target", 0.8},
      {"waiting_streams", kWaitingStreams},
      {"rss_mb_before", rss_before / 1024.0},
      {"rss_mb_with_waiting_streams", rss_waiting / 1024.0},
      {"kib_per_waiting_stream", kib_per_stream},
  };
  if (results_dir != nullptr) std::ofstream(std::string(results_dir) + "/http2.json") << out.dump(2) << "\n";
  // A missed target is only printed; the exit status stays 0.
  if (ratio < 0.8) printf("  target missed\n");
  return 0;
}
