// HTTP server benchmark: requests per second and latency of a small JSON route
// under wrk at 64 connections, against nginx serving a static file of the same
// size in the same run; then the memory the server needs to hold 2,000 idle
// keep-alive connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/router.h"
#include "platform/http/server.h"
#include "support/subprocess.h"

namespace http = kopa::platform::http;
using kopa::testing::ChildProcess;
using kopa::testing::RunProgram;

namespace {

constexpr int kConnections = 64;
// Each one costs two descriptors here, as both the client's and the server's end belong to this
// process.
constexpr int kIdleConnections = 2000;
// Both sides send exactly these bytes: the route writes them and nginx serves them from a file.
// OpenIdleConnections also looks for this text to know that an answer is complete.
const std::string kBody = "{\"status\":\"OK\",\"message\":\"\",\"body\":{\"version\":\"0.1.0\",\"nodes\":12}}\n";

// What RunWrk could not find in wrk's text stays at its default: rps at 0, and a percentile absent
// from the map, which operator[] then reads as 0.
struct Load {
  double rps = 0;
  std::map<std::string, double> latency_ms;  // p50, p75, p90, p99
};

// wrk picks the unit by size, so 850 us becomes 0.85, 1.2 s becomes 1200, and a value already in
// ms passes through.
double ToMillis(double value, const std::string& unit) {
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  return value;
}

// Runs wrk against url and reads its summary.
Load RunWrk(const std::string& url, int seconds) {
  // Four threads share the connections, 16 each. The 60 extra seconds only bound a wrk that hangs.
  auto result = RunProgram({"wrk", "-t4", "-c" + std::to_string(kConnections), "-d" + std::to_string(seconds) + "s",
                            "--latency", url},
                           "", {}, std::chrono::seconds(seconds + 60));
  if (result.exit_status != 0) {
    fprintf(stderr, "wrk failed: %s\n", result.err.c_str());
    exit(1);
  }
  Load load;
  std::smatch m;
  if (std::regex_search(result.out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) load.rps = std::stod(m[1]);
  for (const char* p : {"50", "75", "90", "99"}) {
    // The leading blank keeps "50%" from matching the tail of a figure such as 93.50%. A line "
    // 50%  635.00us" gives 635.00 and "us", stored as p50 = 0.635.
    std::regex line(std::string(R"(\s)") + p + R"(%\s+([0-9.]+)(us|ms|s)\b)");
    if (std::regex_search(result.out, m, line)) load.latency_ms[std::string("p") + p] = ToMillis(std::stod(m[1]), m[2]);
  }
  // Error answers count into wrk's rate as well, so a run with any of them is given up instead of
  // reporting a rate for the wrong answer.
  if (std::regex_search(result.out, m, std::regex(R"(Non-2xx or 3xx responses:\s+(\d+))"))) {
    fprintf(stderr, "wrk saw %s failed responses from %s\n", m[1].str().c_str(), url.c_str());
    exit(1);
  }
  return load;
}

// Covers this process only: the server and, later, the client ends of the idle connections. nginx
// and wrk are child processes and do not count. Gives -1 when there is no VmRSS line.
long RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int FreePort() { return kopa::testing::FreePort(); }

// Starts nginx on a free port serving body as /status.json.
std::unique_ptr<ChildProcess> StartNginx(const std::string& dir, int port) {
  // Workers may run as another user when started by root.
  chmod(dir.c_str(), 0755);
  std::ofstream(dir + "/status.json") << kBody;
  std::ofstream conf(dir + "/nginx.conf");
  // With "daemon off" nginx stays in the foreground, so the child that main kills is nginx's
  // master and not a launcher that has already exited. The temp paths, pid and error log lie in
  // dir, so no system directory has to be writable. The high keepalive_requests keeps nginx from
  // closing wrk's connections during the run, which would add reconnects to its cost.
  conf << "daemon off;\nworker_processes auto;\npid " << dir << "/nginx.pid;\nerror_log " << dir
       << "/error.log warn;\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n"
       << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n"
       << "  fastcgi_temp_path " << dir << "/fastcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
       << "  scgi_temp_path " << dir << "/scgi;\n  keepalive_requests 1000000;\n"
       << "  open_file_cache max=100;\n  sendfile on;\n  tcp_nodelay on;\n"
       << "  server {\n    listen 127.0.0.1:" << port << " reuseport;\n    location / { root " << dir
       << "; default_type application/json; }\n  }\n}\n";
  // Flushes the configuration to disk before nginx is started to read it.
  conf.close();
  auto nginx = std::make_unique<ChildProcess>();
  if (!nginx->Start({"/usr/sbin/nginx", "-c", dir + "/nginx.conf", "-p", dir}, kopa::testing::CurrentEnvironment(),
                    dir + "/nginx.out")) {
    fprintf(stderr, "cannot start nginx\n");
    exit(1);
  }
  // Wait (bounded) until it answers.
  for (int i = 0; i < 100; ++i) {
    // Asks for the very file that wrk will load, so success also shows that the workers can read
    // it. -f turns an HTTP error into a failing exit status, and --noproxy keeps a proxy from the
    // environment out of the way.
    auto probe = RunProgram({"curl", "-sf", "--noproxy", "*", "-o", "/dev/null",
                             "http://127.0.0.1:" + std::to_string(port) + "/status.json"},
                            "", {}, std::chrono::seconds(5));
    if (probe.exit_status == 0) return nginx;
    // With 100 tries this adds up to about 5 seconds of sleep, besides the time the probes take.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  fprintf(stderr, "nginx did not come up; see its log %s/error.log\n", dir.c_str());
  // exit runs no destructors of main's locals, so the TempDir object does not clean up the log
  // that the message points to.
  exit(1);
}

// Opens n connections that each complete one request and then stay idle.
std::vector<int> OpenIdleConnections(int port, int n) {
  // The descriptors pass to the caller, who has to close them.
  std::vector<int> fds;
  // HTTP/1.1 keeps a connection open unless told otherwise, so no Connection header is needed for
  // it to stay idle afterwards.
  const std::string request = "GET /api/v1/status HTTP/1.1\r\nHost: bench\r\n\r\n";
  for (int i = 0; i < n; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      fprintf(stderr, "connection %d failed\n", i);
      exit(1);
    }
    // MSG_NOSIGNAL turns a connection closed by the server into an error instead of a SIGPIPE that
    // would end the benchmark. The result is not looked at: a failed send shows up as a failed
    // recv below.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    // An answer may arrive in several pieces, so they are gathered until the whole body is there.
    // Only then is the next connection opened, so the server handles these requests one after
    // another.
    while (got.find(kBody) == std::string::npos) {
      ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r <= 0) {
        fprintf(stderr, "connection %d got no answer\n", i);
        exit(1);
      }
      got.append(buf, static_cast<size_t>(r));
    }
    fds.push_back(fd);
  }
  return fds;
}

}  // namespace

