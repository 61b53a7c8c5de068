/*
 * Drives the registry client against a local test registry, checking the requests it sends and
 * what it makes of the answers. The suite first puts the HTTP client into root-token mode; each
 * test then gets its own server, address, fake clock and caller. Several tests are tables: clear
 * the record of seen requests, make one call, then compare what the server saw and what the call
 * returned. Where a form has to match Go's byte for byte, the expected text comes from a Go peer
 * instead of a literal.
 */
#include "registry/registry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/user.h"
#include "cent_common/errors.h"
#include "eventLog/eventLog.h"
#include "http_clients/http_clients.h"
#include "platform/base/clock.h"
#include "platform/gotext/print.h"
#include "registry-standin/standin.h"
#include "registry/testing.h"
#include "support/go_peer.h"

namespace kopa::registry {
namespace {

using namespace std::chrono_literals;
using tools::registry_standin::Canned;
using tools::registry_standin::Envelope;
using tools::registry_standin::RegistryStandin;
using tools::registry_standin::SeenRequest;

// Goes into the client configuration and also into the expected Authorization header, so both
// sides have to use this one constant.
constexpr char kRootToken[] = "root-token-1";

// What the server holds at the start of each test. The space and ampersand in an id need query
// escaping, the slash in group a/b needs path escaping, the disk total is 2^64-1 and does not fit
// a signed 64-bit number, and one version is null. Whole lists are compared further down, so an
// added or renamed entry changes expected texts.
constexpr char kCatalogue[] = R"({
  "api_version": "v1",
  "status": {"status": "OK", "version": "9.9"},
  "disk": {"total": 18446744073709551615, "free": 400},
  "templates": [
    {"id": "ubuntu 22&lts", "name": "Ubuntu <LTS>", "size": 5, "arch": "amd64", "last_pull": 11, "last_push": 12,
     "versions": [
       {"number": 1, "tag": "base", "config_file": "c.json", "nvram": "nv", "images": ["a.img", "b.img"],
        "state_files": ["s1"], "description": "d", "state_file": "s", "size": 5, "arch": "amd64",
        "last_pull": 11, "last_push": 12},
       {"number": 2, "tag": "Latest"},
       null]},
    {"id": "mac", "name": "macOS", "size": 7, "arch": "arm64", "last_pull": 1, "last_push": 2},
    {"id": "gone", "name": "to be deleted"}],
  "permissions": [{"name": "start_vm"}, {"name": "terminate_vm"}],
  "groups": [{"name": "devs", "permissions": ["start_vm"]}, {"name": "a/b", "permissions": []}],
  "resources": {"a/b": [{"id": "n1", "id_type": "id", "type": "node", "permissions": ["use"]}]},
  "available_permissions": [
    {"resource_type": "node", "permissions": {"use": {"label": "Use", "description": "run VMs"}}}]
})";

// Uses EXPECT, because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns a string. After a failed call the output is still returned, and the test
// goes on with it.
std::string GoPeer(const std::string& command, const std::string& input) {
  kopa::testing::PeerReply reply = kopa::testing::CallGoPeer(command, input);
  EXPECT_TRUE(reply.ok) << command << ": " << reply.out;
  return reply.out;
}

// Go's form of the address with its path replaced, without scheme and host.
std::string GoReplacedTarget(const std::string& base, const std::string& path, const std::string& rawPath,
                             const std::map<std::string, std::string>& set = {}) {
  // raw_path is filled only where the escaped path differs from what the plain one would give, as
  // for a group name with a slash. The set map holds the query parameters the call adds.
  nlohmann::json in = {{"base", base}, {"path", path}, {"raw_path", rawPath}, {"set", set}};
  std::string url = GoPeer("clients.url-replace", in.dump());
  const size_t hostEnd = url.find('/', url.find("//") + 2);
  return hostEnd == std::string::npos ? "" : url.substr(hostEnd);
}

// With Go's own escaping as the expected value, a test fails on a difference of one byte, such as
// %20 where Go writes a plus for a space.
std::string GoQueryEscape(const std::string& s) { return GoPeer("http.query-escape", s); }

// The text of Go's JSON error for this body. Several of the client's messages end with it, so the
// tests append it to the expected text.
std::string GoDecodeError(const std::string& body) { return GoPeer("clients.decode-error", body); }

// The length is taken from the text, so these bodies are sent with a known length and not with the
// default of -1.
ForwardedBody BodyOf(const std::string& text) {
  return {std::make_shared<platform::http::StringBody>(text), static_cast<int64_t>(text.size())};
}

// Puts success and failure into one string, so a table can compare either with a single EXPECT_EQ,
// and an unexpected failure shows its message in the test output.
std::string Outcome(const Error& err) { return err.ok() ? "ok" : "error: " + err.Message(); }

// describe runs only on success, since a failed result has no value to read.
template <class T, class F>
std::string Outcome(const Result<T>& r, F describe) {
  return r.ok() ? describe(*r) : "error: " + r.error().Message();
}

// A value that cannot be marshalled gives a text that is not JSON, so the comparison with the
// expected JSON fails.
std::string Json(const auto& v) { return gotext::MarshalJson(v).value_or("<no JSON form>"); }

// Keeps an absent list apart from an empty one: "no list" against "[]". Two items give "[a=x
// b=y]"; the space is added once something already follows the bracket.
std::string Ids(const std::optional<std::vector<cent_common::VMListItem>>& items) {
  if (!items) return "no list";
  std::string out = "[";
  for (const auto& i : *items) out += (out.size() > 1 ? " " : "") + i.Id + "=" + i.Name;
  return out + "]";
}

