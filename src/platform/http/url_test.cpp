#include "platform/http/url.h"

#include <gtest/gtest.h>

#include "platform/http/header.h"
#include "support/go_peer.h"

namespace kopa::platform::http {
namespace {

using kopa::testing::CallGoPeer;

TEST(HeaderTest, CanonicalKeysMatchGo) {
  const std::vector<std::string> keys = {
      "content-type", "CONTENT-LENGTH", "x-auth-group", "X-Auth-User", "www-authenticate", "a",
      "-leading",     "trailing-",      "foo bar",      "foo_bar",     "Ünicode-key",      "x--double",
      "",             "1st-key",        "accept-Encoding"};
  auto replies = CallGoPeer("http.canonical-key", keys);
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(replies[i].ok);
    EXPECT_EQ(CanonicalHeaderKey(keys[i]), replies[i].out) << keys[i];
  }
}

TEST(HeaderTest, LooksUpAnySpellingAndKeepsValueOrder) {
  Header h;
  h.Add("x-forwarded-for", "a");
  h.Add("X-FORWARDED-FOR", "b");
  h.Set("content-type", "text/plain");
  EXPECT_EQ(h.Get("X-Forwarded-For"), "a");
  EXPECT_EQ(h.Values("x-forwarded-for"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(h.Has("CONTENT-TYPE"));
  h.Set("Content-Type", "application/json");
  EXPECT_EQ(h.Values("content-type"), std::vector<std::string>{"application/json"});
  h.Del("content-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("missing"), "");
  // Go writes fields sorted by their canonical key.
  std::vector<std::string> order;
  for (const auto& [key, values] : h) order.push_back(key);
  EXPECT_EQ(order, std::vector<std::string>{"X-Forwarded-For"});
}

TEST(UrlTest, QueryParsingMatchesGo) {
  const std::vector<std::string> queries = {
      "a=1&b=2&a=3", "id=x+y%20z", "empty=&=novalue&flag", "bad=%zz&good=1", "semi=1;other=2&ok=1",
      "k%3D=v%26w",  "",          "&&a=1&&",            "%=x",            "dup=1&dup=1&dup=2"};
  auto replies = CallGoPeer("http.parse-query", queries);
  for (size_t i = 0; i < queries.size(); ++i) {
    ASSERT_TRUE(replies[i].ok);
    ParsedQuery parsed = ParseQuery(queries[i]);
    std::string got = parsed.values.Encode();
    if (!parsed.error.ok()) got += "\n" + parsed.error.Message();
    EXPECT_EQ(got, replies[i].out) << queries[i];
  }
}

TEST(UrlTest, EscapingMatchesGo) {
  const std::vector<std::string> inputs = {"plain", "a b+c", "x/y?z#w", "ü & <>", "~-_.!*'()", "100%", ";,:@=$"};
  auto query = CallGoPeer("http.query-escape", inputs);
  auto path = CallGoPeer("http.path-escape", inputs);
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(QueryEscape(inputs[i]), query[i].out) << inputs[i];
    EXPECT_EQ(PathEscape(inputs[i]), path[i].out) << inputs[i];
    EXPECT_EQ(*QueryUnescape(QueryEscape(inputs[i])), inputs[i]);
    EXPECT_EQ(*PathUnescape(PathEscape(inputs[i])), inputs[i]);
  }
}

TEST(UrlTest, CleanPathMatchesGo) {
  const std::vector<std::string> paths = {"",         "/",        "//",      "/a/b/../c", "/../x",  "a/../..",
                                          "/a/./b/.", "/a//b///", "./",      "..",        "/a/b/..", "abc/./../def/",
                                          "/a/b/c/../../../..", "a/b/../../../c", "/./.", "x/.."};
  auto replies = CallGoPeer("http.clean-path", paths);
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(CleanPath(paths[i]), replies[i].out) << paths[i];
}

TEST(UrlTest, RequestTargetsMatchGo) {
  const std::vector<std::string> targets = {"/plain",
                                            "/a%2Fb/c?x=1&y=%20",
                                            "/with%20space",
                                            "/q?",
                                            "*",
                                            "http://example.com:8080/p/a%3Fth?k=v",
                                            "HTTPS://Host/x",
                                            "/bad%zzescape",
                                            "relative/path",
                                            "/semi;colon/x",
                                            "/a:b/c",
                                            "/%E2%82%AC",
                                            "/caf\xc3\xa9%zz",
                                            "/frag#not-split",
                                            "http://user:pa%20ss@host/p",
                                            "http://us er@host/p",
                                            "http://[fe80::1%25en0]:80/p",
                                            "http://a b/p",
                                            "http:/no/authority",
                                            "http:opaque?q",
                                            "",
                                            "//host/p"};
  auto replies = CallGoPeer("http.request-uri", targets);
  for (size_t i = 0; i < targets.size(); ++i) {
    auto url = ParseRequestURI(targets[i]);
    ASSERT_EQ(url.ok(), replies[i].ok) << targets[i] << ": " << replies[i].out;
    if (!url.ok()) {
      EXPECT_EQ(url.error().Message(), replies[i].out);
      continue;
    }
    std::string got = url->path + "\n" + url->raw_path + "\n" + url->raw_query + "\n" + url->scheme + "\n" +
                      url->host + "\n" + url->String();
    EXPECT_EQ(got, replies[i].out) << targets[i];
  }
}

}  // namespace
}  // namespace kopa::platform::http
