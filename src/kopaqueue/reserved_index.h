// The reserved tasks of one queue as this process knows them from the store
// watch: what housekeeping needs of each (its reservation's expiry and grace,
// its age) without reading the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cent_common/task.h"
#include "kopaqueue/ready_index.h"
#include "platform/etcd/types.h"

namespace kopa::kopaqueue {

namespace etcdv3 = platform::etcd;

// How long after its reservation expired a task is left to its node: 30 s for
// a template pull, 60 s for an image save, 10 s for everything else.
std::chrono::seconds ReleaseGrace(const cent_common::Task& task);

class ReservedIndex {
 public:
  // Replaces the content with a read of the reserved tasks.
  void Reset(const std::vector<etcdv3::KeyValue>& kvs);
  // Events of the watch, in revision order.
  void ApplyWatch(const std::vector<etcdv3::Event>& events);

  // Whether a task's reservation expired more than its grace before now
  // (Unix seconds); tasks with expiry 0 never lapse.
  bool AnyLapsed(int64_t now) const;
  // The tasks created more than max_age seconds before now, and the values
  // that are no task.
  std::vector<StaleEntry> Stale(int64_t now, int64_t max_age) const;
  size_t size() const;

 private:
  struct Entry {
    int64_t mod_revision = 0;
    bool task = false;  // the value holds a task
    int64_t expiry = 0;
    int64_t grace = 0;
    int64_t created = 0;
  };
  static Entry Read(const etcdv3::KeyValue& kv);

  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace kopa::kopaqueue
