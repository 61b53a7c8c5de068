// The routing trees as the assembly builds them, served from the embedded
// trees of the program and a queue over a private store: which handler
// answers which request, and which middlewares run around it.
#include "cmd/controller/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <nlohmann/json.hpp>

#include "api/testing/fake_core.h"
#include "auth/user.h"
#include "controller/controller.h"
#include "db/etcd/base_client.h"
#include "db/testing/store_testing.h"
#include "internal/controller/metrics/metrics.h"
#include "kopa_agent_packages.h"
#include "kopa_console.h"
#include "platform/http/http_test_util.h"
#include "platform/http/recorder.h"
#include "support/etcd_server.h"

namespace kopa::cmd::controller {
namespace {

namespace http = platform::http;
using Json = nlohmann::json;
using db::testing::Logged;
using db::testing::LogToStderr;

// The configuration with every flag at its default.
Flags Defaults() {
  // The set never parses a command line, so f keeps what DeclareFlags and FillSettings put there.
  // Tests change fields of the returned copy before Assemble reads it.
  utils::flag::FlagSet set("test", utils::flag::ContinueOnError);
  Flags f;
  DeclareFlags(set, f);
  FillSettings(f);
  return f;
}

// Serve copies the recorder's results into this, so an answer can be examined after the recorder
// and the request are gone.
struct Answer {
  int code = 0;
  http::Header header;
  std::string body;
};

// Who calls: nobody, the root token's holder (the super user), or a user the
// root acts for.
struct Caller {
  std::string token;  // "" sends no credentials
  // The groups go out only together with a user; a caller with groups but no user sends neither
  // header.
  std::string user = {}, groups = {};
};
// Guarded configures this same string as the root token. That match is what lets kRoot, and the
// callers that act for a user, pass authentication.
const std::string kRootToken = "0123456789-root-token";
const Caller kAnonymous{};
const Caller kRoot{kRootToken};

// Runs one request through a router in process, without a socket, and returns once the handlers
// are done. Whatever the routers and their chains add shows in the answer; what happens on a
// connection does not, so tests of that need a real server.
Answer Serve(const http::Router& router, const std::string& method, const std::string& target,
             const Caller& caller = kAnonymous, const std::string& body = "") {
  http::ResponseRecorder w;
  http::Request r = http::NewRequest(method, target, body);
  if (!caller.token.empty()) r.header.Set("Authorization", auth::RootBasicAuthorization(caller.token));
  // These headers go beside the root credentials, not in their place: the token authenticates the
  // root, and the headers name the user and groups it acts for. Permission checks then see that
  // user, which is how a caller with the right token can still get 403.
  if (!caller.user.empty()) {
    r.header.Set("X-Auth-User", caller.user);
    r.header.Set("X-Auth-Group", caller.groups);
  }
  router.ServeHTTP(w, r);
  return {w.code, w.sent_header, w.body};
}

// Each test gets its own queue manager, store client, feature switches and authentication objects
// over the suite's etcd. The tests keep their Routes in local variables, which are destroyed
// before the fixture's members; that order matters because the routes point into these members.
class ServerTest : public kopa::testing::EtcdTest {
 protected:
  // This static function hides the one of the base class, so it has to call it itself; without
  // that call the base's preparation for the suite would not run.
  static void SetUpTestSuite() {
    EtcdTest::SetUpTestSuite();
    // The embedded trees are set for the whole process, before any test assembles routes that
    // serve the console and the packages.
    SetEmbeddedFileSystems(embedded::ConsoleFiles(), embedded::AgentPackages());
    // Only liveness is raised. Readiness is left alone, since no listener is started through
    // startHTTPServer, and the routing table therefore expects 200 from /livez but 503 from
    // /readyz.
    healthchecks.SetLivez(true);
  }

  void SetUp() override {
    EtcdTest::SetUp();
    queueManager_ = std::make_unique<kopaqueue::HTTPQueueManager>(
        Context::Background(), kopaqueue::QueueEtcdBackend(db::testing::MakeBaseClient({etcd().endpoint()})),
        std::chrono::milliseconds(100), std::chrono::milliseconds(100));
    featureFlags_ = feature::NewFlagSet();
    // The wildcard switches every feature on. A test that wants one off blocks it by name
    // afterwards, and the block wins over the wildcard.
    featureFlags_->Set({"*"});
    auto store = db::ConnectEtcdClient({etcd().endpoint()}, std::chrono::seconds(5), false, {});
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on
    // with an empty store_.
    ASSERT_TRUE(store.ok()) << store.error().Message();
    store_ = *store;
    // The token has no value yet at this point. It comes with the flags of a later Assemble, which
    // hands the same rootToken_ to the assembly.
    chain_.Register(std::make_shared<auth::superUser::Authenticator>(rootToken_));
  }

