// A fleet of 10,000 nodes on the queues of one kopa-controller: each node
// holds a reservation on its own queue and a start-request query on "cmd"
// (20,000 long polls, each asked again as soon as it is answered), and keeps
// an idle keep-alive connection after a look at its cancellation queue
// (10,000 connections; 20,000 queues in all). While the fleet waits, it
// prints and writes to $KOPA_BENCH_RESULTS/queue_fleet.json:
//   - the controller's threads and memory (RSS);
//   - the CPU of the controller and of etcd over a minute and more, in per
//     cent of one core, and the store requests served meanwhile per
//     housekeeping round (one a minute);
//   - the time a new client waits for its first answer (connect, GET
//     /queue/v1/status, answer), median and worst of 20;
//   - the time a reservation that lapsed takes to come back to "ready",
//     counted from its expiry (the bound is the housekeeping tick, 60 s, plus
//     the grace of its type, 10 s).
// With the default wait of an empty long poll (10 s) the waiting fleet asks
// again 2,000 times a second; a second controller, whose long polls wait
// longer than the measure, shows the same fleet's cost with no request at
// all: threads, memory, idle CPU and store requests.
// Targets: at most 200 threads, under 1 GB, under 5 % of a core each for the
// controller and etcd, a new client answered within 50 ms, no store request
// in an idle round.
//
// Each connection is a file in the controller and in this program. Where the
// system allows fewer than 30,000 and more files per process (and the limit
// cannot be raised), the fleet has as many connections as the limit allows,
// and the queues of the nodes left out are still made; the figures say so.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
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
using kopa::bench::EtcdFigures;
using kopa::bench::Proc;
using kopa::bench::ReadEtcdFigures;
using kopa::bench::ReadProc;
using kopa::testing::ChildProcess;
using kopa::testing::EtcdServer;
using kopa::testing::Eventually;
using kopa::testing::RunProgram;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kFleetNodes = 10000;
constexpr auto kIdleWindow = std::chrono::seconds(75);
constexpr auto kQuietWait = std::chrono::minutes(10);  // longer than a whole quiet measure
constexpr double kTick = 60;   // the housekeeping tick, s
constexpr double kGrace = 10;  // the grace of a RestartVmRequest, s

[[noreturn]] void Fail(const std::string& why) {
  fprintf(stderr, "queue_fleet_bench: %s\n", why.c_str());
  exit(1);
}

// CPU seconds a process has used so far.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// etcd's CPU seconds and the store requests it has served so far.
std::pair<double, double> EtcdCpuAndRequests(const EtcdServer& etcd) {
  EtcdFigures figures = ReadEtcdFigures(etcd);
  if (figures.cpuSeconds <= 0) Fail("etcd's metrics hold no process_cpu_seconds_total");
  double requests = 0;
  for (const auto& [method, count] : figures.calls) requests += count;
  return {figures.cpuSeconds, requests};
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) Fail("cannot connect");
  return fd;
}

void SendAll(int fd, const std::string& request) {
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    Fail("cannot send");
  }
}

// One answer on a new connection: milliseconds from connect to the answer.
double FirstAnswerMs(int port) {
  auto start = SteadyClock::now();
  int fd = Connect(port);
  SendAll(fd, "GET /queue/v1/status HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n");
  std::string answer;
  char chunk[4096];
  while (answer.find("running") == std::string::npos) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) Fail("a new client got no answer: " + answer);
    answer.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// Makes the queues of nodes [first, last) and their cancellation queues
// with a look at each, over one keep-alive connection.
void MakeQueues(int port, size_t first, size_t last) {
  int fd = Connect(port);
  std::string in;
  char chunk[4096];
  for (size_t i = first; i < last; ++i) {
    for (const std::string& queue : {"node-" + std::to_string(i), "node-" + std::to_string(i) + "-cancellation"}) {
      SendAll(fd, "GET /queue/v1/" + queue + " HTTP/1.1\r\nHost: bench\r\n\r\n");
      size_t head_end, at;
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos ||
             (at = in.find("Content-Length: ")) == std::string::npos ||
             in.size() < head_end + 4 + std::stoul(in.substr(at + 16))) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) Fail("no answer to a look at " + queue);
        in.append(chunk, static_cast<size_t>(n));
      }
      if (in.rfind("HTTP/1.1 200", 0) != 0) Fail("a look at " + queue + ": " + in.substr(0, head_end));
      in.erase(0, head_end + 4 + std::stoul(in.substr(at + 16)));
    }
  }
  close(fd);
}

