// The JSON request body of a route: read to its end, up to a bound, and its
// first value decoded as Go's json.Decoder does.
#pragma once

#include <cstddef>

#include "platform/base/error.h"
#include "platform/gotext/json.h"
#include "platform/http/body.h"
#include "platform/http/request.h"

namespace kopa::handlers {

// Longer bodies are refused unread ("http: request body too large").
inline constexpr size_t kMaxJsonBodyBytes = 8 << 20;

// The bound for a route that writes what it decodes to the store whole. The
// store refuses a request past 1.5 MiB; a record is no longer than the JSON
// it was decoded from, apart from its key and a few fields of its own, which
// the last 64 KiB leave room for. A longer body could only fail at the store.
inline constexpr size_t kMaxStoredJsonBodyBytes = (3 << 19) - (64 << 10);

template <class T>
Error DecodeJsonBody(platform::http::Request& r, T& out, size_t limit = kMaxJsonBodyBytes) {
  auto body = platform::http::ReadAll(r.body(), limit);
  if (!body.ok()) return body.error();
  return gotext::DecodeJson(*body, out);
}

// The status of a body DecodeJsonBody refused: 413 past its bound, 400
// otherwise.
inline int StatusOfBodyError(const Error& err) {
  return err.Is(platform::http::ErrBodyTooLarge()) ? 413 : 400;
}

}  // namespace kopa::handlers
