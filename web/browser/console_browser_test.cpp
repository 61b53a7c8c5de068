// The console in headless Chromium over WebDriver, against a stand-in of
// the controller's HTTP side: logins, switches, the new-instance form, the
// live log stream, untrusted names, and screenshots at 1280x800 for review.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fake_controller.h"
#include "fleet_fixture.h"
#include "support/eventually.h"
#include "webdriver.h"

namespace kopa::browser {
namespace {

using namespace std::chrono_literals;

#define ASSERT_DONE(expr)                          \
  do {                                             \
    auto _r = (expr);                              \
    ASSERT_TRUE(_r.ok()) << _r.Message();          \
  } while (0)
#define ASSERT_VALUE(var, expr)                              \
  auto var##_result = (expr);                                \
  ASSERT_TRUE(var##_result.ok()) << var##_result.error().Message(); \
  auto var = *var##_result

std::string Quote(const std::string& text) { return Json(text).dump(); }

// The text of the first element matching css, or "" when there is none.
std::string TextOf(const std::string& css) {
  return "const e = document.querySelector(" + Quote(css) + "); return e ? e.textContent : '';";
}

std::string Exists(const std::string& css) { return "return document.querySelector(" + Quote(css) + ") !== null;"; }

// Sets a form field's value as typing would.
std::string SetField(const std::string& css, const std::string& value) {
  return "const e = document.querySelector(" + Quote(css) + "); e.value = " + Quote(value) +
         "; e.dispatchEvent(new Event('input', {bubbles: true})); return e.value;";
}

class ConsoleBrowserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::filesystem::create_directories(KOPA_SCREENSHOT_DIR);
    profile_ = new testing::TempDir();
    auto b = Browser::Start(profile_->path());
    ASSERT_TRUE(b.ok()) << b.error().Message();
    browser_ = std::move(*b).release();
  }
  static void TearDownTestSuite() {
    delete browser_;
    browser_ = nullptr;
    delete profile_;
    profile_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(browser_, nullptr);
    auto f = FakeController::Start();
    ASSERT_TRUE(f.ok()) << f.error().Message();
    fake_ = std::move(*f);
    // Cookies belong to the host, whatever the port: start each test logged off.
    ASSERT_DONE(browser_->Navigate(fake_->Url("/licenses.txt")));
    ASSERT_DONE(browser_->DeleteCookies());
  }

  Browser& b() { return *browser_; }

  // Loads the console afresh on a page and waits until its shell is drawn.
  void Open(const std::string& fragment) {
    ASSERT_DONE(b().Navigate("about:blank"));
    ASSERT_DONE(b().Navigate(fake_->Url("/#/" + fragment)));
    ASSERT_DONE(b().WaitFor(Exists("#content"), "the console's shell").error());
  }

  Json Cookie(const std::string& name) {
    auto cookies = b().Cookies();
    if (!cookies.ok()) return Json();
    for (const auto& c : *cookies) {
      if (c.value("name", "") == name) return c;
    }
    return Json();
  }