// The server is new for each test, but the client configuration, the api version probe and the
// answer bound live outside the fixture, so they have to be set or reset here.
class RegistryTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The header checks depend on root-token mode
  // being on, and the 5 s limits keep a hanging call from holding up the run for long.
  static void SetUpTestSuite() {
    http_clients::KopaHTTPClientConfig config;
    config.DialTimeout = 5s;
    config.TlsHandshakeTimeout = 5s;
    config.RequestTimeout = 5s;
    config.MaxIdleConnsPerHost = 50;
    config.UseRootTokenAuthentication = true;
    config.RootToken = kRootToken;
    http_clients::SetClientConfiguration(config);
  }

  void SetUp() override {
    // Port 0 lets the system pick a free port, so test runs side by side do not collide. The
    // address is therefore known only after the start.
    auto started = RegistryStandin::Start("127.0.0.1:0", kCatalogue);
    ASSERT_TRUE(started.ok()) << started.error().Message();
    standin = std::move(*started);
    address = standin->Url();
    // The probe result is one state for the process: without this reset, a test that reached v2
    // would leave the tests after it on the v2 list. The fake clock lets a test cross the 300 s
    // limit without waiting.
    testing::ResetApiVersionProbe(&clock);
  }
  void TearDown() override {
    // Takes the fixture's clock away from the probe before the clock is destroyed along with the
    // fixture.
    testing::ResetApiVersionProbe(nullptr);
    // A test may have lowered the bound to 64 KiB; left in place, it would also apply to the tests
    // that follow.
    testing::SetMaxAnswerBytes(0);
  }

  // The one request the last call sent.
  SeenRequest LastRequest() {
    // Gives an empty request when nothing was seen, so the caller's comparisons fail; back() on an
    // empty list would be undefined behavior.
    auto seen = standin->Seen();
    EXPECT_FALSE(seen.empty());
    return seen.empty() ? SeenRequest{} : seen.back();
  }

  std::unique_ptr<RegistryStandin> standin;
  std::string address;
  // Begins at a fixed time, and the tests move it with Advance, so the age of a probe is exact to
  // the second.
  FakeClock clock{Time::FromUnix(1'700'000'000)};
  // The two groups reach the registry as a single header value, "a,b".
  Context alice = auth::ContextWithUser(Context::Background(), auth::User("alice", {"a", "b"}));
};

// One call and the single request it has to send. The result is whatever text the case's lambda
// makes of the call's outcome, so calls with different return types fit one table.
struct WireCase {
  std::string name;
  std::function<std::string()> call;
  std::string method;
  std::string target;
  std::string body;
  std::string result;
};

// The cases share one server and change its data, so their order counts: the lists that show
// template "gone" run before its deletion, both keys are created before the listing expects them,
// and the groups are listed before "ops" is set.
TEST_F(RegistryTest, EveryCallOnTheWire) {
  const std::string id = "ubuntu 22&lts";
  // Absent groups go out as null, which is not the same as the empty list in the update body
  // below. The quote in the id checks that the body is escaped as JSON.
  const std::string apiKeyCreated = GoPeer("clients.apikey-body", R"({"id":"k\"1","ttl":60,"groups":null,"publicKey":""})");
  const std::string apiKeyCreatedWithGroups =
      GoPeer("clients.apikey-body", R"({"id":"k2","ttl":-1,"groups":["a","b <c>"],"publicKey":"PK=="})");
  // Unlike the two creation bodies, this one is built without a public key.
  const std::string apiKeyUpdated = GoPeer("clients.apikey-body", R"({"id":"k2","ttl":30,"groups":[]})");
  // Made from the bare key id; the peer wraps it into the body that the deletion has to send.
  const std::string apiKeyDeleted = GoPeer("clients.apikey-delete-body", "k\"1");
  // A forwarded body has to arrive unchanged, so the same string is both sent and expected.
  const std::string groupBody = R"({"name":"ops","permissions":["start_vm"]})";
  const std::string resourcesBody = R"([{"id":"n2","id_type":"id","type":"node","permissions":["use"]}])";
  const std::string base = address;
  // The v1 list is asked with a search text, yet its expected target has no query, because that
  // list takes no search. For the v2 list an empty search still sends "search=", while an absent
  // one sends no query at all.
  const std::vector<WireCase> cases = {
      {"GetTemplate",
       [&] {
         return Outcome(GetTemplate(alice, address, id), [](const Template& t) {
           // The count includes the null version, hence 3 for two real versions and one null.
           return t.Id + "|" + t.Name + "|" + std::to_string(t.Versions.size()) + " versions";
         });
       },
       "GET", "/registry/vm?id=" + GoQueryEscape(id), "", "ubuntu 22&lts|Ubuntu <LTS>|3 versions"},
      {"GetTemplatesList v1", [&] { return Ids(GetTemplatesList(alice, address, "v1", "ignored")); }, "GET",
       "/registry/vm", "", "[ubuntu 22&lts=Ubuntu <LTS> mac=macOS gone=to be deleted]"},
      {"GetTemplatesListV2 with search", [&] { return Ids(GetTemplatesListV2(alice, address, "mac OS")); }, "GET",
       "/registry/v2/vm?search=" + GoQueryEscape("mac OS"), "", "[]"},
      {"GetTemplatesListV2 with empty search", [&] { return Ids(GetTemplatesListV2(alice, address, "")); }, "GET",
       "/registry/v2/vm?search=", "", "[ubuntu 22&lts=Ubuntu <LTS> mac=macOS gone=to be deleted]"},
      {"GetTemplatesListV2 without search", [&] { return Ids(GetTemplatesListV2(alice, address, std::nullopt)); },
       "GET", "/registry/v2/vm", "", "[ubuntu 22&lts=Ubuntu <LTS> mac=macOS gone=to be deleted]"},
      {"DeleteTemplate", [&] { return Outcome(DeleteTemplate(alice, address, "gone"), [](bool b) { return b ? "deleted" : "kept"; }); },
       "DELETE", "/registry/vm?id=gone", "", "deleted"},
      {"GetRegistryStatus",
       [&] {
         auto s = GetRegistryStatus(alice, address);
         // This call returns no error to show, so a missing status is written as "none".
         return s ? s->Status + " " + s->Version : "none";
       },
       "GET", "/registry/status", "", "OK 9.9"},
      {"GetDiskInfo", [&] { return Outcome(GetDiskInfo(alice, address), [](const RegistryDiskResponse& d) { return Json(d); }); },
       "GET", "/registry/disk", "", R"({"total":18446744073709551615,"free":400})"},
      {"GetApiVersion", [&] { return Outcome(GetApiVersion(alice, address), [](const std::string& v) { return v; }); },
       "GET", "/registry/apiVersion", "", "v1"},
      {"GetRegistryCreateAPIKey without groups",
       [&] { return Outcome(GetRegistryCreateAPIKey(alice, address, "k\"1", 60, std::nullopt, ""), [](const std::string& s) { return s; }); },
       "POST", "/v1/apikey", apiKeyCreated, "k\"1"},
      {"GetRegistryCreateAPIKey with groups",
       [&] {
         // A ttl of -1 has to pass through as it is, and the expected "k2" is the text of the
         // answer's body.
         return Outcome(GetRegistryCreateAPIKey(alice, address, "k2", -1, std::vector<std::string>{"a", "b <c>"}, "PK=="),
                        [](const std::string& s) { return s; });
       },
       "POST", "/v1/apikey", apiKeyCreatedWithGroups, "k2"},
      {"GetRegistryUpdateAPIKey", [&] { return Outcome(GetRegistryUpdateAPIKey(alice, address, "k2", 30, std::vector<std::string>{})); },
       "PUT", "/v1/apikey", apiKeyUpdated, "ok"},
      {"GetRegistryGetAPIKey all",
       [&] {
         return Outcome(GetRegistryGetAPIKey(alice, address, ""), [](const std::vector<APIKey>& keys) {
           std::string out;
           // A key whose creation time was not read would get a mark after its id, so the expected
           // text also checks the times of both keys.
           for (const APIKey& k : keys) out += k.Id + (k.Created.IsZero() ? " no time" : "") + ";";
           return out;
         });
       },
       "GET", GoReplacedTarget(base, "/v1/apikey", ""), "", "k\"1;k2;"},
      {"GetRegistryGetAPIKey one",
       [&] { return Outcome(GetRegistryGetAPIKey(alice, address, "k\"1"), [](const std::vector<APIKey>& keys) { return std::to_string(keys.size()); }); },
       "GET", GoReplacedTarget(base, "/v1/apikey", "", {{"id", "k\"1"}}), "", "1"},
      {"GetRegistryDeleteAPIKey", [&] { return Outcome(GetRegistryDeleteAPIKey(alice, address, "k\"1")); }, "DELETE",
       "/v1/apikey", apiKeyDeleted, "ok"},
      {"GetRegistryPermissionsList",
       [&] { return Outcome(GetRegistryPermissionsList(alice, address), [](const auto& p) { return Json(p); }); }, "GET",
       "/admin/v1/api/permission", "", R"([{"name":"start_vm"},{"name":"terminate_vm"}])"},
      {"GetRegistryPermissionGroups all",
       [&] { return Outcome(GetRegistryPermissionGroups(alice, address, ""), [](const auto& g) { return Json(g); }); },
       "GET", "/admin/v1/api/permission/group", "",
       R"([{"name":"a/b","permissions":null},{"name":"devs","permissions":["start_vm"]}])"},
      {"GetRegistryPermissionGroups one",
       [&] { return Outcome(GetRegistryPermissionGroups(alice, address, "a/b"), [](const auto& g) { return Json(g); }); },
       "GET", GoReplacedTarget(base, "/admin/v1/api/permission/group", "", {{"id", "a/b"}}), "",
       R"([{"name":"a/b","permissions":null}])"},
      {"SetRegistryPermissionGroups", [&] { return Outcome(SetRegistryPermissionGroups(alice, address, BodyOf(groupBody))); },
       "POST", "/admin/v1/api/permission/group", groupBody, "ok"},
      {"DeleteRegistryPermissionGroups",
       [&] { return Outcome(DeleteRegistryPermissionGroups(alice, address, BodyOf("{\"reason\":1}"), "ops")); }, "DELETE",
       "/admin/v1/api/permission/group?id=ops", "{\"reason\":1}", "ok"},
      {"GetRegistryResources",
       [&] { return Outcome(GetRegistryResources(alice, address, "a/b"), [](const auto& r) { return Json(r); }); }, "GET",
       GoReplacedTarget(base, "/admin/v1/api/permission/group/a/b/resources",
                        "/admin/v1/api/permission/group/" + GoPeer("http.path-escape", "a/b") + "/resources"),
       "", R"([{"id":"n1","id_type":"id","type":"node","permissions":["use"]}])"},
      {"SetRegistryResources", [&] { return Outcome(SetRegistryResources(alice, address, BodyOf(resourcesBody), "a/b")); },
       "POST", "/admin/v1/api/permission/group/a%2Fb/resources", resourcesBody, "ok"},
      {"ListAvailablePermissions",
       [&] { return Outcome(ListAvailablePermissions(alice, address), [](const auto& a) { return Json(a); }); }, "GET",
       "/admin/v1/api/permission/resources/permissions", "",
       R"([{"resource_type":"node","permissions":{"use":{"label":"Use","description":"run VMs"}}}])"},
  };
  const std::string basic = auth::RootBasicAuthorization(kRootToken);
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the requests of earlier cases, so the count below covers this call alone.
    standin->ClearSeen();
    EXPECT_EQ(c.call(), c.result);
    auto seen = standin->Seen();
    // Exactly one request: an added version probe or a retry would fail here. It is an ASSERT
    // because the lines below index seen[0].
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    // The target is compared in its escaped form, so the slash in group a/b has to arrive as %2F
    // and not as a path separator.
    EXPECT_EQ(seen[0].target, c.target);
    EXPECT_EQ(seen[0].body, c.body);
    // Root's credentials travel together with the name and groups of alice, so losing either half
    // of the identity fails the case.
    EXPECT_EQ(seen[0].header.Get("Authorization"), basic);
    EXPECT_EQ(seen[0].header.Get("X-Auth-User"), "alice");
    EXPECT_EQ(seen[0].header.Get("X-Auth-Group"), "a,b");
  }
}

