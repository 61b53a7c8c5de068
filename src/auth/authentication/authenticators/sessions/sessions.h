// The "Session" authenticator: the holder of an API key who passed the
// hand/shake protocol presents a session credential ("Bearer " and the
// Base64 of an AuthPayload) on every request.
//
// Sessions live in the store, so every controller accepts them, and in a
// cache on each controller. A store watch keeps the caches honest: a session
// removed anywhere (its key deleted, updated or expired) is dropped here at
// once, and a watch that ended drops the whole cache. A session seen once is
// checked by its token's digest, without bcrypt.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "auth/authentication/authenticator/authenticator.h"
#include "auth/authentication/authenticators/sessions/backends/etcd.h"
#include "auth/authentication/authenticators/sessions/types/types.h"
#include "platform/base/clock.h"
#include "platform/base/context.h"
#include "platform/crypto/bcrypt.h"
#include "utils/coalescing_scheduler.h"

namespace kopa::auth::sessions {

inline constexpr std::string_view kName = "Session";

struct Settings {
  // The pause before watching again after a watch that ended at once.
  std::chrono::milliseconds retry_pause{1000};
};

class Authenticator final : public authenticator::Authenticator {
 public:
  Authenticator(std::shared_ptr<backends::SessionBackend> backend, std::chrono::nanoseconds ttl,
                const Clock& clock = SystemClock(), Settings settings = {});
  ~Authenticator() override;
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // Opens a session for user; its id and token.
  Result<std::pair<std::string, std::string>> Create(const User& user);
  // Fails (never declines) without a session credential.
  Result<std::optional<User>> Authenticate(const platform::http::Request& r) override;
  std::string GetName() const override { return std::string(kName); }
  // Ends every session of the user, here and in the store.
  Error RevokeAllByUser(const std::string& userName);
  // Drops the expired sessions from the cache and the store.
  Error CleanExpiredSessions();

 private:
  struct Cached {
    types::Session session;
    std::shared_ptr<const platform::crypto::BcryptVerifier> token;
  };
  // The background removal of one expired session; removals wanted for one
  // session merge.
  struct Revocation {
    types::Session session;
    void Merge(Revocation&&) {}
  };

  Result<types::AuthPayload> extractAuthPayload(const platform::http::Request& r) const;
  std::optional<Cached> getSession(const types::AuthPayload& payload, const Context& ctx);
  void saveSessionToCache(const types::Session& session, std::shared_ptr<const platform::crypto::BcryptVerifier> token);
  void removeFromCache(const std::string& cacheKey);
  void revokeSession(const types::Session& session);
  void cleanExpiredCachedSessions();
  void OnStoreChange(const cent_common::DBEvent& event);
  void ForgetAll();

  std::map<std::string, Cached> cache;  // user name + "_" + session id
  std::mutex cacheLock;
  // Counts removals from the cache; a session read from the store during
  // one is not cached, lest a revoked session come back.
  uint64_t revocations_ = 0;
  std::shared_ptr<backends::SessionBackend> backend;
  std::chrono::nanoseconds ttl;
  const Clock& clock_;
  Settings settings_;
  Context stop_ = Context::Background();
  std::function<void()> cancel_;
  std::thread watcher_;
  utils::CoalescingScheduler<Revocation> revoker_{
      2, [this](const std::string&, Revocation r) { revokeSession(r.session); }};
};

}  // namespace kopa::auth::sessions
