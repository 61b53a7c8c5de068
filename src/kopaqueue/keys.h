// How a task of a named queue is named in the store and by callers.
//
//   store key:  queue/<queue>/<state>/<priority, at least 4 digits>/<task ID>
//   queue ID:   <state>/<priority>/<task ID>        (read within one queue)
//
// Within a state the store's byte order of keys is the serving order:
// priority first (lower first), then posting time, which leads the task ID.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/fields.h"
#include "platform/base/result.h"

namespace kopa::kopaqueue {

inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kReserved = "reserved";

// A key or queue ID that does not parse; its text is the message.
class MalformedKeyError final : public ErrorNode {
 public:
  explicit MalformedKeyError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  std::string TypeName() const override { return "*kopaqueue.MalformedKeyError"; }

 private:
  std::string message_;
};

struct QueueKey {
  static constexpr std::string_view kGoName = "QueueKey";
  static constexpr std::string_view kGoPackage = "kopaqueue";
  std::string QueueName;
  std::string State;
  uint64_t Priority = 0;
  std::string TaskID;

  std::string getKey() const;
  std::string getQueueID() const;
  bool operator==(const QueueKey&) const = default;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("QueueName", self.QueueName);
    v("State", self.State);
    v("Priority", self.Priority);
    v("TaskID", self.TaskID);
  }
};

QueueKey newQueueKey(std::string queueName, std::string state, uint64_t priority, std::string taskID);

// From a store key; the first element may be any text.
Result<QueueKey> queueKeyfromString(std::string_view key);
// From a queue ID of the queue named queueName. Any state text is accepted:
// one other than ready or reserved names a key that does not exist.
Result<QueueKey> queueKeyFromQueueID(std::string_view queueName, std::string_view id);

// The store keys of the task that the queue ID names in queueName, one per
// state (ready, then reserved): until the task is done it is under one of
// them, wherever reservations and their lapses have moved it.
Result<std::vector<std::string>> TaskKeysInEveryState(std::string_view queueName, std::string_view id);

// The prefixes of a queue's keys, each ending in "/" so that a queue never
// reaches into another whose name begins with its own (n1 and n10).
std::string QueuePrefix(std::string_view queueName);                           // queue/<name>/
// queue/<name>/<state>: a queue name holds no "/", so this selects exactly
// the queue's keys in that state.
std::string StatePrefix(std::string_view queueName, std::string_view state);

// Checks a text that becomes one element of a store key (a queue name, a
// node id): not empty, no "/", not "." or "..". The error names kind and
// text, e.g. `invalid queue name "a/b": it must not contain "/"`.
Error CheckKeyElement(std::string_view kind, std::string_view text);

// True for the queue ID of a task that a batch reservation took for good
// (KopaQueue::ReserveMany): it names the task's ready key, which is gone, and
// there is no reserved key to complete or extend.
bool IsTakenForGood(std::string_view queueID);

}  // namespace kopa::kopaqueue
