// The hand/shake token protocol: the holder of an API key's RSA private key
// proves it holds it, without sending it, and receives the user data made for
// the key (a session credential).
//
//   hand:  {"id"} → the Base64 of a fresh 27-character challenge encrypted
//          to the key's public key (RSA-OAEP, SHA-256); the challenge is
//          recorded by its digest for 10 seconds
//   shake: {"id", "secret": the decrypted challenge} → {"id", "data"}; the
//          record is consumed in the same store transaction that finds it,
//          so a challenge serves once, on whichever controller.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "auth/authentication/authenticators/sessions/types/types.h"
#include "db/dao.h"
#include "http_clients/http_clients.h"
#include "platform/base/clock.h"
#include "platform/base/fields.h"
#include "platform/crypto/rsa.h"
#include "platform/gob/big_int.h"
#include "platform/gotext/json.h"
#include "platform/http/peers.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/http/router.h"

namespace kopa::tap {

// A challenge is recorded for this long.
inline constexpr std::chrono::seconds kTokenTTL{10};
// Hands per key id and client on one controller, so that a stranger's hands
// do not hold back the key's holder; an IPv6 client counts by its /64
// network, which one host often holds whole.
inline constexpr int kHandsPerWindow = 20;
inline constexpr std::chrono::seconds kHandWindow{10};
// The most windows kept: past it, windows that ended are dropped, and while
// none has ended, clients without a window are refused.
inline constexpr size_t kMaxHandWindows = 10000;

// Go's *rsa.PublicKey as the typed stream carries it.
struct PublicKey {
  static constexpr std::string_view kGoName = "PublicKey";
  gob::BigInt N{};
  int64_t E = 0;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("N", self.N);
    v("E", self.E);
  }
};

// A key holder's public key, stored under "tap/key/<id>".
struct AuthKey {
  static constexpr std::string_view kGoName = "AuthKey";
  std::string Id{};
  std::optional<tap::PublicKey> PublicKey{};
  Time Created{};
  Time Expires{};

  bool IsExpired(const Time& now) const { return now.After(Expires); }

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Id", self.Id);
    v("PublicKey", self.PublicKey);
    v("Created", self.Created);
    v("Expires", self.Expires);
  }
};

PublicKey ToStored(const platform::crypto::RsaPublicKey& key);
Result<platform::crypto::RsaPublicKey> FromStored(const PublicKey& key);

// "key %s already exists": the id has a stored key.
class KeyExistsError final : public ErrorNode {
 public:
  explicit KeyExistsError(std::string id) : id_(std::move(id)) {}
  std::string Message() const override { return "key " + id_ + " already exists"; }
  std::string TypeName() const override { return "*tap.KeyExistsError"; }

 private:
  std::string id_;
};

// A refusal meant for the caller (answered 400 with its text).
class UserError final : public ErrorNode {
 public:
  explicit UserError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  std::string TypeName() const override { return "*tap.userError"; }

 private:
  std::string message_;
};
Error userError(std::string message);

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Error CreateToken(const std::string& id, const std::string& secret, std::chrono::nanoseconds ttl) = 0;
  virtual Error DeleteKey(const std::string& id) = 0;
  virtual Result<std::optional<AuthKey>> GetKey(const std::string& id) = 0;
  // Writes a new key; "key %s already exists" when the id has one.
  virtual Error SetKey(const AuthKey& key) = 0;
  // Rewrites a stored key; "key %s does not exist" when it has none.
  virtual Error UpdateKey(const AuthKey& key) = 0;
  // Consumes the challenge record; whether it existed.
  virtual Result<bool> ValidateToken(const std::string& id, const std::string& secret) = 0;
};

class ETCDBackend final : public Backend {
 public:
  explicit ETCDBackend(std::shared_ptr<db::DAO> db) : db(std::move(db)) {}
  Error CreateToken(const std::string& id, const std::string& secret, std::chrono::nanoseconds ttl) override;
  Error DeleteKey(const std::string& id) override;
  Result<std::optional<AuthKey>> GetKey(const std::string& id) override;
  Error SetKey(const AuthKey& key) override;
  Error UpdateKey(const AuthKey& key) override;
  Result<bool> ValidateToken(const std::string& id, const std::string& secret) override;

 private:
  std::shared_ptr<db::DAO> db;
};

// "tap/key/<id>" and "tap/token/<id>/<SHA-256 hex of secret>".
std::string KeyKey(std::string_view id);
std::string TokenKey(std::string_view id, std::string_view secret);

// What a valid shake answers for a key id.
using UserDataFunc = std::function<Result<gotext::JsonValue>(const std::string& id)>;

class Manager {
 public:
  // Challenges are recorded for tokenTTL.
  explicit Manager(std::shared_ptr<Backend> backend, const Clock& clock = SystemClock(),
                   std::chrono::nanoseconds tokenTTL = kTokenTTL);

  // Generates a 2048-bit pair, stores its public half; the private half.
  Result<platform::crypto::RsaPrivateKey> CreateNewKey(const std::string& id, std::chrono::nanoseconds ttl);
  Error CreateNewKeyWithPublicKey(const std::string& id, std::chrono::nanoseconds ttl,
                                  const platform::crypto::RsaPublicKey& publicKey);
  Error RemoveKey(const std::string& id);
  Error UpdateKeyExpiration(const std::string& id, const Time& expiry);
  // The hand answer for the client at an address: the Base64 of a new
  // challenge encrypted to the key.
  Result<std::string> GetToken(const std::string& id, std::string_view client);
  // Consumes the challenge and gives the user data of the key.
  Result<gotext::JsonValue> GetUserData(const std::string& id, const std::string& secret);
  // Replaces the user-data function; called once at start-up.
  void SetUserDataFunc(UserDataFunc fn);

 private:
  Result<std::string> createNewToken(const AuthKey& key);
  bool TakeHand(const std::string& id, std::string_view client);

  std::shared_ptr<Backend> backend;
  const Clock& clock_;
  std::chrono::nanoseconds tokenTTL_;
  UserDataFunc userDataFunc;
  struct Window {
    Time start;
    int hands = 0;
  };
  std::mutex hands_mu_;
  std::unordered_map<std::string, Window> hands_;  // by key id and client
};

// The open routes under "/tap": "/v1/hand" ("tap_hand") and "/v1/shake"
// ("tap_shake"), both POST. Behind one of proxies, a hand is counted for the
// client the proxy names.
class APIV1 {
 public:
  explicit APIV1(std::shared_ptr<Manager> manager, platform::http::PeerList proxies = {})
      : manager(std::move(manager)), proxies(std::move(proxies)) {}
  void RegisterRoutes(platform::http::Router& router) const;
  void handleHand(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  void handleShake(platform::http::ResponseWriter& w, platform::http::Request& r) const;

 private:
  std::shared_ptr<Manager> manager;
  platform::http::PeerList proxies;
  std::string version = "v1";
};

// The client side: one whole hand/shake against the controller at baseUrl.
class TapClient {
 public:
  TapClient(std::string keyId, platform::crypto::RsaPrivateKey privateKey,
            std::shared_ptr<const http_clients::BaseHttpClient> httpClient)
      : keyId(std::move(keyId)), privateKey(std::move(privateKey)), httpClient(std::move(httpClient)) {}
  Result<auth::sessions::types::AuthPayload> GetUserData(const std::string& baseUrl) const;

 private:
  std::string keyId;
  platform::crypto::RsaPrivateKey privateKey;
  std::shared_ptr<const http_clients::BaseHttpClient> httpClient;
};

}  // namespace kopa::tap
