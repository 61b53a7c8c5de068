// The root-token authenticator, "SuperUser": the first member of every
// chain. A request carrying the root token, as the password of Basic
// credentials or inside the "basic" cookie, is the super user, or the user
// named by X-Auth-User and X-Auth-Group when the root acts for someone.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/authentication/authenticator/authenticator.h"
#include "platform/crypto/bcrypt.h"

namespace kopa::auth::superUser {

inline constexpr std::string_view kName = "SuperUser";
// The cookie the web console keeps the root credentials in.
inline constexpr std::string_view kBasicCookie = "basic";
// bcrypt's lowest cost: the hash is checked on requests, not at log-in.
inline constexpr int kTokenCost = 4;

// The root token, kept as its bcrypt hash only; replaced whole, read
// without a lock.
class RootToken {
 public:
  // Refuses "" ("password is empty"), fewer than 10 bytes ("password is too
  // short") and what bcrypt refuses (over 72 bytes, NUL bytes).
  Error Set(std::string_view token);
  // Null until Set succeeded.
  std::shared_ptr<const platform::crypto::BcryptVerifier> Get() const {
    return passwordHash.load(std::memory_order_acquire);
  }

 private:
  std::atomic<std::shared_ptr<const platform::crypto::BcryptVerifier>> passwordHash;
};

// The process's root token, which SetToken sets and authenticators made
// without one of their own read.
RootToken& ProcessRootToken();
Error SetToken(std::string_view token);

class Authenticator final : public authenticator::Authenticator {
 public:
  explicit Authenticator(const RootToken& token = ProcessRootToken()) : token_(&token) {}

  // Declines a request without root credentials, and every request while
  // no token is set; a bad "basic" cookie fails even then.
  Result<std::optional<User>> Authenticate(const platform::http::Request& r) override;
  std::string GetName() const override { return std::string(kName); }

 private:
  const RootToken* token_;
};

}  // namespace kopa::auth::superUser
