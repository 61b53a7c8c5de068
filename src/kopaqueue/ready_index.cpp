/*
 * Full reads, watch events and this process's own writes meet in one map ordered by key, and store
 * revisions decide which news still counts. A removal noted ahead of the watch leaves a marker in
 * gone_, which blocks older puts until watched_revision_ reaches it. Claim and ClaimKey hide an
 * entry from other takers until it is removed or Observe, Unclaim or SetAside gives it back. One
 * mutex guards all of this, and the private helpers expect it to be held.
 */
#include "kopaqueue/ready_index.h"

#include <algorithm>

#include "kopaqueue/values.h"

namespace kopa::kopaqueue {

// The result is never null: a failed decode leaves task null and fills error. Stale depends on
// this when it dereferences decoded unchecked.
std::shared_ptr<const DecodedTask> DecodeValue(std::string_view value) {
  auto decoded = std::make_shared<DecodedTask>();
  auto task = Decode(value);
  if (task.ok()) {
    decoded->task = std::move(*task);
  } else {
    decoded->error = task.error();
  }
  return decoded;
}

namespace {

// The decoded values of the puts among events, in order (null for deletes).
std::vector<std::shared_ptr<const DecodedTask>> DecodePuts(const std::vector<etcdv3::Event>& events) {
  std::vector<std::shared_ptr<const DecodedTask>> decoded;
  decoded.reserve(events.size());
  for (const etcdv3::Event& event : events) {
    // The null for a delete keeps this list aligned with events, so ApplyWatch can pair them by
    // position.
    decoded.push_back(event.type == etcdv3::EventType::kPut ? DecodeValue(event.kv.value) : nullptr);
  }
  return decoded;
}

}  // namespace

bool ReadyIndex::synced() const {
  std::lock_guard<std::mutex> guard(mu_);
  return synced_;
}

size_t ReadyIndex::Reset(const std::vector<etcdv3::KeyValue>& kvs, int64_t revision) {
  std::vector<std::shared_ptr<const DecodedTask>> decoded;
  decoded.reserve(kvs.size());
  for (const etcdv3::KeyValue& kv : kvs) decoded.push_back(DecodeValue(kv.value));
  std::lock_guard<std::mutex> guard(mu_);
  std::map<std::string, Slot, std::less<>> fresh;
  size_t news = 0;
  for (size_t i = 0; i < kvs.size(); ++i) {
    const etcdv3::KeyValue& kv = kvs[i];
    Slot slot{kv.value, kv.mod_revision, std::move(decoded[i])};
    if (auto old = entries_.find(kv.key); old != entries_.end()) {
      // A claim survives the reset because its holder may still be moving the task. Being set
      // aside survives only while the revision, and so the value, is the same.
      slot.claimed = old->second.claimed;
      if (old->second.mod_revision == kv.mod_revision) slot.aside_revision = old->second.aside_revision;
    } else {
      ++news;
    }
    fresh.emplace(kv.key, std::move(slot));
  }
  // Writes of this process newer than the read stay; the watch confirms them.
  for (auto& [key, slot] : entries_) {
    // With a read at 110, an absent entry written at 120 stays, while one written at 105 is
    // dropped because it was gone by the time of the read.
    if (slot.mod_revision > revision && !fresh.count(key)) fresh.emplace(key, slot);
  }
  entries_ = std::move(fresh);
  watched_revision_ = revision;
  for (auto it = gone_.begin(); it != gone_.end(); ++it) {
    auto entry = entries_.find(it->first);
    // A key read with revision 90 but removed here at 115 is taken out again; one put back at 118
    // stays.
    if (entry != entries_.end() && entry->second.mod_revision < it->second) entries_.erase(entry);
  }
  Prune();
  synced_ = true;
  return news;
}

void ReadyIndex::MarkUnsynced() {
  std::lock_guard<std::mutex> guard(mu_);
  synced_ = false;
}

bool ReadyIndex::Upsert(const std::string& key, const std::string& value, int64_t mod_revision,
                        std::shared_ptr<const DecodedTask> decoded) {
  if (auto gone = gone_.find(key); gone != gone_.end()) {
    // With a removal at 115, a put at 115 or below is refused as old, while one at 118 clears the
    // marker and goes in.
    if (gone->second >= mod_revision) return false;
    gone_.erase(gone);
  }
  auto [it, inserted] = entries_.try_emplace(key);
  Slot& slot = it->second;
  // Equal revisions are refused too, so a put that arrives both from this process and from the
  // watch is news only once.
  if (!inserted && slot.mod_revision >= mod_revision) return false;
  slot.value = value;
  slot.mod_revision = mod_revision;
  slot.decoded = std::move(decoded);
  // A new value may be claimed again even if the former one was set aside. An existing claim is
  // left alone.
  slot.aside_revision = 0;
  return true;
}

void ReadyIndex::Remove(const std::string& key, int64_t revision) {
  auto it = entries_.find(key);
  // The comparison keeps an entry that was put again after the removal being reported.
  if (it != entries_.end() && it->second.mod_revision < revision) entries_.erase(it);
}

void ReadyIndex::Remember(const std::string& key, int64_t revision) {
  // The watch has already passed this revision, so no older event can still arrive and no marker
  // is needed.
  if (revision <= watched_revision_) return;
  int64_t& gone = gone_[key];
  gone = std::max(gone, revision);
}

void ReadyIndex::Prune() {
  std::erase_if(gone_, [&](const auto& entry) { return entry.second <= watched_revision_; });
}

size_t ReadyIndex::ApplyWatch(const std::vector<etcdv3::Event>& events) {
  auto decoded = DecodePuts(events);
  std::lock_guard<std::mutex> guard(mu_);
  size_t news = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const etcdv3::Event& event = events[i];
    if (event.type == etcdv3::EventType::kPut) {
      if (Upsert(event.kv.key, event.kv.value, event.kv.mod_revision, std::move(decoded[i]))) ++news;
    } else {
      Remove(event.kv.key, event.kv.mod_revision);
    }
    // Only this index's own events advance the revision, so it can lag behind the store, and
    // markers then simply stay longer.
    watched_revision_ = std::max(watched_revision_, event.kv.mod_revision);
  }
  Prune();
  return news;
}

