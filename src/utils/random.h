// Random bytes and the identifiers and tokens made from them. A failing
// secure source is always an error: no identifier is ever made of zeros.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace kopa::utils {

// A source of random bytes; a seam so that tests can make it fail.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills out completely, or returns the error and leaves out unspecified.
  virtual Error Read(std::span<uint8_t> out) = 0;
};

// The operating system's secure source (getrandom(2)).
RandomSource& SecureRandom();

// A random version-4 UUID in its 36-character lower-case text form.
Result<std::string> MakeUUID(RandomSource& source = SecureRandom());

// n random bytes as unpadded URL-safe Base64 text (27 characters for 20
// bytes, 54 for 40). A failing random source is the error.
Result<std::string> MakeRandomStringWithLength(size_t n, RandomSource& source = SecureRandom());

// One element of a non-empty list, chosen uniformly by a non-secure generator.
const std::string& PickRandomString(const std::vector<std::string>& list);

}  // namespace kopa::utils
