// Comparison of version texts of the form major.minor.patch-build, which
// decides whether a node agent is older than the controller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kopa::utils {

struct Version {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;
  std::string Build;

  bool operator==(const Version&) const = default;
};

// Parses "1.2.3-build". A text without exactly three dot-separated numbers
// gives zeros (keeping the build); a number that does not read stops the
// parse there, with it and the later ones 0 (a number too large for 64 bits
// keeps the limit of its sign). Fully parsed texts are cached.
Version ParseVersion(std::string_view text);

// Whether serverVersion is newer than clientVersion: a higher major, minor or
// patch number, or equal numbers with a different build text.
bool IsGreaterVersion(std::string_view serverVersion, std::string_view clientVersion);

}  // namespace kopa::utils
