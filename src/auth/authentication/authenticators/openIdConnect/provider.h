// What the relying party needs of an OpenID provider: its discovery
// document, its signing keys (refetched on an unknown key id, at most once a
// minute) and the checks of an ID token (OpenID Connect Core 3.1.3.7).
// Every answer of the provider is read up to 1 MiB only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/result.h"
#include "platform/http/client.h"
#include "platform/jose/jws.h"

namespace kopa::auth::openIdConnect {

namespace http = platform::http;

// Sends one request (the platform client, or an outbound client of the
// controller).
using DoFunc = std::function<Result<http::ClientResponse>(http::ClientRequest)>;

inline constexpr size_t kMaxDocumentBytes = 1 << 20;
inline constexpr size_t kMaxErrorBodyBytes = 64 << 10;

struct Fetched {
  int status = 0;
  std::string body;  // at most kMaxDocumentBytes
};
// Sends the request and reads the answer's body: a body over
// kMaxDocumentBytes is an error; a failed status's body is cut to
// kMaxErrorBodyBytes.
Result<Fetched> Fetch(const DoFunc& doer, http::ClientRequest request);

struct Provider {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string userinfo_endpoint;
  std::string jwks_uri;
  std::vector<std::string> algorithms;
  std::string introspection_endpoint;  // "" when the provider names none
};

// The provider's discovery document, whose issuer must equal providerUrl.
// Errors of the introspection endpoint's key come back as the second value
// (an unreadable key does not stop the rest).
Result<Provider> Discover(const DoFunc& doer, const std::string& providerUrl, Error* introspectionError);

class RemoteKeySet {
 public:
  RemoteKeySet(DoFunc doer, std::string jwks_uri, const Clock& clock, std::chrono::nanoseconds refetch_interval);

  // Verifies the token's signature with the provider's keys; an unknown key
  // id (or no keys yet) fetches the set again unless that happened within
  // the refetch interval.
  Result<platform::jose::CompactToken> Verify(const std::string& token, const std::set<std::string>& allowed);
  int fetches() const;

 private:
  Result<std::shared_ptr<const platform::jose::KeySet>> Refresh(const std::shared_ptr<const platform::jose::KeySet>& seen);

  const DoFunc doer_;
  const std::string uri_;
  const Clock& clock_;
  const std::chrono::nanoseconds interval_;
  mutable std::mutex mu_;          // guards keys_, last_fetch_, fetches_
  std::mutex fetch_mu_;            // one fetch at a time
  std::shared_ptr<const platform::jose::KeySet> keys_;
  std::optional<Time> last_fetch_;
  int fetches_ = 0;
};

// The claims of a verified ID token that the checks and the login use.
struct IdToken {
  std::string payload;  // the JSON object of claims
  std::string alg;
  std::string subject;
  std::string nonce;
  std::string at_hash;  // "" when absent
  Time expiry;
};

struct IdTokenChecks {
  std::string issuer;
  std::string client_id;
  std::set<std::string> algorithms;  // allowed and supported
  std::chrono::nanoseconds not_before_leeway = std::chrono::minutes(5);
};

// Signature, issuer, audience (and azp with several audiences), expiry and
// not-before of a raw ID token.
Result<IdToken> VerifyIdToken(const std::string& raw, RemoteKeySet& keys, const IdTokenChecks& checks, Time now);

// The "at_hash" of an access token for the token's algorithm: the left half
// of its digest, unpadded base64url.
std::string AccessTokenHash(const std::string& accessToken, const std::string& alg);

}  // namespace kopa::auth::openIdConnect
