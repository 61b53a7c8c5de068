/*
 * Keeps each session as one etcd record keyed by user name and session id, so it can be reached by
 * its key or, with the user's other sessions, by a prefix. Writes attach the lease, while
 * GetSession returns whatever is stored without judging its expiry, which is left to the caller.
 * CleanExpiredSessions is the one method here that compares sessions with the clock.
 */
#include "auth/authentication/authenticators/sessions/backends/etcd.h"

#include "klog/klog.h"

namespace kopa::auth::sessions::backends {

// Streamed in pages of this many records when cleaning.
constexpr int64_t kCleaningPage = 100;

std::string SessionKey(std::string_view userName, std::string_view sessionId) {
  return std::string(kKeyPrefix) + std::string(userName) + "/" + std::string(sessionId);
}

Error etcdBackend::CleanExpiredSessions() {
  klog::V(2).Info("ETCD: Cleaning expired sessions");
  auto stream = dao_->StreamObjects("/sessions", kCleaningPage);
  if (!stream.ok()) return stream.error();
  // One reading of the clock serves the whole scan; a session that expires while records stream in
  // waits for the next cleaning.
  const Time now = clock_.Now();
  while (std::optional<cent_common::KVPair> kv = stream->queue->Pop()) {
    types::Session session;
    if (Error err = dao_->Decode(kv->Value, session); !err.ok()) {
      klog::Error("failed to decode session ", kv->Key, " ", err);
      continue;
    }
    if (!session.IsExpired(now)) continue;
    klog::V(4).Infof("deleting expired session %s of user %s to etcd backend", session.Id, session.User.Name);
    // A failed delete is logged but not returned; the record stays for a later cleaning or until
    // its lease ends.
    if (Error err = DeleteSession(session); !err.ok()) klog::Errorf("failed to delete expired session %s", session.Id);
  }
  // Looked at after the loop, because a stream that was cut short ends the loop just as a complete
  // one does.
  return *stream->failure;
}

Error etcdBackend::DeleteSession(const types::Session& session) {
  klog::V(4).Infof("ETCD: deleting session %s of user %s", session.Id, session.User.Name);
  return dao_->Remove(SessionKey(session.User.Name, session.Id));
}

Error etcdBackend::DeleteUserSessions(const std::string& userName) {
  klog::V(4).Infof("ETCD: deleting all sessions in etcd backend for user %s", userName);
  // The closing slash ends the name: "/sessions/ops/" does not match the records of "ops-team".
  return dao_->RemoveFromPrefix(std::string(kKeyPrefix) + userName + "/");
}

std::optional<types::Session> etcdBackend::GetSession(const types::AuthPayload& payload, const Context& ctx) {
  klog::V(4).Infof("ETCD: getting session%s", payload.SessionId);
  types::Session session;
  auto found = dao_->ForRequest(ctx)->Get(SessionKey(payload.UserName, payload.SessionId), session);
  if (!found.ok()) {
    klog::Error("failed to get session requested: ", found.error());
    return std::nullopt;
  }
  if (!*found) return std::nullopt;
  return session;
}

Error etcdBackend::StoreSession(const types::Session& session) {
  klog::V(4).Infof("ETCD: saving session %s of user %s", session.Id, session.User.Name);
  // With a ttl of 300 s the lease is 360 s.
  return dao_->SetWithTTL(SessionKey(session.User.Name, session.Id), session, lease_);
}

db::WatchQueue etcdBackend::Watch() { return dao_->Watch(std::string(kKeyPrefix)); }

}  // namespace kopa::auth::sessions::backends
