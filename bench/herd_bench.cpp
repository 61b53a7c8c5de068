// The herd: N simulated nodes each hold a start-request query on the queue
// "cmd" of a running kopa-controller (long polls over HTTP, as node agents
// do) while start requests are posted through the queue API. For N = 1, 1,000
// and 10,000 it prints and writes to $KOPA_BENCH_RESULTS/herd.json:
//   - matched posts per second: posts until every posted task was reserved
//     by a node, over the time that took;
//   - store requests per post, read from etcd's own metrics (unary gRPC
//     calls handled, by method), against the least a post can cost: one put
//     and one guarded move;
//   - the controller's memory (RSS) and threads, while the nodes wait and at
//     the peak of the run.
// Then the controller holds 2,000 waiting requests (1,000 queries and 1,000
// reservations on the nodes' own queues) and its memory and threads are read.
// Last, over a backlog of 20,001 start requests that fit no node, the time a
// query takes to answer that nothing fits, alone and 50 at once.
//
// Targets: store requests per post that do not grow with N, matched posts per
// second at N = 10,000 at least 0.8 of those at N = 1,000, at least 200 at
// N = 1,000, under 512 MB with 2,000 waiting, a query over the backlog answered
// within 20 ms.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cent_common/messages.h"
#include "clients.h"
#include "controller_process.h"
#include "kopaqueue/values.h"
#include "process_figures.h"
#include "support/etcd_server.h"
#include "support/subprocess.h"

namespace {

using kopa::bench::Clients;
using kopa::bench::PeakSampler;
using kopa::bench::Proc;
using kopa::bench::ReadEtcdFigures;
using kopa::bench::ReadProc;
using kopa::testing::ChildProcess;
using kopa::testing::EtcdServer;
using kopa::testing::Eventually;
using SteadyClock = std::chrono::steady_clock;

constexpr int kPosts = 1000;
constexpr int kPosters = 8;
constexpr int kWaiting = 2000;
constexpr size_t kMostNodes = 10000;
// Not a whole number of pages (40 tasks): a query whose last page is full
// reads on, finds the end and waits for a put instead of answering.
constexpr int kBacklog = 20001;

[[noreturn]] void Fail(const std::string& why) {
  fprintf(stderr, "herd_bench: %s\n", why.c_str());
  exit(1);
}

// One keep-alive HTTP/1.1 connection that a bench thread owns; another thread
// may only Abort it.
class Connection {
 public:
  explicit Connection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("cannot connect");
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() { close(fd_); }

  // The answer's body, or false when the connection ended.
  bool Request(const std::string& method, const std::string& path, const std::string& body, std::string& answer) {
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: bench\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    std::string head = buffer_.substr(0, head_end);
    if (head.rfind("HTTP/1.1 200", 0) != 0) Fail("answer: " + head);
    size_t at = head.find("Content-Length: ");
    if (at == std::string::npos) Fail("answer without Content-Length: " + head);
    size_t length = std::stoul(head.substr(at + 16));
    while (buffer_.size() < head_end + 4 + length) {
      if (!Fill()) return false;
    }
    answer = buffer_.substr(head_end + 4, length);
    buffer_.erase(0, head_end + 4 + length);
    return true;
  }
  void Abort() { shutdown(fd_, SHUT_RDWR); }

 private:
  bool Fill() {
    char chunk[16384];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};

// A node's start-request query on queue. The tasks it takes stay reserved
// for good (no reservation time): none lapses back into a later run.
Clients::Request QueryRequest(const std::string& queue, size_t node) {
  return {"GET", "/queue/v1/" + queue + "/task",
          "{\"node_id\":\"node-" + std::to_string(node) + "\",\"arch\":\"arm64\",\"reserve_timeout\":0}"};
}

Clients::Request CmdQuery(size_t node) { return QueryRequest("cmd", node); }

std::string StartRequestText(const std::string& arch) {
  auto task = std::make_shared<kopa::cent_common::StartVmRequest>();
  task->RequestId = "5f0c1a52-8d7e-4f4b-9a43-1b2c3d4e5f60";
  task->InstanceId = "i-0123456789abcdef";
  task->Group = "builds";
  task->RegistryAddr = "https://registry.example.com:8443";
  task->SourceVmId = "macos-sonoma-xcode-15";
  task->Tag = "latest";
  task->NameTemplate = "build-{{.InstanceId}}";
  task->Arch = arch;
  task->VCPU = 4;
  task->VRAM = 8192;
  auto text = kopa::kopaqueue::Encode(task);
  if (!text.ok()) Fail(text.error().Message());
  return *text;
}

// Posts count tasks to queue from kPosters connections; returns when all are
// posted.
void Post(int port, const std::string& queue, int count, const std::string& text) {
  std::vector<std::thread> posters;
  const std::string body = "{\"task\":\"" + text + "\"}";
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      Connection conn(port);
      std::string answer;
      for (int i = p; i < count; i += kPosters) {
        if (!conn.Request("POST", "/queue/v1/" + queue + "/task", body, answer)) Fail("post failed");
      }
    });
  }
  for (auto& t : posters) t.join();
}

}  // namespace

