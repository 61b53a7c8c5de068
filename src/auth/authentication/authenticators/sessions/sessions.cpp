/*
 * Issues random session tokens and checks them on later requests, with an in-memory map in front
 * of the shared store. Create writes the store and then the cache; Authenticate parses the header,
 * looks in the cache, falls back to the store, and then judges expiry and token in that order. A
 * watcher thread started by the constructor turns store deletions into cache removals, and an
 * expired session met by a request is deleted through revoker_. The cache and the removal counter
 * are touched only under cacheLock, which is not held during store calls or token checks.
 */
#include "auth/authentication/authenticators/sessions/sessions.h"

#include "db/keep_watching.h"
#include "klog/klog.h"
#include "platform/gotext/base64.h"
#include "platform/gotext/json.h"
#include "platform/http/url.h"
#include "utils/panic.h"
#include "utils/random.h"

namespace kopa::auth::sessions {
namespace {

// The lowest cost bcrypt accepts, 2^4 = 16 rounds; what is hashed is a random token, not a
// password someone chose.
constexpr int kTokenCost = 4;
constexpr size_t kTokenBytes = 40;

// The underscore closes the name, so RevokeAllByUser can erase the keys starting with "ops_" and
// leave "ops-team_..." alone. Inserts, lookups and removals must all build their keys here, or
// they miss each other's entries.
std::string CacheKey(std::string_view userName, std::string_view sessionId) {
  return std::string(userName) + "_" + std::string(sessionId);
}

// The 36-character text form of a UUID.
bool IsUuid(std::string_view id) {
  // Groups of 8, 4, 4, 4 and 12 digits plus four dashes make 36. The version and variant digits
  // are not looked at. Slashes and dots fail, so an accepted id stays a single segment of the
  // store key.
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dash ? c != '-' : !hex) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

const Error& ErrSessionDoesNotExist() {
  static const Error err = NewError("session does not exist");
  return err;
}

}  // namespace

Authenticator::Authenticator(std::shared_ptr<backends::SessionBackend> backend, std::chrono::nanoseconds ttl,
                             const Clock& clock, Settings settings)
    : backend(std::move(backend)), ttl(ttl), clock_(clock), settings_(settings) {
  std::tie(stop_, cancel_) = Context::Background().WithCancel();
  // Asked for before the thread starts, so the watch does not depend on when the thread gets to
  // run. The this-> is needed: the parameter of the same name has been moved from.
  db::WatchQueue queue = this->backend->Watch();
  watcher_ = std::thread([this, queue] {
    utils::OutputPanicAndExit([&] {
      db::KeepWatching(
          stop_, queue, [this] { return this->backend->Watch(); },
          [this](const cent_common::DBEvent& event) { OnStoreChange(event); }, [this] { ForgetAll(); },
          settings_.retry_pause);
    });
  });
}

// The watcher thread uses this object, so it is stopped and joined before any member goes.
// revoker_ is declared last and therefore destroyed first, while the backend and cache its
// callback uses still exist; keep it last.
Authenticator::~Authenticator() {
  cancel_();
  watcher_.join();
}

// The store gets only the bcrypt hash; the plain token goes to the caller and to the cached
// verifier.
Result<std::pair<std::string, std::string>> Authenticator::Create(const User& user) {
  klog::V(2).Infof("Sessions: creating session for user %s", user.Name);
  auto token = utils::MakeRandomStringWithLength(kTokenBytes);
  if (!token.ok()) return token.error();
  auto hash = platform::crypto::BcryptHash(*token, kTokenCost);
  if (!hash.ok()) return NewError("could not generate hash from token");
  auto id = utils::MakeUUID();
  if (!id.ok()) return id.error();
  types::Session session{.Expiration = clock_.Now().Add(ttl),
                         .Id = *id,
                         .HashedToken = std::vector<uint8_t>(hash->begin(), hash->end()),
                         .User = User(user.Name, user.Groups)};
  cleanExpiredCachedSessions();
  // Stored before cached: when the store refuses, the caller gets the error and no session is left
  // in this cache that the other controllers do not know.
  if (Error err = backend->StoreSession(session); !err.ok()) return err;
  saveSessionToCache(session, std::make_shared<const platform::crypto::BcryptVerifier>(*hash, *token));
  klog::V(3).Infof("Created session %s for user %s", session.Id, user.Name);
  return std::pair(session.Id, *token);
}

Result<types::AuthPayload> Authenticator::extractAuthPayload(const platform::http::Request& r) const {
  static const Error invalid = NewError("invalid auth payload");
  const std::string header = r.header.Get("Authorization");
  std::string_view value = TrimSpace(header);
  if (value.starts_with("Bearer ")) {
    value.remove_prefix(7);
  } else if (!value.empty()) {
    // A bare "Bearer " ends here too, since trimming took its blank and the prefix no longer
    // matches. A missing header goes on as an empty value and is refused after unescaping.
    return invalid;
  }
  // The layers come off in order: URL escapes, Base64, JSON. The first that fails returns its own
  // error.
  auto unescaped = platform::http::QueryUnescape(value);
  if (!unescaped.ok()) return unescaped.error();
  if (unescaped->empty()) return invalid;
  auto decoded = gotext::Base64Decode(*unescaped);
  if (!decoded.ok()) return decoded.error();
  types::AuthPayload payload;
  if (Error err = gotext::UnmarshalJson(*decoded, payload); !err.ok()) return err;
  return payload;
}

Result<std::optional<User>> Authenticator::Authenticate(const platform::http::Request& r) {
  auto payload = extractAuthPayload(r);
  if (!payload.ok()) return payload.error();
  // Names and ids that cannot be store keys name no session.
  if (!types::IsValidKeyId(payload->UserName) || !IsUuid(payload->SessionId)) return ErrSessionDoesNotExist();
  std::optional<Cached> found = getSession(*payload, r.context());
  // A failed store read also ends here, since the backend logs it and returns none.
  if (!found) return ErrSessionDoesNotExist();
  // Expiry is judged before the token, so an expired session is reported and removed even if the
  // token is wrong. The removal is queued to keep the store delete out of the request, under a key
  // that lets repeated removals of one session merge.
  if (found->session.IsExpired(clock_.Now())) {
    revoker_.Enqueue(CacheKey(found->session.User.Name, found->session.Id), Revocation{found->session});
    return NewError("session expired");
  }
  if (!found->token->Compare(payload->Token).ok()) return NewError("invalid session token");
  return std::optional<User>(User(found->session.User.Name, found->session.User.Groups));
}

// The counter is noted together with the cache miss and compared after the store read, which runs
// without the lock. If it went from 7 to 8 meanwhile, the record just read may be revoked already,
// so it is read again and returned without being cached. The removal may have been another
// session's; that costs one extra read.
std::optional<Authenticator::Cached> Authenticator::getSession(const types::AuthPayload& payload, const Context& ctx) {
  const std::string key = CacheKey(payload.UserName, payload.SessionId);
  uint64_t revocations;
  {
    std::lock_guard lock(cacheLock);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    revocations = revocations_;
  }
  std::optional<types::Session> stored = backend->GetSession(payload, ctx);
  if (!stored) return std::nullopt;
  // Only the hash is known here, unlike in Create. Copies of the entry share this verifier through
  // the pointer.
  auto token = std::make_shared<const platform::crypto::BcryptVerifier>(
      std::string(stored->HashedToken.begin(), stored->HashedToken.end()));
  {
    std::lock_guard lock(cacheLock);
    if (revocations != revocations_) {
      // A removal raced the read: it may have been this session's.
      stored = std::nullopt;
    } else {
      klog::V(4).Infof("saving session %s of user %s to cache", stored->Id, stored->User.Name);
      cache[key] = Cached{*stored, token};
    }
  }
  if (!stored) {
    stored = backend->GetSession(payload, ctx);
    if (!stored) return std::nullopt;
  }
  return Cached{*stored, token};
}

void Authenticator::saveSessionToCache(const types::Session& session,
                                       std::shared_ptr<const platform::crypto::BcryptVerifier> token) {
  klog::V(4).Infof("saving session %s of user %s to cache", session.Id, session.User.Name);
  std::lock_guard lock(cacheLock);
  cache[CacheKey(session.User.Name, session.Id)] = Cached{session, std::move(token)};
}

// Counts even when the key is not cached: a reader may be between its store read and its insert,
// and the counter is what keeps it from caching the removed session.
void Authenticator::removeFromCache(const std::string& cacheKey) {
  std::lock_guard lock(cacheLock);
  ++revocations_;
  auto it = cache.find(cacheKey);
  if (it == cache.end()) return;
  klog::V(4).Infof("removing session %s of user %s from cache", it->second.session.Id, it->second.session.User.Name);
  cache.erase(it);
}

void Authenticator::revokeSession(const types::Session& session) {
  klog::V(3).Infof("revoking session %s of user %s", session.Id, session.User.Name);
  removeFromCache(CacheKey(session.User.Name, session.Id));
  if (Error err = backend->DeleteSession(session); !err.ok()) klog::Errorf("revokeSession errors: %s", err);
}

// Leaves revocations_ alone, because an expired session that gets cached again is still refused by
// Authenticate on its own expiry.
void Authenticator::cleanExpiredCachedSessions() {
  const Time now = clock_.Now();
  std::lock_guard lock(cacheLock);
  std::erase_if(cache, [&](const auto& entry) {
    if (!entry.second.session.IsExpired(now)) return false;
    klog::V(4).Infof("deleting expired session %s from cache", entry.second.session.Id);
    return true;
  });
}

Error Authenticator::RevokeAllByUser(const std::string& userName) {
  klog::V(2).Infof("Sessions: revoking all sessions for user %s", userName);
  {
    klog::V(2).Infof("cleaning all cached sessions of user %s", userName);
    const std::string prefix = userName + "_";
    std::lock_guard lock(cacheLock);
    ++revocations_;
    // The map is ordered, so one user's entries lie side by side, from the first key not below
    // "ops_" to the first without that prefix.
    for (auto it = cache.lower_bound(prefix); it != cache.end() && it->first.starts_with(prefix);) {
      it = cache.erase(it);
    }
  }
  return backend->DeleteUserSessions(userName);
}

Error Authenticator::CleanExpiredSessions() {
  klog::V(2).Info("Sessions: Performing periodic cleaning of expired sessions");
  cleanExpiredCachedSessions();
  return backend->CleanExpiredSessions();
}

void Authenticator::OnStoreChange(const cent_common::DBEvent& event) {
  if (event.Type != "DELETE" || !event.Key.starts_with(backends::kKeyPrefix)) return;
  std::string_view rest = std::string_view(event.Key).substr(backends::kKeyPrefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return;
  // "/sessions/ops/<id>" becomes the cache key "ops_<id>".
  removeFromCache(CacheKey(rest.substr(0, slash), rest.substr(slash + 1)));
}

// Deletions may go unseen once a watch has ended, so no entry can be relied on. Sessions still in
// the store are read in again on their next request, and the counter keeps reads already under way
// from caching what they found.
void Authenticator::ForgetAll() {
  std::lock_guard lock(cacheLock);
  ++revocations_;
  cache.clear();
}

}  // namespace kopa::auth::sessions
