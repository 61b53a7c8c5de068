/*
 * Builds each store with an empty map and a zero update time, so that its first listing runs the
 * query. The registry shares ownership of its stores, so a caller holding one can go on using it
 * after its name is replaced or dropped.
 */
#include "controller/cache.h"

namespace kopa::controller {

CacheStore::CacheStore(std::chrono::nanoseconds cacheTime, QueryFunc queryFunc, const Clock& clock)
    : CacheTime(cacheTime), queryFunc(std::move(queryFunc)), clock_(clock), Items(std::make_shared<CacheItems>()) {}

Result<CacheSnapshot> CacheStore::List() {
  std::lock_guard lock(mu_);
  const Time now = clock_.Now();
  if (now.After(LastUpdated.Add(CacheTime))) {
    auto fresh = queryFunc();
    // Returning before both assignments leaves the old time in place, so the next call queries
    // again.
    if (!fresh.ok()) return fresh.error();
    Items = std::make_shared<const CacheItems>(std::move(*fresh));
    LastUpdated = now;
  }
  return Items;
}

void CacheStore::Clear() {
  std::lock_guard lock(mu_);
  LastUpdated = Time();
}

std::shared_ptr<CacheStore> InMemoryCache::NewStore(const std::string& name, std::chrono::nanoseconds cacheTime,
                                                    CacheStore::QueryFunc queryFunc, const Clock& clock) {
  auto store = std::make_shared<CacheStore>(cacheTime, std::move(queryFunc), clock);
  std::lock_guard lock(mu_);
  Stores[name] = store;
  return store;
}

std::shared_ptr<CacheStore> InMemoryCache::GetStore(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = Stores.find(name);
  return it == Stores.end() ? nullptr : it->second;
}

void InMemoryCache::Clear() {
  std::lock_guard lock(mu_);
  Stores.clear();
}

void InMemoryCache::ClearStore(const std::string& name) {
  // The registry's lock is released once GetStore returns, so waiting here for a store's running
  // query does not hold up other names.
  if (auto store = GetStore(name)) store->Clear();
}

InMemoryCache& GetInMemoryCacheInstance() {
  static auto* cache = new InMemoryCache();  // lives as long as the process
  return *cache;
}

}  // namespace kopa::controller
