/*
 * Checks the JSON text that registered entries produce, for an empty configuration and for a
 * filled one.
 */
#include "auth/authentication/auth_config.h"

#include <gtest/gtest.h>

namespace kopa::auth::authentication {
namespace {

TEST(AuthConfigTest, EmptyIsAnEmptyObject) {
  AuthConfig config;
  EXPECT_EQ(*gotext::MarshalJson(config.GetConfig()), "{}");
}

TEST(AuthConfigTest, EntriesAreWrittenSortedAndReplaced) {
  AuthConfig config;
  config.Register("superuser", {{"enabled", true}});
  config.Register("oidc", {{"display_name", "Corp <SSO>"}});
  config.Register("ingress_nginx", gotext::JsonValue::object());
  config.Register("api_keys", {{"enabled", false}});
  // The second api_keys entry replaces the first. The map sorts the keys whatever the order of
  // registration, and the angle brackets come out escaped.
  config.Register("api_keys", {{"enabled", true}});
  EXPECT_EQ(*gotext::MarshalJson(config.GetConfig()),
            R"({"api_keys":{"enabled":true},"ingress_nginx":{},"oidc":{"display_name":"Corp \u003cSSO\u003e"},)"
            R"("superuser":{"enabled":true}})");
}

}  // namespace
}  // namespace kopa::auth::authentication
