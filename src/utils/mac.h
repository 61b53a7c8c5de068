// MAC (hardware) addresses: parsing in the IEEE 802 text forms, the canonical
// lower-case text, random locally administered addresses and the mapping to
// and from numbers that the MAC pool counts with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "utils/random.h"

namespace kopa::utils {

// The octets of a hardware address (6, 8 or 20 of them when parsed).
using HardwareAddr = std::vector<uint8_t>;

// Parses 6, 8 or 20 octets written as hexadecimal pairs separated by ":" or
// "-", or as groups of four hexadecimal digits separated by ".". The error
// reads "address <input>: invalid MAC address".
Result<HardwareAddr> ParseMAC(std::string_view text);

// The octets as lower-case hexadecimal pairs joined by ":"; empty for none.
std::string HardwareAddrString(const HardwareAddr& addr);

// The input in lower-case colon form, or the parse error.
Result<std::string> ValidateAndNormalizeMacAddress(std::string_view text);

// Six random octets, unicast and locally administered, in upper-case colon
// form (06:A1:B2:C3:D4:E5). A failing random source is the error.
Result<std::string> GenerateRandomMacAddress(RandomSource& source = SecureRandom());

// The octets read as one big-endian number. Digits that do not fit a signed
// 64-bit number print the parse error on standard output and give INT64_MAX.
int64_t MacAddrToInt(const HardwareAddr& addr);

// The inverse of MacAddrToInt for 0 to 2^48-1: n as twelve hexadecimal digits
// in colon form, parsed. Outside that range the result is empty.
HardwareAddr IntToMacAddr(int64_t n);

// The addresses IntToMacAddr(i) for i from start to end inclusive, ascending,
// made one at a time as the consumer asks; empty when start > end.
class MacAddressRange {
 public:
  MacAddressRange(int64_t start, int64_t end) : next_(start), end_(end), done_(start > end) {}
  // The next address, or nothing once the range is used up.
  std::optional<HardwareAddr> Next();

 private:
  int64_t next_;
  int64_t end_;
  bool done_;
};

// Every address from start to end inclusive, handed out one at a time.
MacAddressRange GenerateAllMacAddressesWithinIntRange(int64_t start, int64_t end);

}  // namespace kopa::utils
