// An arbitrary-precision integer as the typed stream carries one (Go's
// *big.Int): a sign and a big-endian magnitude. It only holds and converts
// values; arithmetic is not needed by the records that carry one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace kopa::gob {

class BigInt {
 public:
  BigInt() = default;  // zero
  static BigInt FromInt64(int64_t v);
  static BigInt FromUint64(uint64_t v);
  // Sign and big-endian magnitude; leading zero bytes are dropped and a zero
  // magnitude is never negative.
  static BigInt FromMagnitude(bool negative, std::vector<uint8_t> magnitude);
  // Decimal text with an optional leading '-', digits only.
  static Result<BigInt> FromDecimal(std::string_view text);

  bool negative() const { return negative_; }
  bool IsZero() const { return magnitude_.empty(); }
  const std::vector<uint8_t>& magnitude() const { return magnitude_; }
  // The value when it fits.
  std::optional<int64_t> ToInt64() const;
  std::string ToDecimal() const;

  // Go's GobEncode form: a byte holding version 1 and the sign, then the magnitude.
  std::string GobEncode() const;
  Error GobDecode(std::string_view data);

  bool operator==(const BigInt&) const = default;

 private:
  bool negative_ = false;
  std::vector<uint8_t> magnitude_;  // big-endian, no leading zeros
};

}  // namespace kopa::gob
