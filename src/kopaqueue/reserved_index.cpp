/*
 * Keeps the times of each reserved task in a map and answers from it which reservations have
 * lapsed and which entries are stale. Reset replaces the map and ApplyWatch then edits it event by
 * event. Both decode the values before they take mu_, so other callers wait only for the change of
 * the map.
 */
#include "kopaqueue/reserved_index.h"

#include "cent_common/messages.h"
#include "kopaqueue/values.h"

namespace kopa::kopaqueue {

std::chrono::seconds ReleaseGrace(const cent_common::Task& task) {
  if (dynamic_cast<const cent_common::PullTemplateRequest*>(&task)) return std::chrono::seconds(30);
  if (dynamic_cast<const cent_common::SaveImageRequest*>(&task)) return std::chrono::seconds(60);
  return std::chrono::seconds(10);
}

ReservedIndex::Entry ReservedIndex::Read(const etcdv3::KeyValue& kv) {
  Entry entry;
  entry.mod_revision = kv.mod_revision;
  auto task = Decode(kv.value);
  // An entry that holds no task keeps its zeros: AnyLapsed passes it over, while Stale reports it
  // whatever its age.
  if (!task.ok() || !*task) return entry;
  entry.task = true;
  entry.expiry = (*task)->GetReserveExpiry();
  entry.grace = ReleaseGrace(**task).count();
  entry.created = (*task)->GetTimestamp();
  return entry;
}

void ReservedIndex::Reset(const std::vector<etcdv3::KeyValue>& kvs) {
  std::map<std::string, Entry> fresh;
  for (const etcdv3::KeyValue& kv : kvs) fresh.emplace(kv.key, Read(kv));
  std::lock_guard<std::mutex> guard(mu_);
  entries_ = std::move(fresh);
}

void ReservedIndex::ApplyWatch(const std::vector<etcdv3::Event>& events) {
  std::vector<Entry> read;
  // A deletion gets a blank entry so that read[i] stays in step with events[i].
  for (const etcdv3::Event& event : events) read.push_back(event.type == etcdv3::EventType::kPut ? Read(event.kv) : Entry{});
  std::lock_guard<std::mutex> guard(mu_);
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].type == etcdv3::EventType::kPut) {
      entries_[events[i].kv.key] = read[i];
    } else {
      entries_.erase(events[i].kv.key);
    }
  }
}

bool ReservedIndex::AnyLapsed(int64_t now) const {
  std::lock_guard<std::mutex> guard(mu_);
  for (const auto& [key, entry] : entries_) {
    // With expiry 1000 and grace 10, the task has not lapsed at 1010 but has at 1011.
    if (entry.expiry > 0 && now - entry.expiry > entry.grace) return true;
  }
  return false;
}

std::vector<StaleEntry> ReservedIndex::Stale(int64_t now, int64_t max_age) const {
  std::lock_guard<std::mutex> guard(mu_);
  std::vector<StaleEntry> stale;
  for (const auto& [key, entry] : entries_) {
    // A task without a creation time has no known age, so it is not reported for age.
    if (!entry.task || (entry.created > 0 && now - entry.created > max_age)) stale.push_back(StaleEntry{key, entry.task});
  }
  return stale;
}

size_t ReservedIndex::size() const {
  std::lock_guard<std::mutex> guard(mu_);
  return entries_.size();
}

}  // namespace kopa::kopaqueue
