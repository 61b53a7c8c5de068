// SHA-256 digests and comparison of secrets in constant time.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kopa::platform::crypto {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::string_view data);
// The digest as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// Whether a and b are equal, in a time that depends on their lengths only.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace kopa::platform::crypto