TEST_F(RegistryTest, CallerIdentityTowardTheRegistry) {
  struct Case {
    std::string name;
    Context ctx;
    std::vector<std::string> xAuth;  // user and group fields, absent when empty
  };
  // Without a user, and for the super user, no X-Auth fields are sent. A named user without groups
  // still sends the group field, with an empty value, as the case for bob expects.
  const std::vector<Case> cases = {
      {"no user", Context::Background(), {}},
      {"super user", auth::ContextWithUser(Context::Background(), auth::NewSuperUser()), {}},
      {"named user with groups", alice, {"alice", "a,b"}},
      {"named user without groups", auth::ContextWithUser(Context::Background(), auth::User("bob", {})), {"bob", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin->ClearSeen();
    ASSERT_TRUE(GetDiskInfo(c.ctx, address).ok());
    SeenRequest seen = LastRequest();
    EXPECT_EQ(seen.header.Get("Authorization"), auth::RootBasicAuthorization(kRootToken));
    // Has tells an absent field from one that is present but empty, which is just what separates
    // the first two cases from bob's.
    if (c.xAuth.empty()) {
      EXPECT_FALSE(seen.header.Has("X-Auth-User"));
      EXPECT_FALSE(seen.header.Has("X-Auth-Group"));
    } else {
      // Compares the whole list of values, so a field sent twice fails even when both values are
      // right.
      EXPECT_EQ(seen.header.Values("X-Auth-User"), std::vector<std::string>{c.xAuth[0]});
      EXPECT_EQ(seen.header.Values("X-Auth-Group"), std::vector<std::string>{c.xAuth[1]});
    }
  }
}

// Only the request target counts here. The results are thrown away, since the server need not know
// a path such as /base/registry/status.
TEST_F(RegistryTest, TheTwoUrlForms) {
  struct Case {
    std::string name;
    std::string addressSuffix;
    std::function<void(const std::string& addr)> call;
    std::string target;
  };
  const std::string port = std::to_string(standin->port());
  // Appending is plain text joining: an address that ends in a slash gives //registry/disk, with
  // the double slash kept. The replacing calls drop /base/x but keep the tenant parameter. In the
  // last case the call's id meets an id=old already in the address, and the Go peer decides what
  // the query becomes.
  const std::vector<Case> cases = {
      {"appended after a base path", "/base", [&](const std::string& a) { (void)GetRegistryStatus(alice, a); },
       "/base/registry/status"},
      {"appended after a trailing slash", "/", [&](const std::string& a) { (void)GetDiskInfo(alice, a); },
       "//registry/disk"},
      {"base path dropped, query kept", "/base/x?tenant=t+1",
       [&](const std::string& a) { (void)GetRegistryPermissionsList(alice, a); },
       GoReplacedTarget(address + "/base/x?tenant=t+1", "/admin/v1/api/permission", "")},
      {"query merged with the call's", "/base/?tenant=t1&id=old",
       [&](const std::string& a) { (void)GetRegistryGetAPIKey(alice, a, "k&1"); },
       GoReplacedTarget(address + "/base/?tenant=t1&id=old", "/v1/apikey", "", {{"id", "k&1"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin->ClearSeen();
    c.call(address + c.addressSuffix);
    EXPECT_EQ(LastRequest().target, c.target);
  }
}

// A scripted answer and the error the call has to make of it. The method and path must be the ones
// the call really uses, or the scripted answer is not the one it gets. An empty text with an empty
// type means that the call succeeds.
struct FailureCase {
  std::string name;
  std::string method;
  std::string path;
  Canned answer;
  std::function<Error()> call;
  std::string text;
  std::string type;  // the typed error found in the chain, if any
  // Left at 0, the code is not compared; the 401 and 409 cases set it.
  int64_t statusCode = 0;
};

// The first match wins, so an error whose chain holds more than one of these types is named after
// the one asked for first. Reordering the lines could change what the tables below see.
std::string TypeFound(const Error& err) {
  if (err.As<ErrRegistryForbidden>()) return "ErrRegistryForbidden";
  if (err.As<cent_common::HTTPNotFoundError>()) return "HTTPNotFoundError";
  if (err.As<cent_common::HTTPClientRequestError>()) return "HTTPClientRequestError";
  if (err.As<cent_common::HTTPError>()) return "HTTPError";
  return "";
}

TEST_F(RegistryTest, StatusesAndEnvelopesBecomeErrors) {
  const std::string fail = Envelope("FAIL", "no such thing");
  const std::string notJson = "<html>oops</html>";
  const std::string notJsonError = GoDecodeError(notJson);
  auto canned = [](int status, std::string body) { return Canned{.status = status, .body = std::move(body)}; };
  const std::string vm = "/registry/vm";
  const std::string key = "/v1/apikey";
  const std::string group = "/admin/v1/api/permission/group";
  // GetTemplate and DeleteTemplate can name this full URL, query included, when an answer is not
  // JSON.
  const std::string templateUrl = address + "/registry/vm?id=t1";
  // Valid envelopes one byte past what is read of an answer, here 64 KiB.
  testing::SetMaxAnswerBytes(64 << 10);
  auto padded = [](std::string status, std::string message) {
    std::string start = R"({"status":")" + status + R"(","message":")" + message + R"(","pad":")";
    // Fills the answer up to 65537 bytes. For status OK and an empty message, start has 35 bytes,
    // so 65500 x's and the 2 closing characters follow. The JSON is complete, so the size alone
    // has to cause the error.
    return start + std::string((64 << 10) + 1 - start.size() - 2, 'x') + "\"}";
  };
  // Error statuses are treated in two ways. GetTemplate and GetDiskInfo go by the envelope, so a
  // 500 with status OK counts as success. DeleteTemplate and GetRegistryGetAPIKey turn 403, 404,
  // other 4xx and 5xx into a type each. For DeleteTemplate even 204 is not a success: its empty
  // body ends in a decoding error.
  const std::vector<FailureCase> cases = {
      // GetTemplate reads the envelope whatever the status; only 403 is special.
      {"GetTemplate 403", "GET", vm, canned(403, Envelope("FAIL", "not yours")),
       [&] { return GetTemplate(alice, address, "t1").error(); }, "registry forbidden: not yours",
       "ErrRegistryForbidden"},
      {"GetTemplate 403 not JSON", "GET", vm, canned(403, notJson),
       [&] { return GetTemplate(alice, address, "t1").error(); },
       "GetTemplate t1 Failed to decode registry response " + templateUrl, ""},
      {"GetTemplate 404 FAIL", "GET", vm, canned(404, fail), [&] { return GetTemplate(alice, address, "t1").error(); },
       "registry returned error response: FAIL: no such thing", ""},
      {"GetTemplate 500 with OK", "GET", vm, canned(500, Envelope("OK", "", R"({"id":"t1","name":"n"})")),
       [&] { return GetTemplate(alice, address, "t1").error(); }, "", ""},
      // DeleteTemplate maps error statuses to typed errors.
      {"DeleteTemplate 404", "DELETE", vm, canned(404, fail), [&] { return DeleteTemplate(alice, address, "t1").error(); },
       "no such thing", "HTTPNotFoundError"},
      {"DeleteTemplate 403", "DELETE", vm, canned(403, fail), [&] { return DeleteTemplate(alice, address, "t1").error(); },
       "registry forbidden: no such thing", "ErrRegistryForbidden"},
      {"DeleteTemplate 401", "DELETE", vm, canned(401, fail), [&] { return DeleteTemplate(alice, address, "t1").error(); },
       "no such thing", "HTTPClientRequestError", 401},
      {"DeleteTemplate 503", "DELETE", vm, canned(503, fail), [&] { return DeleteTemplate(alice, address, "t1").error(); },
       "no such thing", "HTTPError"},
      {"DeleteTemplate 204", "DELETE", vm, canned(204, ""), [&] { return DeleteTemplate(alice, address, "t1").error(); },
       "failed to decode registry response \"\": " + GoDecodeError(""), ""},
      {"DeleteTemplate 403 not JSON", "DELETE", vm, canned(403, notJson),
       [&] { return DeleteTemplate(alice, address, "t1").error(); },
       "failed to decode registry response " + gotext::Quote(notJson) + ": " + notJsonError, ""},
      {"DeleteTemplate 200 not JSON", "DELETE", vm, canned(200, notJson),
       [&] { return DeleteTemplate(alice, address, "t1").error(); },
       "DeleteTemplate: Failed to decode registry response " + templateUrl + ". error: " + notJsonError, ""},
      {"DeleteTemplate 200 FAIL", "DELETE", vm, canned(200, fail),
       [&] { return DeleteTemplate(alice, address, "t1").error(); }, "DeleteTemplate: status FAIL, msg: no such thing",
       ""},
      {"GetDiskInfo FAIL", "GET", "/registry/disk", canned(200, fail), [&] { return GetDiskInfo(alice, address).error(); },
       "RegistryDiskInfo: status FAIL, msg: no such thing", ""},
      {"GetDiskInfo 500 with OK", "GET", "/registry/disk", canned(500, Envelope("OK", "", R"({"total":1,"free":1})")),
       [&] { return GetDiskInfo(alice, address).error(); }, "", ""},
      {"GetDiskInfo not JSON", "GET", "/registry/disk", canned(200, notJson),
       [&] { return GetDiskInfo(alice, address).error(); },
       "RegistryDiskInfo: Failed to decode registry response " + address + "/registry/disk. error: " + notJsonError, ""},
      {"GetDiskInfo past the bound", "GET", "/registry/disk", canned(200, padded("OK", "")),
       [&] { return GetDiskInfo(alice, address).error(); },
       "RegistryDiskInfo: Failed to decode registry response " + address +
           "/registry/disk. error: answer larger than 65536 bytes",
       ""},
      {"DeleteTemplate 403 past the bound", "DELETE", vm, canned(403, padded("FAIL", "denied")),
       [&] { return DeleteTemplate(alice, address, "t1").error(); },
       "failed to read registry response body: answer larger than 65536 bytes", ""},
      {"GetApiVersion without version", "GET", "/registry/apiVersion",
       canned(200, Envelope("OK", "", R"({"api":"v2","b":"c"})")), [&] { return GetApiVersion(alice, address).error(); },
       "GetRegistryApiVersion: response body does not contain 'version' key. Body: " +
           gotext::Sprintf("%s", std::map<std::string, std::string>{{"api", "v2"}, {"b", "c"}}),
       ""},
      {"GetApiVersion FAIL", "GET", "/registry/apiVersion", canned(200, fail),
       [&] { return GetApiVersion(alice, address).error(); }, "GetRegistryApiVersion: status FAIL, error: no such thing",
       ""},
      // The path-replacing calls: typed errors for error statuses, their own
      // texts for envelopes that are not "OK".
      {"GetRegistryGetAPIKey 409", "GET", key, canned(409, Envelope("FAIL", "conflict")),
       [&] { return GetRegistryGetAPIKey(alice, address, "").error(); }, "conflict", "HTTPClientRequestError", 409},
      {"GetRegistryGetAPIKey 403", "GET", key, canned(403, Envelope("FAIL", "denied")),
       [&] { return GetRegistryGetAPIKey(alice, address, "").error(); }, "registry forbidden: denied",
       "ErrRegistryForbidden"},
      {"GetRegistryGetAPIKey 404", "GET", key, canned(404, fail),
       [&] { return GetRegistryGetAPIKey(alice, address, "").error(); }, "no such thing", "HTTPNotFoundError"},
      {"GetRegistryGetAPIKey 502", "GET", key, canned(502, fail),
       [&] { return GetRegistryGetAPIKey(alice, address, "").error(); }, "no such thing", "HTTPError"},
      {"GetRegistryGetAPIKey 200 not JSON", "GET", key, canned(200, notJson),
       [&] { return GetRegistryGetAPIKey(alice, address, "").error(); },
       "failed to decode registry response: " + notJsonError, ""},
      {"GetRegistryGetAPIKey FAIL", "GET", key, canned(200, fail),
       [&] { return GetRegistryGetAPIKey(alice, address, "").error(); },
       "failed getting registry api keys info. message: no such thing", ""},
      {"GetRegistryCreateAPIKey FAIL", "POST", key, canned(200, fail),
       [&] { return GetRegistryCreateAPIKey(alice, address, "abc", 1, std::nullopt, "").error(); },
       "failed creating registry api key abc. message: no such thing", ""},
      {"GetRegistryUpdateAPIKey FAIL", "PUT", key, canned(200, fail),
       [&] { return GetRegistryUpdateAPIKey(alice, address, "abc", 1, std::nullopt); },
       "failed updating registry api key abc. message: no such thing", ""},
      {"GetRegistryDeleteAPIKey FAIL", "DELETE", key, canned(200, fail),
       [&] { return GetRegistryDeleteAPIKey(alice, address, "abc"); },
       "failed deleting registry api key abc. message: no such thing", ""},
      {"GetRegistryPermissionsList FAIL", "GET", "/admin/v1/api/permission", canned(200, fail),
       [&] { return GetRegistryPermissionsList(alice, address).error(); },
       "failed getting registry permissions list. message: no such thing", ""},
      {"GetRegistryPermissionGroups FAIL", "GET", group, canned(200, fail),
       [&] { return GetRegistryPermissionGroups(alice, address, "").error(); },
       "failed getting registry permission groups info. message: no such thing", ""},
      {"SetRegistryPermissionGroups FAIL", "POST", group, canned(200, fail),
       [&] { return SetRegistryPermissionGroups(alice, address, BodyOf("{}")); },
       "failed setting registry permission group. message: no such thing", ""},
      {"DeleteRegistryPermissionGroups FAIL", "DELETE", group, canned(200, fail),
       [&] { return DeleteRegistryPermissionGroups(alice, address, BodyOf(""), ""); },
       "failed setting registry permission group. message: no such thing", ""},
      {"GetRegistryResources FAIL", "GET", group + "/devs/resources", canned(200, fail),
       [&] { return GetRegistryResources(alice, address, "devs").error(); },
       "failed to get registry permission group resources. message: no such thing", ""},
      {"SetRegistryResources FAIL", "POST", group + "/devs/resources", canned(200, fail),
       [&] { return SetRegistryResources(alice, address, BodyOf("[]"), "devs"); },
       "failed to set registry permission group resources. message: no such thing", ""},
      {"ListAvailablePermissions FAIL", "GET", "/admin/v1/api/permission/resources/permissions", canned(200, fail),
       [&] { return ListAvailablePermissions(alice, address).error(); },
       "failed to get registry template action details. message: no such thing", ""},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripts a single answer, which the one call below uses up, so nothing is left over for a
    // later case on the same path.
    standin->Script(c.method, c.path, {c.answer});
    standin->ClearSeen();
    Error err = c.call();
    // One request even after a 502 or 503: the client does not try again.
    EXPECT_EQ(standin->Seen().size(), 1u);
    // Whole messages are compared, so rewording one in the client means changing its case here as
    // well.
    EXPECT_EQ(err.Message(), c.text);
    EXPECT_EQ(TypeFound(err), c.type);
    if (c.statusCode != 0) {
      // Stops the test when the type is missing, because the next line reads through the pointer.
      ASSERT_NE(err.As<cent_common::HTTPClientRequestError>(), nullptr);
      EXPECT_EQ(err.As<cent_common::HTTPClientRequestError>()->GetStatusCode(), c.statusCode);
    }
  }
}

// These calls return an optional, so a caller sees a failure only as an absent value; the cases
// pin down which answers count as failures and which as empty results.
TEST_F(RegistryTest, CallsWithoutAnErrorResultGiveNothing) {
  const std::string fail = Envelope("FAIL", "broken");
  struct Case {
    std::string name;
    std::string path;
    Canned answer;
    std::string search;  // for the list calls
    std::string want;
  };
  // For the v2 list a null or missing body means no list, while [] is an empty list. The v1 list
  // takes one key and value from each object: {"x":"1","y":"2"} gives x=1, and {} gives an empty
  // id and name, which Ids prints as a lone "=". The HTTP status does not matter: 404 and 500 with
  // an OK envelope still give a value.
  const std::vector<Case> cases = {
      {"status FAIL", "/registry/status", {.status = 200, .body = fail}, "", "none"},
      {"status not JSON", "/registry/status", {.status = 200, .body = "nope"}, "", "none"},
      {"status 500 with OK", "/registry/status",
       {.status = 500, .body = Envelope("OK", "", R"({"status":"degraded","version":"1"})")}, "", "degraded"},
      {"v1 list FAIL", "/registry/vm", {.status = 200, .body = fail}, "", "no list"},
      {"v1 list of odd elements", "/registry/vm",
       {.status = 404, .body = Envelope("OK", "", R"([{"abc":"ubuntu"},{},{"x":"1","y":"2"}])")}, "",
       "[abc=ubuntu = x=1]"},
      {"v1 list empty", "/registry/vm", {.status = 200, .body = Envelope("OK", "", "[]")}, "", "[]"},
      {"v2 list FAIL", "/registry/v2/vm", {.status = 200, .body = fail}, "v2", "no list"},
      {"v2 list null body", "/registry/v2/vm", {.status = 200, .body = Envelope("OK", "", "null")}, "v2", "no list"},
      {"v2 list without body", "/registry/v2/vm", {.status = 200, .body = Envelope("OK", "")}, "v2", "no list"},
      {"v2 list empty", "/registry/v2/vm", {.status = 200, .body = Envelope("OK", "", "[]")}, "v2", "[]"},
      {"v2 list not JSON", "/registry/v2/vm", {.status = 200, .body = "nope"}, "v2", "no list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin->Script("GET", c.path, {c.answer});
    std::string got;
    if (c.path == "/registry/status") {
      auto s = GetRegistryStatus(alice, address);
      // Looks at the Status text alone; the version in the answer is not compared.
      got = s ? s->Status : "none";
    } else if (c.search == "v2") {
      // The case's search text only selects this function; it is not sent, and the list is asked
      // for without a search.
      got = Ids(GetTemplatesListV2(alice, address, std::nullopt));
    } else {
      got = Ids(GetTemplatesList(alice, address, "v1", std::nullopt));
    }
    EXPECT_EQ(got, c.want);
  }
  // No answer at all.
  standin->Stop();
  // The server has stopped but the calls still go to its old address, so no answer comes back.
  // First the optional results, which are just absent, then the calls that report an error.
  EXPECT_FALSE(GetRegistryStatus(alice, address).has_value());
  EXPECT_EQ(Ids(GetTemplatesList(alice, address, "v1", std::nullopt)), "no list");
  Result<Template> t = GetTemplate(alice, address, "t1");
  ASSERT_FALSE(t.ok());
  // Only the beginning is compared, because the rest describes the connection failure and depends
  // on the system. The message starts in the form of Go's HTTP client: method, quoted URL, colon.
  EXPECT_TRUE(t.error().Message().starts_with("Get \"" + address + "/registry/vm?id=t1\": ")) << t.error().Message();
  Result<RegistryDiskResponse> disk = GetDiskInfo(alice, address);
  ASSERT_FALSE(disk.ok());
  // GetDiskInfo puts its own name and the URL in front of the same kind of error.
  EXPECT_TRUE(disk.error().Message().starts_with("RegistryDiskInfo " + address + "/registry/disk returned with error Get"))
      << disk.error().Message();
  Error sent = GetRegistryDeleteAPIKey(alice, address, "k");
  // The path-replacing calls have a wording of their own, and the method appears as "Delete", as
  // Go's client writes it, not as DELETE.
  EXPECT_TRUE(sent.Message().starts_with("failed sending request to registry. URL: " + address +
                                         "/v1/apikey, error: Delete"))
      << sent.Message();
}

TEST_F(RegistryTest, AddressesThatDoNotParse) {
  // The control character at the end makes the address invalid, so the calls fail while parsing
  // it, before anything is sent.
  const std::string bad = "http://127.0.0.1:1/\x7f";
  EXPECT_FALSE(GetTemplate(alice, bad, "t").ok());
  Result<RegistryDiskResponse> disk = GetDiskInfo(alice, bad);
  ASSERT_FALSE(disk.ok());
  // The appending calls put a text of their own before the parse error; the path-replacing call
  // below returns it without one.
  EXPECT_TRUE(disk.error().Message().starts_with("failed to build registry request: parse ")) << disk.error().Message();
  Result<std::vector<Permission>> perms = GetRegistryPermissionsList(alice, "not a url");
  ASSERT_FALSE(perms.ok());
  EXPECT_TRUE(perms.error().Message().starts_with("parse ")) << perms.error().Message();
  EXPECT_TRUE(standin->Seen().empty());
}

TEST_F(RegistryTest, TemplateRecord) {
  Result<Template> t = GetTemplate(alice, address, "ubuntu 22&lts");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->Arch, "amd64");
  EXPECT_EQ(t->LastPull, 11);
  EXPECT_EQ(t->LastPush, 12);
  // An ASSERT, because the lines below index the list and would read past the end of a shorter
  // one.
  ASSERT_EQ(t->Versions.size(), 3u);
  EXPECT_FALSE(t->Versions[2].has_value()) << "a null version stays absent";
  // The null third version is still in the list, so the searches that find nothing, for "latest"
  // and for number 3, have to pass over it without reading it.
  EXPECT_TRUE(t->HasTag("base"));
  EXPECT_TRUE(t->HasTag("Latest"));
  EXPECT_FALSE(t->HasTag("latest")) << "tags compare exactly";
  EXPECT_TRUE(t->HasVersionNumber(2));
  EXPECT_FALSE(t->HasVersionNumber(3));
  // The first version is present in the catalogue, so it can be read directly. Both parts are
  // sets, so the order of the files in the answer plays no role.
  auto [images, states] = t->Versions[0]->GetVersionFiles();
  EXPECT_EQ(images, (registry_logic::FileSet{"a.img", "b.img"}));
  EXPECT_EQ(states, (registry_logic::FileSet{"s1"}));
  EXPECT_EQ(t->Versions[0]->NvRamFile, "nv");
  EXPECT_EQ(t->Versions[0]->ConfigFile, "c.json");
}

TEST_F(RegistryTest, ApiVersionProbe) {
  // The registry speaks v1: the v1 list, and no second probe within 300 s.
  auto probes = [&] { return standin->SeenOn("GET", "/registry/apiVersion").size(); };
  // Neither counter is cleared during the test, so the expected numbers below are totals since its
  // start.
  auto v2Lists = [&] { return standin->SeenOn("GET", "/registry/v2/vm").size(); };
  // The caller accepts v2, but the probe made by this call finds v1, so the v1 list is used. The
  // 14 characters are the opening bracket and the first id.
  EXPECT_EQ(Ids(GetTemplatesList(alice, address, "v2", std::nullopt)).substr(0, 14), "[ubuntu 22&lts");
  EXPECT_EQ(probes(), 1u);
  EXPECT_EQ(v2Lists(), 0u);
  // Now exactly 300 s after the probe, the last moment at which the stored answer still counts.
  // The next call passes an empty api version, which is not "v1", so it does get as far as asking
  // whether a probe is due.
  clock.Advance(300s);
  (void)GetTemplatesList(alice, address, "", std::nullopt);
  EXPECT_EQ(probes(), 1u) << "300 s are not more than 300 s";
  (void)GetTemplatesList(alice, address, "v1", std::nullopt);
  EXPECT_EQ(probes(), 1u) << "a v1 caller never probes";

  // A failed probe counts as v1 and leaves the stamp, so the next call probes.
  clock.Advance(1s);
  // The clock stands at 301 s, so a probe is due again. It meets one scripted 500, and the probe
  // after it gets the server's normal answer.
  standin->Script("GET", "/registry/apiVersion", {Canned{.status = 500, .body = "down"}});
  EXPECT_FALSE(isRegistryV2(alice, address));
  EXPECT_EQ(probes(), 2u);
  standin->SetApiVersion("v2");
  // The clock has not moved since the failed probe. Had that probe renewed the stamp, this call
  // would skip the registry and still answer false.
  EXPECT_TRUE(isRegistryV2(alice, address));
  EXPECT_EQ(probes(), 3u);

  // Once v2, always v2: no more probes.
  standin->SetApiVersion("v1");
  // The registry says v1 again and an hour has passed, far more than 300 s, so only the remembered
  // v2 can explain the v2 list below.
  clock.Advance(3600s);
  EXPECT_EQ(Ids(GetTemplatesList(alice, address, "v2", "mac")), "[mac=macOS]");
  EXPECT_EQ(probes(), 3u);
  EXPECT_EQ(v2Lists(), 1u);
  // The search is passed on to the v2 list here, although the same argument is dropped when
  // GetTemplatesList takes the v1 way.
  EXPECT_EQ(standin->SeenOn("GET", "/registry/v2/vm").back().target, "/registry/v2/vm?search=mac");
}

TEST_F(RegistryTest, DeleteTemplateSendsOneEvent) {
  // Events go to the same test server. The lambda keeps its own copy of the URL, so it does not
  // depend on the fixture if it is called after the test has ended.
  eventLog::MakeAgent([url = address + "/log/event"] { return url; });
  // The first deletion gets this scripted FAIL and leaves the catalogue as it was, the second is
  // answered from the catalogue and succeeds, and the third finds the template gone. Only the
  // second may send an event.
  standin->Script("DELETE", "/registry/vm", {Canned{.status = 200, .body = Envelope("FAIL", "locked")}});
  EXPECT_FALSE(DeleteTemplate(alice, address, "gone").ok());
  EXPECT_EQ(*DeleteTemplate(alice, address, "gone"), true);
  EXPECT_FALSE(DeleteTemplate(alice, address, "gone").ok()) << "already deleted: 404";
  // Events go out in hand-over order: once the marker has arrived, every
  // event of the calls above has too.
  eventLog::Send({{"name", "marker"}});
  // Events arrive apart from the calls that caused them, hence the wait, which gives up after 10
  // s.
  ASSERT_TRUE(standin->WaitUntil([&] { return standin->Events().size() >= 2; }, 10s));
  auto events = standin->Events();
  ASSERT_EQ(events.size(), 2u);
  // An extra event from one of the failed deletions would have arrived ahead of the marker and
  // taken this second place, so the check catches it even though the wait ends at two events.
  EXPECT_EQ(nlohmann::json::parse(events[1])["name"], "marker");
  auto event = nlohmann::json::parse(events[0]);
  EXPECT_EQ(event["name"], "DeleteTemplate");
  EXPECT_EQ(event["type"], "apiAction");
  EXPECT_EQ(event["template_id"], "gone");
  // The time and the machine name differ from run to run, so only the kind of the one and the
  // presence of the other are checked.
  EXPECT_TRUE(event["time"].is_number_integer());
  EXPECT_TRUE(event.contains("machineName"));
}

}  // namespace
}  // namespace kopa::registry
