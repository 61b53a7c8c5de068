/*
 * Bounds ids by their size in bytes, not characters; exactly 256 bytes still passes, 257 does not.
 */
#include "cent_common/store.h"

#include "cent_common/errors.h"

namespace kopa::cent_common {

Error CheckIdLength(std::string_view kind, std::string_view id) {
  if (id.size() <= kMaxKeyElementBytes) return Error();
  return NewValidationErrorf("invalid %s: longer than %d bytes", kind, kMaxKeyElementBytes);
}

}  // namespace kopa::cent_common
