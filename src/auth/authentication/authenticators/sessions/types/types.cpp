/*
 * Accepts an API key id only if it can stand as one element of a session's store key, so "" and
 * "a/b" both fail.
 */
#include "auth/authentication/authenticators/sessions/types/types.h"

#include "cent_common/store.h"

namespace kopa::auth::sessions::types {

bool IsValidKeyId(std::string_view id) {
  if (id.empty() || id.size() > cent_common::kMaxKeyElementBytes) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace kopa::auth::sessions::types