  void Screenshot(const std::string& name) {
    std::string path = std::string(KOPA_SCREENSHOT_DIR) + "/" + name + ".png";
    ASSERT_DONE(b().SaveScreenshot(path));
    std::ifstream in(path, std::ios::binary);
    std::string head(24, '\0');
    in.read(head.data(), 24);
    ASSERT_EQ(head.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    auto be32 = [&](size_t at) {
      return (uint32_t(uint8_t(head[at])) << 24) | (uint32_t(uint8_t(head[at + 1])) << 16) |
             (uint32_t(uint8_t(head[at + 2])) << 8) | uint32_t(uint8_t(head[at + 3]));
    };
    EXPECT_EQ(be32(16), 1280u) << path;
    EXPECT_EQ(be32(20), 800u) << path;
  }

  static testing::TempDir* profile_;  // the browser's profile and the driver's log
  static Browser* browser_;
  std::unique_ptr<FakeController> fake_;
};

testing::TempDir* ConsoleBrowserTest::profile_ = nullptr;
Browser* ConsoleBrowserTest::browser_ = nullptr;

TEST_F(ConsoleBrowserTest, RootTokenLoginRightAndWrongThenLogOff) {
  fake_->Answer("GET", "/config/v1/auth", {{"superuser", {{"enabled", true}}}});
  fake_->RequireRootToken("root-token-123");
  ASSERT_DONE(b().Navigate(fake_->Url("/")));
  ASSERT_DONE(b().WaitFor(Exists("#token"), "the token field").error());
  EXPECT_FALSE(b().Execute(Exists("#content"))->get<bool>()) << "no page before the login";

  ASSERT_DONE(b().Type("#token", "wrong-token-00"));
  ASSERT_DONE(b().Click("#login"));
  ASSERT_VALUE(refused, b().WaitFor(TextOf("#login-notice"), "the refusal"));
  EXPECT_EQ(refused, "Wrong auth token");
  EXPECT_TRUE(Cookie("basic").is_null()) << "a refused token is not kept";
  EXPECT_TRUE(Cookie("superUser").is_null());

  ASSERT_DONE(b().Execute(SetField("#token", "")).error());
  ASSERT_DONE(b().Type("#token", "root-token-123"));
  ASSERT_DONE(b().Click("#login"));
  ASSERT_DONE(b().WaitFor(Exists("#dashboard"), "the dashboard").error());
  Json basic = Cookie("basic");
  ASSERT_FALSE(basic.is_null());
  EXPECT_EQ(basic.value("sameSite", ""), "Strict");
  EXPECT_EQ(basic.value("path", ""), "/");
  EXPECT_FALSE(basic.value("secure", true)) << "plain http: not Secure";
  EXPECT_EQ(Cookie("superUser").value("value", ""), "1");

  // The pages' own calls carry the token and speak JSON.
  ASSERT_TRUE(testing::Eventually([&] { return !fake_->Seen("GET", "/api/v1/node").empty(); }));
  auto call = fake_->Seen("GET", "/api/v1/node").back();
  EXPECT_EQ(call.header.Get("Authorization"), "Basic OnJvb3QtdG9rZW4tMTIz");
  EXPECT_EQ(call.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(call.header.Get("Accept"), "application/json");

  ASSERT_DONE(b().Click("#logoff"));
  ASSERT_DONE(b().WaitFor(Exists("#token"), "the login page after log-off").error());
  ASSERT_VALUE(cookies, b().Cookies());
  EXPECT_TRUE(cookies.empty()) << cookies.dump();
}

TEST_F(ConsoleBrowserTest, OpenIdConnectButtonAndLogin) {
  fake_->Answer("GET", "/config/v1/auth", {{"oidc", {{"display_name", "Acme SSO"}}}});
  std::string provider = fake_->Url("/provider/authorize?client_id=console&state=s1");
  fake_->Answer("GET", "/oidc/v1/login", {{"login_url", provider}});
  ASSERT_DONE(b().Navigate(fake_->Url("/")));
  ASSERT_VALUE(label, b().WaitFor(TextOf("#oidc-login"), "the provider's button"));
  EXPECT_EQ(label, "Log in with Acme SSO");
  EXPECT_FALSE(b().Execute(Exists("#token"))->get<bool>()) << "no root token login is offered";

  ASSERT_DONE(b().Click("#oidc-login"));
  ASSERT_DONE(b().WaitFor("return location.href === " + Quote(provider) + ";", "the provider's page").error());
  auto asked = fake_->Seen("GET", "/oidc/v1/login");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, "/oidc/v1/login?redirectUrl=" + std::string("http%3A%2F%2F127.0.0.1%3A") +
                                 fake_->Url("").substr(fake_->Url("").rfind(':') + 1) + "%2Foidc%2Fv1%2Fcallback");

  // Back from the provider the controller has set its three cookies.
  for (auto [name, value] : {std::pair{"access_token", "at-123"}, {"id_token", "idt"}, {"oidc_username", "carol"}}) {
    ASSERT_DONE(b().AddCookie(name, value));
  }
  Open("nodes");
  ASSERT_VALUE(user, b().WaitFor(TextOf(".user-name"), "the user's name"));
  EXPECT_EQ(user, "carol");
  ASSERT_TRUE(testing::Eventually([&] { return !fake_->Seen("GET", "/api/v1/node").empty(); }));
  EXPECT_EQ(fake_->Seen("GET", "/api/v1/node").back().header.Get("Authorization"), "Bearer at-123");
}

TEST_F(ConsoleBrowserTest, GroupsSwitchShowsOrHidesNodeGroups) {
  fake_->Answer("GET", "/api/v1/group", Json::array({{{"id", "g1"}, {"name", "ci"}}}));
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "groups on" : "groups off");
    fake_->Answer("GET", "/config/v1/features", {{"features", {{"*", true}, {"groups", on}}}});
    Open("instances/new");
    ASSERT_DONE(b().WaitFor(Exists("#start-form select[name=vmid], #start-form input[name=vmid]"), "the form").error());
    EXPECT_EQ(b().Execute(Exists("nav a[data-page=node-groups]"))->get<bool>(), on);
    EXPECT_EQ(b().Execute(Exists("#start-form [name=group_id]"))->get<bool>(), on);
    Open("node-groups");
    ASSERT_VALUE(heading, b().WaitFor(TextOf("#content h1"), "the page"));
    EXPECT_EQ(heading, on ? "Node groups" : "Not found");
    Open("dashboard");
    ASSERT_VALUE(charts, b().WaitFor(TextOf("#dashboard[data-drawn-at]"), "the dashboard"));
    EXPECT_EQ(charts.get<std::string>().find("Capacity per node group") != std::string::npos, on);
  }
}

