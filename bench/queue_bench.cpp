// The request queue against the store primitives it is built from, in one run
// on a private etcd.
//
// Before each scenario, at its concurrency (all its producers and consumers):
// 1. the primitives, each alone, with our etcd client: put, a limit-10
//    range, the compare-and-swap transaction that moves a task (mod revision
//    guard, delete and put) and delete;
// 2. the ceiling of post -> reserve -> done computed from the queue's own
//    round trips (one put, one move, one delete per task): the lowest of what
//    the store serves of that mix, what the producers can post and what the
//    consumers can take and complete with two sequential round trips each;
// 3. for the pipelines also the raw pipeline: the same threads doing the same
//    round trips with the keys handed over in memory, no queue.
// Then the queue: (a) pipeline, producers and consumers at 1, 8 and 64;
// (b) sustained, 8 producers post 100,000 tasks as fast as they can while 8
// consumers take and complete them; (c) steady, the producers keep about
// 1,000 tasks waiting until 100,000 have passed. No compaction anywhere.
// Store requests are counted from etcd's own /metrics. The long runs also
// time a put and a delete of their own every 20 ms, so that a change in the
// store's own speed between the first and the last tenth shows.
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cent_common/messages.h"
#include "db/etcd/base_client.h"
#include "kopaqueue/queue.h"
#include "kopaqueue/values.h"
#include "platform/http/body.h"
#include "platform/http/client.h"
#include "support/etcd_server.h"

namespace kopa::bench {
namespace {

using kopaqueue::HTTPQueue;
using kopaqueue::QueueEtcdBackend;
using SteadyClock = std::chrono::steady_clock;
namespace etcdv3 = platform::etcd;
namespace http = platform::http;

double Seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds this process has used (all threads; etcd runs apart).
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "queue_bench: %s\n", what.c_str());
  std::exit(1);
}

// Unary gRPC requests etcd has handled so far.
class RequestCounter {
 public:
  explicit RequestCounter(std::string url) : url_(std::move(url) + "/metrics") {
    auto client = http::Client::New({});
    if (!client.ok()) Fail("http client: " + client.error().Message());
    client_ = *client;
  }
  double Now() const {
    auto response = client_->Do(http::NewClientRequest(Context::Background(), "GET", url_));
    if (!response.ok()) Fail("metrics: " + response.error().Message());
    auto text = http::ReadAll(response->body());
    if (!text.ok()) Fail("metrics: " + text.error().Message());
    double total = 0;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("grpc_server_handled_total{", 0) != 0) continue;
      if (line.find("grpc_type=\"unary\"") == std::string::npos) continue;
      total += std::stod(line.substr(line.rfind(' ') + 1));
    }
    return total;
  }

 private:
  std::string url_;
  std::shared_ptr<http::Client> client_;
};

// Runs body(thread) on n threads; the seconds until all are done.
double RunThreads(int n, const std::function<void(int)>& body) {
  std::vector<std::thread> threads;
  auto start = SteadyClock::now();
  for (int t = 0; t < n; ++t) threads.emplace_back(body, t);
  for (auto& thread : threads) thread.join();
  return Seconds(SteadyClock::now() - start);
}

std::shared_ptr<cent_common::Task> NewTask(int i) {
  auto task = std::make_shared<cent_common::TerminateVmRequest>();
  char id[40];
  std::snprintf(id, sizeof id, "6f1c%04x-9a2b-4c3d-8e4f-%012x", i & 0xffff, i);
  task->RequestId = id;
  task->InstanceId = "inst-" + std::to_string(i);
  task->TargetVmId = "vm-" + std::to_string(i);
  task->NodeId = "mac-mini-rack3-17";
  return task;
}

// The move of one task as the queue makes it.
etcdv3::TxnRequest MoveTxn(const std::string& from, int64_t revision, const std::string& to, const std::string& value) {
  etcdv3::TxnRequest txn;
  txn.compare.push_back(etcdv3::Compare::ModRevision(from, etcdv3::CompareResult::kEqual, revision));
  txn.compare.push_back(etcdv3::Compare::CreateRevision(to, etcdv3::CompareResult::kEqual, 0));
  txn.success.emplace_back(etcdv3::DeleteRequest::Key(from));
  txn.success.emplace_back(etcdv3::PutRequest{.key = to, .value = value});
  txn.failure.emplace_back(etcdv3::RangeRequest::Key(from));
  return txn;
}

