// Ready tasks decoded once and shared. When a post wakes every query waiting
// on a queue, each query scores the same few ready values; decoding each
// value once for all of them, instead of once per query, keeps the cost of a
// wake-up from growing with the number of waiting nodes.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "cent_common/task.h"
#include "kopaqueue/ready_index.h"
#include "platform/base/error.h"

namespace kopa::kopaqueue {

// What a stored value decodes to: a task, no task (an empty value), or the
// decoding error.
struct DecodedTask {
  std::shared_ptr<const cent_common::Task> task;
  Error error;
};

// Decoded values by store key and revision, at most capacity of them; the
// oldest go first. Safe for use from any number of threads.
class DecodedTasks {
 public:
  explicit DecodedTasks(size_t capacity) : capacity_(capacity) {}

  // The decoded value of entry, decoding it when it was not seen at this
  // revision with this value.
  DecodedTask Get(const ReadyEntry& entry);

 private:
  struct Slot {
    int64_t mod_revision = 0;
    size_t value_hash = 0;
    DecodedTask decoded;
  };

  const size_t capacity_;
  std::mutex mu_;
  std::unordered_map<std::string, Slot> slots_;
  std::deque<std::string> order_;  // keys in order of first sight
};

// The process's cache, shared by the queries of every queue (store keys name
// their queue).
DecodedTasks& SharedDecodedTasks();

}  // namespace kopa::kopaqueue