TEST_F(ConsoleBrowserTest, NewInstanceFormPostsTheRequestAndTheInstanceAppears) {
  FleetFixture fleet(12, 30);
  fleet.Install(*fake_);
  fake_->Answer("GET", "/api/v1/registry/vm",
                Json::array({{{"id", "tmpl-1"}, {"name", "macos-14"}, {"arch", "arm64"}},
                             {{"id", "tmpl-2"}, {"name", "macos-15"}, {"arch", "arm64"}}}));
  fake_->Answer("POST", "/api/v1/vm", Json::array({"inst-new-1"}));
  Json instance = {{"instance_id", "inst-new-1"}, {"instance_state", "Scheduling"}, {"vmid", "tmpl-2"},
                   {"tag", "latest"}, {"name", "ci-runner"}, {"group_id", "g-ci"},
                   {"metadata", {{"owner", "ci"}, {"build", 42}}}};
  fake_->Answer("GET", "/api/v1/vm?id=inst-new-1", instance);

  Open("instances/new");
  ASSERT_DONE(b().WaitFor(Exists("#start-form select[name=vmid]"), "the form").error());
  for (auto [name, value] : {std::pair{"vmid", "tmpl-2"}, {"tag", "latest"}, {"count", "1"}, {"priority", "20"},
                             {"name", "ci-runner"}, {"group_id", "g-ci"}, {"node_id", "node-0003"},
                             {"metadata", "owner=ci\nbuild=42"}, {"startup_script", "#!/bin/sh\necho ready\n"}}) {
    ASSERT_VALUE(set, b().Execute(SetField(std::string("#start-form [name=") + name + "]", value)));
    ASSERT_EQ(set, value) << name;
  }
  Screenshot("new-instance");
  ASSERT_DONE(b().Click("#start-form button[type=submit]"));
  ASSERT_TRUE(testing::Eventually([&] { return fake_->Seen("POST", "/api/v1/vm").size() == 1; }));
  EXPECT_EQ(Json::parse(fake_->Seen("POST", "/api/v1/vm")[0].body),
            Json({{"vmid", "tmpl-2"}, {"tag", "latest"}, {"name", "ci-runner"}, {"group_id", "g-ci"},
                  {"node_id", "node-0003"}, {"count", 1}, {"priority", 20},
                  {"metadata", {{"owner", "ci"}, {"build", 42}}},
                  {"startup_script", "IyEvYmluL3NoCmVjaG8gcmVhZHkK"}}));
  ASSERT_DONE(b().WaitFor("return location.hash === '#/instances/inst-new-1' && document.body.textContent.includes('ci-runner');",
                          "the new instance's page").error());

  fake_->Answer("GET", "/api/v1/vm", Json::array({{{"instance_id", "inst-new-1"}, {"name", "ci-runner"},
                                                    {"external_id", nullptr}, {"vm", instance}}}));
  Open("instances");
  ASSERT_VALUE(row, b().WaitFor(TextOf("#instance-list tbody tr"), "the instance in the list"));
  EXPECT_NE(row.get<std::string>().find("ci-runner"), std::string::npos);
  EXPECT_NE(row.get<std::string>().find("Scheduling"), std::string::npos);
}

