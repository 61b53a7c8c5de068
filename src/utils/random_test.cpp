/*
 * Checks the shape and distinctness of identifiers made from the real source, and their exact text
 * when the source is fixed to one byte value. A failing source must surface its own message from
 * both makers. The last test covers picking from a list.
 */
#include "utils/random.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "utils/testing/random_testing.h"

namespace kopa::utils {
namespace {

using testing::FailingRandom;
using testing::FixedRandom;

TEST(RandomTest, UUIDsAreVersion4InCanonicalLowerCaseForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = MakeUUID();
    ASSERT_TRUE(id.ok());
    ASSERT_THAT(*id, ::testing::MatchesRegex(
                         "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(RandomTest, UUIDSetsVersionAndVariantBitsOverTheRandomBytes) {
  FixedRandom ones(0xFF), zeros(0x00);
  // Byte 6 turns from 0xFF into 0x4F and byte 8 into 0xBF; from zeros they become 0x40 and 0x80.
  EXPECT_EQ(MakeUUID(ones).value(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(MakeUUID(zeros).value(), "00000000-0000-4000-8000-000000000000");
}

TEST(RandomTest, FailingSourceGivesAnErrorNotAZeroUUID) {
  FailingRandom failing;
  auto id = MakeUUID(failing);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().Message(), "getrandom: no entropy");
}

TEST(RandomTest, TokensAreUnpaddedURLSafeBase64) {
  struct Case {
    size_t bytes, chars;
  } cases[] = {{0, 0}, {1, 2}, {2, 3}, {3, 4}, {20, 27}, {40, 54}};
  for (const auto& c : cases) {
    auto token = MakeRandomStringWithLength(c.bytes);
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(token->size(), c.chars) << c.bytes;
    EXPECT_THAT(*token, ::testing::MatchesRegex("[A-Za-z0-9_-]*")) << c.bytes;
  }
  FixedRandom ones(0xFF);
  EXPECT_EQ(MakeRandomStringWithLength(3, ones).value(), "____");  // 0xFFFFFF: the URL alphabet's last letter
  EXPECT_NE(MakeRandomStringWithLength(40).value(), MakeRandomStringWithLength(40).value());
  FailingRandom failing;
  EXPECT_EQ(MakeRandomStringWithLength(20, failing).error().Message(), "getrandom: no entropy");
}

TEST(RandomTest, PickRandomStringReachesEveryElement) {
  std::vector<std::string> list = {"a", "b", "c"};
  std::set<std::string> picked;
  // Stops once each element has been seen; missing one in 300 uniform draws is vanishingly
  // unlikely.
  for (int i = 0; i < 300 && picked.size() < list.size(); ++i) picked.insert(PickRandomString(list));
  EXPECT_EQ(picked.size(), list.size());
  // The temporary list lives until the end of the full expression, so the returned reference is
  // still valid while it is compared.
  EXPECT_EQ(PickRandomString({"only"}), "only");
}

}  // namespace
}  // namespace kopa::utils
