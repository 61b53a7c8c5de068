// System error texts as Go writes them.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace kopa {

// The C library's text for an errno value, starting lower-case as Go's texts
// do ("no such file or directory").
std::string ErrnoText(int err);

// The text of Go's *os.PathError: "open /x: no such file or directory".
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace kopa