struct Primitives {
  int concurrency = 0;
  double put = 0, range = 0, txn = 0, del = 0;  // requests per second
};

// Each primitive alone on `concurrency` threads, ops_per_thread each.
Primitives MeasurePrimitives(etcdv3::Client& client, const std::string& label, int concurrency,
                             const std::string& value) {
  Primitives p{.concurrency = concurrency};
  int ops_per_thread = std::max(20, 2000 / concurrency);
  std::string base = "prim/" + label + "/";
  auto ctx = Context::Background();
  auto must = [](bool ok, const char* what) {
    if (!ok) Fail(std::string("primitive ") + what + " failed");
  };
  double total = static_cast<double>(concurrency) * ops_per_thread;
  p.put = total / RunThreads(concurrency, [&](int t) {
            for (int i = 0; i < ops_per_thread; ++i) {
              std::string key = base + "put/" + std::to_string(t) + "/" + std::to_string(i);
              must(client.Put(ctx, {.key = key, .value = value}).ok(), "put");
            }
          });
  // Ranges over 1,000 live keys, as a queue's ready prefix with a backlog.
  for (int i = 0; i < 1000; ++i) {
    must(client.Put(ctx, {.key = base + "range/" + std::to_string(100000 + i), .value = value}).ok(), "put");
  }
  p.range = total / RunThreads(concurrency, [&](int) {
              auto request = etcdv3::RangeRequest::Prefix(base + "range/");
              request.limit = 10;
              for (int i = 0; i < ops_per_thread; ++i) must(client.Range(ctx, request).ok(), "range");
            });
  // The move: guarded by the key's mod revision, to a key that must not
  // exist, deleting the old key; back and forth between two keys.
  p.txn = total / RunThreads(concurrency, [&](int t) {
            std::string keys[2] = {base + "txn/" + std::to_string(t) + "/a", base + "txn/" + std::to_string(t) + "/b"};
            auto put = client.Put(ctx, {.key = keys[0], .value = value});
            must(put.ok(), "put");
            int64_t revision = put->header.revision;
            for (int i = 0; i < ops_per_thread; ++i) {
              const std::string& from = keys[i % 2];
              const std::string& to = keys[(i + 1) % 2];
              auto response = client.Txn(ctx, MoveTxn(from, revision, to, value));
              must(response.ok() && response->succeeded, "txn");
              revision = response->header.revision;
            }
          });
  for (int t = 0; t < concurrency; ++t) {
    for (int i = 0; i < ops_per_thread; ++i) {
      std::string key = base + "del/" + std::to_string(t) + "/" + std::to_string(i);
      must(client.Put(ctx, {.key = key, .value = value}).ok(), "put");
    }
  }
  p.del = total / RunThreads(concurrency, [&](int t) {
            for (int i = 0; i < ops_per_thread; ++i) {
              std::string key = base + "del/" + std::to_string(t) + "/" + std::to_string(i);
              must(client.Delete(ctx, etcdv3::DeleteRequest::Key(key)).ok(), "delete");
            }
          });
  std::printf("%-12s primitives at %3d clients: put %6.0f/s, limit-10 range %6.0f/s, move txn %6.0f/s, delete %6.0f/s\n",
              label.c_str(), concurrency, p.put, p.range, p.txn, p.del);
  return p;
}