TEST_F(ConsoleBrowserTest, LeavingTheLogViewerClosesTheStream) {
  fake_->Answer("GET", "/api/v1/registry/log/services", Json::array({"registry", "controller"}));
  fake_->Answer("GET", "/api/v1/registry/files/logs", Json::array());
  Open("logs?service=registry");
  ASSERT_DONE(b().WaitFor("return document.querySelectorAll('#log-output .log-line').length >= 3;", "log lines").error());
  EXPECT_TRUE(fake_->StreamOpen());
  ASSERT_VALUE(first, b().Execute(TextOf("#log-output .log-line")));
  EXPECT_EQ(first, "line 0 of registry <img src=x onerror=alert(2)>");
  EXPECT_EQ(b().Execute("return document.querySelectorAll('#log-output img').length;")->get<int>(), 0);

  // Streaming again keeps one stream per tab.
  ASSERT_DONE(b().Click(".toolbar .btn.primary"));
  ASSERT_TRUE(testing::Eventually([&] { return fake_->Seen("GET", "/api/v1/registry/log/streamer").size() == 2; }));
  ASSERT_TRUE(testing::Eventually([&] { return fake_->StreamClosedAt().has_value(); }, 10s));
  EXPECT_TRUE(fake_->StreamOpen());

  auto left = std::chrono::steady_clock::now();
  ASSERT_DONE(b().Execute("location.hash = '#/nodes'; return true;").error());
  ASSERT_TRUE(testing::Eventually([&] { return !fake_->StreamOpen(); }, 10s))
      << "the stream outlived the page; streams asked: " << fake_->Seen("GET", "/api/v1/registry/log/streamer").size()
      << ", page: " << b().Execute("return location.hash + ' ' + document.body.textContent.slice(0, 200);")->dump();
  EXPECT_GE(*fake_->StreamClosedAt(), left);
}

TEST_F(ConsoleBrowserTest, NodeNamedLikeMarkupShowsAsTextAndRunsNothing) {
  const std::string name = "<img src=x onerror=alert(1)>";
  fake_->Answer("GET", "/api/v1/node",
                Json::array({{{"node_id", "n-1"}, {"node_name", name}, {"state", "Active"}, {"capacity", 2},
                              {"vm_count", 0}, {"groups", Json::array({{{"id", "g1"}, {"name", name}}})}}}));
  Open("nodes");
  ASSERT_VALUE(shown, b().WaitFor(TextOf("#node-list .node-name"), "the node"));
  EXPECT_EQ(shown, name);
  EXPECT_EQ(b().Execute("return document.querySelectorAll('#content img').length;")->get<int>(), 0);
  std::this_thread::sleep_for(200ms);  // an onerror handler would have fired by now
  EXPECT_EQ(b().AlertText(), std::nullopt) << "the name ran as script";
  Open("node-groups/attach");
  ASSERT_DONE(b().WaitFor(Exists("#attach-form select[name=node]"), "the attach form").error());
  EXPECT_EQ(b().Execute(TextOf("#attach-form select[name=node] option"))->get<std::string>(), name);
  EXPECT_EQ(b().AlertText(), std::nullopt);
}

TEST_F(ConsoleBrowserTest, StatusLineShowsTheControllerAndTheRegistry) {
  Open("dashboard");
  ASSERT_VALUE(up, b().WaitFor(TextOf("#status .registry-up"), "the status line"));
  EXPECT_EQ(b().Execute(TextOf("#status"))->get<std::string>(), "Controller 1.4.0-testRegistry http://registry.test:5001OK");
  fake_->Answer("GET", "/api/v1/status",
                {{"status", "Running"}, {"version", "1.4.0-test"}, {"registry_address", "http://registry.test:5001"},
                 {"registry_status", "FAIL"}});
  Open("dashboard");
  ASSERT_VALUE(down, b().WaitFor(TextOf("#status .registry-down"), "the registry shown down"));
  EXPECT_EQ(down, "FAIL");
}