std::string Call(int port, const std::string& method, const std::string& path, const std::string& body = "") {
  auto run = RunProgram({"curl", "-s", "--noproxy", "*", "--max-time", "60", "-X", method, "--data-binary", body,
                         "http://127.0.0.1:" + std::to_string(port) + path});
  if (run.exit_status != 0) Fail(method + " " + path + ": " + run.err);
  return run.out;
}

// Seconds from the expiry of a reservation to its task's return to "ready".
double LapsedReturnSeconds(int port, const EtcdServer& etcd) {
  auto task = std::make_shared<kopa::cent_common::RestartVmRequest>();
  task->RequestId = "lapse-probe";
  auto text = kopa::kopaqueue::Encode(task);
  if (!text.ok()) Fail(text.error().Message());
  Call(port, "POST", "/queue/v1/lapse-probe/task", "{\"task\":\"" + *text + "\"}");
  std::string reserved = Call(port, "POST", "/queue/v1/lapse-probe", "{\"timeout\":1000000000}");
  if (reserved.find("\"id\":\"reserved/") == std::string::npos) Fail("the probe was not reserved: " + reserved);
  auto expiry = SteadyClock::now() + std::chrono::seconds(1);
  bool back = Eventually(
      [&] { return !etcd.Etcdctl({"get", "--prefix", "--keys-only", "queue/lapse-probe/ready/"}).out.empty(); },
      std::chrono::seconds(150));
  if (!back) Fail("the lapsed reservation did not come back");
  return std::chrono::duration<double>(SteadyClock::now() - expiry).count();
}

// A kopa-controller with room for the fleet's connections, its empty long
// polls answered after pollWait.
void StartController(ChildProcess& controller, int port, const EtcdServer& etcd, const std::string& dir,
                     size_t connections, std::chrono::seconds pollWait) {
  const std::string wait = std::to_string(pollWait.count()) + "s";
  if (!kopa::bench::StartController(controller, port, etcd, dir,
                                    {"-allow-empty-registry", "-max-connections=" + std::to_string(connections + 1000),
                                     "-reserve-task-timeout=" + wait, "-query-task-timeout=" + wait})) {
    Fail("kopa-controller did not become ready; see " + dir);
  }
}