// n producers put, n consumers move and delete, the keys handed over in
// memory: the queue's round trips without the queue. Tasks per second.
double RawPipeline(etcdv3::Client& client, const std::string& name, int n, int tasks, const std::string& value) {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<std::pair<std::string, int64_t>> handed;
  std::atomic<int> next{0};
  std::atomic<int> done{0};
  auto ctx = Context::Background();
  double seconds = RunThreads(2 * n, [&](int t) {
    if (t < n) {
      for (int i = next++; i < tasks; i = next++) {
        std::string key = "raw/" + name + "/ready/" + std::to_string(i);
        auto put = client.Put(ctx, {.key = key, .value = value});
        if (!put.ok()) Fail("raw put");
        std::lock_guard<std::mutex> guard(mu);
        handed.emplace_back(key, put->header.revision);
        ready.notify_one();
      }
      return;
    }
    while (done.load() < tasks) {
      std::pair<std::string, int64_t> item;
      {
        std::unique_lock<std::mutex> lock(mu);
        if (!ready.wait_for(lock, std::chrono::milliseconds(50), [&] { return !handed.empty(); })) continue;
        item = std::move(handed.front());
        handed.pop_front();
      }
      std::string reserved = item.first + "/reserved";
      auto moved = client.Txn(ctx, MoveTxn(item.first, item.second, reserved, value));
      if (!moved.ok() || !moved->succeeded) Fail("raw move");
      if (!client.Delete(ctx, etcdv3::DeleteRequest::Key(reserved)).ok()) Fail("raw delete");
      ++done;
    }
  });
  return tasks / seconds;
}

// Tasks per second the queue's round trips allow: the store serving one put,
// one move and one delete per task; producers posting; consumers each taking
// (move) and completing (delete) one task after the other. The primitives'
// latencies are those at the scenario's total concurrency.
double Ceiling(const Primitives& p, int producers, int consumers) {
  double store = 1.0 / (1.0 / p.put + 1.0 / p.txn + 1.0 / p.del);
  double put_latency = p.concurrency / p.put;
  double take_latency = p.concurrency / p.txn + p.concurrency / p.del;
  double posting = producers / put_latency;
  double taking = consumers / take_latency;
  return std::min({store, posting, taking});
}

// One stretch of queue work: producers post tasks [first, first + tasks),
// consumers reserve and complete as many. With keep_waiting > 0 producers
// post only while fewer than that many tasks wait.
struct Stretch {
  double seconds = 0;
  // Mean milliseconds of a put and a delete on a key of their own, issued
  // every 20 ms beside the queue's work, while the first and the last tenth
  // of the tasks were completed: how fast the store itself was then.
  double first_tenth_probe_ms = 0, last_tenth_probe_ms = 0;
  double cpu_seconds = 0;  // client CPU
  double requests = 0;     // store requests
  int64_t peak_backlog = 0;
  double first_tenth = 0, last_tenth = 0;  // tasks per second
};

