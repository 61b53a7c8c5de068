/*
 * Converts arbitrary-size integers between machine integers, decimal text and Go's binary form.
 * Everything passes through a sign and a big-endian byte magnitude that FromMagnitude keeps
 * canonical: no leading zero bytes, and no negative zero. The defaulted equality and IsZero depend
 * on that form.
 */
#include "platform/gob/big_int.h"

#include <algorithm>

namespace kopa::gob {
namespace {

constexpr uint8_t kGobVersion = 1;

// An all-zero input comes back empty, which is how zero is represented.
std::vector<uint8_t> Trimmed(std::vector<uint8_t> magnitude) {
  auto first = std::find_if(magnitude.begin(), magnitude.end(), [](uint8_t b) { return b != 0; });
  magnitude.erase(magnitude.begin(), first);
  return magnitude;
}

}  // namespace

BigInt BigInt::FromUint64(uint64_t v) {
  std::vector<uint8_t> bytes;
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(v >> shift));
  return FromMagnitude(false, std::move(bytes));
}

BigInt BigInt::FromInt64(int64_t v) {
  // Negating in unsigned arithmetic avoids overflow for INT64_MIN, whose magnitude is 2^63.
  uint64_t magnitude = v < 0 ? ~static_cast<uint64_t>(v) + 1 : static_cast<uint64_t>(v);
  BigInt b = FromUint64(magnitude);
  // Setting the sign directly keeps zero non-negative, because v < 0 implies a non-empty
  // magnitude.
  b.negative_ = v < 0;
  return b;
}

BigInt BigInt::FromMagnitude(bool negative, std::vector<uint8_t> magnitude) {
  BigInt b;
  b.magnitude_ = Trimmed(std::move(magnitude));
  b.negative_ = negative && !b.magnitude_.empty();
  return b;
}

Result<BigInt> BigInt::FromDecimal(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty()) return NewError("invalid decimal integer \"" + std::string(text) + "\"");
  // Little-endian base-256 accumulator: multiply by 10 and add each digit.
  std::vector<uint8_t> little;
  for (char c : digits) {
    if (c < '0' || c > '9') return NewError("invalid decimal integer \"" + std::string(text) + "\"");
    unsigned carry = static_cast<unsigned>(c - '0');
    // For "256" the bytes go from {2} to {25}, then 25 * 10 + 6 = 256 leaves {0} with carry 1,
    // giving {0, 1}. The carry never exceeds 9, so one extra byte per digit is enough. Leading
    // zeros in the text add no bytes.
    for (uint8_t& b : little) {
      unsigned v = b * 10u + carry;
      b = static_cast<uint8_t>(v);
      carry = v >> 8;
    }
    if (carry != 0) little.push_back(static_cast<uint8_t>(carry));
  }
  std::reverse(little.begin(), little.end());
  return FromMagnitude(negative, std::move(little));
}

std::optional<int64_t> BigInt::ToInt64() const {
  if (magnitude_.size() > 8) return std::nullopt;
  uint64_t v = 0;
  for (uint8_t b : magnitude_) v = (v << 8) | b;
  if (!negative_) {
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  // The negative side reaches one further than the positive, so -2^63 still fits.
  if (v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
  return static_cast<int64_t>(~v + 1);
}

std::string BigInt::ToDecimal() const {
  if (magnitude_.empty()) return "0";
  std::vector<uint8_t> work = magnitude_;  // big-endian, divided by 10 in place
  std::string digits;
  size_t start = 0;
  // Each pass is a long division by 10 whose remainder is the next digit from the right. {1, 0}
  // (256) yields 6 and leaves 25, then 5, then 2; the final reverse gives "256".
  while (start < work.size()) {
    unsigned rest = 0;
    for (size_t i = start; i < work.size(); ++i) {
      unsigned v = (rest << 8) | work[i];
      work[i] = static_cast<uint8_t>(v / 10);
      rest = v % 10;
    }
    digits.push_back(static_cast<char>('0' + rest));
    while (start < work.size() && work[start] == 0) ++start;
  }
  if (negative_) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::string BigInt::GobEncode() const {
  // The version sits above the sign bit, so the first byte is 2 for non-negative and 3 for
  // negative values.
  std::string out(1, static_cast<char>((kGobVersion << 1) | (negative_ ? 1 : 0)));
  out.append(magnitude_.begin(), magnitude_.end());
  return out;
}

Error BigInt::GobDecode(std::string_view data) {
  if (data.empty()) {  // the sender's nil or zero value
    *this = BigInt();
    return Error();
  }
  auto head = static_cast<uint8_t>(data.front());
  // An unsupported version returns before the current value is touched.
  if ((head >> 1) != kGobVersion) {
    return NewError("Int.GobDecode: encoding version " + std::to_string(head >> 1) + " not supported");
  }
  *this = FromMagnitude((head & 1) != 0, std::vector<uint8_t>(data.begin() + 1, data.end()));
  return Error();
}

}  // namespace kopa::gob
