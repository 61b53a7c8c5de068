// The Task interface of every message that travels through the request
// queues, and HasRequestId, the common part every message embeds first.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/base/clock.h"
#include "platform/base/fields.h"
#include "platform/base/result.h"
#include "utils/random.h"

namespace kopa::cent_common {

// The highest priority a task may have: the queue key has four digits for it.
inline constexpr uint64_t kMaxPriority = 9999;

class Task {
 public:
  virtual ~Task() = default;

  // Sets the creation time to now when it is unset.
  virtual void CreateTimestamp(const Clock& clock = SystemClock()) = 0;
  virtual uint64_t GetPriority() const = 0;
  virtual const std::string& GetRequestId() const = 0;
  virtual int64_t GetReserveExpiry() const = 0;
  virtual int64_t GetTimestamp() const = 0;
  // Throws std::out_of_range("priority cannot exceed 4 digits") above 9999,
  // leaving the priority unchanged: callers keep priorities in range.
  virtual void SetPriority(uint64_t priority) = 0;
  // The reservation lapses at now + d (whole Unix seconds).
  virtual void SetReserveExpiry(std::chrono::nanoseconds d, const Clock& clock = SystemClock()) = 0;

 protected:
  Task() = default;
  Task(const Task&) = default;
  Task& operator=(const Task&) = default;
};

// A new request id: a random version-4 UUID in canonical lower-case text. A
// failing random source is an error (never the all-zero UUID).
Result<std::string> CreateRequestID(utils::RandomSource& source = utils::SecureRandom());

// The queue carrying a node's cancellations: "<nodeId>-cancellation".
std::string GetCancellationQueueName(std::string_view nodeId);

// The common part of every message. Messages derive from it; the typed stream
// carries it as a nested field named "HasRequestId", JSON at the top level.
class HasRequestId : public Task {
 public:
  static constexpr std::string_view kGoName = "HasRequestId";

  std::string RequestId;
  int64_t Timestamp = 0;               // creation, Unix seconds
  int64_t ReserveExpiryTimestamp = 0;  // Unix seconds; 0 when never reserved with a limit

  void CreateTimestamp(const Clock& clock = SystemClock()) final;
  uint64_t GetPriority() const final { return priority; }
  const std::string& GetRequestId() const final { return RequestId; }
  int64_t GetReserveExpiry() const final { return ReserveExpiryTimestamp; }
  int64_t GetTimestamp() const final { return Timestamp; }
  void SetPriority(uint64_t p) final;
  void SetReserveExpiry(std::chrono::nanoseconds d, const Clock& clock = SystemClock()) final;

  // Gives the message a new request id when it has none, then a creation time
  // when it has none. Fails only when no id can be made.
  Error CreateTimestampAndID(const Clock& clock = SystemClock(),
                             utils::RandomSource& source = utils::SecureRandom());

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("RequestId", self.RequestId);
    v("Timestamp", self.Timestamp);
    v("ReserveExpiryTimestamp", self.ReserveExpiryTimestamp);
  }

 private:
  uint64_t priority = 0;  // travels only in the queue key
};

// The HasRequestId part of a message, const when the message is: what a
// message's Fields hands to the visitor as its embedded first field.
template <class Self>
auto& CommonPart(Self& self) {
  if constexpr (std::is_const_v<Self>) {
    return static_cast<const HasRequestId&>(self);
  } else {
    return static_cast<HasRequestId&>(self);
  }
}

}  // namespace kopa::cent_common