Stretch DriveQueue(HTTPQueue& queue, const RequestCounter& counter, int producers, int consumers, int first, int tasks,
                   int64_t keep_waiting, bool probe = false) {
  std::atomic<int> next_post{first};
  std::atomic<int64_t> posted{0};
  std::atomic<int64_t> taken{0};
  std::atomic<int64_t> completed{0};
  std::atomic<int64_t> peak{0};
  std::atomic<bool> failed{false};
  std::vector<SteadyClock::time_point> done_at(tasks);
  std::vector<std::pair<SteadyClock::time_point, double>> probes;
  std::atomic<bool> finished{false};
  std::thread prober([&] {
    etcdv3::Client& client = *queue.backend().client();
    std::string key = "probe/" + queue.Name();
    while (probe && !finished) {
      auto begin = SteadyClock::now();
      bool ok = client.Put(Context::Background(), {.key = key, .value = "p"}).ok() &&
                client.Delete(Context::Background(), etcdv3::DeleteRequest::Key(key)).ok();
      if (!ok) Fail("probe");
      probes.emplace_back(begin, Seconds(SteadyClock::now() - begin) * 1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  double requests = counter.Now();
  double cpu = CpuSeconds();
  auto start = SteadyClock::now();
  RunThreads(producers + consumers, [&](int t) {
    if (t < producers) {
      for (int i = next_post++; i < first + tasks; i = next_post++) {
        while (keep_waiting > 0 && posted.load() - taken.load() >= keep_waiting) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        if (!queue.Post(cent_common::PostRequest{NewTask(i), {}, {}}).ok()) failed = true;
        int64_t waiting = ++posted - taken.load();
        for (int64_t seen = peak.load(); waiting > seen && !peak.compare_exchange_weak(seen, waiting);) {
        }
      }
      return;
    }
    while (completed.load() < tasks && !failed) {
      auto got = queue.Reserve(cent_common::ReserveRequest{std::chrono::seconds(60)});
      if (!got.ok()) failed = true;
      if (!got.ok() || !got->task) continue;
      ++taken;
      auto done = queue.Done(got->id);
      if (!done.ok() || !*done) failed = true;
      int64_t n = completed++;
      if (n < tasks) done_at[n] = SteadyClock::now();
    }
  });
  if (failed) Fail(queue.Name() + ": a queue operation failed");
  Stretch s;
  s.seconds = Seconds(SteadyClock::now() - start);
  s.cpu_seconds = CpuSeconds() - cpu;
  finished = true;
  prober.join();
  s.requests = counter.Now() - requests - 2.0 * probes.size();
  s.peak_backlog = peak.load();
  int tenth = tasks / 10;
  s.first_tenth = tenth / Seconds(done_at[tenth - 1] - start);
  s.last_tenth = tenth / Seconds(done_at[tasks - 1] - done_at[tasks - 1 - tenth]);
  auto mean_probe = [&](SteadyClock::time_point from, SteadyClock::time_point to) {
    double sum = 0;
    int n = 0;
    for (const auto& [at, ms] : probes) {
      if (at >= from && at <= to) {
        sum += ms;
        ++n;
      }
    }
    return n ? sum / n : 0;
  };
  s.first_tenth_probe_ms = mean_probe(start, done_at[tenth - 1]);
  s.last_tenth_probe_ms = mean_probe(done_at[tasks - 1 - tenth], done_at[tasks - 1]);
  return s;
}

std::shared_ptr<HTTPQueue> NewQueue(const std::string& name, const QueueEtcdBackend& backend) {
  kopaqueue::QueueSettings settings;
  settings.reserveTimeout = std::chrono::milliseconds(200);
  auto queue = kopaqueue::NewHTTPQueue(Context::Background(), name, backend, settings);
  if (!queue.ok()) Fail(queue.error().Message());
  for (int i = 0; i < 1000 && !(*queue)->readyIndex().synced(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return *queue;
}

Primitives Mean(const std::vector<Primitives>& all) {
  Primitives mean{.concurrency = all.front().concurrency};
  for (const Primitives& p : all) {
    mean.put += p.put / all.size();
    mean.range += p.range / all.size();
    mean.txn += p.txn / all.size();
    mean.del += p.del / all.size();
  }
  return mean;
}

struct Outcome {
  std::string name;
  int producers = 0, consumers = 0, tasks = 0;
  Primitives primitives{};  // mean of the measurements around the queue's work
  double throughput = 0, ceiling = 0, ratio = 0;
  double raw = 0, raw_ratio = 0;  // the raw pipeline, pipelines only
  double cpu_us_per_task = 0, raw_cpu_us_per_task = 0;
  int64_t peak_backlog = 0;
  double requests_per_task = 0;
  double first_tenth = 0, last_tenth = 0;  // long runs only
  double first_tenth_probe_ms = 0, last_tenth_probe_ms = 0;
};

void Print(const Outcome& o) {
  std::printf("%-12s %2d producers, %2d consumers, %6d tasks: %6.0f tasks/s, ceiling %6.0f/s, ratio %.2f", o.name.c_str(),
              o.producers, o.consumers, o.tasks, o.throughput, o.ceiling, o.ratio);
  if (o.raw > 0) std::printf(" (raw pipeline %6.0f/s, ratio %.2f)", o.raw, o.raw_ratio);
  std::printf(", peak backlog %6lld, %.2f store requests/task, client CPU %.0f us/task",
              static_cast<long long>(o.peak_backlog), o.requests_per_task, o.cpu_us_per_task);
  if (o.raw > 0) std::printf(" (raw %.0f)", o.raw_cpu_us_per_task);
  if (o.first_tenth > 0) {
    std::printf(", first tenth %6.0f/s (store probe %.1f ms), last tenth %6.0f/s (store probe %.1f ms)", o.first_tenth,
                o.first_tenth_probe_ms, o.last_tenth, o.last_tenth_probe_ms);
  }
  std::printf("\n");
  std::fflush(stdout);
}

// n producers and n consumers. The work is cut into rounds, each measuring
// the primitives, the raw pipeline and the queue one after the other, so
// that changes in the machine's load fall on all three alike.
Outcome Pipeline(int n, int tasks, const QueueEtcdBackend& backend, const RequestCounter& counter,
                 const std::string& value) {
  constexpr int kRounds = 4;
  std::string name = "pipeline-" + std::to_string(n);
  Outcome o{.name = name, .producers = n, .consumers = n, .tasks = tasks};
  auto queue = NewQueue(name, backend);
  etcdv3::Client& client = *backend.client();
  std::vector<Primitives> primitives;
  double queue_seconds = 0, raw_seconds = 0, cpu = 0, raw_cpu = 0, requests = 0;
  int per_round = tasks / kRounds;
  for (int round = 0; round < kRounds; ++round) {
    std::string label = name + "." + std::to_string(round);
    primitives.push_back(MeasurePrimitives(client, label, 2 * n, value));
    double raw_cpu_before = CpuSeconds();
    raw_seconds += per_round / RawPipeline(client, label, n, per_round, value);
    raw_cpu += CpuSeconds() - raw_cpu_before;
    Stretch s = DriveQueue(*queue, counter, n, n, round * per_round, per_round, 0);
    queue_seconds += s.seconds;
    cpu += s.cpu_seconds;
    requests += s.requests;
    o.peak_backlog = std::max(o.peak_backlog, s.peak_backlog);
  }
  o.tasks = per_round * kRounds;
  o.primitives = Mean(primitives);
  o.ceiling = Ceiling(o.primitives, n, n);
  o.throughput = o.tasks / queue_seconds;
  o.ratio = o.throughput / o.ceiling;
  o.raw = o.tasks / raw_seconds;
  o.raw_ratio = o.throughput / o.raw;
  o.cpu_us_per_task = cpu / o.tasks * 1e6;
  o.raw_cpu_us_per_task = raw_cpu / o.tasks * 1e6;
  o.requests_per_task = requests / o.tasks;
  Print(o);
  return o;
}

// 8 producers and 8 consumers over 100,000 tasks in one stretch, with the
// primitives measured before and after.
Outcome LongRun(const std::string& name, int64_t keep_waiting, const QueueEtcdBackend& backend,
                const RequestCounter& counter, const std::string& value) {
  constexpr int kTasks = 100000;
  Outcome o{.name = name, .producers = 8, .consumers = 8, .tasks = kTasks};
  auto queue = NewQueue(name, backend);
  etcdv3::Client& client = *backend.client();
  Primitives before = MeasurePrimitives(client, name + ".before", 16, value);
  Stretch s = DriveQueue(*queue, counter, 8, 8, 0, kTasks, keep_waiting, true);
  Primitives after = MeasurePrimitives(client, name + ".after", 16, value);
  o.primitives = Mean({before, after});
  o.ceiling = Ceiling(o.primitives, 8, 8);
  o.throughput = kTasks / s.seconds;
  o.ratio = o.throughput / o.ceiling;
  o.cpu_us_per_task = s.cpu_seconds / kTasks * 1e6;
  o.requests_per_task = s.requests / kTasks;
  o.peak_backlog = s.peak_backlog;
  o.first_tenth = s.first_tenth;
  o.last_tenth = s.last_tenth;
  o.first_tenth_probe_ms = s.first_tenth_probe_ms;
  o.last_tenth_probe_ms = s.last_tenth_probe_ms;
  Print(o);
  return o;
}

std::string Json(const Primitives& p) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "{\"concurrency\": %d, \"put_per_s\": %.0f, \"range_limit10_per_s\": %.0f, \"move_txn_per_s\": %.0f, "
                "\"delete_per_s\": %.0f}",
                p.concurrency, p.put, p.range, p.txn, p.del);
  return buf;
}

std::string Json(const Outcome& o) {
  char buf[1024];
  std::snprintf(buf, sizeof buf,
                "{\"name\": \"%s\", \"producers\": %d, \"consumers\": %d, \"tasks\": %d, \"primitives\": %s, "
                "\"tasks_per_s\": %.0f, \"ceiling_per_s\": %.0f, \"ratio\": %.3f, \"raw_pipeline_per_s\": %.0f, "
                "\"raw_ratio\": %.3f, \"peak_backlog\": %lld, \"store_requests_per_task\": %.3f, "
                "\"client_cpu_us_per_task\": %.0f, \"raw_client_cpu_us_per_task\": %.0f, "
                "\"first_tenth_per_s\": %.0f, \"last_tenth_per_s\": %.0f, \"first_tenth_probe_ms\": %.2f, "
                "\"last_tenth_probe_ms\": %.2f}",
                o.name.c_str(), o.producers, o.consumers, o.tasks, Json(o.primitives).c_str(), o.throughput, o.ceiling,
                o.ratio, o.raw, o.raw_ratio, static_cast<long long>(o.peak_backlog), o.requests_per_task,
                o.cpu_us_per_task, o.raw_cpu_us_per_task, o.first_tenth, o.last_tenth, o.first_tenth_probe_ms,
                o.last_tenth_probe_ms);
  return buf;
}

}  // namespace
}  // namespace kopa::bench

int main() {
  using namespace kopa;
  using namespace kopa::bench;
  kopaqueue::registerGobTypes();
  kopa::testing::EtcdServer server;
  if (!server.Start()) Fail("etcd did not start");
  db::etcd::Config config;
  config.endpoints = {server.client_url()};
  config.RequestTimeout = std::chrono::seconds(20);
  auto client = etcdv3::Client::New(config);
  if (!client.ok()) Fail(client.error().Message());
  QueueEtcdBackend backend(db::etcd::BaseClient(config, *client));
  RequestCounter counter(server.client_url());

  auto value = kopaqueue::Encode(NewTask(0));
  if (!value.ok()) Fail(value.error().Message());
  std::printf("task value: %zu bytes\n", value->size());

  std::vector<Outcome> outcomes;
  for (auto [n, tasks] : std::vector<std::pair<int, int>>{{1, 3000}, {8, 20000}, {64, 40000}}) {
    outcomes.push_back(Pipeline(n, tasks, backend, counter, *value));
  }
  outcomes.push_back(LongRun("sustained", 0, backend, counter, *value));
  // What a reservation reading the store would pay now: a limit-10 range over
  // the sustained queue's ready prefix, full of deleted keys.
  double range_after = 16.0 * 50 / RunThreads(16, [&](int) {
                         auto request = etcdv3::RangeRequest::Prefix("queue/sustained/ready/");
                         request.limit = 10;
                         for (int i = 0; i < 50; ++i) {
                           if (!(*client)->Range(Context::Background(), request).ok()) Fail("range");
                         }
                       });
  std::printf("limit-10 range over the sustained queue's emptied ready prefix: %.0f/s (%.0f/s over live keys)\n",
              range_after, outcomes.back().primitives.range);
  outcomes.push_back(LongRun("steady", 1000, backend, counter, *value));
  const Outcome& steady = outcomes.back();
  std::printf("steady: last tenth at %.2f of the first\n", steady.last_tenth / steady.first_tenth);

  if (const char* dir = std::getenv("KOPA_BENCH_RESULTS")) {
    std::ofstream json(std::string(dir) + "/queue.json");
    json << "{\n  \"range_limit10_after_sustained_per_s\": " << static_cast<long long>(range_after)
         << ",\n  \"runs\": [";
    const char* sep = "\n    ";
    for (const Outcome& o : outcomes) {
      json << sep << Json(o);
      sep = ",\n    ";
    }
    json << "\n  ],\n  \"steady_last_to_first_tenth\": " << steady.last_tenth / steady.first_tenth << "\n}\n";
  }
  return 0;
}