  // Routes whose permissions authorizer holds: one for each assembly whose
  // permission checks a test asks.
  std::unique_ptr<Routes> Assemble(const Flags& f, auth::group::RouteAuthorizer* authorizer = nullptr) {
    // All three pointers of AuthObjects are given, so none falls back to the process-wide object
    // and nothing that one test registers reaches another. The queue manager is passed as a plain
    // pointer and stays owned by the fixture.
    return AssembleRoutes(f,
                          {.controller = core_,
                           .version = "9.9.9",
                           .store = store_,
                           .queueManager = queueManager_.get(),
                           .featureFlags = featureFlags_},
                          {.chain = &chain_,
                           .rootToken = &rootToken_,
                           .authorizer = authorizer ? authorizer : &authorizer_});
  }

  // A REST route whose handler fails, under the REST chain.
  static void AddFailingRoute(Routes& routes) {
    // The router adds its own prefix, so the request path is /api/v1/boom. A route has to be
    // wrapped in the chain by whoever adds it; registered bare, this handler would run without
    // recovery, CORS and authentication.
    routes.apiV1Router->Handle("/v1/boom", routes.middleWareChain.Handler([](http::ResponseWriter&, http::Request&) {
      throw std::runtime_error("boom");
    }));
  }

  std::unique_ptr<kopaqueue::HTTPQueueManager> queueManager_;
  std::shared_ptr<feature::Flags> featureFlags_;
  std::shared_ptr<db::EtcdClient> store_;
  // Held by its concrete type so that tests can put nodes into it and read the start requests that
  // the REST API passed on.
  std::shared_ptr<api::testing::FakeCore> core_ = std::make_shared<api::testing::FakeCore>();
  // This test's authentication, as the process has its own.
  auth::superUser::RootToken rootToken_;
  auth::authenticator::Manager chain_;
  auth::group::RouteAuthorizer authorizer_;
};

// The caps of all listeners together stay below the file limit, with a
// reserve for what else the process opens.
TEST(ListenerLimitsTest, TheConnectionCapsOfAllListenersStayBelowTheFileLimit) {
  // The expected caps fit a reserve of a tenth of the files, raised to 256 but held to half the
  // files, with the rest shared equally. For 20000 files and 3 listeners, 2000 are kept and 18000
  // / 3 gives 6000; for 400 files the reserve is 200 and 200 / 3 rounds down to 66.
  const struct {
    int64_t wanted;
    size_t files, listeners, want;
  } cases[] = {
      {50000, 20000, 3, 6000},     // a tenth kept back
      {50000, 20000, 1, 18000},    //
      {50000, 1 << 20, 3, 50000},  // fits
      {100, 20000, 2, 100},        //
      {50000, 1024, 1, 768},       // at least 256 kept back
      {50000, 400, 3, 66},         // at most half kept back
      {0, 20000, 1, 1},            // a listener takes at least one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.wanted) + " wanted, " + std::to_string(c.files) + " files, " +
                 std::to_string(c.listeners) + " listeners");
    const size_t cap = ConnectionCap(c.wanted, c.files, c.listeners);
    EXPECT_EQ(cap, c.want);
    // Checks the total independently of the exact figures: for 400 files and 3 listeners, 66 * 3 =
    // 198 stays within 400 - 200. The 1024-file row meets its bound exactly, at 768.
    EXPECT_LE(cap * c.listeners, c.files - std::min<size_t>(c.files / 2, 256));
  }
}

TEST_F(ServerTest, EachRequestReachesItsRouterInOrder) {
  Flags f = Defaults();
  auto routes = Assemble(f);
  // The expected page is read from the embedded tree itself, so a new build of the console does
  // not break the table.
  const http::FileTree::Entry* indexFile = embedded::ConsoleFiles().Open("index.html");
  ASSERT_NE(indexFile, nullptr);
  const std::string index(indexFile->data);
  struct Case {
    std::string method, target;
    int code;
    std::string contentType;  // "" when none is sent
    std::string body;         // a part of the body
  };
  // The order of the routers shows in the rows that fall through: /api/v1/nothing ends at the
  // console's plain-text 404, not in a JSON answer, because a sub-router without a matching route
  // leaves the request to the next one.
  const std::vector<Case> cases = {
      {"GET", "/config/v1/auth", 200, "application/json", "{\"status\":\"OK\",\"message\":\"\",\"body\":{}}\n"},
      {"GET", "/config/v1/features", 200, "application/json",
       "{\"status\":\"OK\",\"message\":\"\",\"body\":{\"features\":{\"*\":true}}}\n"},
      {"GET", "/queue/v1/status", 200, "", "{\"status\":\"OK\",\"message\":\"running\"}\n"},
      {"GET", "/pkg/", 200, "text/html; charset=utf-8", "{\"agent\": \"/KopaAgent.pkg\"}"},
      {"GET", "/pkg/KopaAgentArm.pkg", 200, "text/plain; charset=utf-8", "PLACEHOLDER KopaAgentArm.pkg"},
      {"GET", "/pkg/none.pkg", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/pkg/index.html", 301, "", ""},
      {"GET", "/livez", 200, "", ""},
      {"GET", "/readyz", 503, "", ""},
      {"GET", "/", 200, "text/html; charset=utf-8", index},
      {"GET", "/index.html", 301, "", ""},
      {"GET", "/admin/ui", 301, "text/html; charset=utf-8", "<a href=\"/#/permission-groups\">Moved Permanently</a>"},
      {"GET", "/admin/ui/groups/x", 301, "text/html; charset=utf-8", "/#/permission-groups"},
      // No route of /api, /admin or /config takes these: the console does.
      {"GET", "/admin", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/api/v1/nothing", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/pkg", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      // The console holds every path for GET only.
      {"POST", "/anything", 405, "", ""},
      {"HEAD", "/", 405, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Answer answer = Serve(routes->router, c.method, c.target);
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.header.Get("Content-Type"), c.contentType);
    // An empty expected body is found at position 0 of any answer, so rows without one check only
    // the status and the headers.
    EXPECT_NE(answer.body.find(c.body), std::string::npos) << answer.body;
    EXPECT_FALSE(answer.header.Has("Access-Control-Allow-Origin")) << "allow-cors is off";
  }
  // The table looks for a part of the body only. The JSON text for /pkg/ is 27 characters long, so
  // this size proves that nothing stands before or after it, not even a newline.
  EXPECT_EQ(Serve(routes->router, "GET", "/pkg/").body.size(), 27u);
  // The target is relative: a client resolves it against /pkg/index.html and arrives at /pkg/.
  EXPECT_EQ(Serve(routes->router, "GET", "/pkg/index.html").header.Get("Location"), "./");
  EXPECT_EQ(Serve(routes->router, "GET", "/admin/ui").header.Get("Location"), "/#/permission-groups");
}

TEST_F(ServerTest, PreflightAndHeadAnswers) {
  Flags f = Defaults();
  f.allowCors = true;
  auto routes = Assemble(f);
  for (const std::string path : {"/config/v1/auth", "/config/v1/features"}) {
    Answer answer = Serve(routes->router, "OPTIONS", path);
    EXPECT_EQ(answer.code, 200) << path;
    EXPECT_EQ(answer.body, "");
    EXPECT_EQ(answer.header.Get("Access-Control-Allow-Methods"), "OPTIONS, GET");
    EXPECT_EQ(answer.header.Get("Access-Control-Allow-Origin"), "*");
  }
  // A HEAD answer announces the length of the whole package but carries no body.
  Answer head = Serve(routes->router, "HEAD", "/pkg/KopaAgentArm.pkg");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.header.Get("Content-Length"),
            std::to_string(embedded::AgentPackages().Open("KopaAgentArm.pkg")->data.size()));
  EXPECT_EQ(head.body, "");
}

TEST_F(ServerTest, CorsHeaderOnlyOnChainedRoutes) {
  Flags f = Defaults();
  f.allowCors = true;
  auto routes = Assemble(f);
  AddFailingRoute(*routes);
  struct Case {
    std::string method, target;
    bool cors;
  };
  // The header belongs to the chains, not to the router. A missing console file and a failing REST
  // handler still carry it, while the package and health routes, which have no chain, stay without
  // it although allow-cors is on.
  const std::vector<Case> cases = {
      {"GET", "/config/v1/auth", true}, {"GET", "/queue/v1/status", true},
      {"GET", "/api/v1/boom", true},    {"GET", "/", true},
      {"GET", "/missing.js", true},     {"GET", "/pkg/", false},
      {"GET", "/livez", false},         {"GET", "/readyz", false},
      {"POST", "/livez", false},
  };
  LogToStderr();
  for (const Case& c : cases) {
    Answer answer;
    Logged([&] { answer = Serve(routes->router, c.method, c.target); });
    // Comparing the whole list of values also catches a header that was added twice, which a mere
    // test for its presence would let pass.
    EXPECT_EQ(answer.header.Values("Access-Control-Allow-Origin"),
              c.cors ? std::vector<std::string>{"*"} : std::vector<std::string>{})
        << c.method << " " << c.target;
  }
}

TEST_F(ServerTest, AFailingHandlerAnswers500AndTheServerGoesOn) {
  Flags f = Defaults();
  f.allowCors = true;
  auto routes = Assemble(f);
  AddFailingRoute(*routes);
  // This route breaks off in the middle of an answer, in contrast to /v1/boom, which fails before
  // it has written anything and can therefore still be turned into a 500.
  routes->apiV1Router->Handle("/v1/abort", routes->middleWareChain.Handler([](http::ResponseWriter& w, http::Request&) {
    (void)w.Write("partial");
    // The flush sends the status and the first bytes before the exception is thrown, so the client
    // has part of an answer when the connection breaks.
    http::Flush(w);
    throw http::AbortHandler{};
  }));
  // A real server and client are needed, since a recorder cannot show a connection that is cut
  // off.
  http::testing::TestServer server(routes->router.AsHandler());
  LogToStderr();

  std::string logged = Logged([&] {
    // Repeating the request shows that the server outlives each failure, and gives the log counts
    // below their expected value of 3.
    for (int i = 0; i < 3; ++i) {
      auto run = http::testing::Curl({"-s", "-i", server.Url("/api/v1/boom")});
      EXPECT_NE(run.out.find("HTTP/1.1 500"), std::string::npos) << run.out;
      EXPECT_NE(run.out.find("Content-Type: application/json"), std::string::npos) << run.out;
      EXPECT_NE(run.out.find("Access-Control-Allow-Origin: *"), std::string::npos) << run.out;
      EXPECT_NE(run.out.find("{\"status\":\"FAIL\",\"message\":\"Internal server error\"}\n"), std::string::npos);
    }
  });
  EXPECT_EQ(db::testing::Count(logged, "Recovered in f: boom"), 3) << logged;
  EXPECT_EQ(db::testing::Count(logged, "Stack trace: "), 3);

  logged = Logged([&] {
    auto aborted = http::testing::Curl({"-s", server.Url("/api/v1/abort")});
    EXPECT_EQ(aborted.out, "partial");
    // Exit status 18 is curl's code for a partial transfer: the body ended without its proper end.
    // A normal end would give 0 and let a client take the fragment for the full answer.
    EXPECT_EQ(aborted.exit_status, 18) << "the answer is broken off, not ended";
  });
  EXPECT_EQ(logged.find("Recovered"), std::string::npos) << "the server's own abort is no failure: " << logged;

  auto after = http::testing::Curl({"-s", server.Url("/queue/v1/status")});
  EXPECT_EQ(after.out, "{\"status\":\"OK\",\"message\":\"running\"}\n") << "still serving";
}

// However many store calls a REST request makes, they share one deadline:
// the store timeout after the request reached its handlers.
TEST_F(ServerTest, EachRestRequestGetsOneStoreDeadlineReleasedWithItsAnswer) {
  Flags f = Defaults();
  f.etcdRequestTimeout = std::chrono::seconds(7);
  auto routes = Assemble(f);
  // Declared outside the handler so that the store context can be examined again after the request
  // has ended.
  std::optional<Context> seen;
  routes->apiV1Router->Handle("/v1/probe",
                              routes->middleWareChain.Handler([&](http::ResponseWriter&, http::Request& r) {
                                seen = db::etcd::StoreContext(r.context());
                                EXPECT_FALSE(seen && seen->Done()) << "ended before the answer";
                              }));
  // It runs from the request's arrival: a wait for the server counts.
  http::ResponseRecorder w;
  http::Request r = http::NewRequest("GET", "/api/v1/probe");
  // Moving the arrival back by 3 s tells the two possible starting points apart. With a timeout of
  // 7 s the deadline must lie about 4 s ahead; one counted from the handler's start would lie 7 s
  // ahead and fail the equality below. This is also why the test builds its request itself and
  // does not use Serve.
  r.received -= std::chrono::seconds(3);
  routes->router.ServeHTTP(w, r);
  ASSERT_TRUE(seen.has_value()) << "no store deadline";
  ASSERT_TRUE(seen->Deadline().has_value());
  EXPECT_EQ(*seen->Deadline(), r.received + f.etcdRequestTimeout);
  // Some 4 s of the deadline are still left, so the context can be done only because it was
  // released when the request ended, not because time ran out.
  EXPECT_TRUE(seen->Done()) << "not released once answered";
}

TEST_F(ServerTest, AQueueListenerOfItsOwnTakesTheQueueRoutes) {
  Flags f = Defaults();
  f.allowCors = true;
  // The address only has to be non-empty: it makes the assembly build the second tree. Nothing
  // listens on it, as the test calls the routers directly.
  f.queueAddr = "127.0.0.1:0";
  auto routes = Assemble(f);
  ASSERT_NE(routes->queueAPIRouter, nullptr);

  Answer queue = Serve(*routes->queueAPIRouter, "GET", "/queue/v1/status");
  EXPECT_EQ(queue.code, 200);
  EXPECT_FALSE(queue.header.Has("Access-Control-Allow-Origin")) << "the queue listener never adds CORS";
  EXPECT_EQ(Serve(*routes->queueAPIRouter, "GET", "/livez").code, 404) << "only the queue";

  // On the main listener a GET there is the console's.
  Answer main = Serve(routes->router, "GET", "/queue/v1/status");
  EXPECT_EQ(main.code, 404);
  EXPECT_EQ(main.body, "404 page not found\n");
  // The console's pattern covers the path but takes GET only, hence 405 for a POST and not 404.
  EXPECT_EQ(Serve(routes->router, "POST", "/queue/v1/controller").code, 405);
}

TEST_F(ServerTest, TheFeatureSwitchesArePublishedAsTheyStand) {
  featureFlags_->Block("groups");
  auto routes = Assemble(Defaults());
  // A blocked feature is published as false beside the wildcard rather than left out, so a reader
  // of the answer must let the named entry override "*".
  EXPECT_EQ(Serve(routes->router, "GET", "/config/v1/features").body,
            "{\"status\":\"OK\",\"message\":\"\",\"body\":{\"features\":{\"*\":true,\"groups\":false}}}\n");
}

TEST_F(ServerTest, AnHttpsListenerRedirectsPlainAbsoluteTargetsOfTheConsole) {
  Flags f = Defaults();
  f.useHttps = true;
  auto routes = Assemble(f);
  // The redirect changes only the scheme; host, port, path and query are kept.
  Answer answer = Serve(routes->router, "GET", "http://console.example:8443/some/page?x=1");
  EXPECT_EQ(answer.code, 301);
  EXPECT_EQ(answer.header.Get("Location"), "https://console.example:8443/some/page?x=1");
  EXPECT_EQ(Serve(routes->router, "GET", "/").code, 200) << "origin-form targets are served";
}

// With authentication, authorization and CORS: the flags of a guarded
// controller.
Flags Guarded() {
  Flags f = Defaults();
  f.enableAuth = true;
  f.enableControllerAuthorization = true;
  f.allowCors = true;
  f.rootToken = kRootToken;
  return f;
}

TEST_F(ServerTest, ChainedRoutesAuthenticateThenCheckThePermission) {
  auto routes = Assemble(Guarded());
  AddFailingRoute(*routes);
  // A group that may read the queue's status, and nothing else.
  ASSERT_EQ(Serve(routes->router, "POST", "/admin/v1/api/permission/group", kRoot,
                  R"({"name":"devs","permissions":["queue_status"]})")
                .code,
            200);
  const Caller dev{kRootToken, "alice", "devs"};
  // Authentication succeeds for this caller, but no group named "others" was created, so it gets
  // 403 where a caller without valid credentials gets 401.
  const Caller stranger{kRootToken, "bob", "others"};
  const Caller wrongToken{"not-the-root-token"};
  const std::string unauthorized = "{\"status\":\"FAIL\",\"message\":\"Authentication Required\"}\n";
  const std::string forbidden = "{\"status\":\"FAIL\",\"message\":\"Forbidden\"}\n";
  struct Case {
    std::string method, target;
    Caller caller;
    int code;
    std::string body;  // the whole body, when it matters
    bool cors;
  };
  // The rows pin the order of the chain. Refusals carry the CORS header, so it is set before
  // authentication can answer; anonymous callers get 401 and never 403, so authentication comes
  // before the permission check. The anonymous OPTIONS row passes both, as a browser sends
  // preflights without credentials.
  const std::vector<Case> cases = {
      {"GET", "/queue/v1/status", kAnonymous, 401, unauthorized, true},
      {"GET", "/queue/v1/status", wrongToken, 401, unauthorized, true},
      {"GET", "/queue/v1/status", dev, 200, "", true},
      {"GET", "/queue/v1/status", stranger, 403, forbidden, true},
      {"GET", "/queue/v1/inspect", dev, 403, forbidden, true},
      {"GET", "/queue/v1/inspect", kRoot, 200, "", true},
      {"GET", "/admin/v1/api/permission", kAnonymous, 401, unauthorized, true},
      {"GET", "/admin/v1/api/permission", dev, 403, forbidden, true},
      {"OPTIONS", "/admin/v1/api/permission", kAnonymous, 200, "", true},
      {"GET", "/api/v1/boom", kAnonymous, 401, unauthorized, true},
      {"GET", "/api/v1/boom", kRoot, 500, "{\"status\":\"FAIL\",\"message\":\"Internal server error\"}\n", true},
      // Served to anybody.
      {"GET", "/config/v1/features", kAnonymous, 200, "", true},
      {"GET", "/", kAnonymous, 200, "", true},
      {"GET", "/pkg/", kAnonymous, 200, "", false},
      {"GET", "/livez", kAnonymous, 200, "", false},
  };
  LogToStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " as " + (c.caller.user.empty() ? c.caller.token : c.caller.user));
    Answer answer;
    std::string logged = Logged([&] { answer = Serve(routes->router, c.method, c.target, c.caller); });
    EXPECT_EQ(answer.code, c.code) << answer.body;
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body);
    }
    EXPECT_EQ(answer.header.Has("Access-Control-Allow-Origin"), c.cors);
    // The client learns only that authentication is required; the reason, with the name of the
    // authenticator that refused, goes to the log.
    if (c.caller.token == wrongToken.token) {
      EXPECT_NE(logged.find("Unauthenticated request to /queue/v1/status: SuperUser: "), std::string::npos) << logged;
    }
    // Of the rows for this target only the stranger's gives 403, so this checks that the log names
    // the missing permission, the method and the path.
    if (c.code == 403 && c.target == "/queue/v1/status") {
      EXPECT_NE(logged.find("user doesnt have required permission \"queue_status\" to access \"GET\" "
                            "\"/queue/v1/status\""),
                std::string::npos)
          << logged;
    }
  }
  EXPECT_EQ(Serve(routes->router, "GET", "/config/v1/auth").body,
            "{\"status\":\"OK\",\"message\":\"\",\"body\":{\"authorization\":{\"enabled\":true},"
            "\"superuser\":{\"enabled\":true}}}\n");
}

