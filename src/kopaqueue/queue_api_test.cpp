// The queue HTTP API over a real server and store, called with curl.
#include "kopaqueue/queue_api.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "cent_common/messages.h"
#include "db/testing/store_testing.h"
#include "internal/controller/metrics/metrics.h"
#include "internal/handlers/controller/metrics_handler.h"
#include "internal/handlers/json_body.h"
#include "kopaqueue/values.h"
#include "platform/gotext/json.h"
#include "platform/http/http_test_util.h"
#include "platform/http/recorder.h"
#include "support/etcd_server.h"
#include "support/go_peer.h"

namespace kopa::kopaqueue {
namespace {

namespace http = platform::http;
using db::testing::Count;
using db::testing::Logged;
using db::testing::LogToStderr;
using std::chrono::milliseconds;

// The fake clock starts here and moves only when a test advances it, so expiries can be compared
// exactly, as kNow plus seconds.
constexpr int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z

// The status and body of one call. The code stays 0 when curl's output holds no status line, which
// matches no expected code.
struct Answer {
  int code = 0;
  std::string body;
};

// Metrics belong to the whole process and keep what earlier tests recorded, so tests must compare
// a value before with a value after, not with a fixed number.
uint64_t Observations(const std::string& operation, const std::string& queue) {
  platform::prometheus::Metric m;
  metrics::QueueRequestDurationHist.WithLabelValues({operation, queue}).Snapshot(m);
  return m.count;
}
double Errors(const std::string& operation, const std::string& queue) {
  return metrics::QueueRequestErrorsCnt.WithLabelValues({operation, queue}).Value();
}

// The task as a client would send it. A failed encoding marks the test as failed and gives an
// empty text, so that the test can still run on.
std::string StoredText(const std::shared_ptr<cent_common::Task>& task) {
  auto text = Encode(task);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : "";
}

// Runs the API behind a real HTTP server on a real etcd. Tests act through Call and check the
// outcome both in the answer and, through backend_, directly in the store.
class QueueApiTest : public kopa::testing::EtcdTest {
 protected:
  void SetUp() override {
    EtcdTest::SetUp();
    backend_ = QueueEtcdBackend(db::testing::MakeBaseClient({etcd().endpoint()}));
    QueueManagerOptions options;
    // Only the address is handed over, so clock_ must outlive the manager.
    options.queue.clock = &clock_;
    // Waits of 300 ms keep the calls on empty queues short, as each of them lasts until its wait
    // is over.
    manager_ = std::make_unique<HTTPQueueManager>(Context::Background(), backend_, milliseconds(300),
                                                  milliseconds(300), options);
    root_ = std::make_unique<http::Router>();
    root_->Use(handlers::controller::MetricsHandler);
    http::Router& queue = root_->PathPrefix("/queue").Subrouter();
    // The same middleware sits on the root router as well, so one queue request is recorded twice;
    // the last test counts on that.
    queue.Use(handlers::controller::MetricsHandler);
    // The temporary may go at once because the routes hold copies of it. They still point to the
    // manager.
    QueueAPI(*manager_).RegisterRoutes(queue);
    server_ = std::make_unique<http::testing::TestServer>(root_->AsHandler());
  }
  void TearDown() override {
    // The server goes first: its routes point to the manager, and a request must not find it
    // destroyed.
    server_.reset();
    manager_.reset();
    // Undoes the log settings of tests that called LogToStderr.
    klog::testing::Reset();
  }

  Answer Call(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt) {
    // curl writes the body, then a newline and the status code, so both come back in one output.
    std::vector<std::string> args = {"-o", "-", "-w", "\n%{http_code}", "-X", method};
    // No body and an empty body are different requests: only nullopt leaves the option out. A body
    // that starts with "@" is taken by curl as the name of a file to send.
    if (body) {
      args.push_back("--data-binary");
      args.push_back(*body);
    }
    args.push_back(server_->Url(path));
    auto run = http::testing::Curl(args);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    // The last newline is the one added before the code. From "{}\n\n200" this gives code 200 and
    // body "{}\n", with the answer's own final newline kept.
    size_t cut = run.out.rfind('\n');
    if (cut == std::string::npos) return Answer{};
    return Answer{std::atoi(run.out.c_str() + cut + 1), run.out.substr(0, cut)};
  }

