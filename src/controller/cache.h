// A small in-memory cache of query results, each kept fresh for a while: the
// VLANs the fleet offers are gathered from every node record at most once per
// two minutes however many start requests ask.
//
//   auto& cache = GetInMemoryCacheInstance();
//   cache.NewStore("/vlan/", std::chrono::seconds(120), gather);
//   auto items = cache.GetStore("/vlan/")->List();   // runs gather when stale
//
// Callers get an immutable snapshot of the items: a refresh replaces the
// snapshot and never changes one a caller still reads.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/clock.h"
#include "platform/base/result.h"
#include "platform/http/park.h"

namespace kopa::controller {

using CacheItems = std::map<std::string, std::any>;
using CacheSnapshot = std::shared_ptr<const CacheItems>;

class CacheStore {
 public:
  using QueryFunc = std::function<Result<CacheItems>()>;

  CacheStore(std::chrono::nanoseconds cacheTime, QueryFunc queryFunc, const Clock& clock);

  // The items, queried afresh when older than the cache time; a failed
  // query is the error (the old items stay, and the next call queries
  // again). Concurrent callers share one query.
  Result<CacheSnapshot> List();
  // Makes the items stale.
  void Clear();

 private:
  const std::chrono::nanoseconds CacheTime;
  const QueryFunc queryFunc;
  const Clock& clock_;
  // Held across a query: concurrent callers wait for it (parked, as
  // handlers).
  platform::http::ParkingMutex mu_;
  Time LastUpdated;  // zero until the first successful query
  CacheSnapshot Items;
};

class InMemoryCache {
 public:
  // Makes a store under name, replacing any of that name.
  std::shared_ptr<CacheStore> NewStore(const std::string& name, std::chrono::nanoseconds cacheTime,
                                       CacheStore::QueryFunc queryFunc, const Clock& clock = SystemClock());
  // The store of that name, or null.
  std::shared_ptr<CacheStore> GetStore(const std::string& name) const;
  // Drops every store.
  void Clear();
  // Makes the named store's items stale.
  void ClearStore(const std::string& name);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<CacheStore>> Stores;
};

// The process's cache, made on first use.
InMemoryCache& GetInMemoryCacheInstance();

}  // namespace kopa::controller
