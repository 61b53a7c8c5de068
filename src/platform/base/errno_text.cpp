/*
 * Builds error texts from errno values: only an ASCII capital at the very start is lowered, and
 * path errors put operation and path in front.
 */
#include "platform/base/errno_text.h"

#include <cstring>

namespace kopa {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return NewError(std::string(op) + " " + std::string(path) + ": " + ErrnoText(err));
}

}  // namespace kopa
