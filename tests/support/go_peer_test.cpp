/*
 * Checks the reference channel itself: payload bytes must come back unchanged and in order, and a
 * failing case must carry its error text.
 */
#include "go_peer.h"

#include <gtest/gtest.h>

namespace kopa::testing {
namespace {

TEST(GoPeerTest, CarriesArbitraryBytesBothWays) {
  // The explicit length 6 keeps the leading NUL, which would otherwise end the string.
  std::vector<std::string> inputs = {"", "a", "ab", "abc", std::string("\0\xff\n\r x", 6)};
  auto replies = CallGoPeer("echo", inputs);
  ASSERT_EQ(replies.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_TRUE(replies[i].ok);
    EXPECT_EQ(replies[i].out, inputs[i]) << "case " << i;
  }
}

TEST(GoPeerTest, ReportsErrorsPerCase) {
  auto reply = CallGoPeer("fail", "x");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.out, "failed on \"x\"");
}

}  // namespace
}  // namespace kopa::testing
