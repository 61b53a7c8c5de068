// Where sessions are kept: one record per session in the store, under a
// lease that outlives the session by a minute, so that the store drops what
// no cleaning removed.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "auth/authentication/authenticators/sessions/types/types.h"
#include "db/dao.h"
#include "platform/base/clock.h"

namespace kopa::auth::sessions::backends {

inline constexpr std::string_view kKeyPrefix = "/sessions/";

// "/sessions/<user name>/<session id>"
std::string SessionKey(std::string_view userName, std::string_view sessionId);

class SessionBackend {
 public:
  virtual ~SessionBackend() = default;
  // Removes every expired record; undecodable ones are logged and left. A
  // store failure that cut the records short is returned.
  virtual Error CleanExpiredSessions() = 0;
  virtual Error DeleteSession(const types::Session& session) = 0;
  virtual Error DeleteUserSessions(const std::string& userName) = 0;
  // The session the payload names; none when absent or unreadable (logged).
  // ctx: the request it is read for (its store deadline).
  virtual std::optional<types::Session> GetSession(const types::AuthPayload& payload, const Context& ctx) = 0;
  virtual Error StoreSession(const types::Session& session) = 0;
  // Changes under kKeyPrefix from now on; closes when the watch ends.
  virtual db::WatchQueue Watch() = 0;
};

class etcdBackend final : public SessionBackend {
 public:
  // Records live under a lease of ttl plus one minute.
  etcdBackend(std::shared_ptr<db::DAO> dao, std::chrono::nanoseconds ttl, const Clock& clock = SystemClock())
      : dao_(std::move(dao)), lease_(ttl + std::chrono::minutes(1)), clock_(clock) {}

  Error CleanExpiredSessions() override;
  Error DeleteSession(const types::Session& session) override;
  Error DeleteUserSessions(const std::string& userName) override;
  std::optional<types::Session> GetSession(const types::AuthPayload& payload, const Context& ctx) override;
  Error StoreSession(const types::Session& session) override;
  db::WatchQueue Watch() override;

 private:
  std::shared_ptr<db::DAO> dao_;
  std::chrono::nanoseconds lease_;
  const Clock& clock_;
};

}  // namespace kopa::auth::sessions::backends
