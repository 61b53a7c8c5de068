/*
 * Keeps an API key's record, its hand/shake key and its sessions in step. Creation writes the
 * hand/shake key first and the record second, undoing the first when the second fails; deletion
 * starts with the record. A login enters through tap, which calls userData to check the record and
 * open a session; the client turns that payload into its token and caches it behind a mutex.
 * Expired keys are found by a streaming read and removed in the background.
 */
#include "api_keys/api_keys.h"

#include "klog/klog.h"
#include "platform/gotext/base64.h"
#include "platform/gotext/json.h"
#include "platform/gotext/print.h"

namespace kopa::api_keys {

Error userError(std::string message) { return MakeError<UserError>(std::move(message)); }

ApiKeyManager::ApiKeyManager(std::shared_ptr<backends::ApiKeyBackend> backend,
                             std::shared_ptr<auth::sessions::Authenticator> sessions, std::shared_ptr<tap::Manager> tap,
                             const Clock& clock)
    : backend(std::move(backend)), sessions(std::move(sessions)), tap(std::move(tap)), clock_(clock) {
  // The parameter tap was moved from in the initializer list, so the member must be named through
  // this->. The function's result becomes the payload of a login.
  this->tap->SetUserDataFunc([this](const std::string& id) { return userData(id); });
}

std::shared_ptr<ApiKeyManager> NewApiKeyManager(std::shared_ptr<backends::ApiKeyBackend> backend,
                                                std::shared_ptr<auth::sessions::Authenticator> sessions,
                                                std::shared_ptr<tap::Manager> tap) {
  return std::make_shared<ApiKeyManager>(std::move(backend), std::move(sessions), std::move(tap));
}

// The creation steps shared by both public variants, which differ in makeTapKey: it must store the
// hand/shake key under id and return an error if it could not. A UserError means that the id is
// taken; other errors pass through unchanged.
template <class MakeTapKey>
Error ApiKeyManager::createAPIKey(const std::string& id, const std::vector<std::string>& groups,
                                  std::chrono::nanoseconds ttl, MakeTapKey makeTapKey) {
  auto existing = GetAPIKeys(id);
  if (!existing.ok()) return existing.error();
  // Gives the usual refusal. Two creations that both get past it are told apart by the writes
  // below, which fail when the id exists.
  if (!existing->empty()) return userError(gotext::Sprintf("API Key %s exists", id));
  if (Error err = makeTapKey(); !err.ok()) {
    // Another controller made the same id a moment ago, or a hand/shake key
    // was left over: either way the id is taken.
    if (err.As<tap::KeyExistsError>() != nullptr) return userError(err.Message());
    return err;
  }
  // One clock reading serves both dates, so Expiration minus Created is exactly ttl.
  const Time now = clock_.Now();
  Error err = backend->SetAPIKey(types::APIKey{.Id = id, .Groups = groups, .Expiration = now.Add(ttl), .Created = now});
  if (err.ok()) return err;
  // The hand/shake key just made has no record of its own. Left in place it would make later
  // creations of this id fail as taken, so it is removed; if that fails too, the caller still gets
  // the write's error.
  if (Error removed = tap->RemoveKey(id); !removed.ok()) {
    klog::Errorf("failed to remove api key %s: %s", id, removed);
  }
  if (err.As<backends::APIKeyExistsError>() != nullptr) return userError(err.Message());
  return err;
}

Result<platform::crypto::RsaPrivateKey> ApiKeyManager::CreateAPIKey(const std::string& id,
                                                                    const std::vector<std::string>& groups,
                                                                    std::chrono::nanoseconds ttl) {
  klog::V(2).Infof("CreateAPIKey: creating new api key %s", id);
  // Filled by the callback. createAPIKey succeeds only after the callback did, so the dereference
  // at the end finds a key.
  std::optional<platform::crypto::RsaPrivateKey> key;
  Error err = createAPIKey(id, groups, ttl, [&] {
    auto made = tap->CreateNewKey(id, ttl);
    if (!made.ok()) return made.error();
    key = std::move(*made);
    return Error();
  });
  if (!err.ok()) return err;
  return std::move(*key);
}

Error ApiKeyManager::CreateAPIKeyWithPublicKey(const std::string& id, const std::vector<std::string>& groups,
                                               std::chrono::nanoseconds ttl,
                                               const platform::crypto::RsaPublicKey& publicKey) {
  klog::V(2).Infof("CreateAPIKeyWithPublicKey: creating new api key %s", id);
  return createAPIKey(id, groups, ttl, [&] { return tap->CreateNewKeyWithPublicKey(id, ttl, publicKey); });
}

Error ApiKeyManager::UpdateAPIKey(const std::string& id, const std::vector<std::string>& groups,
                                  std::chrono::nanoseconds ttl) {
  auto existing = GetAPIKeys(id);
  if (!existing.ok()) return existing.error();
  if (existing->empty()) return userError(gotext::Sprintf("API Key %s does not exist", id));
  const types::APIKey& old = existing->front();
  types::APIKey updated{.Id = id, .Groups = groups, .Expiration = clock_.Now().Add(ttl), .Created = old.Created};
  // Changed before the record: if the record's update fails, old still holds the expiry to put
  // back.
  if (Error err = tap->UpdateKeyExpiration(id, updated.Expiration); !err.ok()) {
    return gotext::Errorf("failed updating tap key. error: %w", err);
  }
  if (Error err = backend->UpdateAPIKey(updated); !err.ok()) {
    klog::Info("Reverting tap key expiration");
    if (Error reverted = tap->UpdateKeyExpiration(id, old.Expiration); !reverted.ok()) {
      klog::Errorf("Failed reverting tap key expiration: %s", reverted);
    }
    return gotext::Errorf("failed updating API key: %w", err);
  }
  // A session carries the groups it was opened with, so the sessions end here and the next login
  // takes the new groups.
  if (Error err = sessions->RevokeAllByUser(id); !err.ok()) {
    klog::Errorf("UpdateAPIKey: failed revoking all sessions of user %s", id);
  }
  return Error();
}

Error ApiKeyManager::DeleteAPIKey(const std::string& id) {
  // Once the record is gone userData refuses a login, so the sessions are revoked after it. A
  // failure here stops with the rest untouched; later failures are logged and the call still
  // succeeds.
  if (Error err = backend->DeleteAPIKey(id); !err.ok()) return err;
  if (Error err = sessions->RevokeAllByUser(id); !err.ok()) {
    klog::Errorf("DeleteAPIKey: Failed revoking user keys: %s", err);
  }
  if (Error err = tap->RemoveKey(id); !err.ok())
    klog::Errorf("DeleteAPIKey: Failed removing tap key pair for id %s", id);
  return Error();
}

Result<std::vector<types::APIKey>> ApiKeyManager::GetAPIKeys(const std::string& id, const Context& ctx) {
  std::vector<types::APIKey> keys;
  if (!id.empty()) {
    klog::V(2).Infof("GetAPIKeys: getting api key %s", id);
    auto key = backend->GetAPIKey(id, ctx);
    if (!key.ok()) return key.error();
    // A missing record is an empty result, not an error; createAPIKey and UpdateAPIKey tell the
    // cases apart by empty().
    if (*key) keys.push_back(std::move(**key));
    return keys;
  }
  klog::V(2).Info("GetAPIKeys: getting all api keys");
  // When the stream fails, what was gathered so far is dropped, so a part is not returned as the
  // whole.
  if (Error err = backend->StreamAPIKeys([&](const types::APIKey& key) { keys.push_back(key); }, ctx); !err.ok()) {
    return err;
  }
  return keys;
}

Error ApiKeyManager::CleanExpiredAPIKeys() {
  const Time now = clock_.Now();
  return backend->StreamAPIKeys(
      [&](const types::APIKey& key) {
        if (types::IsExpired(key, now)) cleaner_.Enqueue(key.Id, Expired{});
      },
      Context::Background());
}

void ApiKeyManager::removeExpired(const std::string& id) {
  // Each step runs even if the one before failed. A record that could not be deleted is still
  // there for the next cleaning to find.
  if (Error err = backend->DeleteAPIKey(id); !err.ok()) klog::Errorf("failed deleting key %s: %s", id, err);
  if (Error err = sessions->RevokeAllByUser(id); !err.ok()) {
    klog::Errorf("failed revoking all sessions of user %s: %s", id, err);
  }
  if (Error err = tap->RemoveKey(id); !err.ok()) klog::Errorf("failed removing tap key pair for id %s: %s", id, err);
}

Result<gotext::JsonValue> ApiKeyManager::userData(const std::string& id) {
  auto keys = GetAPIKeys(id);
  if (!keys.ok()) return keys.error();
  if (keys->size() > 1) return gotext::Errorf("more than one key for id %s", id);
  if (keys->empty()) return gotext::Errorf("no such key %s", id);
  const types::APIKey& key = keys->front();
  // Checked here too because the hand/shake key has its own expiry, which may lie later than the
  // record's.
  if (types::IsExpired(key, clock_.Now())) return NewError("API Key is expired");
  auto session = sessions->Create(auth::User(key.Id, key.Groups));
  if (!session.ok()) return session.error();
  return gotext::JsonValue{{"userName", key.Id}, {"token", session->second}, {"sessionId", session->first}};
}

// --- the client ---

Result<std::shared_ptr<APIKeysClient>> NewAPIKeyClient(const std::string& privateKey, const std::string& keyId,
                                                       std::shared_ptr<const http_clients::BaseHttpClient> httpClient) {
  auto der = gotext::Base64Decode(privateKey);
  if (!der.ok()) return gotext::Errorf("failed decoding private key: %w", der.error());
  auto key = platform::crypto::ParsePKCS1PrivateKey(*der);
  if (!key.ok()) return gotext::Errorf("failed converting to private key: %w", key.error());
  return std::make_shared<APIKeysClient>(tap::TapClient(keyId, std::move(*key), std::move(httpClient)));
}

void InstallAPIKeyClient() {
  http_clients::RegisterNewAPIKeyClient([](const std::string& privateKey, const std::string& keyId,
                                           std::shared_ptr<const http_clients::BaseHttpClient> plain)
                                            -> Result<std::shared_ptr<http_clients::APIKeysClient>> {
    auto client = NewAPIKeyClient(privateKey, keyId, std::move(plain));
    if (!client.ok()) return client.error();
    return std::shared_ptr<http_clients::APIKeysClient>(std::move(*client));
  });
}

Result<std::string> APIKeysClient::GetAuthToken(bool force, const std::string& baseAddress) {
  // Held through the login, so callers arriving meanwhile wait and, unless they force, get the
  // token a successful login fetched.
  std::lock_guard guard(lock);
  if (authToken.empty() || force) {
    if (Error err = refreshAPIToken(baseAddress); !err.ok()) return err;
  }
  return authToken;
}

Error APIKeysClient::refreshAPIToken(const std::string& baseAddress) {
  klog::V(3).Info("requesting new session token");
  auto payload = tapClient.GetUserData(baseAddress);
  if (!payload.ok()) return payload.error();
  auto json = gotext::EncodeJson(*payload);
  if (!json.ok()) return json.error();
  // Reached only when the earlier steps succeeded, which is why a failed login leaves the old
  // token in place.
  authToken = gotext::Base64Encode(*json);
  return Error();
}

}  // namespace kopa::api_keys
