// The records of sessions: the stored session and the credential its holder
// presents.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "auth/user.h"
#include "platform/base/fields.h"
#include "platform/base/time.h"

namespace kopa::auth::sessions::types {

// Stored under "/sessions/<user name>/<id>"; the token itself is never stored.
struct Session {
  static constexpr std::string_view kGoName = "Session";
  Time Expiration{};
  std::string Id{};                    // a version 4 UUID
  std::vector<uint8_t> HashedToken{};  // bcrypt (cost 4) of the token
  auth::User User{};                   // never the super user

  bool IsExpired(const Time& now) const { return now.After(Expiration); }

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Expiration", self.Expiration);
    v("Id", self.Id);
    v("HashedToken", self.HashedToken);
    v("User", self.User);
  }
};

// The session credential: sent as "Bearer " and the standard Base64 of its
// JSON.
struct AuthPayload {
  static constexpr std::string_view kGoName = "AuthPayload";
  std::string UserName{};
  std::string Token{};
  std::string SessionId{};

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("UserName", self.UserName, {.json = "userName"});
    v("Token", self.Token, {.json = "token"});
    v("SessionId", self.SessionId, {.json = "sessionId"});
  }
};

// An API key id, which is also the user name of its sessions: not empty, not
// longer than a store key element may be, and only ASCII letters, digits and
// "-".
bool IsValidKeyId(std::string_view id);

}  // namespace kopa::auth::sessions::types