// nodes nodes connected and waiting; the queues of the fleet's other nodes
// made with a look at each over one more connection. Returns the seconds it
// took.
double ConnectFleet(Clients& clients, int port, size_t nodes) {
  auto start = SteadyClock::now();
  clients.AddIdle(nodes, [](size_t i) {
    return Clients::Request{"GET", "/queue/v1/node-" + std::to_string(i) + "-cancellation", ""};
  });
  clients.AddPollers(nodes, [](size_t i) {
    return Clients::Request{"POST", "/queue/v1/node-" + std::to_string(i), "{\"timeout\":30000000000}"};
  });
  clients.AddPollers(nodes, [](size_t i) {
    return Clients::Request{"GET", "/queue/v1/cmd/task",
                            "{\"node_id\":\"node-" + std::to_string(i) +
                                "\",\"arch\":\"arm64\",\"reserve_timeout\":30000000000}"};
  });
  MakeQueues(port, nodes, kFleetNodes);
  if (!Eventually([&] { return clients.waiting() >= 2 * nodes - 50 && clients.open() == 3 * nodes; },
                  std::chrono::seconds(120))) {
    Fail("the fleet did not settle: " + std::to_string(clients.open()) + " open, " +
         std::to_string(clients.waiting()) + " waiting");
  }
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// The controller and etcd over kIdleWindow while the fleet waits.
struct Idle {
  double seconds = 0;
  double cpu = 0;       // per cent of a core
  double etcdCpu = 0;   // per cent of a core
  double storeRequests = 0;
  double answersPerSecond = 0;
  Proc held;
  Proc peak;

  double rounds() const { return std::max(1.0, std::floor(seconds / kTick)); }
  double storeRequestsPerRound() const { return storeRequests / rounds(); }
  double cpuPerAnswerUs() const { return answersPerSecond > 0 ? cpu / 100 / answersPerSecond * 1e6 : 0; }
};

Idle MeasureIdle(pid_t pid, const EtcdServer& etcd, const Clients& clients) {
  Idle idle;
  kopa::bench::PeakSampler sampler(pid);
  const double cpu0 = CpuSeconds(pid);
  const auto [etcdCpu0, store0] = EtcdCpuAndRequests(etcd);
  uint64_t answers0 = clients.answers();
  auto start = SteadyClock::now();
  std::this_thread::sleep_for(kIdleWindow);
  idle.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  idle.cpu = (CpuSeconds(pid) - cpu0) / idle.seconds * 100;
  const auto [etcdCpu, store] = EtcdCpuAndRequests(etcd);
  idle.etcdCpu = (etcdCpu - etcdCpu0) / idle.seconds * 100;
  idle.storeRequests = store - store0;
  idle.answersPerSecond = static_cast<double>(clients.answers() - answers0) / idle.seconds;
  idle.held = ReadProc(pid);
  idle.peak = sampler.Stop();
  return idle;
}

void PrintIdle(const Idle& idle) {
  printf("    %ld threads (peak %ld), RSS %ld KiB (peak %ld KiB); %.0f long-poll answers/s\n", idle.held.threads,
         idle.peak.threads, idle.held.rss_kib, idle.peak.rss_kib, idle.answersPerSecond);
  printf("    over %.0f s: controller CPU %.2f %% of a core", idle.seconds, idle.cpu);
  if (idle.answersPerSecond > 0) printf(" (%.0f us per answer)", idle.cpuPerAnswerUs());
  printf(", etcd CPU %.2f %%, store requests %.0f (%.1f per housekeeping round)\n", idle.etcdCpu,
         idle.storeRequests, idle.storeRequestsPerRound());
}

nlohmann::ordered_json IdleJson(const Idle& idle) {
  return {{"controller_threads", idle.held.threads},
          {"controller_threads_peak", idle.peak.threads},
          {"controller_rss_kib", idle.held.rss_kib},
          {"controller_rss_kib_peak", idle.peak.rss_kib},
          {"long_poll_answers_per_second", idle.answersPerSecond},
          {"window_seconds", idle.seconds},
          {"controller_cpu_percent_of_core", idle.cpu},
          {"controller_cpu_us_per_answer", idle.cpuPerAnswerUs()},
          {"etcd_cpu_percent_of_core", idle.etcdCpu},
          {"store_requests_in_window", idle.storeRequests},
          {"store_requests_per_idle_round", idle.storeRequestsPerRound()}};
}

}  // namespace

