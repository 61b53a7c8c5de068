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

template <class T>
Error DecodeJsonBody(platform::http::Request& r, T& out) {
  auto body = platform::http::ReadAll(r.body(), kMaxJsonBodyBytes);
  if (!body.ok()) return body.error();
  return gotext::DecodeJson(*body, out);
}

}  // namespace kopa::handlers
