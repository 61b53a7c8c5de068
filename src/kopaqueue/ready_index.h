// The ready tasks of one queue as this process knows them, in serving order
// (store key order), kept current by the queue's store watch and by this
// process's own writes. Reservers take their candidates here instead of
// reading the store: the store is asked only to move a candidate, in a
// transaction guarded by the mod revision kept here, so a stale entry costs
// a failed move and never a wrong answer.
//
// Candidates are claimed before their move, so two threads of this process
// never race for one task; other processes may, and the loser's failed move
// tells this index what became of the task.
//
// News of a key is applied only when it is newer (by store revision) than
// what the index holds. Keys this process removed are remembered until the
// watch has passed the removal, so a late watch event cannot bring them back.
//
// Every value is decoded once, when it comes in (outside the index's lock):
// queries score the same decoded start requests however often they look.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cent_common/task.h"
#include "platform/base/error.h"
#include "platform/etcd/types.h"

namespace kopa::kopaqueue {

namespace etcdv3 = platform::etcd;

// What a stored value decodes to: a task, no task (an empty value), or the
// decoding error.
struct DecodedTask {
  std::shared_ptr<const cent_common::Task> task;
  Error error;
};
std::shared_ptr<const DecodedTask> DecodeValue(std::string_view value);

// A task too old to keep, or a value that is no task (task false).
struct StaleEntry {
  std::string key;
  bool task = true;
};

struct ReadyEntry {
  std::string key{};
  std::string value{};
  int64_t mod_revision = 0;
  // The value decoded; set on entries the index hands out.
  std::shared_ptr<const DecodedTask> decoded{};
};

class ReadyIndex {
 public:
  // True from the first Reset until MarkUnsynced: the index then follows
  // the store.
  bool synced() const;
  // Replaces the content with a consistent read of the ready tasks made at
  // revision; the watch goes on from revision + 1. How many keys were new
  // to the index.
  size_t Reset(const std::vector<etcdv3::KeyValue>& kvs, int64_t revision);
  // The watch has ended; the content may be out of date until the next Reset.
  void MarkUnsynced();

  // Events of the watch, in revision order; how many puts were news to the
  // index (a put this process noted already is not).
  size_t ApplyWatch(const std::vector<etcdv3::Event>& events);
  // This process put the entry (a post, a release); whether it was news to
  // the index (the watch may have brought it first).
  bool NotePut(const ReadyEntry& entry);
  // This process removed key at revision (moved it away or deleted it).
  void NoteGone(const std::string& key, int64_t revision);
  // What a failed guarded move read of key at revision (kv empty: absent).
  // Also gives the claim back.
  void Observe(const std::string& key, const std::optional<etcdv3::KeyValue>& kv, int64_t revision);

  // Claims up to count unclaimed entries in serving order, skipping entries
  // set aside, while their keys and values stay within max_bytes
  // (the first entry is always taken).
  std::vector<ReadyEntry> Claim(size_t count, size_t max_bytes = SIZE_MAX);
  // Gives a claim back without news of the key.
  void Unclaim(const std::string& key);
  // Sets the entry aside at mod_revision (its value does not decode, say)
  // and gives its claim back; Claim skips it until its value changes. True
  // the first time.
  bool SetAside(const std::string& key, int64_t mod_revision);

  // Up to limit unclaimed entries after the key `after` ("" from the first),
  // in serving order, entries set aside included, decoded and without their
  // stored text: the page a start-request query scores. A claimed entry is
  // on its way out, so it is left out.
  std::vector<ReadyEntry> Unclaimed(std::string_view after, size_t limit) const;
  // Claims key when it is unclaimed and still at mod_revision, giving its
  // stored text; nullopt otherwise (taken, changed or gone).
  std::optional<std::string> ClaimKey(const std::string& key, int64_t mod_revision);

  // The tasks created more than max_age seconds before now (Unix seconds),
  // and the values that are no task.
  std::vector<StaleEntry> Stale(int64_t now, int64_t max_age) const;

  size_t size() const;

 private:
  struct Slot {
    std::string value;
    int64_t mod_revision = 0;
    std::shared_ptr<const DecodedTask> decoded;
    bool claimed = false;
    int64_t aside_revision = 0;
  };

  // With mu_ held.
  // Whether the entry was news.
  bool Upsert(const std::string& key, const std::string& value, int64_t mod_revision,
              std::shared_ptr<const DecodedTask> decoded);
  void Remove(const std::string& key, int64_t revision);
  void Remember(const std::string& key, int64_t revision);
  void Prune();

  mutable std::mutex mu_;
  std::map<std::string, Slot, std::less<>> entries_;
  // Keys this process removed, with the revision, until the watch passes it.
  std::map<std::string, int64_t, std::less<>> gone_;
  // The newest revision the watch (or the seed read) has delivered.
  int64_t watched_revision_ = 0;
  bool synced_ = false;
};

}  // namespace kopa::kopaqueue
