// API keys: programs log in with a key instead of a password. A key has an
// id, permission groups, an expiry and an RSA pair whose private half only
// its owner holds; the controller keeps the record and, as the key's
// hand/shake key, the public half. A login (hand/shake) opens a session whose
// user is the key id with the key's groups.
//
// The key record, the hand/shake key and the sessions live apart in the
// store; the order of the steps and their compensations keep them in step.
// Creating one id on two controllers at once gives one key: both the
// hand/shake key and the record are written only where absent.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api_keys/backends/etcd.h"
#include "api_keys/types/types.h"
#include "auth/authentication/authenticators/sessions/sessions.h"
#include "http_clients/http_clients.h"
#include "platform/base/clock.h"
#include "platform/crypto/rsa.h"
#include "tap/tap.h"
#include "utils/coalescing_scheduler.h"

namespace kopa::api_keys {

// A refusal meant for the caller (answered 400 with its text).
class UserError final : public ErrorNode {
 public:
  explicit UserError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  std::string TypeName() const override { return "*api_keys.UserError"; }

 private:
  std::string message_;
};
Error userError(std::string message);

class ApiKeyManager {
 public:
  // Installs the user-data function that opens a session for a key on tap.
  ApiKeyManager(std::shared_ptr<backends::ApiKeyBackend> backend,
                std::shared_ptr<auth::sessions::Authenticator> sessions, std::shared_ptr<tap::Manager> tap,
                const Clock& clock = SystemClock());

  // A new key with a generated 2048-bit pair; its private half.
  Result<platform::crypto::RsaPrivateKey> CreateAPIKey(const std::string& id, const std::vector<std::string>& groups,
                                                       std::chrono::nanoseconds ttl);
  Error CreateAPIKeyWithPublicKey(const std::string& id, const std::vector<std::string>& groups,
                                  std::chrono::nanoseconds ttl, const platform::crypto::RsaPublicKey& publicKey);
  // New groups and expiry now + ttl; ends the key's sessions.
  Error UpdateAPIKey(const std::string& id, const std::vector<std::string>& groups, std::chrono::nanoseconds ttl);
  // Record, sessions and hand/shake key; no key of that id is no error.
  Error DeleteAPIKey(const std::string& id);
  // The key of that id (none or one), or every key for "".
  // ctx: the request the reads are made for (their store deadline).
  Result<std::vector<types::APIKey>> GetAPIKeys(const std::string& id, const Context& ctx = Context::Background());
  // Removes the expired keys, on a bounded pool; does not wait for it.
  Error CleanExpiredAPIKeys();

 private:
  template <class MakeTapKey>
  Error createAPIKey(const std::string& id, const std::vector<std::string>& groups, std::chrono::nanoseconds ttl,
                     MakeTapKey makeTapKey);
  Result<gotext::JsonValue> userData(const std::string& id);
  void removeExpired(const std::string& id);

  struct Expired {
    void Merge(Expired&&) {}
  };

  std::shared_ptr<backends::ApiKeyBackend> backend;
  std::shared_ptr<auth::sessions::Authenticator> sessions;
  std::shared_ptr<tap::Manager> tap;
  const Clock& clock_;
  utils::CoalescingScheduler<Expired> cleaner_{4, [this](const std::string& id, Expired) { removeExpired(id); }};
};

std::shared_ptr<ApiKeyManager> NewApiKeyManager(std::shared_ptr<backends::ApiKeyBackend> backend,
                                                std::shared_ptr<auth::sessions::Authenticator> sessions,
                                                std::shared_ptr<tap::Manager> tap);

// The client side: logs in with a key (hand/shake) and keeps the session
// token, which it hands out as the bearer credential's text.
class APIKeysClient final : public http_clients::APIKeysClient {
 public:
  explicit APIKeysClient(tap::TapClient tapClient) : tapClient(std::move(tapClient)) {}
  // The cached token, after a login when none is cached or force is set; one
  // login at a time. A failed login keeps the earlier token.
  Result<std::string> GetAuthToken(bool force, const std::string& baseAddress) override;

 private:
  Error refreshAPIToken(const std::string& baseAddress);

  std::string authToken;
  std::mutex lock;
  tap::TapClient tapClient;
};

// privateKey is the standard Base64 of a PKCS #1 DER RSA private key.
Result<std::shared_ptr<APIKeysClient>> NewAPIKeyClient(const std::string& privateKey, const std::string& keyId,
                                                       std::shared_ptr<const http_clients::BaseHttpClient> httpClient);

// Makes NewAPIKeyClient the outbound clients' way to build API-key clients;
// start-up calls it once.
void InstallAPIKeyClient();

}  // namespace kopa::api_keys
