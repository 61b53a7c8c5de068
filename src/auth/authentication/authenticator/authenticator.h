// The chain of authenticators that turns each request into a User.
//
// Authenticators are asked in registration order until one succeeds; the
// root-token authenticator is always first. Each answers with one of three
// outcomes: a user (success), nothing (decline: it has nothing to say about
// the request) or an error (failure: why it refused). The failures of a
// walk that found no user come back joined, each prefixed with its
// authenticator's name, each still findable by kind.
//
//   authenticator::GetInstance().Register(std::make_shared<superUser::Authenticator>());
//   auto user = authenticator::GetInstance().Authenticate(request);
//   if (!user.ok()) ...401, log user.error()...;
//   else if (!*user) ...401, nobody claimed the request...;
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/user.h"
#include "platform/base/result.h"
#include "platform/http/request.h"

namespace kopa::auth::authenticator {

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // Success: the user. Decline: nullopt. Failure: the error.
  virtual Result<std::optional<User>> Authenticate(const platform::http::Request& r) = 0;
  // The fixed name, used in skip lists and as the prefix of its errors.
  virtual std::string GetName() const = 0;
};

class Manager {
 public:
  // More authenticators than the system has kinds of; registering beyond
  // this is a programming fault.
  static constexpr size_t kCapacity = 16;

  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Appends to the chain; safe while other threads authenticate.
  void Register(std::shared_ptr<Authenticator> authenticator);

  // Walks the chain as it stood when the walk began, passing over the
  // authenticators named in skip (exact names). No member at all is a
  // cent_common::ConfigurationError.
  Result<std::optional<User>> Authenticate(const platform::http::Request& r,
                                           const std::vector<std::string>& skip = {}) const;

 private:
  // Append-only: a walk reads the count once and then entries below it,
  // which never change, so walks take no lock.
  std::array<std::shared_ptr<Authenticator>, kCapacity> authenticators_{};
  std::atomic<size_t> count_{0};
  std::mutex register_mu_;
};

// The process-wide chain, made empty on first use.
Manager& GetInstance();

}  // namespace kopa::auth::authenticator
