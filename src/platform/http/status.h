// HTTP status texts as Go's net/http names them.
#pragma once

#include <string_view>

namespace kopa::platform::http {

// The reason phrase of code ("Not Found"), or "" for a code Go does not name.
std::string_view StatusText(int code);

// Whether a response with this status may carry a body (not 1xx, 204, 304).
bool BodyAllowedForStatus(int code);

}  // namespace kopa::platform::http