  // The body member of an OK answer.
  gotext::JsonValue Body(const Answer& answer) {
    EXPECT_EQ(answer.code, 200) << answer.body;
    // Parsing without exceptions: a bad text gives a discarded value, which the next line reports
    // together with the text.
    auto parsed = gotext::JsonValue::parse(answer.body, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << answer.body;
    EXPECT_EQ(parsed.value("status", ""), "OK") << answer.body;
    // An answer without a body member gives a null value instead of failing the test.
    return parsed.is_object() && parsed.contains("body") ? parsed["body"] : gotext::JsonValue();
  }

  // Posts through the API and returns the id the task got, or an empty string if the answer held
  // none. The priority is sent only when it is not zero.
  std::string Post(const std::string& queue, const std::shared_ptr<cent_common::Task>& task, int priority = 0) {
    std::string body = "{\"task\":\"" + StoredText(task) + "\"";
    if (priority != 0) body += ",\"priority\":" + std::to_string(priority);
    auto posted = Body(Call("POST", "/queue/v1/" + queue + "/task", body + "}"));
    return posted.value("id", "");
  }

  std::vector<std::pair<std::string, std::string>> Stored(const std::string& prefix) {
    // The tests count on a limit of 0 giving every entry under the prefix. This reads the store
    // past the API, so a wrong answer cannot hide a wrong state.
    auto entries = backend_.GetByPrefixWithLimit(prefix, 0);
    EXPECT_TRUE(entries.ok());
    std::vector<std::pair<std::string, std::string>> stored;
    if (entries.ok()) {
      for (const ReadyEntry& e : *entries) stored.emplace_back(e.key, e.value);
    }
    return stored;
  }

  // The order matters for destruction, which runs backwards: the server before the router, the
  // router before the manager, the manager before the clock it reads.
  FakeClock clock_{Time::FromUnix(kNow)};
  QueueEtcdBackend backend_;
  std::unique_ptr<HTTPQueueManager> manager_;
  std::unique_ptr<http::Router> root_;
  std::unique_ptr<http::testing::TestServer> server_;
};

TEST_F(QueueApiTest, RoutesMethodsAndAnswersOnEmptyQueues) {
  // An empty queue is not an error: the answer is 200 with both members present and empty.
  const std::string kNoTask = "{\"status\":\"OK\",\"message\":\"\",\"body\":{\"task\":\"\",\"id\":\"\"}}\n";
  const std::string kOK = "{\"status\":\"OK\",\"message\":\"\"}\n";
  // Failures inside the queue give the client this fixed text only; the detail goes to the log.
  const std::string kInternal = "{\"status\":\"FAIL\",\"message\":\"Internal server error\"}\n";
  struct Case {
    std::string name, method, path;
    std::optional<std::string> body;
    int code;
    std::string answer;
  };
  // No case leaves a task behind, so the order of the cases does not matter. Whole bodies are
  // compared, final newline included.
  const std::vector<Case> cases = {
      {"status", "GET", "/queue/v1/status", {}, 200, "{\"status\":\"OK\",\"message\":\"running\"}\n"},
      {"reserve after the wait", "POST", "/queue/v1/cmd", "{\"timeout\":15000000000}", 200, kNoTask},
      {"batch reserve after the waits", "POST", "/queue/v1/cmd?batch=1", "{\"timeout\":1,\"count\":3}", 200,
       "{\"status\":\"OK\",\"message\":\"\",\"body\":{}}\n"},
      {"batch without a value reserves singly", "POST", "/queue/v1/cmd?batch=", "{\"count\":3}", 200, kNoTask},
      {"a queue named status", "POST", "/queue/v1/status", "{}", 200, kNoTask},
      {"peek", "GET", "/queue/v1/cmd", {}, 200, kNoTask},
      {"query", "GET", "/queue/v1/cmd/task", "{\"node_id\":\"n1\",\"arch\":\"arm64\"}", 200, kNoTask},
      {"extension of a task that is gone", "PUT", "/queue/v1/cmd", "{\"id\":\"reserved/1000/x\",\"timeout\":1}", 200,
       kOK},
      {"done of a task that is gone", "DELETE", "/queue/v1/cmd", "{\"id\":\"reserved/1000/gone\"}", 200, kOK},
      {"release of a task that is gone", "DELETE", "/queue/v1/cmd/task", "{\"id\":\"reserved/1000/gone\"}", 200,
       "{\"status\":\"OK\",\"message\":\"released\"}\n"},
      {"empty body", "POST", "/queue/v1/cmd", "", 400, "{\"status\":\"FAIL\",\"message\":\"failed to parse json: EOF\"}\n"},
      {"wrong type", "DELETE", "/queue/v1/cmd", "{\"id\":5}", 400,
       "{\"status\":\"FAIL\",\"message\":\"failed to parse json: json: cannot unmarshal number into Go struct field "
       "DoneRequest.id of type string\"}\n"},
      {"only the first value is read", "DELETE", "/queue/v1/cmd", "{\"id\":\"reserved/1000/gone\"} trailing", 200, kOK},
      {"done of a malformed id", "DELETE", "/queue/v1/cmd", "{\"id\":\"nonsense\"}", 500, kInternal},
      {"post without task", "POST", "/queue/v1/cmd/task", "{\"task\":\"\"}", 500, kInternal},
      {"post of a text that is no task", "POST", "/queue/v1/cmd/task", "{\"task\":\"bm8gdGFzaw==\"}", 500, kInternal},
      {"a method no route takes", "PATCH", "/queue/v1/cmd", {}, 405, ""},
      {"a query of a queue named inspect", "GET", "/queue/v1/inspect/task", "{}", 200, kNoTask},
      {"no such path", "GET", "/queue/v2/cmd", {}, 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    Answer answer = Call(c.method, c.path, c.body);
    EXPECT_EQ(answer.code, c.code) << c.name;
    EXPECT_EQ(answer.body, c.answer) << c.name;
  }
  // Checked apart from the table because only the start of the message is compared, not the
  // wording that follows it.
  auto notJson = Call("PUT", "/queue/v1/cmd", "nonsense");
  EXPECT_EQ(notJson.code, 400);
  EXPECT_EQ(notJson.body.rfind("{\"status\":\"FAIL\",\"message\":\"failed to parse json: invalid character ", 0), 0u)
      << notJson.body;
  // Also covers the two posts in the table that failed: neither left anything in the store.
  EXPECT_TRUE(Stored("queue/").empty()) << "nothing was posted";
}

TEST_F(QueueApiTest, ATaskGoesThroughPostPeekReserveExtendReleaseAndDone) {
  auto task = std::make_shared<cent_common::TerminateVmRequest>();
  task->RequestId = "req-1";
  task->InstanceId = "inst-1";
  std::string posted = Post("node-1", task, 5);
  // The body asked for priority 5, yet the id has 1000 in the priority's place.
  ASSERT_EQ(posted.rfind("ready/1000/", 0), 0u) << posted << ": the priority of the body is not used";

  auto peeked = Body(Call("GET", "/queue/v1/node-1"));
  EXPECT_EQ(peeked.value("id", ""), posted);
  auto decoded = Decode(peeked.value("task", ""));
  ASSERT_TRUE(decoded.ok() && *decoded);
  EXPECT_EQ((*decoded)->GetRequestId(), "req-1");
  EXPECT_EQ(Stored("queue/node-1/ready/").size(), 1u) << "a peek leaves the task ready";

  auto reserved = Body(Call("POST", "/queue/v1/node-1", "{\"timeout\":30000000000}"));
  std::string id = reserved.value("id", "");
  // "ready/" has 6 characters, so the rest of the id is kept and only the state before it changes.
  ASSERT_EQ(id, "reserved/" + posted.substr(6));
  decoded = Decode(reserved.value("task", ""));
  ASSERT_TRUE(decoded.ok() && *decoded);
  // Timeouts travel in nanoseconds: 30000000000 is 30 s, and the clock has not moved since the
  // start.
  EXPECT_EQ((*decoded)->GetReserveExpiry(), kNow + 30);

  // Goes well past the expiry of 30 s, so that the extension below can show which moment it counts
  // from.
  clock_.Advance(std::chrono::seconds(100));
  EXPECT_EQ(Call("PUT", "/queue/v1/node-1", "{\"id\":\"" + id + "\",\"timeout\":60000000000}").body,
            "{\"status\":\"OK\",\"message\":\"\"}\n");
  auto stored = Stored("queue/node-1/reserved/");
  ASSERT_EQ(stored.size(), 1u);
  // An extension counts from the current time: 100 + 60 = 160. Added to the old expiry it would be
  // 30 + 60 = 90.
  EXPECT_EQ((*Decode(stored[0].second))->GetReserveExpiry(), kNow + 160);

  EXPECT_EQ(Call("DELETE", "/queue/v1/node-1/task", "{\"id\":\"" + id + "\"}").code, 200);
  EXPECT_EQ(Stored("queue/node-1/ready/").size(), 1u) << "released";
  // The released task is reserved again, and the id for the completion is taken from this second
  // answer.
  id = Body(Call("POST", "/queue/v1/node-1", "{\"timeout\":1000000000}")).value("id", "");
  EXPECT_EQ(Call("DELETE", "/queue/v1/node-1", "{\"id\":\"" + id + "\"}").code, 200);
  EXPECT_TRUE(Stored("queue/").empty());
}

TEST_F(QueueApiTest, AQueryReservesTheFittingStartRequestAndSaysSo) {
  // The line that reports a taken task is written at info level, and the test has to capture it.
  LogToStderr(0);
  auto start = std::make_shared<cent_common::StartVmRequest>();
  start->RequestId = "start-1";
  start->Arch = "arm64";
  // Ties the request to one node: a query from another node must not get it even when the
  // architecture fits.
  start->NodeId = "n1";
  Post("cmd", start);
  Answer answer;
  std::string logged = Logged([&] {
    answer = Call("GET", "/queue/v1/cmd/task",
                  "{\"node_id\":\"n2\",\"arch\":\"arm64\",\"reserve_timeout\":20000000000}");
  });
  // The refused query must also leave the task in place, or the next query would find nothing.
  EXPECT_EQ(Body(answer).value("id", ""), "") << "pinned to another node";
  logged = Logged([&] {
    answer = Call("GET", "/queue/v1/cmd/task",
                  "{\"node_id\":\"n1\",\"arch\":\"arm64\",\"reserve_timeout\":20000000000}");
  });
  std::string id = Body(answer).value("id", "");
  ASSERT_EQ(id.rfind("reserved/1000/", 0), 0u) << answer.body;
  auto decoded = Decode(Body(answer).value("task", ""));
  ASSERT_TRUE(decoded.ok() && *decoded);
  // The query's own reserve_timeout sets the expiry: 20000000000 ns is 20 s.
  EXPECT_EQ((*decoded)->GetReserveExpiry(), kNow + 20);
  // The line must name the reserved id, the one the node received, and must appear exactly once.
  EXPECT_EQ(Count(logged, "nodeId \"n1\" reserving taskId \"" + id + "\" originated by requestId \"start-1\""), 1)
      << logged;
}

// The answers are compared byte for byte with those a Go program writes for the same stored
// entries, which covers key order and escaping as well as the fields.
TEST_F(QueueApiTest, BatchReserveAndInspectWriteTasksAsGoDoes) {
  auto first = std::make_shared<cent_common::TerminateVmRequest>();
  first->RequestId = "t-1";
  // These three characters are ones that Go's JSON encoder escapes, so a plain encoder would give
  // a different body.
  first->InstanceId = "<inst & 1>";
  auto second = std::make_shared<cent_common::PullTemplateRequest>();
  second->RequestId = "p-2";
  Post("node-1", first);
  Post("node-1", second);
  Post("cmd", first);
  // Put past the API, which would refuse them: one empty value and one that is no task. They lead
  // inspect through its branches for entries without a task.
  ASSERT_TRUE(backend_.Put("queue/other/ready/0001/empty", "").ok());
  ASSERT_TRUE(backend_.Put("queue/other/ready/0002/text", "no task").ok());

  // Asks for five while two are ready; the batch answers with what there is.
  Answer batch = Call("POST", "/queue/v1/node-1?batch=1", "{\"timeout\":30000000000,\"count\":5}");
  ASSERT_EQ(batch.code, 200);
  std::string input = "tasks";
  // One line for each task: the id, a tab and the stored text. The queue's prefix is cut off
  // because the batch answer is keyed by id, while inspect below uses the full key.
  for (const auto& [key, value] : Stored("queue/node-1/reserved/")) {
    input += "\n" + key.substr(std::string("queue/node-1/").size()) + "\t" + value;
  }
  auto go = kopa::testing::CallGoPeer("queue-api-answer", input);
  ASSERT_TRUE(go.ok) << go.out;
  EXPECT_EQ(batch.body, go.out);
  // Checks the escaping directly too, so the test does not rest on the comparison alone.
  EXPECT_NE(batch.body.find("\\u003cinst \\u0026 1\\u003e"), std::string::npos) << batch.body;

  Answer inspect = Call("GET", "/queue/v1/inspect");
  input = "inspect";
  for (const auto& [key, value] : Stored("queue/")) input += "\n" + key + "\t" + value;
  go = kopa::testing::CallGoPeer("queue-api-answer", input);
  ASSERT_TRUE(go.ok) << go.out;
  EXPECT_EQ(inspect.code, 200);
  EXPECT_EQ(inspect.body, go.out);
  // Two reserved in node-1, one ready in cmd and the two raw entries in other make five.
  EXPECT_EQ(Body(inspect).size(), 5u) << "every queue, both states";
}

TEST_F(QueueApiTest, NamesOverTheLimitAndTasksTheStoreCannotTakeAreRefused) {
  auto task = std::make_shared<cent_common::TerminateVmRequest>();
  task->RequestId = "req-1";
  const std::string post = "{\"task\":\"" + StoredText(task) + "\"}";
  // One byte over the limit is refused; the call at exactly the limit, below, is accepted.
  Answer longName = Call("POST", "/queue/v1/" + std::string(kMaxQueueNameBytes + 1, 'n') + "/task", post);
  EXPECT_EQ(longName.code, 400);
  EXPECT_NE(longName.body.find("invalid queue name"), std::string::npos) << longName.body;
  EXPECT_EQ(Call("GET", "/queue/v1/" + std::string(kMaxQueueNameBytes, 'n')).code, 200);

  // A post padded to what the store takes is taken; one byte more is not
  // read to its end, and neither is a task larger than the store takes.
  kopa::testing::TempDir dir;
  // Bodies of this size are too long for a command-line argument, so they go into a file that curl
  // reads through the "@" form.
  auto written = [&](const std::string& name, const std::string& body) {
    std::string file = dir.path() + "/" + name;
    http::testing::WriteFile(file, body);
    return "@" + file;
  };
  // Spaces after the JSON value bring the body to exactly the given size without changing the
  // task.
  auto padded = [&](size_t size) { return written(std::to_string(size), post + std::string(size - post.size(), ' ')); };
  auto large = std::make_shared<cent_common::TerminateVmRequest>();
  // Base64 turns 3 bytes into 4 characters, so 1400000 bytes become about 1.87 million.
  large->RequestId = std::string(1400000, 'r');
  const std::string tooLarge =
      "{\"status\":\"FAIL\",\"message\":\"failed to parse json: http: request body too large\"}\n";
  struct Case {
    std::string name, body;
    int code;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"padded to the bound", padded(handlers::kMaxStoredJsonBodyBytes), 200, ""},
      {"one byte more", padded(handlers::kMaxStoredJsonBodyBytes + 1), 413, tooLarge},
      {"a task of 1.87 MB", written("large", "{\"task\":\"" + StoredText(large) + "\"}"), 413, tooLarge},
  };
  for (const Case& c : cases) {
    Answer answer = Call("POST", "/queue/v1/cmd/task", c.body);
    EXPECT_EQ(answer.code, c.code) << c.name;
    // The accepted post is listed without an expected body, because its id is not known
    // beforehand.
    if (!c.answer.empty()) EXPECT_EQ(answer.body, c.answer) << c.name;
  }
  // Only the post padded to the bound was stored; neither refused one left an entry.
  EXPECT_EQ(Stored("queue/cmd/ready/").size(), 1u);
}

// The store calls of one request end together, the store timeout after the
// request arrived: one that waited most of its time for the server is not
// given the whole time again, nor a second attempt, by a store that does not
// answer.
TEST_F(QueueApiTest, ARequestsStoreCallsEndTheStoreTimeoutAfterItArrived) {
  // Long enough that a store call given the full time anew would stand out clearly from one given
  // only the remainder.
  constexpr auto kStoreTimeout = std::chrono::seconds(60);
  // A manager of its own, because the store timeout is set on the client and the fixture's client
  // does not use this one.
  HTTPQueueManager manager(Context::Background(),
                           QueueEtcdBackend(db::testing::MakeBaseClient({etcd().endpoint()}, kStoreTimeout)),
                           milliseconds(300), milliseconds(300));
  http::Router root;
  // Every request arrived most of the store timeout ago.
  root.Use([&](http::Handler next) {
    return [next, kStoreTimeout](http::ResponseWriter& w, http::Request& r) {
      // Moves the arrival 59.5 s into the past, which leaves 500 ms of the 60 s. It must happen
      // before the route's own code runs, as that computes the deadline from this field.
      r.received = std::chrono::steady_clock::now() - kStoreTimeout + milliseconds(500);
      next(w, r);
    };
  });
  QueueAPI(manager).RegisterRoutes(root.PathPrefix("/queue").Subrouter());
  http::testing::TestServer server(root.AsHandler());
  auto task = std::make_shared<cent_common::TerminateVmRequest>();
  task->RequestId = "req-late";
  const std::string post = "{\"task\":\"" + StoredText(task) + "\"}";

  // Resumes etcd however the test ends. Declared after the server and the manager, it is destroyed
  // before them, so they do not shut down against a paused store.
  struct Thaw {
    kopa::testing::EtcdServer& server;
    ~Thaw() { server.Resume(); }
  } thaw{etcd()};
  // Paused only now, once the manager and the server are set up.
  etcd().Pause();
  auto answer = http::testing::Curl(
      {"-o", "/dev/null", "-w", "%{http_code}", "--data-binary", post, server.Url("/queue/v1/late/task")}, 15);
  // The handler itself must give up and answer; no answer at all would not give this code.
  EXPECT_EQ(answer.out, "500") << answer.err;
}

// A queue name is a store key, a metric label and a part of log lines: one
// holding a control character, an unprintable rune or invalid UTF-8 is
// refused before any queue operation.
TEST_F(QueueApiTest, UnprintableQueueNamesAreRefused) {
  auto task = std::make_shared<cent_common::TerminateVmRequest>();
  const std::string post = "{\"task\":\"" + StoredText(task) + "\"}";
  // The same name twice: percent-encoded for the URL, and as raw bytes for looking up the store
  // key.
  struct Case {
    std::string escaped, name;
    int code;
  };
  // The first name is built with an explicit length because a zero byte would otherwise end the
  // literal. The last one shows that letters outside ASCII are allowed.
  const std::vector<Case> cases = {
      {"a%00b", std::string("a\0b", 3), 400},
      {"a%0Ab", "a\nb", 400},
      {"%FF%FE", "\xff\xfe", 400},
      {"line%E2%80%A8separator", "line\u2028separator", 400},
      {"caf%C3%A9", "caf\u00e9", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    Answer peek = Call("GET", "/queue/v1/" + c.escaped);
    EXPECT_EQ(peek.code, c.code) << peek.body;
    EXPECT_EQ(Call("POST", "/queue/v1/" + c.escaped + "/task", post).code, c.code);
    // A refused post must leave nothing under the raw name; an accepted one leaves exactly one
    // task.
    EXPECT_EQ(Stored("queue/" + c.name + "/").size(), c.code == 200 ? 1u : 0u);
    if (c.code == 400) {
      EXPECT_TRUE(peek.body.starts_with(R"({"status":"FAIL","message":"invalid queue name )")) << peek.body;
    }
  }
}

// Names callers make up cannot grow the queue metrics without bound: past
// the first kMaxQueueLabels names, queues share one label value, and a queue
// labelled before keeps its own.
TEST_F(QueueApiTest, QueueLabelValuesAreBounded) {
  // Calls the router directly, without server or curl, since the loop below makes more than a
  // hundred requests.
  auto peek = [&](const std::string& queue) {
    http::ResponseRecorder w;
    http::Request r = http::NewRequest("GET", "/queue/v1/" + queue);
    root_->ServeHTTP(w, r);
    return w.code;
  };
  // The distinct queue labels in the histogram, over all operations and not just "get".
  auto labels = [] {
    std::set<std::string> values;
    for (const platform::prometheus::Metric& m : metrics::QueueRequestDurationHist.Collect().metrics) {
      for (const auto& [name, value] : m.labels) {
        if (name == "queue") values.insert(value);
      }
    }
    return values;
  };
  // Labels from earlier tests are still in the histogram, so the bound is checked against this
  // starting count.
  const size_t before = labels().size();
  // Comes before the made-up names so that cmd gets a label of its own while there is still room.
  ASSERT_EQ(peek("cmd"), 200);
  const uint64_t cmdPeeks = Observations("get", "cmd");
  // Goes 100 names past the limit, so that the shared label must come into use.
  for (size_t i = 0; i < metrics::kMaxQueueLabels + 100; ++i) ASSERT_EQ(peek("made-up-" + std::to_string(i)), 200);
  ASSERT_EQ(peek("cmd"), 200);
  const std::set<std::string> after = labels();
  // At most kMaxQueueLabels new names plus the one shared label may have been added.
  EXPECT_LE(after.size(), before + metrics::kMaxQueueLabels + 1);
  EXPECT_TRUE(after.contains(std::string(metrics::kOtherQueues)));
  // A peek made after the limit was reached still counts under the queue's own name.
  EXPECT_EQ(Observations("get", "cmd"), cmdPeeks + 1);
}

TEST_F(QueueApiTest, OperationsAreTimedAndTheirFailuresCountedAndLogged) {
  LogToStderr(0);
  // Values taken before the calls, since the counters are not reset between tests.
  uint64_t reserves = Observations("reserve", "metered");
  uint64_t dones = Observations("done", "metered");
  double doneErrors = Errors("done", "metered");
  Call("POST", "/queue/v1/metered", "{\"timeout\":1}");
  // The queue is empty, and a reservation that finds nothing is timed like any other.
  EXPECT_EQ(Observations("reserve", "metered"), reserves + 1);

  // A malformed id passes the body checks and fails inside the queue operation, so it raises both
  // the time count and the error count.
  std::string logged = Logged([&] { EXPECT_EQ(Call("DELETE", "/queue/v1/metered", "{\"id\":\"nonsense\"}").code, 500); });
  EXPECT_EQ(Observations("done", "metered"), dones + 1);
  EXPECT_EQ(Errors("done", "metered"), doneErrors + 1);
  EXPECT_EQ(Count(logged, "handleDone: Done() on queue \"metered\" failed for request {ID:nonsense}: "), 1) << logged;

  // An unfinished JSON object is refused while decoding, before Timed is reached.
  EXPECT_EQ(Call("DELETE", "/queue/v1/metered", "{").code, 400);
  EXPECT_EQ(Observations("done", "metered"), dones + 1) << "a body that does not parse reaches no queue";

  platform::prometheus::Metric http;
  // The HTTP histogram is labelled by method, path and status code, so the same three values must
  // be used for both snapshots.
  metrics::HttpApiRequestDurationHist.WithLabelValues({"GET", "/queue/v1/status", "200"}).Snapshot(http);
  uint64_t statusBefore = http.count;
  Call("GET", "/queue/v1/status");
  metrics::HttpApiRequestDurationHist.WithLabelValues({"GET", "/queue/v1/status", "200"}).Snapshot(http);
  EXPECT_EQ(http.count, statusBefore + 2) << "timed by the root router and by the queue router";
}

}  // namespace
}  // namespace kopa::kopaqueue