TEST_F(ConsoleBrowserTest, EveryPageOpensWithoutErrors) {
  fake_->Answer("GET", "/config/v1/auth", {{"superuser", {{"enabled", true}}}, {"api_keys", {{"enabled", true}}}});
  ASSERT_DONE(b().Navigate(fake_->Url("/licenses.txt")));
  ASSERT_DONE(b().AddCookie("basic", "OnJvb3QtdG9rZW4tMTIz"));
  ASSERT_DONE(b().AddCookie("superUser", "1"));
  FleetFixture(6, 10).Install(*fake_);
  Json key = {{"id", "ci-key"}, {"groups", {"devs"}}, {"expiration", "2030-01-01T00:00:00Z"},
              {"created", "2024-01-01T00:00:00Z"}};
  fake_->Answer("GET", "/api/v1/apikey", Json::array({key}));
  fake_->Answer("GET", "/api/v1/registry/apikey", Json::array({key}));
  fake_->Answer("GET", "/api/v1/registry/disk", {{"total", 1000000000}, {"free", 400000000}});
  fake_->Answer("GET", "/api/v1/registry/vm",
                Json::array({{{"id", "tmpl-1"}, {"name", "macos-14"}, {"arch", "arm64"}, {"size", 53687091200},
                              {"last_pull", 1714564800}, {"last_push", 1714560000}}}));
  fake_->Answer("GET", "/api/v1/registry/vm/distribute",
                Json::array({{{"request", {{"request_id", "d-1"}, {"template_id", "tmpl-1"}, {"time_requested",
                                                                                           "2024-05-01T12:00:00Z"}}},
                              {"distribute_status", {{"node-0001", {{"status", true}}},
                                                     {"node-0002", {{"status", false}, {"error", "disk full"}}}}}}}));
  Json group = {{"name", "devs"}, {"permissions", {"list_vms"}}};
  for (const char* base : {"/admin/v1/api/permission", "/api/v1/registry/permission"}) {
    fake_->Answer("GET", base, Json::array({{{"name", "list_vms"}}, {{"name", "start_vm"}}}));
    fake_->Answer("GET", std::string(base) + "/group", Json::array({group}));
  }
  fake_->Answer("GET", "/api/v1/config", {{"LocalRegistryAddress", "http://registry.local:5001"}});
  fake_->Answer("GET", "/api/v1/registry/log/services", Json::array({"registry"}));
  fake_->Answer("GET", "/api/v1/registry/files/logs", Json::array({{{"name", "registry.log"}, {"size", 2048}}}));
  fake_->Answer("GET", "/api/v1/registry/files/central-logs", Json::array({"mac-1/agent.log"}));
  fake_->Answer("GET", "/api/v1/registry/files/central-logs/mac-1/agent.log", "first line\nsecond line\n");
  const std::pair<const char*, const char*> pages[] = {
      {"dashboard", "Dashboard"},
      {"nodes", "Nodes"},
      {"instances", "Instances"},
      {"instances/inst-0001", "Instance inst-0001"},
      {"templates", "Templates"},
      {"distribution", "Template distribution"},
      {"node-groups", "Node groups"},
      {"node-groups/new", "New node group"},
      {"api-keys", "API keys"},
      {"permission-groups", "Permission groups"},
      {"permission-groups?side=registry", "Permission groups"},
      {"configuration", "Configuration"},
      {"logs", "Log viewer"},
      {"central-logs", "Centralized logs"},
      {"central-logs/view?file=mac-1%2Fagent.log", "Central log: mac-1/agent.log"},
  };
  fake_->Answer("GET", "/api/v1/vm?id=inst-0001", FleetFixture(6, 10).instances()[1]["vm"]);
  for (auto [fragment, title] : pages) {
    SCOPED_TRACE(fragment);
    Open(fragment);
    ASSERT_VALUE(heading, b().WaitFor(TextOf("#content h1"), "the page's heading"));
    EXPECT_EQ(heading, title);
    ASSERT_DONE(b().WaitFor("return !document.querySelector('#content').textContent.includes('Loading…');",
                            "the page's content").error());
    EXPECT_EQ(b().Execute(TextOf("#content .error"))->get<std::string>(), "") << "a part of the page failed";
    EXPECT_TRUE(b().Execute(Exists("#content table.grid, #content .dashboard svg, #content form, #content pre"))
                    ->get<bool>())
        << "the page shows nothing";
  }
  EXPECT_NE(b().Execute("return document.body.textContent;")->get<std::string>().find("second line"),
            std::string::npos);
}

TEST_F(ConsoleBrowserTest, ScreenshotsOfTheDashboardAndNodes) {
  FleetFixture fleet(40, 70);
  fleet.Install(*fake_);
  Open("dashboard");
  ASSERT_DONE(b().WaitFor(Exists("#dashboard[data-drawn-at] svg"), "the charts").error());
  EXPECT_EQ(b().Execute("return document.querySelectorAll('#dashboard svg path.segment').length > 3;")->get<bool>(), true);
  Screenshot("dashboard");
  Open("nodes");
  ASSERT_DONE(b().WaitFor(Exists("#node-list tbody tr"), "the node list").error());
  Screenshot("nodes");
}

}  // namespace
}  // namespace kopa::browser
