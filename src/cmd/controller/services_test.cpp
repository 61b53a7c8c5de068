// kopa-controller as a process, with the services its flags switch on: HTTPS
// on both listeners, the connection cap on every listener, every login method
// against the OpenID provider stand-in, store login in standalone mode, and
// event records and log lines shipped to the registry stand-in.
#include <gtest/gtest.h>

#include "api_keys/api_keys.h"
#include "cent_common/messages.h"
#include "cmd/controller/process_testing.h"
#include "http_clients/http_clients.h"
#include "kopaqueue/values.h"
#include "platform/http/client.h"
#include "registry-standin/standin.h"
#include "standin_process.h"
#include "support/etcd_server.h"

namespace kopa::cmd::controller {
namespace {

using namespace testing;
namespace http = platform::http;

// Supplies etcd(), the store whose endpoint each of these tests hands to the controller it starts.
// The standalone login test stays outside this fixture because its controller runs a store of its
// own.
class ServicesTest : public kopa::testing::EtcdTest {};

// Posts a task through the queue API.
int PostTask(const Controller& controller, const std::string& queue, const std::shared_ptr<cent_common::Task>& task) {
  auto text = kopaqueue::Encode(task);
  // A task that can't be encoded gives 0, which is no HTTP status, so a caller that expects 200
  // fails at its own assertion.
  if (!text.ok()) return 0;
  // The encoded task travels as a string inside the outer object: dump() quotes and escapes it, so
  // the task is not nested as JSON.
  return Call("POST", controller.Url("/queue/v1/" + queue + "/task"), Json{{"task", *text}}.dump()).code;
}

TEST_F(ServicesTest, BothListenersServeHttpsTheQueueWithTheMainCertificate) {
  TempDir dir;
  // The certificate files live in dir, which is declared before the controller and therefore
  // outlives it.
  http::testing::TestPki pki = http::testing::MakeTestPki(dir.path());
  int queuePort = FreePort();
  Controller controller({"-etcd-endpoints=" + etcd().endpoint(), "-use-https", "-server-cert=" + pki.server_cert,
                         "-server-key=" + pki.server_key, "-min-tls-version=tls_1.2",
                         "-queue-addr=127.0.0.1:" + std::to_string(queuePort), "-use-queue-tls"});
  // Prints the status and curl's verification result with the test CA as trust anchor. "200 0"
  // thus means both an OK answer and a certificate chain that verified; a 200 alone would not show
  // the second.
  auto https = [&](const std::string& url) {
    return Curl({"-s", "-o", "/dev/null", "-w", "%{http_code} %{ssl_verify_result}", "--cacert", pki.ca_cert, url}).out;
  };
  std::string main = controller.Url("/readyz").replace(0, 4, "https");
  bool ready = false;
  // Readiness is polled through the https lambda because this listener gives plain HTTP no answer,
  // as checked below. The pauses add up to 30 seconds at most, and a process that has exited ends
  // the loop at once.
  for (int i = 0; i < 300 && !ready && controller.process().Running(); ++i) {
    ready = https(main) == "200 0";
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(ready) << controller.Output();
  EXPECT_EQ(https("https://127.0.0.1:" + std::to_string(queuePort) + "/queue/v1/status"), "200 0");
  EXPECT_EQ(Call("GET", controller.Url("/readyz")).code, 0) << "no plain HTTP on the main listener";
  EXPECT_TRUE(controller.Logged("Using tls for queue server"));
  // The newline ends the match right after "tls"; without it the queue server's line checked above
  // would satisfy this one too.
  EXPECT_TRUE(controller.Logged("Using tls\n"));
}

TEST_F(ServicesTest, EveryLoginMethodIsWiredAndPublished) {
  TempDir dir;
  const std::string secret = "provider-secret-4b1";
  // The provider has to run before the controller, whose flags need its issuer address, and both
  // sides must be given the same client secret.
  kopa::testing::OidcStandin provider(secret, dir.path() + "/provider.log");
  ASSERT_TRUE(provider.ok());
  const std::string rootToken = "0123456789-root-token";
  Controller controller({"-etcd-endpoints=" + etcd().endpoint(), "-enable-auth", "-enable-controller-authorization",
                         "-root-token=" + rootToken, "-oidc-provider-url=" + provider.issuer(),
                         "-oidc-client-id=" + std::string(kopa::testing::OidcStandin::kClientId),
                         "-oidc-client-secret=" + secret, "-oidc-display-name=Corp SSO", "-enable-ingress-nginx",
                         "-ingress-nginx-trusted-peers=10.9.0.0/16"});
  ASSERT_TRUE(controller.WaitReady()) << controller.Output();

  // The whole body is compared, so an extra key or another order fails. It also shows that the
  // client secret and the trusted peer range stay out of what is published, and that the route
  // answers without credentials although auth is on.
  EXPECT_EQ(Call("GET", controller.Url("/config/v1/auth")).body,
            "{\"status\":\"OK\",\"message\":\"\",\"body\":{\"authorization\":{\"enabled\":true},\"ingress_nginx\":{},"
            "\"oidc\":{\"display_name\":\"Corp SSO\"},\"superuser\":{\"enabled\":true}}}\n");
  Json login = Body(Call("GET", controller.Url("/oidc/v1/login?redirectUrl=http://console.example/oidc/v1/callback")));
  // rfind with position 0 can match only at the start, so this tests for a prefix. A missing
  // login_url becomes the empty string and fails with the body printed.
  EXPECT_EQ(login.value("login_url", "").rfind(provider.issuer(), 0), 0u) << login.dump();
  // Reads the job straight from the store, which shows that the controller saved it there and did
  // not just accept the flags.
  auto job = etcd().Etcdctl({"get", "--print-value-only", "/schedule/jobs/cleanOidcCache"});
  EXPECT_NE(job.out.find("cleanOidcCache"), std::string::npos) << job.out;

  // A user of the provider, in a group that may do nothing yet.
  Json minted = provider.Mint({{"sub", "user-1"}, {"name", "alice"}, {"groups", {"dev"}}});
  // Sends both tokens of the minted login, the access token as bearer and the ID token as a
  // cookie, and returns just the status code as text.
  auto asAlice = [&](const std::string& path) {
    return Curl({"-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                 "Authorization: Bearer " + minted["access_token"].get<std::string>(), "-b",
                 "id_token=" + minted["id_token"].get<std::string>(), controller.Url(path)})
        .out;
  };
  EXPECT_EQ(Call("GET", controller.Url("/queue/v1/status")).code, 401);
  // 401 above means nobody is logged in, while 403 here means alice is known but lacks the
  // permission. This must run before the group is created below, or it would no longer show the
  // refusal.
  EXPECT_EQ(asAlice("/queue/v1/status"), "403");
  // Root logs in with basic auth, its token being the password. The --data-binary option makes
  // curl send a POST.
  auto root =
      Curl({"-s", "-o", "/dev/null", "-w", "%{http_code}", "-u", "root:" + rootToken, "--data-binary",
            R"({"name":"dev","permissions":["queue_status"]})", controller.Url("/admin/v1/api/permission/group")});
  ASSERT_EQ(root.out, "200");
  bool allowed = false;  // the group cache follows its store watch
  // Up to 50 tries with 100 ms pauses give the cache about five seconds to catch up; the first 200
  // ends the wait.
  for (int i = 0; i < 50 && !allowed; ++i) {
    allowed = asAlice("/queue/v1/status") == "200";
    if (!allowed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(allowed);
  // The group grants queue_status and nothing more, so another queue route must still refuse alice
  // after the change.
  EXPECT_EQ(asAlice("/queue/v1/inspect"), "403");
}

TEST_F(ServicesTest, AnApiKeyLogsInThroughHandShakeAndActsWithItsGroups) {
  const std::string rootToken = "0123456789-root-token";
  Controller controller({"-etcd-endpoints=" + etcd().endpoint(), "-enable-auth", "-enable-controller-authorization",
                         "-root-token=" + rootToken, "-enable-api-keys", "-allow-cors"});
  ASSERT_TRUE(controller.WaitReady()) << controller.Output();
  EXPECT_EQ(Call("GET", controller.Url("/config/v1/auth")).body,
            "{\"status\":\"OK\",\"message\":\"\",\"body\":{\"api_keys\":{\"enabled\":true},\"authorization\":{"
            "\"enabled\":true},\"superuser\":{\"enabled\":true}}}\n");
  // Enabling API keys brings two cleanup jobs, one for sessions and one for keys, and both must be
  // in the store.
  for (const std::string job : {"cleanSessions", "cleanApiKeys"}) {
    auto stored = etcd().Etcdctl({"get", "--print-value-only", "/schedule/jobs/" + job});
    EXPECT_NE(stored.out.find(job), std::string::npos) << job;
  }

  // Returns the response body, not the status code, so callers look for "status":"OK" in the text.
  auto asRoot = [&](const std::string& path, const std::string& body) {
    return Curl({"-s", "-u", "root:" + rootToken, "--data-binary", body, controller.Url(path)}).out;
  };
  // The group is made before the key that names it, and the later checks depend on its permission,
  // hence ASSERT.
  ASSERT_NE(asRoot("/admin/v1/api/permission/group", R"({"name":"bots","permissions":["queue_status"]})")
                .find("\"status\":\"OK\""),
            std::string::npos);
  // The "body" of the answer is a plain string, and it is what the client below is built from,
  // together with the same id "bot".
  Json made = Json::parse(asRoot("/api/v1/apikey", R"({"id":"bot","ttl":3600,"groups":["bots"]})"));
  ASSERT_EQ(made["status"], "OK") << made.dump();

  auto client = api_keys::NewAPIKeyClient(made["body"].get<std::string>(), "bot",
                                          std::make_shared<http_clients::PlainHttpClient>(*http::Client::New({})));
  ASSERT_TRUE(client.ok()) << client.error().Message();
  // The client turns the key into a session token against the controller's base address. Later
  // requests carry that token as bearer, never the key itself.
  auto session = (*client)->GetAuthToken(false, controller.Url(""));
  ASSERT_TRUE(session.ok()) << session.error().Message();
  auto asBot = [&](const std::string& path) {
    return Curl({"-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Authorization: Bearer " + *session,
                 controller.Url(path)})
        .out;
  };
  EXPECT_EQ(asBot("/queue/v1/status"), "200");
  EXPECT_EQ(asBot("/queue/v1/inspect"), "403");
  // The bot may not list API keys although it logged in with one: 403 for a known caller without
  // the permission, against 401 for no caller in the next check.
  EXPECT_EQ(asBot("/api/v1/apikey"), "403");
  EXPECT_EQ(Call("GET", controller.Url("/api/v1/apikey")).code, 401);

  // The hand/shake routes are open, with the CORS header.
  auto hand = Curl({"-s", "-i", "-X", "POST", "--data-binary", R"({"id":"ghost"})", controller.Url("/tap/v1/hand")});
  // The id is unknown, so no success is expected. The check is only that the route isn't closed by
  // a 401; -i puts the status line and headers into the output so both can be searched.
  EXPECT_EQ(hand.out.find("HTTP/1.1 401"), std::string::npos) << hand.out;
  EXPECT_NE(hand.out.find("Access-Control-Allow-Origin: *"), std::string::npos) << hand.out;
}

TEST(StandaloneLoginTest, TheEmbeddedStoreGetsTheLoginCredentials) {
  TempDir data;
  std::string clientUrl = "http://127.0.0.1:" + std::to_string(FreePort());
  std::string peerUrl = "http://127.0.0.1:" + std::to_string(FreePort());
  const std::vector<std::string> standalone = {"-standalone",
                                               "-data-dir=" + data.path() + "/etcd",
                                               "-etcd-endpoints=" + clientUrl.substr(7),
                                               "-listen-client-urls=" + clientUrl,
                                               "-advertise-client-urls=" + clientUrl,
                                               "-listen-peer-urls=" + peerUrl,
                                               "-initial-advertise-peer-urls=" + peerUrl,
                                               "-initial-cluster=kopa-etcd=" + peerUrl};
  // Runs etcdctl without credentials. The arguments are taken by value because the program name
  // and endpoint are inserted in front of them.
  auto etcdctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"etcdctl", "--endpoints=" + clientUrl});
    return RunProgram(args, "", {{"ETCDCTL_API", "3"}}, std::chrono::seconds(30));
  };
  {
    // The block ends the first controller before the second starts, since both use the same ports
    // and data directory.
    Controller first(standalone);
    ASSERT_TRUE(first.WaitReady(std::chrono::seconds(60))) << first.Output();
    // The order matters: the grant needs both the user and the role to exist, and etcd requires a
    // root user with the root role before authentication can be turned on.
    for (auto args : std::vector<std::vector<std::string>>{
             {"user", "add", "root:st0re-secret"}, {"role", "add", "root"}, {"user", "grant-role", "root", "root"}}) {
      // The message is evaluated only on failure. The command then runs a second time, and the
      // text shown is from that run.
      ASSERT_EQ(etcdctl(args).exit_status, 0) << etcdctl(args).err;
    }
  }
  std::vector<std::string> login = standalone;
  login.insert(login.end(), {"-use-etcd-login", "-etcd-username=root", "-etcd-password=st0re-secret"});
  Controller second(login);
  ASSERT_TRUE(second.WaitReady(std::chrono::seconds(60))) << second.Output();
  EXPECT_TRUE(second.Logged("Login successful"));
  // The test never turns authentication on itself. That the store now refuses a call without a
  // user shows that it was enabled in the course of the second start.
  EXPECT_NE(etcdctl({"get", "x"}).err.find("Error: etcdserver: user name is empty"), std::string::npos)
      << "the store now wants a login";
  // The controller logged in with what it was given: its store calls work.
  EXPECT_EQ(Call("GET", second.Url("/queue/v1/inspect")).code, 200);
  EXPECT_EQ(Call("POST", second.Url("/queue/v1/node-1"), "{\"timeout\":1000000000}").code, 200);
}

TEST_F(ServicesTest, EveryListenerKeepsToTheConnectionCap) {
  int queuePort = FreePort();
  int metricsPort = FreePort();
  Controller controller({"-etcd-endpoints=" + etcd().endpoint(), "-max-connections=2",
                         "-queue-addr=127.0.0.1:" + std::to_string(queuePort), "-enable_metrics",
                         "-metrics-port=" + std::to_string(metricsPort)});
  ASSERT_TRUE(controller.WaitReady()) << controller.Output();
  const std::map<std::string, std::string> listeners = {
      {"main", controller.Url("/livez")},
      {"queue", "http://127.0.0.1:" + std::to_string(queuePort) + "/queue/v1/status"},
      {"metrics", "http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics"}};
  // A client over the cap is left waiting, not turned away, so the two-second limit is what turns
  // waiting into a result other than 200.
  auto answered = [](const std::string& url) {
    return Curl({"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "2", url}, 5).out == "200";
  };
  for (const auto& [name, url] : listeners) {
    SCOPED_TRACE(name);
    int port = std::stoi(url.substr(url.rfind(':') + 1, url.find('/', 7) - url.rfind(':') - 1));
    // Two clients in the middle of their request heads hold the two slots.
    auto first = std::make_unique<http::testing::RawConnection>(port);
    // This one holds its slot until the iteration ends, while the first is behind a pointer so
    // that it can be closed earlier.
    http::testing::RawConnection second(port);
    // The blank line that ends a request head is left out on purpose: the server is still reading,
    // so the connection counts as busy and not as waiting for a request.
    ASSERT_TRUE(first->Send("GET / HTTP/1.1\r\n"));
    ASSERT_TRUE(second.Send("GET / HTTP/1.1\r\n"));
    EXPECT_FALSE(answered(url)) << "a third client waits while two connections are busy";
    // One slot is freed and the second connection keeps the other, so the new client brings the
    // count back to exactly two.
    first.reset();
    EXPECT_TRUE(answered(url)) << "and is served once one of them closes";
  }
  EXPECT_TRUE(controller.Logged(
      "http: 2 connections are open, as many as allowed, and none waits for a request; new clients wait"));
}

// With a file limit far below max-connections, every listener keeps to a
// share of the files: a flood of silent connections to the main listener
// leaves the process running, the other listeners serving, and a prompt
// client of the main listener served.
TEST_F(ServicesTest, AFloodOfSilentConnectionsNeitherEndsTheProcessNorStopsTheListeners) {
  int queuePort = FreePort();
  int metricsPort = FreePort();
  // The controller is started under prlimit with soft and hard limits both at 400, so an
  // unprivileged process cannot raise the limit again.
  Controller controller({"-etcd-endpoints=" + etcd().endpoint(), "-queue-addr=127.0.0.1:" + std::to_string(queuePort),
                         "-enable_metrics", "-metrics-port=" + std::to_string(metricsPort)},
                        {}, {"prlimit", "--nofile=400:400"});
  ASSERT_TRUE(controller.WaitReady()) << controller.Output();
  // No -max-connections flag is passed, so 50000 is the default. Three listeners at 66 make 198
  // connections, which leaves 202 of the 400 files for everything else.
  EXPECT_TRUE(controller.Logged(
      "max-connections 50000 does not fit the limit of 400 open files: each of the 3 listeners keeps at most 66 "
      "connections open"));
  // Url("") has no path, so what follows the prefix is the port alone.
  const int mainPort = std::stoi(controller.Url("").substr(std::string("http://127.0.0.1:").size()));
  std::vector<std::unique_ptr<http::testing::RawConnection>> silent;
  // 400 connections are far above the listener's share of 66. They send nothing, and the vector
  // keeps them open during the next three requests.
  for (int i = 0; i < 400; ++i) silent.push_back(std::make_unique<http::testing::RawConnection>(mainPort));
  auto code = [](const std::string& url) {
    return Curl({"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", url}, 10).out;
  };
  EXPECT_EQ(code("http://127.0.0.1:" + std::to_string(queuePort) + "/queue/v1/status"), "200");
  EXPECT_EQ(code("http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics"), "200");
  // The flooded listener itself has to answer while the silent connections are still held by this
  // test.
  EXPECT_EQ(code(controller.Url("/livez")), "200");
  silent.clear();
  EXPECT_EQ(code(controller.Url("/livez")), "200");
  EXPECT_TRUE(controller.process().Running()) << controller.Output();
  // A process that survived could still have run out of files for a while, so the log is searched
  // for that error as well.
  EXPECT_EQ(ReadFile(controller.logDir() + "/kopa-controller.INFO").find("Too many open files"), std::string::npos);
}

TEST_F(ServicesTest, TheRestApiServesTheControllersFleet) {
  // Port 0 lets the system pick a free one. The registry starts first because the controller's
  // flags need its address.
  auto registry = tools::registry_standin::RegistryStandin::Start("127.0.0.1:0", "{}");
  ASSERT_TRUE(registry.ok()) << registry.error().Message();
  Controller controller({"-etcd-endpoints=" + etcd().endpoint(), "-kopa-registry=" + (*registry)->Url()});
  ASSERT_TRUE(controller.WaitReady()) << controller.Output();
  auto status = std::make_shared<cent_common::NodeStatusUpdate>();
  status->NodeId = "node-5";
  status->NodeName = "mac-5";
  status->ConfigVersion = 1;
  ASSERT_EQ(PostTask(controller, "controller", status), 200);
  // The 200 above says only that the queue took the task. This line shows that the controller has
  // handled it, so the node can be expected in the REST answer.
  ASSERT_TRUE(controller.Logged("new node added with id: node-5"));

  Json nodes = Body(Call("GET", controller.Url("/api/v1/node")));
  ASSERT_EQ(nodes.size(), 1u) << nodes.dump();
  EXPECT_EQ(nodes[0]["node_id"], "node-5");
  EXPECT_EQ(nodes[0]["node_name"], "mac-5");
  Json running = Body(Call("GET", controller.Url("/api/v1/status")));
  EXPECT_EQ(running["status"], "Running");
  EXPECT_EQ(running["version"], KOPA_VERSION);
  EXPECT_EQ(running["registry_address"], (*registry)->Url());
  EXPECT_EQ(Call("GET", controller.Url("/api/v1/nothing-here")).code, 404) << "the console's answer";
}

TEST_F(ServicesTest, EventsAndLogLinesGoToTheRegistry) {
  auto registry = tools::registry_standin::RegistryStandin::Start("127.0.0.1:0", "{}");
  ASSERT_TRUE(registry.ok()) << registry.error().Message();
  Controller controller({"-etcd-endpoints=" + etcd().endpoint(), "-kopa-registry=" + (*registry)->Url(),
                         "-enable-event-logging", "-enable-central-logging", "-no-node-upgrades"});
  ASSERT_TRUE(controller.WaitReady()) << controller.Output();

  // A node comes and is unregistered: the event goes to the local registry's receiver.
  auto status = std::make_shared<cent_common::NodeStatusUpdate>();
  status->NodeId = "node-9";
  status->ConfigVersion = 1;
  ASSERT_EQ(PostTask(controller, "controller", status), 200);
  // The node has to be known before it is unregistered, so the second task is posted only after
  // this line appears.
  ASSERT_TRUE(controller.Logged("new node added with id: node-9"));
  auto unregister = std::make_shared<cent_common::NodeUnregister>();
  unregister->NodeId = "node-9";
  ASSERT_EQ(PostTask(controller, "node-unregister", unregister), 200);
  // Posting the task doesn't wait for the event to reach the registry, hence the wait of up to 30
  // seconds. Reading front() below relies on the list no longer being empty.
  ASSERT_TRUE((*registry)->WaitUntil([&] { return !(*registry)->Events().empty(); }, std::chrono::seconds(30)));
  Json event = Json::parse((*registry)->Events().front());
  EXPECT_EQ(event["name"], "NodeUnregistered");
  EXPECT_EQ(event["node_id"], "node-9");
  // Only the presence of the field is checked, not its value.
  EXPECT_TRUE(event.contains("machineName"));

  // The controller's own log lines are shipped as the service "controller".
  ASSERT_TRUE((*registry)->WaitUntil(
      [&] {
        // The line may arrive in any chunk, so each poll goes through all received so far.
        for (const std::string& chunk : (*registry)->LogChunks()) {
          if (chunk.find("new node added with id: node-9") != std::string::npos) return true;
        }
        return false;
      },
      std::chrono::seconds(30)));
  // The service name is looked for in the first chunk, which exists because the wait above found a
  // match. The failure message is cut to 300 characters.
  EXPECT_NE((*registry)->LogChunks().front().find("\"controller\""), std::string::npos)
      << (*registry)->LogChunks().front().substr(0, 300);
}

}  // namespace
}  // namespace kopa::cmd::controller