bool ReadyIndex::NotePut(const ReadyEntry& entry) {
  // A decoded value supplied by the caller is reused; otherwise decoding happens before the lock
  // is taken.
  auto decoded = entry.decoded ? entry.decoded : DecodeValue(entry.value);
  std::lock_guard<std::mutex> guard(mu_);
  // At or below the watched revision the watch has delivered this put, and
  // whatever became of the key afterwards.
  if (entry.mod_revision <= watched_revision_) return false;
  return Upsert(entry.key, entry.value, entry.mod_revision, std::move(decoded));
}

void ReadyIndex::NoteGone(const std::string& key, int64_t revision) {
  std::lock_guard<std::mutex> guard(mu_);
  // Removing handles what is known now; remembering handles a put event for the key that the watch
  // has yet to deliver.
  Remove(key, revision);
  Remember(key, revision);
}

void ReadyIndex::Observe(const std::string& key, const std::optional<etcdv3::KeyValue>& kv, int64_t revision) {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;  // the watch already told; nothing to bring back
  if (!kv) {
    Remove(key, revision);
    Remember(key, revision);
    // Remove spares an entry newer than the failed move's read, and that entry must become
    // claimable again.
    if (auto left = entries_.find(key); left != entries_.end()) left->second.claimed = false;
    return;
  }
  // If the index already holds this revision or a newer one, nothing changes here, but the claim
  // is still given back below.
  Upsert(key, kv->value, kv->mod_revision, DecodeValue(kv->value));
  if (auto left = entries_.find(key); left != entries_.end()) left->second.claimed = false;
}

std::vector<ReadyEntry> ReadyIndex::Claim(size_t count, size_t max_bytes) {
  std::lock_guard<std::mutex> guard(mu_);
  std::vector<ReadyEntry> claimed;
  size_t bytes = 0;
  for (auto& [key, slot] : entries_) {
    if (claimed.size() >= count) break;
    if (slot.claimed || slot.aside_revision == slot.mod_revision) continue;
    size_t size = key.size() + slot.value.size();
    // Stops instead of looking for a smaller entry, which keeps the serving order: with a limit of
    // 100 and sizes 60, 50 and 10, only the first is claimed.
    if (!claimed.empty() && bytes + size > max_bytes) break;
    bytes += size;
    slot.claimed = true;
    claimed.push_back(ReadyEntry{key, slot.value, slot.mod_revision, slot.decoded});
  }
  return claimed;
}

void ReadyIndex::Unclaim(const std::string& key) {
  std::lock_guard<std::mutex> guard(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) it->second.claimed = false;
}

bool ReadyIndex::SetAside(const std::string& key, int64_t mod_revision) {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = entries_.find(key);
  // True is also the answer when the entry is gone or, below, has changed; neither is then set
  // aside, and a changed entry still loses its claim.
  if (it == entries_.end()) return true;
  it->second.claimed = false;
  if (it->second.mod_revision != mod_revision) return true;
  bool first = it->second.aside_revision != mod_revision;
  it->second.aside_revision = mod_revision;
  return first;
}

std::vector<ReadyEntry> ReadyIndex::Unclaimed(std::string_view after, size_t limit) const {
  std::lock_guard<std::mutex> guard(mu_);
  std::vector<ReadyEntry> page;
  // The search starts strictly after the given key, so passing the last key of one page continues
  // with the next.
  for (auto it = entries_.upper_bound(after); it != entries_.end() && page.size() < limit; ++it) {
    if (it->second.claimed) continue;
    page.push_back(ReadyEntry{it->first, "", it->second.mod_revision, it->second.decoded});
  }
  return page;
}

std::optional<std::string> ReadyIndex::ClaimKey(const std::string& key, int64_t mod_revision) {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = entries_.find(key);
  // The lock was free since the caller saw the key, so claim and revision are checked again before
  // the text is handed out.
  if (it == entries_.end() || it->second.claimed || it->second.mod_revision != mod_revision) return std::nullopt;
  it->second.claimed = true;
  return it->second.value;
}

std::vector<StaleEntry> ReadyIndex::Stale(int64_t now, int64_t max_age) const {
  std::lock_guard<std::mutex> guard(mu_);
  std::vector<StaleEntry> stale;
  for (const auto& [key, slot] : entries_) {
    const auto& task = slot.decoded->task;
    int64_t created = task ? task->GetTimestamp() : 0;
    // A timestamp of 0 or less never counts as old. With max_age 60 and now 1000, a task created
    // at 940 is kept and one from 939 is stale. Claimed entries are listed as well.
    if (!task || (created > 0 && now - created > max_age)) stale.push_back(StaleEntry{key, task != nullptr});
  }
  return stale;
}

size_t ReadyIndex::size() const {
  std::lock_guard<std::mutex> guard(mu_);
  return entries_.size();
}

}  // namespace kopa::kopaqueue
