/*
 * Fills the part that queue messages share: request id, creation time, priority and reservation
 * expiry. Times come from the clock passed in and are kept as whole Unix seconds.
 */
#include "cent_common/task.h"

#include <stdexcept>

namespace kopa::cent_common {

Result<std::string> CreateRequestID(utils::RandomSource& source) { return utils::MakeUUID(source); }

std::string GetCancellationQueueName(std::string_view nodeId) { return std::string(nodeId) + "-cancellation"; }

void HasRequestId::CreateTimestamp(const Clock& clock) {
  if (Timestamp == 0) Timestamp = clock.Now().Unix();
}

void HasRequestId::SetPriority(uint64_t p) {
  if (p > kMaxPriority) throw std::out_of_range("priority cannot exceed 4 digits");
  priority = p;
}

void HasRequestId::SetReserveExpiry(std::chrono::nanoseconds d, const Clock& clock) {
  ReserveExpiryTimestamp = clock.Now().Add(d).Unix();
}

Error HasRequestId::CreateTimestampAndID(const Clock& clock, utils::RandomSource& source) {
  // The id comes first, so when the random source fails the return leaves both id and timestamp as
  // they were.
  if (RequestId.empty()) {
    auto id = CreateRequestID(source);
    if (!id.ok()) return id.error();
    RequestId = std::move(*id);
  }
  CreateTimestamp(clock);
  return Error();
}

}  // namespace kopa::cent_common
