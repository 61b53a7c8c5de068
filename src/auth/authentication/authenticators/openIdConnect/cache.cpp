/*
 * Keeps two bounded maps keyed by token digests: users with their expiry, and tokens recently
 * found inactive. userCacher mirrors its entries in by_expiry_, so set can evict and clean can
 * sweep from the front; both containers must change together under the exclusive lock. get returns
 * a copy and does not judge the expiry, which is left to the caller.
 */
#include "auth/authentication/authenticators/openIdConnect/cache.h"

#include <mutex>

namespace kopa::auth::openIdConnect {

namespace {

TokenDigest DigestOf(std::string_view token) { return platform::crypto::Sha256(token); }

}  // namespace

// Needs the exclusive lock held. Entries may share an expiry, so the digest picks the right one;
// the cache entry goes last because the loop still reads it.
void userCacher::EraseLocked(std::unordered_map<TokenDigest, cachedUser, DigestHash>::iterator it) {
  auto [first, last] = by_expiry_.equal_range(it->second.expiry);
  for (auto e = first; e != last; ++e) {
    if (e->second == it->first) {
      by_expiry_.erase(e);
      break;
    }
  }
  cache.erase(it);
}

void userCacher::set(std::string_view accessToken, User user, Time expiry) {
  TokenDigest key = DigestOf(accessToken);
  std::unique_lock guard(lock);
  // Removing the old entry first means that renewing a token in a full cache evicts no other.
  if (auto it = cache.find(key); it != cache.end()) EraseLocked(it);
  while (!cache.empty() && cache.size() >= capacity_) EraseLocked(cache.find(by_expiry_.begin()->second));
  cache.emplace(key, cachedUser{std::move(user), expiry});
  by_expiry_.emplace(expiry, key);
}

std::optional<cachedUser> userCacher::get(std::string_view accessToken) const {
  TokenDigest key = DigestOf(accessToken);
  std::shared_lock guard(lock);
  auto it = cache.find(key);
  if (it == cache.end()) return std::nullopt;
  return it->second;
}

void userCacher::clean(Time now) {
  std::unique_lock guard(lock);
  // An entry that expires exactly at now stays.
  while (!by_expiry_.empty() && by_expiry_.begin()->first.Before(now)) {
    cache.erase(by_expiry_.begin()->second);
    by_expiry_.erase(by_expiry_.begin());
  }
}

size_t userCacher::size() const {
  std::shared_lock guard(lock);
  return cache.size();
}

void negativeCache::add(std::string_view accessToken, Time now) {
  std::unique_lock guard(lock);
  // Expired entries go first. If the map is still full it is emptied, and contains then answers
  // false for the forgotten tokens.
  if (until_.size() >= capacity_) {
    std::erase_if(until_, [&](const auto& entry) { return entry.second.Before(now); });
    if (until_.size() >= capacity_) until_.clear();
  }
  until_[DigestOf(accessToken)] = now.Add(ttl_);
}

bool negativeCache::contains(std::string_view accessToken, Time now) const {
  TokenDigest key = DigestOf(accessToken);
  std::shared_lock guard(lock);
  auto it = until_.find(key);
  return it != until_.end() && now.Before(it->second);
}

}  // namespace kopa::auth::openIdConnect
