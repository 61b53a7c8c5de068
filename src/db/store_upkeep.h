// Keeps the store from filling up unnoticed. etcd keeps every revision until
// it is compacted, and the standalone store's periodic compaction keeps half
// an hour of it, which a busy fleet writes faster than the quota allows. Once
// the quota is reached etcd raises its space alarm and refuses every write
// until someone compacts, defragments and disarms it.
//
// The upkeep looks at every member's database once a period: when the space
// in use passes the high-water mark it logs a WARNING and compacts the
// history older than what the controller's watches may still ask for; when a
// space alarm is raised it compacts, defragments member by member and
// disarms the alarm, logging each step. Each step is idempotent, so two
// controllers doing this at once do no harm.
//
//   db::StoreUpkeep upkeep(store, {.quota_bytes = 2LL << 30});
//   upkeep.WaitUntilWritable(true);  // before anything writes
//   upkeep.Start();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "db/etcd/base_client.h"

namespace kopa::db {

struct StoreUpkeepSettings {
  // The members' backend quota (etcd's --quota-backend-bytes).
  int64_t quota_bytes = int64_t{2} << 30;
  // Share of the quota in use above which the history is compacted.
  double high_water = 0.6;
  // Time between two looks at the store.
  std::chrono::nanoseconds period = std::chrono::seconds(10);
  // History kept by a compaction above the high-water mark: a watch whose
  // stream broke resumes from the last revision it saw, which is this recent.
  std::chrono::nanoseconds kept_history = std::chrono::minutes(1);
};

class StoreUpkeep {
 public:
  StoreUpkeep(etcd::BaseClient store, StoreUpkeepSettings settings)
      : store_(std::move(store)), settings_(settings) {}
  ~StoreUpkeep() { Stop(); }

  // One look at the store, as the background thread makes each period.
  // Returns what failed; the next look tries again.
  Error Check();
  // Clears a raised space alarm: compaction of all history (nothing can be
  // written meanwhile, so the watches have seen it all), defragmentation,
  // and disarming of every space alarm.
  Error ClearSpaceAlarm();
  // Returns once no alarm is raised on the store. Until then it says what it
  // waits for, at least once a period; with clear it clears the space alarm
  // itself, otherwise it waits for an operator to.
  void WaitUntilWritable(bool clear);

  // Checks once a period in a thread of its own, until Stop.
  void Start();
  void Stop();

 private:
  // The revision to compact up to above the high-water mark: the newest one
  // seen at least kept_history ago; 0 while none is that old.
  int64_t RevisionToKeep(int64_t current);
  Error CompactTo(int64_t revision);

  etcd::BaseClient store_;
  StoreUpkeepSettings settings_;
  // Revisions seen by the checks, oldest first.
  std::deque<std::pair<std::chrono::steady_clock::time_point, int64_t>> seen_;
  bool above_high_water_ = false;

  std::mutex mu_;
  std::condition_variable stop_signal_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kopa::db
