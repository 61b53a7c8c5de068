/*
 * Compares ParseBasicAuth with Go's reading of the same header values, then checks without the
 * peer how BasicAuth picks the field from a request.
 */
#include "platform/http/basic_auth.h"

#include <gtest/gtest.h>

#include "platform/gotext/base64.h"
#include "support/go_peer.h"

namespace kopa::platform::http {
namespace {

TEST(BasicAuthTest, ReadsCredentialsAsGoDoes) {
  // Besides letter case, the values vary the separator, the padding, line breaks inside the
  // Base64, a missing colon and a NUL in the password.
  const std::vector<std::string> values = {
      "Basic " + gotext::Base64Encode("root:token"),
      "basic " + gotext::Base64Encode(":token"),
      "BASIC " + gotext::Base64Encode("user:pa:ss:"),
      "Basic " + gotext::Base64Encode("no-colon"),
      "Basic " + gotext::Base64Encode("u:p") + "==",
      "Basic\t" + gotext::Base64Encode("u:p"),
      "Basic  " + gotext::Base64Encode("u:p"),
      "Basic " + gotext::Base64Encode("u:p").insert(2, "\r\n"),
      "Bearer " + gotext::Base64Encode("u:p"),
      "Basic ",
      "Basic",
      "Basic " + gotext::Base64Encode(std::string("u:p\0q", 5)),
  };
  auto replies = kopa::testing::CallGoPeer("http.basic-auth", values);
  for (size_t i = 0; i < values.size(); ++i) {
    std::optional<BasicCredentials> got = ParseBasicAuth(values[i]);
    ASSERT_EQ(got.has_value(), replies[i].ok) << values[i];
    if (got) {
      // The peer joins user and password with a NUL, since a colon could also belong to the
      // password.
      EXPECT_EQ(got->user + std::string(1, '\0') + got->password, replies[i].out) << values[i];
    }
  }
}

TEST(BasicAuthTest, RequestWithoutAuthorizationHasNone) {
  Request r = NewRequest("GET", "/");
  EXPECT_FALSE(BasicAuth(r).has_value());
  r.header.Add("Authorization", "Basic " + gotext::Base64Encode("a:b"));
  // A second field must not replace the first, hence "b" below.
  r.header.Add("Authorization", "Basic " + gotext::Base64Encode("c:d"));
  ASSERT_TRUE(BasicAuth(r).has_value());
  EXPECT_EQ(BasicAuth(r)->password, "b");
}

}  // namespace
}  // namespace kopa::platform::http
