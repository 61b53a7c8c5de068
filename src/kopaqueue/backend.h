// The queue's access to the store: the reads and the atomic moves every queue
// operation is built from. A task is handed out by moving it from its ready
// key to its reserved key, and taken back by the reverse move; the moves are
// store transactions, so of several takers of one task, in this process or in
// other controller processes sharing the store, exactly one succeeds.
//
// Two kinds of move:
//   - Move, MoveAndSet, MoveAndDelete read the key and commit in the manner of
//     software transactional memory (two round trips, re-run on conflict);
//   - MoveGuarded moves keys as the caller already read them: one
//     transaction, on condition that every key still has the mod revision it
//     was read with and no new key exists. A task completed, withdrawn,
//     extended or taken since the read makes it fail, and the failure tells
//     what the keys hold now.
//
// Plain requests go through the store access layer (deadline, one retry,
// metrics); transactions go to the client directly, under one deadline of
// the access layer's request timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/etcd/base_client.h"
#include "kopaqueue/ready_index.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"

namespace kopa::kopaqueue {

// The most tasks one guarded transaction moves: each costs two conditions,
// two writes and two failure reads, and the store allows 128 of each.
inline constexpr size_t kMaxMovesPerTransaction = 64;
// The most bytes of keys and values one guarded transaction carries, well
// below the store's 1.5 MiB request limit.
inline constexpr size_t kMaxMoveBytes = 1 << 20;

// One key to move as it was read; with no new key it is only deleted.
struct MoveStep {
  std::string key{};
  int64_t mod_revision = 0;
  std::string new_key{};
  std::string new_value{};
};

// What a guarded move did. When it did not move, seen holds per step what
// the store holds now: the old key (nullopt: gone) and whether the new key
// exists. revision is the store's revision of the commit or of those reads.
struct MoveOutcome {
  struct Seen {
    std::optional<etcdv3::KeyValue> current{};
    bool new_key_exists = false;
  };
  bool moved = false;
  int64_t revision = 0;
  std::vector<Seen> seen{};
};

// The new key and value of one read key (an empty key: delete it), or
// nullopt to leave the key out.
using MoveTransform =
    std::function<Result<std::optional<std::pair<std::string, std::string>>>(const std::string& key,
                                                                              const std::string& value)>;

struct BatchMoved {
  std::vector<MoveStep> moved{};  // empty when nothing moved
  bool ok = false;              // the prefix was empty, or a batch committed
  int64_t revision = 0;         // of the committing transaction
};

class QueueEtcdBackend : public db::etcd::BaseClient {
 public:
  QueueEtcdBackend() = default;
  explicit QueueEtcdBackend(db::etcd::BaseClient base) : BaseClient(std::move(base)) {}

  // Reads key; false (out untouched) when it does not exist. mod_revision,
  // when given, receives the key's mod revision.
  Result<bool> GetToString(const std::string& key, std::string& out, int64_t* mod_revision = nullptr) const;
  // At most limit keys under prefix (limit <= 0: all), in key order, with
  // values and mod revisions.
  Result<std::vector<ReadyEntry>> GetByPrefixWithLimit(const std::string& prefix, int64_t limit) const;
  // The first key under prefix; false when there is none.
  Result<bool> GetFirstByPrefix(const std::string& prefix, std::string& value, std::string* key = nullptr) const;

  // Puts key (attached to lease when not 0) and returns the put's revision.
  Result<int64_t> PutAtRevision(const std::string& key, const std::string& value, int64_t lease = 0) const;
  // Puts value under key on condition that the key still has mod_revision.
  // The outcome's seen[0].current holds the key as it is now when it failed.
  Result<MoveOutcome> PutIfUnchanged(const std::string& key, const std::string& value, int64_t mod_revision) const;

  // Moves key's value to new_key (attached to a new lease of ttl's whole
  // seconds when ttl > 0). "value not found" when key is absent or empty.
  Result<bool> Move(const std::string& key, const std::string& newKey, std::chrono::nanoseconds ttl) const;
  // As Move, writing value (the old value when value is empty); "value does
  // not exist" when key is absent or empty.
  Result<bool> MoveAndSet(const std::string& key, const std::string& newKey, const std::string& value,
                          std::chrono::nanoseconds ttl) const;
  // As Move, also deleting others; gives what it wrote under newKey. A key
  // that does not exist is no failure: "No such key " is logged and nothing
  // is written (nullopt). The lease the key was attached to is revoked in the
  // background.
  Result<std::optional<ReadyEntry>> MoveAndDelete(const std::string& key, const std::string& newKey,
                                                  std::chrono::nanoseconds ttl,
                                                  const std::vector<std::string>& others = {}) const;

  // All steps in one guarded transaction (at most kMaxMovesPerTransaction).
  Result<MoveOutcome> MoveGuarded(const std::vector<MoveStep>& steps) const;

  // Reads at most limit keys under prefix and moves the first batchSize of
  // them that transform keeps, in one guarded transaction; when that fails,
  // the next batch. ok with nothing moved when the prefix is empty.
  Result<BatchMoved> MoveManyInTransaction(const std::string& prefix, int64_t batchSize, int64_t limit,
                                           const MoveTransform& transform) const;

  // A lease of ttl's whole seconds (fraction dropped) for a written key.
  Result<int64_t> newLeaseOpt(std::chrono::nanoseconds ttl) const;

  // Follows every key under prefix from start_revision and hands each
  // response to apply, until the watch really ends (compaction, cancellation,
  // an authentication failure: a lost connection is resumed inside the
  // client) or ctx ends. Returns the end's error; ok when ctx ended.
  Error RunWatcherForPrefix(const Context& ctx, const std::string& prefix, int64_t start_revision,
                            const std::function<void(const etcdv3::WatchResponse&)>& apply) const;

 private:
  // A transaction under the request timeout.
  Result<etcdv3::TxnResponse> Txn(const etcdv3::TxnRequest& request) const;
  // The STM moves: read key, put it (or value) under newKey with a lease of
  // ttl when ttl is positive, delete it and others.
  Result<ReadyEntry> StmMove(const std::string& key, const std::string& newKey, const std::string& value,
                             std::chrono::nanoseconds ttl, const std::vector<std::string>& others,
                             const char* absent) const;
};

}  // namespace kopa::kopaqueue
