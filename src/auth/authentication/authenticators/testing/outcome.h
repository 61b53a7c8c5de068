// The three outcomes of one authentication as test tables read them: a
// user, an error, or neither (a decline).
#pragma once

#include <optional>

#include "auth/authentication/authenticator/authenticator.h"

namespace kopa::auth::testing {

struct Outcome {
  std::optional<User> user;
  Error error;
};

inline Outcome Auth(authenticator::Authenticator& a, const platform::http::Request& r) {
  auto res = a.Authenticate(r);
  return res.ok() ? Outcome{*res, Error()} : Outcome{std::nullopt, res.error()};
}

}  // namespace kopa::auth::testing
