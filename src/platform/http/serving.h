// Pieces that the HTTP/1.x and HTTP/2 sides of the server share.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/http/header.h"
#include "platform/http/response_writer.h"

namespace kopa::platform::http::detail {

using LogFn = std::function<void(std::string_view)>;

// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

// The current time as HTTP writes it, "Mon, 02 Jan 2006 15:04:05 GMT".
const std::string& HttpDateNow();

// The Content-Length a handler declared in header, or -1 when none. An
// invalid one is logged and taken out of header.
int64_t TakeDeclaredLength(Header& header, const LogFn& log);

// Runs handler; false when it aborted its answer (AbortHandler, or any other
// exception, which is logged as a panic serving remote).
bool CallHandler(const Handler& handler, ResponseWriter& w, Request& r, const std::string& remote, const LogFn& log);

}  // namespace kopa::platform::http::detail
