// Content types: Go's DetectContentType sniffing and a fixed table of types by
// file extension.
#pragma once

#include <string>
#include <string_view>

namespace kopa::platform::http {

// Go's http.DetectContentType: the type of data judged from at most its first
// 512 bytes; "application/octet-stream" when nothing matches.
std::string_view DetectContentType(std::string_view data);

// The type for a file extension such as ".css" (case-insensitive), or "" when
// unknown. The table is Go's built-in one plus the web font and icon types a
// browser application needs; it does not depend on the host's mime.types.
std::string_view TypeByExtension(std::string_view ext);

}  // namespace kopa::platform::http
