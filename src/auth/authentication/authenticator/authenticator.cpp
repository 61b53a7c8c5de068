/*
 * Keeps the list of authenticators and walks it for each request. Register fills a slot first and
 * publishes the new count afterwards, so a walk on another thread sees only finished entries.
 */
#include "auth/authentication/authenticator/authenticator.h"

#include <algorithm>
#include <stdexcept>

#include "cent_common/errors.h"

namespace kopa::auth::authenticator {

void Manager::Register(std::shared_ptr<Authenticator> authenticator) {
  std::lock_guard lock(register_mu_);
  // Writers hold the lock, so a relaxed read already gives the current count.
  size_t n = count_.load(std::memory_order_relaxed);
  if (n == kCapacity) throw std::length_error("too many authenticators");
  authenticators_[n] = std::move(authenticator);
  count_.store(n + 1, std::memory_order_release);
}

Result<std::optional<User>> Manager::Authenticate(const platform::http::Request& r,
                                                  const std::vector<std::string>& skip) const {
  size_t n = count_.load(std::memory_order_acquire);
  if (n == 0) return MakeError<cent_common::ConfigurationError>("No authentication methods configured");
  std::vector<Error> failures;
  for (size_t i = 0; i < n; ++i) {
    Authenticator& a = *authenticators_[i];
    std::string name = a.GetName();
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    Result<std::optional<User>> outcome = a.Authenticate(r);
    // A failure does not stop the walk: a later authenticator may still find the user, and the
    // failures collected so far are then dropped.
    if (!outcome.ok()) {
      failures.push_back(WrapError(name + ": " + outcome.error().Message(), outcome.error()));
    } else if (*outcome) {
      return outcome;
    }
  }
  // No failure and no user means that everyone declined or was skipped.
  if (failures.empty()) return std::optional<User>();
  return JoinErrors(failures);
}

Manager& GetInstance() {
  static Manager manager;
  return manager;
}

}  // namespace kopa::auth::authenticator