int main() {
  const char* results_dir = std::getenv("KOPA_BENCH_RESULTS");
  // A connection per node, in this process and in the controller.
  if (kopa::bench::RaiseFileLimit(2 * kMostNodes) < kMostNodes + 1000) Fail("too few files for the herd");
  EtcdServer etcd;
  if (!etcd.Start()) return 1;
  kopa::testing::TempDir dir;
  int port = kopa::testing::FreePort();
  ChildProcess controller;
  if (!kopa::bench::StartController(controller, port, etcd, dir.path(), {"-allow-empty-registry"})) {
    Fail("kopa-controller did not become ready; see " + dir.path());
  }
  const std::string text = StartRequestText("arm64");
  Proc idle = ReadProc(controller.pid());

  printf("herd: N nodes hold start-request queries on \"cmd\" while %d start requests are posted from %d "
         "connections (task text %zu bytes)\n",
         kPosts, kPosters, text.size());
  printf("  reference: a post costs at least 2 store requests (one put, one guarded move)\n");
  printf("  controller before any node: RSS %ld KiB, %ld threads\n", idle.rss_kib, idle.threads);
  nlohmann::ordered_json runs = nlohmann::ordered_json::array();
  std::map<size_t, double> matched;
  for (size_t n : {size_t{1}, size_t{1000}, kMostNodes}) {
    Clients nodes(port);
    nodes.AddPollers(n, CmdQuery);
    if (!Eventually([&] { return nodes.waiting() == n; }, std::chrono::seconds(60))) Fail("nodes did not ask");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Proc waiting = ReadProc(controller.pid());
    auto before = ReadEtcdFigures(etcd).calls;
    PeakSampler sampler(controller.pid());

    auto start = SteadyClock::now();
    std::thread posting([&] { Post(port, "cmd", kPosts, text); });
    bool all = Eventually([&] { return nodes.tasks() >= kPosts; }, std::chrono::seconds(300));
    double seconds = std::chrono::duration<double>(nodes.last_task_at() - start).count();
    posting.join();
    double postSeconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    Proc peak = sampler.Stop();
    auto after = ReadEtcdFigures(etcd).calls;
    if (!all) Fail("only " + std::to_string(nodes.tasks()) + " of the posted tasks were taken");
    if (nodes.failures() > 0) Fail(std::to_string(nodes.failures()) + " failed answers or lost connections");

    double total = 0;
    nlohmann::ordered_json byMethod = nlohmann::ordered_json::object();
    for (const auto& [method, count] : after) {
      double delta = count - before[method];
      if (delta <= 0) continue;
      total += delta;
      byMethod[method] = delta / kPosts;
    }
    double perSecond = kPosts / seconds;
    matched[n] = perSecond;
    printf("  N=%-5zu %6.0f matched posts/s (posting alone %.2f s)  store requests per post %.2f %s  RSS waiting %ld "
           "KiB, peak %ld KiB  threads waiting %ld, peak %ld\n",
           n, perSecond, postSeconds, total / kPosts, byMethod.dump().c_str(), waiting.rss_kib, peak.rss_kib,
           waiting.threads, peak.threads);
    runs.push_back({{"nodes", n},
                    {"posts", kPosts},
                    {"matched_posts_per_second", perSecond},
                    {"store_requests_per_post", total / kPosts},
                    {"store_requests_per_post_by_method", byMethod},
                    {"controller_rss_kib_waiting", waiting.rss_kib},
                    {"controller_rss_kib_peak", peak.rss_kib},
                    {"controller_threads_waiting", waiting.threads},
                    {"controller_threads_peak", peak.threads}});
    // Queries whose node hung up end at their wait's end (10 s).
    std::this_thread::sleep_for(std::chrono::seconds(11));
  }

  // 2,000 waiting requests: every node queries "cmd" and waits on its own queue.
  Proc before = ReadProc(controller.pid());
  Proc held;
  {
    Clients waiting(port);
    waiting.AddPollers(kWaiting / 2, CmdQuery);
    waiting.AddPollers(kWaiting / 2, [](size_t i) {
      return Clients::Request{"POST", "/queue/v1/node-" + std::to_string(i), "{\"timeout\":30000000000}"};
    });
    if (!Eventually([&] { return waiting.waiting() == kWaiting; }, std::chrono::seconds(60))) {
      Fail("not every node asked");
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    held = ReadProc(controller.pid());
  }
  printf("  %d waiting requests (%d queries on \"cmd\", %d reservations on %d new node queues): RSS %ld KiB, %ld "
         "threads (before: RSS %ld KiB, %ld threads)\n",
         kWaiting, kWaiting / 2, kWaiting / 2, kWaiting / 2, held.rss_kib, held.threads, before.rss_kib,
         before.threads);
  std::this_thread::sleep_for(std::chrono::seconds(11));

  // A backlog of start requests that fit no node, on a queue of its own: a
  // query passes over all of them and answers that nothing fits. From its sending to its answer, for
  // one query and for 50 at once.
  Post(port, "backlog", kBacklog, StartRequestText("amd64"));
  std::map<size_t, double> overBacklogMs;
  for (size_t n : {size_t{1}, size_t{50}}) {
    Clients nodes(port);
    auto start = SteadyClock::now();
    nodes.AddIdle(n, [](size_t i) { return QueryRequest("backlog", i); });
    if (!Eventually([&] { return nodes.answers() >= n; }, std::chrono::seconds(60))) Fail("queries not answered");
    if (nodes.tasks() > 0 || nodes.failures() > 0) Fail("a query over the backlog was handed a task or failed");
    overBacklogMs[n] = std::chrono::duration<double, std::milli>(nodes.last_answer_at() - start).count();
  }
  printf("  over a backlog of %d start requests that fit no node: a query answered in %.1f ms, 50 at once all "
         "answered in %.1f ms\n",
         kBacklog, overBacklogMs[1], overBacklogMs[50]);

  bool flat = runs.back()["store_requests_per_post"].get<double>() <=
              runs.front()["store_requests_per_post"].get<double>() * 1.1;
  bool fast = matched[1000] >= 200;
  double ratio = matched[kMostNodes] / matched[1000];
  bool scales = ratio >= 0.8;
  bool overBacklog = overBacklogMs[1] <= 20;
  bool small = held.rss_kib < 512 * 1024;
  printf("  matched posts/s at N=%zu over N=1000: %.2f\n", kMostNodes, ratio);
  printf("  targets: store requests per post flat in N %s; N=%zu at least 0.8 of N=1000 %s; >= 200 matched posts/s "
         "at N=1000 %s; < 512 MB with %d waiting %s; a query over the backlog within 20 ms %s\n",
         flat ? "met" : "MISSED", kMostNodes, scales ? "met" : "MISSED", fast ? "met" : "MISSED", kWaiting,
         small ? "met" : "MISSED", overBacklog ? "met" : "MISSED");

  nlohmann::ordered_json out = {{"benchmark", "herd"},
                                {"reference_store_requests_per_post", 2},
                                {"posts_per_run", kPosts},
                                {"posting_connections", kPosters},
                                {"task_text_bytes", text.size()},
                                {"runs", runs},
                                {"matched_most_over_1000", ratio},
                                {"waiting_requests", kWaiting},
                                {"controller_rss_kib_with_waiting", held.rss_kib},
                                {"controller_threads_with_waiting", held.threads},
                                {"controller_threads_before_waiting", before.threads},
                                {"backlog_not_fitting", kBacklog},
                                {"over_backlog_query_ms", overBacklogMs[1]},
                                {"over_backlog_50_queries_ms", overBacklogMs[50]},
                                {"targets_met", {{"flat_store_requests", flat}, {"matched_scale_0_8", scales},
                                                 {"matched_200_per_second", fast},
                                                 {"under_512_mb", small},
                                                 {"over_backlog_20ms", overBacklog}}}};
  if (results_dir != nullptr) std::ofstream(std::string(results_dir) + "/herd.json") << out.dump(2) << "\n";
  controller.Kill();
  return 0;
}