int main() {
  const char* results_dir = std::getenv("KOPA_BENCH_RESULTS");
  const int seconds = std::getenv("KOPA_BENCH_SECONDS") ? std::atoi(std::getenv("KOPA_BENCH_SECONDS")) : 10;
  // Raises the soft limit to the hard one, which needs no privilege. The limit is read back from
  // files below: 2 * 2000 + 200 = 4200 descriptors are required.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 2 * kIdleConnections + 200) {
    fprintf(stderr, "need %d open files, the limit is %lu\n", 2 * kIdleConnections + 200,
            static_cast<unsigned long>(files.rlim_cur));
    return 1;
  }

  http::Router router;
  router.Handle("/api/v1/status", [](http::ResponseWriter& w, http::Request&) {
        w.Header().Set("Content-Type", "application/json");
        (void)w.Write(kBody);
      }).Methods({"GET"});
  http::ServerConfig config;
  config.handler = router.AsHandler();
  // Room for 6000 connections, so that the 2000 idle ones are held and not turned away, even if
  // some of wrk's are still being closed.
  config.max_connections = 3 * kIdleConnections;
  http::Server server(config);
  // Returning is possible here because the serving thread has not started; later a joinable
  // std::thread would terminate the process on return.
  if (auto err = server.Listen(); !err.ok()) {
    fprintf(stderr, "listen: %s\n", err.Message().c_str());
    return 1;
  }
  std::thread serving([&] { (void)server.Serve(); });
  // Read before any load, so the growth up to rss_idle includes what the wrk runs left behind in
  // the process, not just the idle connections.
  const long rss_start = RssKiB();

  kopa::testing::TempDir dir;
  const int nginx_port = FreePort();
  auto nginx = StartNginx(dir.path(), nginx_port);

  // Alternate, so that neither side benefits from running second.
  RunWrk("http://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/status", 2);  // warm-up
  Load reference = RunWrk("http://127.0.0.1:" + std::to_string(nginx_port) + "/status.json", seconds);
  Load ours = RunWrk("http://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/status", seconds);
  // nginx is stopped before the idle connections are opened, as its part in the comparison is
  // over.
  nginx->Kill();
  const double ratio = reference.rps > 0 ? ours.rps / reference.rps : 0;

  auto idle = OpenIdleConnections(server.port(), kIdleConnections);
  // Gives the server time to settle after the last answer, so that the reading shows connections
  // at rest.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rss_idle = RssKiB();
  // The client ends stay open until the memory has been read; closing them earlier would let the
  // server drop the connections being measured.
  for (int fd : idle) close(fd);
  // Stop has to precede the join, since the thread is inside Serve until the server stops.
  server.Stop();
  serving.join();

  printf("http server, %d connections, %d s, %zu-byte JSON answer\n", kConnections, seconds, kBody.size());
  printf("  kopa:  %10.0f requests/s  p50 %.3f ms  p90 %.3f ms  p99 %.3f ms\n", ours.rps, ours.latency_ms["p50"],
         ours.latency_ms["p90"], ours.latency_ms["p99"]);
  printf("  nginx: %10.0f requests/s  p50 %.3f ms  p90 %.3f ms  p99 %.3f ms\n", reference.rps,
         reference.latency_ms["p50"], reference.latency_ms["p90"], reference.latency_ms["p99"]);
  printf("  ratio kopa/nginx: %.2f (target 0.5 or better)\n", ratio);
  // Example: growing from 20,000 to 90,000 KiB with 2000 connections gives 35 KB each.
  printf("  %d idle keep-alive connections: process RSS %.1f MB (%.1f MB before), %.1f KB per connection "
         "(target under 256 MB)\n",
         kIdleConnections, rss_idle / 1024.0, rss_start / 1024.0,
         static_cast<double>(rss_idle - rss_start) / kIdleConnections);

  nlohmann::ordered_json out = {
      {"benchmark", "http"},
      {"connections", kConnections},
      {"seconds", seconds},
      {"body_bytes", kBody.size()},
      {"kopa", {{"requests_per_second", ours.rps}, {"latency_ms", ours.latency_ms}}},
      {"nginx", {{"requests_per_second", reference.rps}, {"latency_ms", reference.latency_ms}}},
      {"ratio", ratio},
      {"ratio_target", 0.5},
      {"idle_connections", kIdleConnections},
      {"rss_mb_before", rss_start / 1024.0},
      {"rss_mb_with_idle_connections", rss_idle / 1024.0},
      {"rss_target_mb", 256},
  };
  if (results_dir != nullptr) {
    std::ofstream(std::string(results_dir) + "/http.json") << out.dump(2) << "\n";
  }
  // rss_idle is in KiB, so 256 MB is 262,144. The limit applies to the whole process, not to the
  // growth. A miss is printed and leaves the exit status at 0.
  if (ratio < 0.5 || rss_idle >= 256 * 1024) printf("  target missed\n");
  return 0;
}
