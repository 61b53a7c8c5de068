/*
 * Pins the digests to known values and checks that equality looks at length, at every position
 * tried and past a NUL byte.
 */
#include "platform/crypto/digest.h"

#include <gtest/gtest.h>

namespace kopa::platform::crypto {
namespace {

TEST(DigestTest, Sha256HexOfKnownInputs) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The explicit length of 3 keeps the NUL and the 'b' in the input.
  EXPECT_EQ(Sha256Hex(std::string("a\0b", 3)), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
  Sha256Digest raw = Sha256("abc");
  // The raw bytes must stand in the same order as the hex digits above.
  EXPECT_EQ(raw[0], 0xba);
  EXPECT_EQ(raw[31], 0xad);
}

TEST(DigestTest, ConstantTimeEqualComparesLengthAndEveryByte) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("token", "token"));
  EXPECT_FALSE(ConstantTimeEqual("token", "tokem"));
  EXPECT_FALSE(ConstantTimeEqual("token", "Token"));
  EXPECT_FALSE(ConstantTimeEqual("token", "token "));
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace kopa::platform::crypto