TEST_F(ServerTest, AnUnauthenticatedHugeUrlIsLoggedByItsStartOnly) {
  auto routes = Assemble(Guarded());
  // The part before the filler has 17 characters, so the target is 1048576 + 17 = 1048593 bytes
  // long. The log must give that full length while showing only the start.
  const std::string target = "/queue/v1/status?" + std::string(1 << 20, 'q');
  LogToStderr();
  Answer answer;
  std::string logged = Logged([&] { answer = Serve(routes->router, "GET", target, Caller{"not-the-root-token"}); });
  EXPECT_EQ(answer.code, 401);
  EXPECT_NE(logged.find("Unauthenticated request to /queue/v1/status?qqq"), std::string::npos) << logged;
  EXPECT_NE(logged.find("... (" + std::to_string(target.size()) + " bytes): SuperUser: "), std::string::npos)
      << logged;
  // Bounds the whole log output of the request, so the long target cannot slip in through some
  // other message either.
  EXPECT_LT(logged.size(), 4096u);
}

TEST_F(ServerTest, TheRestApiStandsBehindTheSameChain) {
  auto routes = Assemble(Guarded());
  const Caller stranger{kRootToken, "bob", "others"};
  Answer preflight = Serve(routes->router, "OPTIONS", "/api/v1/vm");
  EXPECT_EQ(preflight.code, 200);
  EXPECT_EQ(preflight.header.Get("Access-Control-Allow-Methods"), "OPTIONS, GET, POST, PUT, DELETE");
  EXPECT_EQ(preflight.header.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(Serve(routes->router, "GET", "/api/v1/vm").code, 401);
  EXPECT_EQ(Serve(routes->router, "GET", "/api/v1/vm", stranger).code, 403);
  Answer listed = Serve(routes->router, "GET", "/api/v1/vm", kRoot);
  EXPECT_EQ(listed.code, 200) << listed.body;
  EXPECT_EQ(listed.header.Get("Content-Type"), "application/json");
  // A route without a name needs no permission.
  EXPECT_EQ(Serve(routes->router, "GET", "/api/v1/status", stranger).code, 200);
  // The permission catalogue: the administration's names, then the REST API's, then the queue's.
  Json catalogue = Json::parse(Serve(routes->router, "GET", "/admin/v1/api/permission", kRoot).body)["body"];
  std::vector<std::string> names;
  for (const Json& p : catalogue) names.push_back(p["name"]);
  // A name that is not in the catalogue gets the index names.size(), one past the last.
  auto at = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
  EXPECT_LT(at("view_permissions"), at("list_vms"));
  EXPECT_LT(at("list_vms"), at("queue_status"));
  // Completes the chain of comparisons: a missing last name would sit at names.size() and fail
  // here, while a missing earlier name fails one of the comparisons above, as no index is larger.
  EXPECT_LT(at("queue_status"), static_cast<long>(names.size()));
}

// Each feature switch, blocked, takes its feature away; with every switch on
// the features work as the flags say.
TEST_F(ServerTest, EachFeatureSwitchBlockedTakesItsFeatureAway) {
  const Caller stranger{kRootToken, "bob", "others"};
  cent_common::Node node;
  node.NodeID = "n1";
  core_->nodes["n1"] = node;
  Flags resources = Guarded();
  // With the route permissions off, a 403 for the node can come only from the resource check,
  // which keeps this case apart from the authorization one.
  resources.enableControllerAuthorization = false;
  resources.enableResourceManagement = true;
  Flags events = Defaults();
  events.enableEventLogging = true;
  events.eventLogUrl = "http://events.example/log";
  // The start-up's controllers, one per run, each with settings of its own:
  // the event sender, once started, stays with the process and reads the URL
  // of the first. Nothing in this program sends events.
  std::list<config::Manager> settings;
  std::vector<std::unique_ptr<kopa::controller::Controller>> started;
  struct Case {
    std::string feature;
    Flags flags;
    // What the feature does to one request, as text.
    std::function<std::string(const Routes&)> observe;
    std::string on, blocked;
  };
  auto code = [](std::string method, std::string target, Caller caller) {
    // Captures by value, because the parameters are gone by the time the returned function is
    // called.
    return [=](const Routes& routes) { return std::to_string(Serve(routes.router, method, target, caller).code); };
  };
  const std::vector<Case> cases = {
      {"authentication", Guarded(), code("GET", "/api/v1/vm", kAnonymous), "401", "200"},
      {"authorization", Guarded(), code("GET", "/queue/v1/inspect", stranger), "403", "200"},
      {"resource-management", resources, code("GET", "/api/v1/node?id=n1", stranger), "403", "200"},
      {"priority", Defaults(),
       [&](const Routes& routes) {
         // Blocking the feature does not refuse the request: the start succeeds either way, and
         // only the priority that reaches the core differs.
         Answer started = Serve(routes.router, "POST", "/api/v1/vm", kAnonymous, R"({"vmid":"t1","priority":5})");
         EXPECT_EQ(started.code, 200) << started.body;
         const auto& priority = core_->starts.back().Priority;
         return priority ? std::to_string(*priority) : std::string("none");
       },
       "5", "none"},
      {"eventLogging", events,
       [&](const Routes&) {
         kopa::controller::Options options;
         options.settings = &settings.emplace_back();
         auto made = kopa::controller::NewController(*queueManager_, *store_, {}, options);
         EXPECT_TRUE(made.ok());
         // ASSERT_TRUE cannot be used in a lambda that returns a value, so the failure is recorded
         // above and a text that matches neither expectation is returned before made is
         // dereferenced.
         if (!made.ok()) return std::string("no controller");
         started.push_back(std::move(*made));
         initEventLogging(events, *featureFlags_, *started.back(), "http://registry.example");
         return started.back()->EventLogUrl();
       },
       "http://events.example/log", ""},
  };
  for (const Case& c : cases) {
    for (bool blocked : {false, true}) {
      SCOPED_TRACE(c.feature + (blocked ? " blocked" : " on"));
      // The switches are replaced before Assemble passes them on, so a block from one run does not
      // reach the next. The event case reads the same member through its capture and sees the
      // current set too.
      featureFlags_ = feature::NewFlagSet();
      featureFlags_->Set({"*"});
      if (blocked) featureFlags_->Block(c.feature);
      // A new authorizer for each run keeps the permissions of one assembly out of the next;
      // declared before routes, it also outlives them.
      auth::group::RouteAuthorizer authorizer;
      auto routes = Assemble(c.flags, &authorizer);
      EXPECT_EQ(c.observe(*routes), blocked ? c.blocked : c.on);
    }
  }
}

TEST_F(ServerTest, AQueueRequestIsTimedTwiceOnTheMainListenerAndOnceOnItsOwn) {
  // The histogram belongs to the process and also holds the requests of earlier tests, so only
  // differences between two readings mean anything.
  auto observed = [] {
    uint64_t count = 0;
    for (const auto& m : metrics::HttpApiRequestDurationHist.Collect().metrics) {
      for (const auto& [label, value] : m.labels) {
        if (label == "url" && value == "/queue/v1/status") count += m.count;
      }
    }
    return count;
  };
  auto main = Assemble(Defaults());
  uint64_t before = observed();
  Serve(main->router, "GET", "/queue/v1/status");
  // The root router and the queue router each time the request. On its own listener the request
  // does not pass the root router, which leaves one observation.
  EXPECT_EQ(observed(), before + 2);
  Flags f = Defaults();
  f.queueAddr = "127.0.0.1:0";
  auto own = Assemble(f);
  before = observed();
  Serve(*own->queueAPIRouter, "GET", "/queue/v1/status");
  EXPECT_EQ(observed(), before + 1);
}

TEST_F(ServerTest, RequestsAreTimedUnderTheirRoutesPatternWhateverThePath) {
  auto observedByUrl = [] {
    std::map<std::string, uint64_t> counts;
    for (const auto& m : metrics::HttpApiRequestDurationHist.Collect().metrics) {
      for (const auto& [label, value] : m.labels) {
        if (label == "url") counts[value] += m.count;
      }
    }
    return counts;
  };
  auto routes = Assemble(Defaults());
  std::map<std::string, uint64_t> before = observedByUrl();
  for (const char* queue : {"q-one", "q-two", "q-three"}) Serve(routes->router, "GET", std::string("/queue/v1/") + queue);
  for (const char* junk : {"/junk", "/no/such/page.js", "/x%20y"}) Serve(routes->router, "GET", junk);
  std::map<std::string, uint64_t> grown;
  // Looking up a label that was not there before yields 0, so a new label counts with its full
  // value, and labels that did not grow are left out.
  for (const auto& [url, count] : observedByUrl()) {
    if (count != before[url]) grown[url] = count - before[url];
  }
  // The main router and the queue router each time a queue request.
  EXPECT_EQ(grown, (std::map<std::string, uint64_t>{{"/queue/v1/{queue}", 6}, {"/", 3}}));
}

TEST_F(ServerTest, WithoutAuthorizationNoChainedRouteIsForbidden) {
  Flags f = Guarded();
  // Authentication stays on, so the stranger is a known user and what the answers show is the
  // effect of the missing permission check alone.
  f.enableControllerAuthorization = false;
  f.enableResourceManagement = true;
  auto routes = Assemble(f);
  const Caller stranger{kRootToken, "bob", "others"};
  EXPECT_EQ(Serve(routes->router, "GET", "/queue/v1/inspect", stranger).code, 200);
  // Nobody but the super user may hand out permissions while nothing checks them.
  EXPECT_EQ(Serve(routes->router, "GET", "/admin/v1/api/permission/group", stranger).code, 403);
  EXPECT_EQ(Serve(routes->router, "GET", "/admin/v1/api/permission/group", kRoot).code, 200);
  EXPECT_EQ(Serve(routes->router, "GET", "/admin/v1/api/permission/resources/permissions", kRoot).code, 200);
  // The published configuration leaves out a part that is off instead of listing it as disabled:
  // there is no authorization entry.
  EXPECT_EQ(Serve(routes->router, "GET", "/config/v1/auth").body,
            "{\"status\":\"OK\",\"message\":\"\",\"body\":{\"resource_management\":{\"enabled\":true},"
            "\"superuser\":{\"enabled\":true}}}\n");
}

TEST_F(ServerTest, TheQueueListenerAuthenticatesOnlyWithQueueAuthentication) {
  struct Case {
    bool queueAddr, queueAuth;
    int anonymous;  // the answer to a caller without credentials
  };
  // On the main listener the queue follows enable-auth alone.
  for (const Case& c :
       std::vector<Case>{{false, false, 401}, {false, true, 401}, {true, false, 200}, {true, true, 401}}) {
    SCOPED_TRACE(std::string("queue-addr ") + (c.queueAddr ? "set" : "empty") + ", enable-queue-auth " +
                 (c.queueAuth ? "on" : "off"));
    Flags f = Guarded();
    f.queueAddr = c.queueAddr ? "127.0.0.1:0" : "";
    f.queueEnableAuth = c.queueAuth;
    auto routes = Assemble(f);
    // Picks the router that owns the queue routes in this configuration; with queue-addr set, the
    // main one would send the request to the console.
    const http::Router& queue = c.queueAddr ? *routes->queueAPIRouter : routes->router;
    Answer answer = Serve(queue, "GET", "/queue/v1/status");
    EXPECT_EQ(answer.code, c.anonymous);
    // Valid credentials are accepted in all four combinations, including the one where the
    // listener does not ask for them.
    EXPECT_EQ(Serve(queue, "GET", "/queue/v1/status", kRoot).code, 200);
    EXPECT_EQ(answer.header.Has("Access-Control-Allow-Origin"), !c.queueAddr) << "CORS on the main listener only";
  }
}

}  // namespace
}  // namespace kopa::cmd::controller
