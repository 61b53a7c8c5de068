/*
 * Runs the key set parser and the verifier against keys and tokens produced by a Python script.
 * Minted runs the script once and shares its output among the tests, which compare each outcome
 * with the one the script recorded for that token.
 */
#include "platform/jose/jws.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/subprocess.h"

namespace kopa::platform::jose {
namespace {

// The key set is kept as text because ParseKeySet takes text; the cases stay parsed JSON.
struct Table {
  std::string jwks;
  nlohmann::json cases;
};

// Tokens minted by jwcrypto, an implementation independent of ours.
const Table& Minted() {
  // A function-local static, so the script runs on first use and its result serves the rest of the
  // process.
  static const Table table = [] {
    auto run = kopa::testing::RunProgram({"/usr/bin/python3", KOPA_JWS_TOKENS_SCRIPT});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    auto doc = nlohmann::json::parse(run.out);
    return Table{doc["jwks"].dump(), doc["cases"]};
  }();
  return table;
}

TEST(JwsTest, KeySetSkipsWhatItCannotUse) {
  auto set = ParseKeySet(Minted().jwks);
  ASSERT_TRUE(set.ok()) << set.error().Message();
  // Usable and skipped keys are counted separately, so a key dropped by mistake shows up here and
  // not only as a failed token later.
  ASSERT_EQ(set->keys.size(), 5u);
  EXPECT_EQ(set->keys[0].kid, "rsa1");
  EXPECT_EQ(set->keys[1].crv, "P-256");
  ASSERT_EQ(set->skipped.size(), 2u);
  EXPECT_EQ(set->skipped[0], "key \"hmac\": unsupported key type \"oct\"");
  EXPECT_EQ(set->skipped[1], "key \"weak\": unsupported curve \"P-192\"");

  // Each input fails at document level: no JSON at all, a non-object, a missing "keys", or "keys"
  // that is not an array.
  for (const char* bad : {"", "[]", "{}", "{\"keys\": {}}", "not json"}) {
    EXPECT_FALSE(ParseKeySet(bad).ok()) << bad;
  }
  // A point off the curve is refused.
  auto off = ParseKeySet(R"({"keys":[{"kty":"EC","crv":"P-256","x":"AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","y":"AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}]})");
  // The set itself still parses; only the key is passed over.
  ASSERT_TRUE(off.ok());
  EXPECT_TRUE(off->keys.empty());
}

TEST(JwsTest, VerifiesOnlyWhatTheKeySetSigned) {
  auto set = ParseKeySet(Minted().jwks);
  ASSERT_TRUE(set.ok());
  for (const auto& c : Minted().cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    auto verified = Verify(c["token"].get<std::string>(), *set, SupportedAlgorithms());
    // The verifier's message is printed when a token that should pass is refused.
    EXPECT_EQ(verified.ok(), c["ok"].get<bool>()) << (verified.ok() ? "" : verified.error().Message());
    if (verified.ok()) {
      EXPECT_NE(verified->payload.find("\"sub\""), std::string::npos);
    }
    if (c.contains("unknown_kid")) {
      // Such cases must fail with this specific error type, not merely fail.
      EXPECT_NE(verified.error().As<UnknownKeyIdError>(), nullptr);
    }
  }
}

TEST(JwsTest, AllowListNarrowsAlgorithms) {
  auto set = ParseKeySet(Minted().jwks);
  ASSERT_TRUE(set.ok());
  // Relies on the script's first case being a valid RS256 token, which the next check confirms.
  std::string rs256 = Minted().cases[0]["token"].get<std::string>();
  EXPECT_TRUE(Verify(rs256, *set, {"RS256"}).ok());
  auto refused = Verify(rs256, *set, {"ES256"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "token signed with unsupported algorithm \"RS256\"");
  // Names outside the supported families never pass, even when allowed.
  for (const auto& c : Minted().cases) {
    if (c["name"] == "alg none" || c["name"] == "HS256 keyed with the public key") {
      // RS256 is allowed as well, so the refusal must come from the token's own algorithm name.
      EXPECT_FALSE(Verify(c["token"].get<std::string>(), *set, {"none", "HS256", "RS256"}).ok());
    }
  }
}

}  // namespace
}  // namespace kopa::platform::jose
