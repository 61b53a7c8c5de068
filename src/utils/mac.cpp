/*
 * Converts hardware addresses between text, octets and numbers. ParseMAC picks the text form from
 * the separator it finds, checks the length before it reads digits, and fills an octet vector;
 * normalising is that parse followed by the lower-case printer. Random addresses skip the parser
 * and are printed in upper case from freshly read octets. The numeric side goes through big-endian
 * octets, and MacAddressRange keeps a cursor that it converts one step at a time.
 */
#include "utils/mac.h"

#include <cstdio>
#include <limits>

namespace kopa::utils {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two hexadecimal digits at the start of s; when s goes on, the next
// character must be sep.
bool ReadPair(std::string_view s, char sep, uint8_t& out) {
  if (s.size() < 2) return false;
  // The last pair ends the text, so a separator is demanded only when something follows the two
  // digits.
  if (s.size() > 2 && s[2] != sep) return false;
  int hi = HexValue(s[0]), lo = HexValue(s[1]);
  if (hi < 0 || lo < 0) return false;
  out = static_cast<uint8_t>(hi * 16 + lo);
  return true;
}

bool ValidOctetCount(size_t n) { return n == 6 || n == 8 || n == 20; }

Error InvalidMAC(std::string_view text) {
  if (text.empty()) return NewError("invalid MAC address");
  return NewError("address " + std::string(text) + ": invalid MAC address");
}

std::string JoinOctets(const HardwareAddr& addr, const char* digits) {
  std::string out;
  for (size_t i = 0; i < addr.size(); ++i) {
    if (i > 0) out += ':';
    out += digits[addr[i] >> 4];
    out += digits[addr[i] & 0xF];
  }
  return out;
}

}  // namespace

Result<HardwareAddr> ParseMAC(std::string_view s) {
  // The shortest accepted text is six octets in dotted form, 14 characters. This check also keeps
  // the reads of s[2] and s[4] in bounds.
  if (s.size() < 14) return InvalidMAC(s);
  HardwareAddr hw;
  if (s[2] == ':' || s[2] == '-') {
    // n octets take 3n - 1 characters, so 17 characters give 18 / 3 = 6 octets. A trailing
    // separator makes 18, and 19 is not divisible by 3.
    if ((s.size() + 1) % 3 != 0) return InvalidMAC(s);
    size_t n = (s.size() + 1) / 3;
    if (!ValidOctetCount(n)) return InvalidMAC(s);
    hw.resize(n);
    for (size_t i = 0, x = 0; i < n; ++i, x += 3) {
      if (!ReadPair(s.substr(x), s[2], hw[i])) return InvalidMAC(s);
    }
  } else if (s[4] == '.') {
    if ((s.size() + 1) % 5 != 0) return InvalidMAC(s);
    // Five characters, counting the dot, carry two octets: 14 characters give 2 * 15 / 5 = 6.
    size_t n = 2 * (s.size() + 1) / 5;
    if (!ValidOctetCount(n)) return InvalidMAC(s);
    hw.resize(n);
    for (size_t i = 0, x = 0; i < n; i += 2, x += 5) {
      // The first pair is cut to two characters because no separator stands inside a group. The
      // second sees the rest of the text, so a dot must follow it unless the text ends.
      if (!ReadPair(s.substr(x, 2), 0, hw[i]) || !ReadPair(s.substr(x + 2), s[4], hw[i + 1])) {
        return InvalidMAC(s);
      }
    }
  } else {
    return InvalidMAC(s);
  }
  return hw;
}

std::string HardwareAddrString(const HardwareAddr& addr) { return JoinOctets(addr, kLowerHex); }

Result<std::string> ValidateAndNormalizeMacAddress(std::string_view text) {
  auto hw = ParseMAC(text);
  if (!hw.ok()) return hw.error();
  return HardwareAddrString(*hw);
}

Result<std::string> GenerateRandomMacAddress(RandomSource& source) {
  HardwareAddr hw(6);
  if (Error err = source.Read(hw); !err.ok()) return err;
  hw[0] = (hw[0] & 0xFC) | 0x02;  // unicast, locally administered
  return JoinOctets(hw, kUpperHex);
}

int64_t MacAddrToInt(const HardwareAddr& addr) {
  std::string digits;
  for (uint8_t b : addr) {
    digits += kLowerHex[b >> 4];
    digits += kLowerHex[b & 0xF];
  }
  if (digits.empty()) {
    std::printf("strconv.ParseInt: parsing \"\": invalid syntax\n");
    return 0;
  }
  size_t first = digits.find_first_not_of('0');
  // Leading zeros don't count towards the size. Sixteen significant digits fit only when the first
  // is 7 or less; all zeros leave first at npos and fall through to 0.
  if (first != std::string::npos && (digits.size() - first > 16 ||
                                     (digits.size() - first == 16 && digits[first] >= '8'))) {
    std::printf("strconv.ParseInt: parsing \"%s\": value out of range\n", digits.c_str());
    return std::numeric_limits<int64_t>::max();
  }
  uint64_t value = 0;
  for (char c : digits) value = value * 16 + static_cast<uint64_t>(HexValue(c));
  return static_cast<int64_t>(value);
}

HardwareAddr IntToMacAddr(int64_t n) {
  constexpr int64_t kMax = (int64_t{1} << 48) - 1;
  if (n < 0 || n > kMax) return {};
  HardwareAddr hw(6);
  // Fills from the last octet back: 256 puts 0 in hw[5] and 1 in hw[4].
  for (int i = 5; i >= 0; --i, n >>= 8) hw[i] = static_cast<uint8_t>(n & 0xFF);
  return hw;
}

std::optional<HardwareAddr> MacAddressRange::Next() {
  if (done_) return std::nullopt;
  // A number outside 0 to 2^48-1 becomes an empty address that is still handed out; the end of the
  // range is nullopt alone.
  HardwareAddr addr = IntToMacAddr(next_);
  if (next_ == end_) {
    done_ = true;  // never steps past end, which may be INT64_MAX
  } else {
    ++next_;
  }
  return addr;
}

MacAddressRange GenerateAllMacAddressesWithinIntRange(int64_t start, int64_t end) {
  return MacAddressRange(start, end);
}

}  // namespace kopa::utils
