// Text from outside as it may go into a log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/gotext/print.h"

namespace kopa::klog {

// Text a caller supplied, as it may go into a log line: past kBoundedBytes
// only its start (cut on a character boundary) and its whole length
// ("abc... (7340032 bytes)"), so that no request can fill the logs.
inline constexpr size_t kBoundedBytes = 256;
std::string Bounded(std::string_view text);

// A record of a request in Go's %+v form, as a log line may hold it.
template <class T>
std::string BoundedRecord(const T& record) {
  return Bounded(gotext::Sprintf("%+v", record));
}

}  // namespace kopa::klog