int main() {
  const char* results_dir = std::getenv("KOPA_BENCH_RESULTS");
  // Every connection is a file in both processes; the controller inherits the
  // limit. Three connections per node, and some files besides.
  const size_t files = kopa::bench::RaiseFileLimit(200000);
  const size_t nodes = std::min(kFleetNodes, (files - 2000) / 3);
  EtcdServer etcd;
  if (!etcd.Start()) return 1;
  kopa::testing::TempDir dir;

  printf("queue fleet: %zu nodes on one controller: %zu long polls (a reservation of its own queue and a query of "
         "\"cmd\" each), %zu idle keep-alive connections, %zu queues\n",
         nodes, 2 * nodes, nodes, 2 * kFleetNodes);
  if (nodes < kFleetNodes) {
    printf("  (%zu nodes connected, not %zu: this system allows %zu files per process; the other nodes' queues "
           "are made all the same)\n",
           nodes, kFleetNodes, files);
  }

  // With the default wait, long polls that find nothing are answered and
  // asked again all the time.
  const int port = kopa::testing::FreePort();
  ChildProcess controller;
  StartController(controller, port, etcd, dir.path(), 3 * nodes, std::chrono::seconds(10));
  const Proc before = ReadProc(controller.pid());
  Idle busy;
  double setupSeconds = 0;
  std::vector<double> firstAnswers;
  double lapsed = 0;
  {
    Clients clients(port);
    setupSeconds = ConnectFleet(clients, port, nodes);
    // A full round of timed-out polls asked again before measuring.
    std::this_thread::sleep_for(std::chrono::seconds(12));
    busy = MeasureIdle(controller.pid(), etcd, clients);
    for (int i = 0; i < 20; ++i) firstAnswers.push_back(FirstAnswerMs(port));
    std::sort(firstAnswers.begin(), firstAnswers.end());
    lapsed = LapsedReturnSeconds(port, etcd);
    if (clients.failures() > 0) Fail(std::to_string(clients.failures()) + " failed answers or lost connections");
    controller.Kill();
  }
  printf("  set-up: %.1f s; controller before the fleet: %ld threads, RSS %ld KiB\n", setupSeconds, before.threads,
         before.rss_kib);
  printf("  the fleet waiting, empty long polls answered after 10 s and asked again:\n");
  PrintIdle(busy);
  printf("    a new client's first answer: median %.2f ms, worst %.2f ms\n", firstAnswers[firstAnswers.size() / 2],
         firstAnswers.back());
  printf("    a lapsed reservation back in \"ready\" %.1f s after its expiry (bound: tick %.0f s + grace %.0f s)\n",
         lapsed, kTick, kGrace);

  // The same fleet on a controller whose long polls outwait the measure.
  const int quietPort = kopa::testing::FreePort();
  ChildProcess quietController;
  StartController(quietController, quietPort, etcd, dir.path(), 3 * nodes,
                  std::chrono::duration_cast<std::chrono::seconds>(kQuietWait));
  Idle quiet;
  {
    Clients clients(quietPort);
    ConnectFleet(clients, quietPort, nodes);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    quiet = MeasureIdle(quietController.pid(), etcd, clients);
    if (clients.failures() > 0) Fail(std::to_string(clients.failures()) + " failed answers or lost connections");
    quietController.Kill();
  }
  printf("  the fleet waiting, long polls outwaiting the measure (-reserve-task-timeout and -query-task-timeout "
         "%llds):\n",
         static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kQuietWait).count()));
  PrintIdle(quiet);

  const long peakThreads = std::max(busy.peak.threads, quiet.peak.threads);
  const long peakRss = std::max(busy.peak.rss_kib, quiet.peak.rss_kib);
  bool threads = peakThreads <= 200, memory = peakRss < 1024 * 1024, cpuOk = busy.cpu < 5 && busy.etcdCpu < 5,
       quietCpuOk = quiet.cpu < 5 && quiet.etcdCpu < 5, fresh = firstAnswers.back() <= 50,
       noStore = busy.storeRequests == 0 && quiet.storeRequests == 0, lapseOk = lapsed <= kTick + kGrace + 1;
  printf("  targets: <= 200 threads %s; < 1 GB %s; < 5 %% CPU each, polls answered every 10 s %s, polls waiting %s; "
         "new client within 50 ms %s; no store request in an idle round %s; lapsed within tick + grace %s\n",
         threads ? "met" : "MISSED", memory ? "met" : "MISSED", cpuOk ? "met" : "MISSED", quietCpuOk ? "met" : "MISSED",
         fresh ? "met" : "MISSED", noStore ? "met" : "MISSED", lapseOk ? "met" : "MISSED");

  nlohmann::ordered_json out = {
      {"benchmark", "queue_fleet"},
      {"nodes", nodes},
      {"files_per_process", files},
      {"long_polls", 2 * nodes},
      {"idle_connections", nodes},
      {"queues", 2 * kFleetNodes},
      {"setup_seconds", setupSeconds},
      {"polls_answered_every_10s", IdleJson(busy)},
      {"polls_waiting", IdleJson(quiet)},
      {"new_client_first_answer_ms_median", firstAnswers[firstAnswers.size() / 2]},
      {"new_client_first_answer_ms_worst", firstAnswers.back()},
      {"lapsed_reservation_back_seconds_after_expiry", lapsed},
      {"targets_met",
       {{"threads_200", threads},
        {"rss_1gb", memory},
        {"cpu_5_percent_polls_answered", cpuOk},
        {"cpu_5_percent_polls_waiting", quietCpuOk},
        {"new_client_50ms", fresh},
        {"no_store_request_idle", noStore},
        {"lapsed_within_tick_and_grace", lapseOk}}}};
  if (results_dir != nullptr) std::ofstream(std::string(results_dir) + "/queue_fleet.json") << out.dump(2) << "\n";
  return 0;
}
