/*
 * Checks cookie reading and writing against a Go peer, and SetCookie against fixed header fields.
 * The two peer tests work alike: they encode their cases as strings, send them in one batch, and
 * compare the local result with the reply at the same index. Both sides must therefore agree on
 * the encoding, which is newline-separated text for reading and JSON for writing.
 */
#include "platform/http/cookie.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/http/recorder.h"
#include "support/go_peer.h"

namespace kopa::platform::http {
namespace {

using kopa::testing::CallGoPeer;

// The cookies as the Go peer's "http.read-cookies" writes them.
std::string AsPairs(const std::vector<Cookie>& cookies) {
  // Starting from an explicit array makes an empty cookie list print as [], where a default JSON
  // value would print as null.
  nlohmann::json out = nlohmann::json::array();
  // A cookie becomes a two-element array, so a=1 and b=2 give [["a","1"],["b","2"]]. Only name and
  // value are compared, as a request carries no attributes.
  for (const Cookie& c : cookies) out.push_back({c.name, c.value});
  return out.dump();
}

TEST(CookieTest, ReadsCookieFieldsAsGoDoes) {
  // Each case: the filter, then the request's "Cookie" fields.
  const std::vector<std::vector<std::string>> cases = {
      {"", "basic=Og%3D%3D; superUser=1"},
      {"", "  a=1 ;; b=2;c;d=\"quoted\"; e=\"half"},
      {"", "bad name=1; ok=2; tab\t=3"},
      {"", "v=has space; w=x,y; x=semi\\colon; y=é"},
      {"", "a=1", "b=2; a=3"},
      {"", ""},
      {"", "=novalue; a=b=c"},
      {"basic", "other=1; basic=\"YWxp\"; basic=second"},
      {"basic", "Basic=wrong-case"},
      {"basic", "basic=bad\"quote; basic=good"},
      {"missing", "a=1"},
  };
  std::vector<std::string> inputs;
  for (const auto& c : cases) {
    std::string in = c[0];
    // The filter comes first and the fields follow, one per line: an empty filter with the fields
    // a=1 and b=2; a=3 is sent as an empty line, then those two lines. An empty filter still takes
    // up its line.
    for (size_t i = 1; i < c.size(); ++i) in += "\n" + c[i];
    inputs.push_back(in);
  }
  auto replies = CallGoPeer("http.read-cookies", inputs);
  for (size_t i = 0; i < cases.size(); ++i) {
    Request r = NewRequest("GET", "/");
    for (size_t j = 1; j < cases[i].size(); ++j) r.header.Add("Cookie", cases[i][j]);
    const std::string& filter = cases[i][0];
    // An empty filter tests ReadCookies on the whole header; any other filter tests GetCookie,
    // which can fail.
    if (filter.empty()) {
      ASSERT_TRUE(replies[i].ok) << inputs[i];
      EXPECT_EQ(AsPairs(ReadCookies(r.header)), replies[i].out) << inputs[i];
      continue;
    }
    Result<Cookie> got = GetCookie(r, filter);
    // When the peer reports a failure, its out holds the error text. The local error must carry
    // the same message and also be recognised by Is, which callers can use instead of comparing
    // text.
    if (!replies[i].ok) {
      ASSERT_FALSE(got.ok()) << inputs[i];
      EXPECT_EQ(got.error().Message(), replies[i].out);
      EXPECT_TRUE(got.error().Is(ErrNoCookie()));
      continue;
    }
    ASSERT_TRUE(got.ok()) << inputs[i];
    // GetCookie returns one cookie, so it is wrapped in a list to take the same form as the peer's
    // reply.
    EXPECT_EQ(AsPairs({*got}), replies[i].out) << inputs[i];
  }
}

TEST(CookieTest, WritesSetCookieValuesAsGoDoes) {
  // The "dirty" value is written as two literals because the e after \x7f would otherwise be read
  // as part of the hex escape.
  const std::vector<std::pair<Cookie, std::string>> cases = {
      {{.name = "state", .value = "abcDEF-_123", .max_age = 3600, .http_only = true}, ""},
      {{.name = "access_token", .value = "tok", .path = "/", .max_age = 3600, .secure = true}, ""},
      {{.name = "basic", .value = "Og==", .path = "/", .same_site = SameSite::kStrict}, ""},
      {{.name = "nonce", .value = "n", .max_age = 3600, .http_only = true, .secure = true, .same_site = SameSite::kLax},
       ""},
      {{.name = "gone", .value = "", .path = "/", .max_age = -1, .same_site = SameSite::kNone}, ""},
      {{.name = "spaced", .value = "a b,c"}, ""},
      {{.name = "dirty",
        .value = "a\"b;c\\d\x7f"
                 "e",
        .path = "/x;y"},
       ""},
      {{.name = "bad name", .value = "v"}, ""},
      {{.name = "", .value = "v"}, ""},
  };
  std::vector<std::string> inputs;
  for (const auto& [c, unused] : cases) {
    // Indexed by the enum's numeric value, so the order must follow the declaration of SameSite:
    // kDefault, kLax, kStrict, kNone. Reordering the enum without this table would send the peer
    // the wrong mode.
    static const char* kSameSite[] = {"", "lax", "strict", "none"};
    nlohmann::json j = {{"name", c.name},
                        {"value", c.value},
                        {"path", c.path},
                        {"max_age", c.max_age},
                        {"http_only", c.http_only},
                        {"secure", c.secure},
                        {"same_site", kSameSite[static_cast<int>(c.same_site)]}};
    inputs.push_back(j.dump());
  }
  auto replies = CallGoPeer("http.cookie-string", inputs);
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(replies[i].ok) << inputs[i];
    EXPECT_EQ(cases[i].first.String(), replies[i].out) << inputs[i];
  }
}

TEST(CookieTest, SetCookieAddsOneFieldPerValidCookie) {
  ResponseRecorder w;
  SetCookie(w, {.name = "state", .value = "s", .max_age = 3600, .http_only = true});
  // A space is not allowed in a name, so String returns "" and this call must add no field, not
  // even an empty one. The two valid cookies around it must stay separate fields in call order.
  SetCookie(w, {.name = "bad name", .value = "x"});
  SetCookie(w, {.name = "nonce", .value = "n", .max_age = 3600, .http_only = true});
  EXPECT_EQ(w.Header().Values("Set-Cookie"),
            (std::vector<std::string>{"state=s; Max-Age=3600; HttpOnly", "nonce=n; Max-Age=3600; HttpOnly"}));
}

}  // namespace
}  // namespace kopa::platform::http
