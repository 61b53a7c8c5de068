/*
 * Checks the address code against fixed examples and against a Go peer, whose replies serve as the
 * expected values for parsing and for the out-of-range message. The random address tests use the
 * real source for the general shape, and fixed or failing sources where exact bits or the error
 * matter. The remaining tests cover the number conversions at their limits and the order and end
 * of a range.
 */
#include "utils/mac.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "support/go_peer.h"
#include "utils/testing/random_testing.h"

namespace kopa::utils {
namespace {

using testing::FailingRandom;
using testing::FixedRandom;

// The inputs mix accepted forms with near misses: wrong octet counts, mixed separators, stray
// spaces, a bad digit and a trailing separator. Successes and error texts must both equal the
// peer's.
TEST(MacTest, ParsesLikeGo) {
  std::vector<std::string> inputs = {
      "0A-1B-2C-3D-4E-5F", "0a1b.2c3d.4e5f", "0a:1b:2c:3d:4e:5f", "0a:1b:2c:3d:4e",
      "0a:1b:2c:3d:4e:5g", "0a:1b-2c:3d:4e:5f", "", "0a:1b:2c:3d:4e:5f:", "00:00:5e:00:53:01:02:03",
      "00-00-5E-00-53-01-00-00-00-00-00-00-00-00-00-00-00-00-00-01", "0000.5e00.5301.0203",
      "0a1b.2c3d.4e5", "0a:1b:2c:3d:4e:5", " 0a:1b:2c:3d:4e:5f", "0a:1b:2c:3d:4e:5f ",
      "0a1b:2c3d:4e5f", "0a.1b.2c.3d.4e.5f", "+a:1b:2c:3d:4e:5f", "0x:1b:2c:3d:4e:5f",
      "0a1b.2c3d-4e5f", "0a:1b:2c:3d:4e:5f0",
  };
  auto replies = kopa::testing::CallGoPeer("records-parsemac", inputs);
  // Replies are matched to inputs by index, so a differing count has to stop the test before the
  // loop.
  ASSERT_EQ(replies.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto got = ValidateAndNormalizeMacAddress(inputs[i]);
    EXPECT_EQ(got.ok(), replies[i].ok) << inputs[i];
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), replies[i].out) << inputs[i];
  }
}

TEST(MacTest, NormalisesToLowerCaseColonForm) {
  EXPECT_EQ(ValidateAndNormalizeMacAddress("0A-1B-2C-3D-4E-5F").value(), "0a:1b:2c:3d:4e:5f");
  EXPECT_EQ(ValidateAndNormalizeMacAddress("0a1b.2c3d.4e5f").value(), "0a:1b:2c:3d:4e:5f");
  EXPECT_EQ(ValidateAndNormalizeMacAddress("0a:1b:2c:3d:4e").error().Message(),
            "address 0a:1b:2c:3d:4e: invalid MAC address");
}

TEST(MacTest, RandomAddressesAreLocalUnicastInUpperCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto mac = GenerateRandomMacAddress();
    ASSERT_TRUE(mac.ok());
    // With the low two bits of the first octet fixed at binary 10, its second digit can only be 2,
    // 6, A or E.
    ASSERT_THAT(*mac, ::testing::MatchesRegex("[0-9A-F][26AE](:[0-9A-F]{2}){5}"));
    seen.insert(*mac);
  }
  EXPECT_GT(seen.size(), 190u);  // random, not a constant
}

TEST(MacTest, RandomAddressSetsLocalBitAndClearsMulticastBit) {
  FixedRandom ones(0xFF), zeros(0x00);
  // 0xFF & 0xFC is 0xFC, and setting 0x02 gives 0xFE; a zero octet becomes 0x02. The other five
  // octets pass through unchanged.
  EXPECT_EQ(GenerateRandomMacAddress(ones).value(), "FE:FF:FF:FF:FF:FF");
  EXPECT_EQ(GenerateRandomMacAddress(zeros).value(), "02:00:00:00:00:00");
}

TEST(MacTest, FailingRandomSourceIsAnError) {
  FailingRandom failing;
  auto mac = GenerateRandomMacAddress(failing);
  ASSERT_FALSE(mac.ok());
  EXPECT_EQ(mac.error().Message(), "getrandom: no entropy");
}

TEST(MacTest, ConvertsToAndFromNumbers) {
  struct Case {
    std::string mac;
    int64_t n;
  } cases[] = {
      {"00:00:00:00:00:00", 0},
      {"00:00:00:00:01:00", 256},
      {"0a:1b:2c:3d:4e:5f", 0x0a1b2c3d4e5f},
      {"ff:ff:ff:ff:ff:ff", (int64_t{1} << 48) - 1},
  };
  // Each pair is checked in both directions, so the conversions must be inverses at these values,
  // including both ends of the 48-bit range.
  for (const auto& c : cases) {
    EXPECT_EQ(MacAddrToInt(ParseMAC(c.mac).value()), c.n) << c.mac;
    EXPECT_EQ(HardwareAddrString(IntToMacAddr(c.n)), c.mac) << c.n;
  }
  EXPECT_TRUE(IntToMacAddr(int64_t{1} << 48).empty());
  EXPECT_TRUE(IntToMacAddr(-1).empty());
}

TEST(MacTest, EightOctetAddressesBeyondInt64SaturateAndPrintTheParseError) {
  ::testing::internal::CaptureStdout();
  // This value is exactly INT64_MAX and prints nothing. The results of both calls are equal, so
  // the captured output is what tells a fit from saturation.
  int64_t fits = MacAddrToInt(ParseMAC("7f:ff:ff:ff:ff:ff:ff:ff").value());
  int64_t over = MacAddrToInt(ParseMAC("80:00:00:00:00:00:00:00").value());
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(fits, INT64_MAX);
  EXPECT_EQ(over, INT64_MAX);
  auto go = kopa::testing::CallGoPeer("records-parseint", "16:8000000000000000");
  ASSERT_TRUE(go.ok);
  // The peer's reply is the number, a space and then the error text. The part after the first
  // space, plus a newline, must match the captured output.
  ASSERT_TRUE(go.out.starts_with(std::to_string(over) + " "));
  EXPECT_EQ(printed, go.out.substr(go.out.find(' ') + 1) + "\n");
}

TEST(MacTest, RangeHandsOutEveryAddressInOrder) {
  auto range = GenerateAllMacAddressesWithinIntRange(10, 12);
  std::vector<std::string> got;
  while (auto addr = range.Next()) got.push_back(HardwareAddrString(*addr));
  EXPECT_THAT(got, ::testing::ElementsAre("00:00:00:00:00:0a", "00:00:00:00:00:0b", "00:00:00:00:00:0c"));
  // Asking again after the end still gives nothing.
  EXPECT_FALSE(range.Next().has_value());

  auto empty = GenerateAllMacAddressesWithinIntRange(12, 10);
  EXPECT_FALSE(empty.Next().has_value());

  // Stepping past INT64_MAX would overflow, so the range must finish without incrementing. The one
  // item is an empty address, since the number exceeds 48 bits, but it still counts as a value.
  auto single = GenerateAllMacAddressesWithinIntRange(INT64_MAX, INT64_MAX);
  EXPECT_TRUE(single.Next().has_value());
  EXPECT_FALSE(single.Next().has_value());
}

}  // namespace
}  // namespace kopa::utils
