// One authentication's outcome: a user (success), an error (failure), or
// neither (decline).
#pragma once

#include <optional>

#include "auth/user.h"
#include "platform/base/error.h"

namespace kopa::auth {

struct AuthOutcome {
  std::optional<User> user;
  Error error;
};

}  // namespace kopa::auth
