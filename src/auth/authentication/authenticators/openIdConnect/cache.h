// The users of introspected access tokens, keyed by the tokens' SHA-256
// digests so that no token is kept in memory as such, with a cap on the
// entries; and a short-lived memory of tokens the provider called inactive.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <chrono>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "auth/user.h"
#include "platform/crypto/digest.h"
#include "platform/base/time.h"

namespace kopa::auth::openIdConnect {

using TokenDigest = platform::crypto::Sha256Digest;

struct DigestHash {
  size_t operator()(const TokenDigest& d) const {
    size_t h;
    static_assert(sizeof h <= sizeof(TokenDigest));
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

struct cachedUser {
  User user;
  Time expiry;
};

class userCacher {
 public:
  explicit userCacher(size_t capacity) : capacity_(capacity) {}

  // Replaces the token's entry; when full, the entry expiring first leaves.
  void set(std::string_view accessToken, User user, Time expiry);
  std::optional<cachedUser> get(std::string_view accessToken) const;
  // Drops every entry whose expiry lies before now.
  void clean(Time now);
  size_t size() const;

 private:
  void EraseLocked(std::unordered_map<TokenDigest, cachedUser, DigestHash>::iterator it);

  const size_t capacity_;
  mutable std::shared_mutex lock;
  std::unordered_map<TokenDigest, cachedUser, DigestHash> cache;
  std::multimap<Time, TokenDigest, bool (*)(const Time&, const Time&)> by_expiry_{
      +[](const Time& a, const Time& b) { return a.Before(b); }};
};

// Tokens the provider answered as inactive, remembered for a short time so
// that a repeated dead token costs no provider call.
class negativeCache {
 public:
  negativeCache(size_t capacity, std::chrono::nanoseconds ttl) : capacity_(capacity), ttl_(ttl) {}
  void add(std::string_view accessToken, Time now);
  bool contains(std::string_view accessToken, Time now) const;

 private:
  const size_t capacity_;
  const std::chrono::nanoseconds ttl_;
  mutable std::shared_mutex lock;
  std::unordered_map<TokenDigest, Time, DigestHash> until_;
};

}  // namespace kopa::auth::openIdConnect
