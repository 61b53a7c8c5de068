/*
 * Issues and redeems one-time challenges for stored RSA public keys, and manages those keys. A
 * hand loads the key, checks expiry and the client's hand count, then encrypts a random challenge
 * and records its digest in the store with a lease. A shake removes that record and only then asks
 * the user-data function for the answer. Keys and challenges live behind Backend, so controllers
 * on one store share them, while the hand counts are kept in this process under a mutex.
 */
#include "tap/tap.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "klog/klog.h"
#include "platform/crypto/digest.h"
#include "platform/gotext/base64.h"
#include "platform/gotext/print.h"
#include "utils/random.h"

namespace kopa::tap {
namespace {

// The challenge: 20 random bytes as 27 characters.
constexpr size_t kChallengeBytes = 20;

}  // namespace

Error userError(std::string message) { return MakeError<UserError>(std::move(message)); }

PublicKey ToStored(const platform::crypto::RsaPublicKey& key) {
  // The modulus arrives as raw bytes in a string and is copied as the magnitude of a non-negative
  // big integer; FromStored hands the same bytes back.
  std::string n = key.Modulus();
  return PublicKey{.N = gob::BigInt::FromMagnitude(false, std::vector<uint8_t>(n.begin(), n.end())),
                   .E = key.Exponent()};
}

Result<platform::crypto::RsaPublicKey> FromStored(const PublicKey& key) {
  const auto& magnitude = key.N.magnitude();
  return platform::crypto::RsaPublicKey::FromModulusExponent(
      std::string_view(reinterpret_cast<const char*>(magnitude.data()), magnitude.size()), key.E);
}

// --- the store ---

std::string KeyKey(std::string_view id) { return "tap/key/" + std::string(id); }

// Only the digest of the secret enters the key, so listing the store does not reveal a challenge.
// Creating and validating must both build the key here, or a shake would never find its record.
std::string TokenKey(std::string_view id, std::string_view secret) {
  return "tap/token/" + std::string(id) + "/" + platform::crypto::Sha256Hex(secret);
}

Error ETCDBackend::CreateToken(const std::string& id, const std::string& secret, std::chrono::nanoseconds ttl) {
  // The key's presence is the whole record: ValidateToken looks at nothing else, and the lease
  // ends it after ttl.
  if (Error err = db->SetWithTTL(TokenKey(id, secret), "", ttl); !err.ok()) {
    return gotext::Errorf("failed to create token: %w", err);
  }
  return Error();
}

Error ETCDBackend::DeleteKey(const std::string& id) { return db->Remove(KeyKey(id)); }

Result<std::optional<AuthKey>> ETCDBackend::GetKey(const std::string& id) {
  AuthKey key;
  auto found = db->Get(KeyKey(id), key);
  if (!found.ok()) return found.error();
  // An absent key is an empty optional and not an error, which lets GetToken answer it as a
  // refusal while store failures stay internal errors.
  if (!*found) return std::optional<AuthKey>();
  return std::optional(std::move(key));
}

Error ETCDBackend::SetKey(const AuthKey& key) {
  auto encoded = db->Encode(key);
  if (!encoded.ok()) return encoded.error();
  // Checking and writing are one store operation, so when two controllers create the same id at
  // once, one succeeds and the other gets KeyExistsError.
  auto created = db->SetIfNotExists(KeyKey(key.Id), *encoded);
  if (!created.ok()) return created.error();
  if (!*created) return MakeError<KeyExistsError>(key.Id);
  return Error();
}

Error ETCDBackend::UpdateKey(const AuthKey& key) {
  auto found = db->Get(KeyKey(key.Id), db::Target());
  if (!found.ok() || !*found) return gotext::Errorf("key %s does not exist", key.Id);
  return db->Set(KeyKey(key.Id), key);
}

Result<bool> ETCDBackend::ValidateToken(const std::string& id, const std::string& secret) {
  // Removal itself reports whether the record was there. With a separate lookup first, two
  // simultaneous shakes could both find the challenge and both succeed.
  auto existed = db->RemoveIfExists(TokenKey(id, secret));
  if (!existed.ok()) return gotext::Errorf("failed to validate token: %w", existed.error());
  return *existed;
}

// --- the manager ---

Manager::Manager(std::shared_ptr<Backend> backend, const Clock& clock, std::chrono::nanoseconds tokenTTL)
    : backend(std::move(backend)),
      clock_(clock),
      tokenTTL_(tokenTTL),
      userDataFunc([](const std::string&) -> Result<gotext::JsonValue> {
        // Until SetUserDataFunc is called a valid shake still succeeds, but its data is JSON null.
        klog::Warning("TAP: no user func supplied for TAP");
        return gotext::JsonValue();
      }) {}

void Manager::SetUserDataFunc(UserDataFunc fn) {
  klog::V(2).Info("TAP: setting user data function");
  userDataFunc = std::move(fn);
}

Result<platform::crypto::RsaPrivateKey> Manager::CreateNewKey(const std::string& id, std::chrono::nanoseconds ttl) {
  klog::V(2).Infof("TAP: creating new key pair %s", id);
  auto key = platform::crypto::GenerateRsaKey(2048);
  if (!key.ok()) return key.error();
  // The private half is returned only once the public half is stored. If the id is taken, the new
  // pair is dropped and the existing key stays as it was.
  if (Error err = CreateNewKeyWithPublicKey(id, ttl, key->Public()); !err.ok()) return err;
  return key;
}

Error Manager::CreateNewKeyWithPublicKey(const std::string& id, std::chrono::nanoseconds ttl,
                                         const platform::crypto::RsaPublicKey& publicKey) {
  klog::V(2).Infof("TAP: creating new key pair %s", id);
  // The clock is read once, so Expires is exactly ttl after Created.
  const Time now = clock_.Now();
  return backend->SetKey(AuthKey{.Id = id, .PublicKey = ToStored(publicKey), .Created = now, .Expires = now.Add(ttl)});
}

Error Manager::RemoveKey(const std::string& id) {
  klog::V(2).Infof("TAP: removing key pair %s", id);
  return backend->DeleteKey(id);
}

Error Manager::UpdateKeyExpiration(const std::string& id, const Time& expiry) {
  klog::V(2).Infof("TAP: updating key %s expiration", id);
  // The whole key is read and written back with only Expires changed, which preserves its public
  // key and creation time.
  auto key = backend->GetKey(id);
  if (!key.ok()) return key.error();
  if (!*key) return gotext::Errorf("key %s does not exist", id);
  (*key)->Expires = expiry;
  return backend->UpdateKey(**key);
}

namespace {

// What a client's hands are counted under: its address, or for IPv6 its /64.
std::string HandClient(std::string_view client) {
  const std::string address(client);
  unsigned char ip[16];
  // Text that is not IPv6 is used unchanged, and so is an IPv4-mapped address: those all share the
  // same first 64 bits, so cutting them would count every such client as one.
  if (inet_pton(AF_INET6, address.c_str(), ip) != 1 || IN6_IS_ADDR_V4MAPPED(reinterpret_cast<in6_addr*>(ip))) {
    return address;
  }
  // Clearing the last 8 of 16 bytes leaves the network: 2001:db8:0:1::7 and 2001:db8:0:1::5 both
  // become "2001:db8:0:1::/64".
  std::memset(ip + 8, 0, 8);
  char network[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, ip, network, sizeof network) ? std::string(network) + "/64" : address;
}

}  // namespace

bool Manager::TakeHand(const std::string& id, std::string_view client) {
  const Time now = clock_.Now();
  const std::string key = id + " " + HandClient(client);
  auto ended = [&](const Window& window) { return now.Sub(window.start) >= kHandWindow; };
  std::lock_guard lock(hands_mu_);
  auto window = hands_.find(key);
  if (window == hands_.end()) {
    // The map is swept only when full, so ordinary hands avoid a scan of every window. A new
    // client is refused if the sweep frees nothing; clients that already have a window never reach
    // this branch.
    if (hands_.size() >= kMaxHandWindows) std::erase_if(hands_, [&](const auto& entry) { return ended(entry.second); });
    if (hands_.size() >= kMaxHandWindows) return false;
    window = hands_.emplace(key, Window{now, 0}).first;
  } else if (ended(window->second)) {
    // A window starts at a client's first hand and is restarted by the first hand that comes 10
    // seconds or more later.
    window->second = Window{now, 0};
  }
  // The hand is counted before the comparison, so the 20th passes and the 21st is refused. Refused
  // hands raise the count but do not move the window's start.
  return ++window->second.hands <= kHandsPerWindow;
}

Result<std::string> Manager::GetToken(const std::string& id, std::string_view client) {
  auto key = backend->GetKey(id);
  if (!key.ok()) return gotext::Errorf("TAP hand: error retrieving stored key: %w", key.error());
  if (!*key) return userError(gotext::Sprintf("TAP hand: no such key %s", id));
  // IsExpired is strict, so a key still works at the exact instant of Expires.
  if ((*key)->IsExpired(clock_.Now())) return userError("key expired");
  // Every hand costs a lease and a write: a key id gets only so many from
  // one client. Counts are kept for stored keys only.
  if (!TakeHand(id, client)) return userError("TAP hand: too many requests");
  auto token = createNewToken(**key);
  if (!token.ok()) return gotext::Errorf("TAP hand: error generating token: %w", token.error());
  return token;
}

Result<std::string> Manager::createNewToken(const AuthKey& key) {
  klog::V(2).Infof("TAP: creating new token for key %s", key.Id);
  if (!key.PublicKey) return NewError("stored key has no public key");
  auto challenge = utils::MakeRandomStringWithLength(kChallengeBytes);
  if (!challenge.ok()) return challenge.error();
  auto publicKey = FromStored(*key.PublicKey);
  if (!publicKey.ok()) return publicKey.error();
  // Encryption comes before the store write, so a key that cannot encrypt leaves no record behind.
  // The answer is returned only after the write succeeds, since a shake could not be matched
  // without the record.
  auto sealed = platform::crypto::EncryptOAEP(*publicKey, *challenge);
  if (!sealed.ok()) return sealed.error();
  if (Error err = backend->CreateToken(key.Id, *challenge, tokenTTL_); !err.ok()) return err;
  return gotext::Base64Encode(*sealed);
}

Result<gotext::JsonValue> Manager::GetUserData(const std::string& id, const std::string& secret) {
  klog::V(2).Infof("TAP: fetching user data for %s", id);
  // The challenge is spent before the user data is fetched, so if userDataFunc fails the client
  // needs a new hand.
  auto existed = backend->ValidateToken(id, secret);
  if (!existed.ok()) return gotext::Errorf("failed fetching user data: %w", existed.error());
  // A wrong secret, an id that does not match, a lapsed lease and a second use all end here with
  // the same text, because each just means that no record was found.
  if (!*existed) return userError("token does not exist");
  auto data = userDataFunc(id);
  if (!data.ok()) return gotext::Errorf("TAP shake: failed getting user data: %w", data.error());
  return data;
}

}  // namespace kopa::tap
