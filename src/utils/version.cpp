#include "utils/version.h"

#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "platform/gotext/strconv.h"

namespace kopa::utils {
namespace {

// Texts come from the controller and the node agents; the bound only guards
// against a stream of distinct junk versions.
constexpr size_t kMaxCachedVersions = 4096;

std::mutex versionsCacheLock;
std::map<std::string, Version, std::less<>> versionsCache;

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// A number as Go's strconv.ParseInt(s, 10, 64) reads it. Out of range, the
// value is the limit of its sign and the parse still fails.
bool ParseInt64(std::string_view s, int64_t& value) {
  auto parsed = gotext::ParseInt(s, 10, 64);
  if (parsed.ok()) {
    value = *parsed;
    return true;
  }
  value = 0;
  if (parsed.error().Is(gotext::ErrRange())) {
    value = s.starts_with('-') ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return false;
}

}  // namespace

Version ParseVersion(std::string_view text) {
  std::lock_guard lock(versionsCacheLock);
  if (auto it = versionsCache.find(text); it != versionsCache.end()) return it->second;

  std::vector<std::string_view> pieces = Split(text, '-');
  if (pieces.size() != 2) pieces.emplace_back();
  Version v;
  v.Build = std::string(pieces[1]);

  std::vector<std::string_view> numbers = Split(pieces[0], '.');
  if (numbers.size() != 3) return v;
  int64_t* fields[] = {&v.Major, &v.Minor, &v.Patch};
  for (size_t i = 0; i < 3; ++i) {
    if (!ParseInt64(numbers[i], *fields[i])) return v;
  }
  if (versionsCache.size() < kMaxCachedVersions) versionsCache.emplace(std::string(text), v);
  return v;
}

bool IsGreaterVersion(std::string_view serverVersion, std::string_view clientVersion) {
  Version server = ParseVersion(serverVersion);
  Version client = ParseVersion(clientVersion);
  if (server.Major != client.Major) return server.Major > client.Major;
  if (server.Minor != client.Minor) return server.Minor > client.Minor;
  if (server.Patch != client.Patch) return server.Patch > client.Patch;
  return server.Build != client.Build;
}

}  // namespace kopa::utils
