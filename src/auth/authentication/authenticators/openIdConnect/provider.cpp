/*
 * Reads an OpenID Connect provider's metadata, keeps its signing keys cached, and checks the ID
 * tokens it issues. Discover supplies the issuer, algorithms and key-set address; a RemoteKeySet
 * downloads the keys on demand, and VerifyIdToken asks it for the signature before looking at the
 * claims. Discovery and key downloads both go through Fetch, which bounds how much of an answer is
 * held in memory. The cached keys and fetch times are shared between threads, so RemoteKeySet
 * guards them with locks.
 */
#include "auth/authentication/authenticators/openIdConnect/provider.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "platform/base/fields.h"
#include "platform/gotext/base64.h"
#include "platform/gotext/json.h"
#include "platform/gotext/print.h"
#include "platform/gotext/timefmt.h"

namespace kopa::auth::openIdConnect {

namespace jose = platform::jose;

// Returns non-2xx answers as ordinary results, so callers must check the status themselves; an
// error means the request or the read failed, or a successful body was too large.
Result<Fetched> Fetch(const DoFunc& doer, http::ClientRequest request) {
  // Copied first because the request is moved into doer, and the size error below still needs the
  // URL.
  std::string url = request.url;
  auto response = doer(std::move(request));
  if (!response.ok()) return response.error();
  Fetched out{response->status_code, {}};
  bool success = out.status >= 200 && out.status < 300;
  size_t limit = success ? kMaxDocumentBytes : kMaxErrorBodyBytes;
  std::string body;
  char buf[16384];
  for (;;) {
    auto n = response->body().Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    // Tested before appending, so the body never grows past the limit; one of exactly the limit is
    // accepted.
    if (body.size() + *n > limit) {
      if (success) return NewError(gotext::Sprintf("%s: answer larger than %d bytes", url, kMaxDocumentBytes));
      body.append(buf, limit - body.size());
      break;  // a failed status's body is only shown, cut
    }
    body.append(buf, *n);
  }
  out.body = std::move(body);
  return out;
}

namespace {

struct providerJSON {
  static constexpr std::string_view kGoName = "providerJSON";
  std::string Issuer, AuthURL, TokenURL, JWKSURL, UserInfoURL;
  std::vector<std::string> Algorithms;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Issuer", self.Issuer, {.json = "issuer"});
    v("AuthURL", self.AuthURL, {.json = "authorization_endpoint"});
    v("TokenURL", self.TokenURL, {.json = "token_endpoint"});
    v("JWKSURL", self.JWKSURL, {.json = "jwks_uri"});
    v("UserInfoURL", self.UserInfoURL, {.json = "userinfo_endpoint"});
    v("Algorithms", self.Algorithms, {.json = "id_token_signing_alg_values_supported"});
  }
};

// Decoded apart from providerJSON so that a badly typed introspection endpoint cannot fail the
// whole discovery.
struct introspectionEndpointJSON {
  static constexpr std::string_view kGoName = "introspectionEndpoint";
  std::string IntrospectionEndpoint;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("IntrospectionEndpoint", self.IntrospectionEndpoint, {.json = "introspection_endpoint"});
  }
};

}  // namespace

Result<Provider> Discover(const DoFunc& doer, const std::string& providerUrl, Error* introspectionError) {
  std::string base = providerUrl;
  while (base.ends_with("/")) base.pop_back();
  // With trailing slashes stripped above, the joined path has no double slash.
  auto doc = Fetch(doer, http::NewClientRequest(Context::Background(), "GET", base + "/.well-known/openid-configuration"));
  if (!doc.ok()) return doc.error();
  if (doc->status != 200) return NewError(gotext::Sprintf("%d: %s", doc->status, doc->body));
  providerJSON p;
  if (Error err = gotext::UnmarshalJson(doc->body, p); !err.ok()) {
    return WrapError("oidc: failed to decode provider discovery object: " + err.Message(), err);
  }
  // Compared with the URL as given, not the stripped base: if providerUrl ends in "/", the issuer
  // must end in it too.
  if (p.Issuer != providerUrl) {
    return NewError(gotext::Sprintf("oidc: issuer did not match the issuer returned by provider, expected %q got %q",
                                    providerUrl, p.Issuer));
  }
  Provider out{p.Issuer, p.AuthURL, p.TokenURL, p.UserInfoURL, p.JWKSURL, p.Algorithms, {}};
  introspectionEndpointJSON ie;
  if (Error err = gotext::UnmarshalJson(doc->body, ie); !err.ok()) {
    // Not fatal: the endpoint stays empty, and the caller learns why only if it passed a pointer.
    if (introspectionError) *introspectionError = err;
  } else {
    out.introspection_endpoint = ie.IntrospectionEndpoint;
  }
  return out;
}

RemoteKeySet::RemoteKeySet(DoFunc doer, std::string jwks_uri, const Clock& clock, std::chrono::nanoseconds refetch_interval)
    : doer_(std::move(doer)), uri_(std::move(jwks_uri)), clock_(clock), interval_(refetch_interval) {}

// Counts attempts, including failed ones, since the counter is raised before the request is sent.
int RemoteKeySet::fetches() const {
  std::lock_guard guard(mu_);
  return fetches_;
}

// Takes the set the caller found lacking, or null if it had none, and returns a replacement. Locks
// are taken in the order fetch_mu_, then mu_. fetch_mu_ lets one download run at a time, while mu_
// is released during the download so that Verify can go on reading the cached keys.
Result<std::shared_ptr<const jose::KeySet>> RemoteKeySet::Refresh(const std::shared_ptr<const jose::KeySet>& seen) {
  std::lock_guard fetching(fetch_mu_);
  {
    std::lock_guard guard(mu_);
    // Another request fetched while this one waited: use its result.
    if (keys_ != seen) return keys_;
    Time now = clock_.Now();
    // Within the interval the old set is returned unchanged, so a stream of tokens with unknown
    // key ids cannot cause a download each.
    if (last_fetch_ && now.Before(last_fetch_->Add(interval_))) {
      if (keys_) return keys_;
      return NewError("fetching keys: the key set was fetched less than a minute ago and failed");
    }
    // Set before the download, so a failed attempt also starts the interval.
    last_fetch_ = now;
    ++fetches_;
  }
  auto doc = Fetch(doer_, http::NewClientRequest(Context::Background(), "GET", uri_));
  if (!doc.ok()) return WrapError("fetching keys " + doc.error().Message(), doc.error());
  if (doc->status != 200) return NewError(gotext::Sprintf("fetching keys: %d: %s", doc->status, doc->body));
  auto set = jose::ParseKeySet(doc->body);
  if (!set.ok()) return WrapError("fetching keys: " + set.error().Message(), set.error());
  auto shared = std::make_shared<const jose::KeySet>(std::move(set).value());
  // Reached only after a successful parse; any earlier failure leaves the previous keys in use.
  std::lock_guard guard(mu_);
  keys_ = shared;
  return shared;
}

// Tries the cached keys first and refreshes at most once, so keys rotated by the provider are
// picked up without a retry loop.
Result<jose::CompactToken> RemoteKeySet::Verify(const std::string& token, const std::set<std::string>& allowed) {
  std::shared_ptr<const jose::KeySet> keys;
  {
    std::lock_guard guard(mu_);
    // The copied pointer keeps this set alive even if another thread replaces keys_ during
    // verification.
    keys = keys_;
  }
  if (keys) {
    auto verified = jose::Verify(token, *keys, allowed);
    // Only an unknown key id suggests a stale set; success or any other failure is final and costs
    // no download.
    if (verified.ok() || verified.error().As<jose::UnknownKeyIdError>() == nullptr) return verified;
  } else if (auto parsed = jose::ParseCompact(token); !parsed.ok()) {
    // With no keys cached yet, a token that cannot be parsed is turned away before any download.
    return parsed.error();
  } else if (!allowed.contains(parsed->alg)) {
    // An algorithm that can never verify costs no key-set fetch.
    return jose::Verify(token, jose::KeySet{}, allowed);
  }
  auto fresh = Refresh(keys);
  if (!fresh.ok()) return fresh.error();
  return jose::Verify(token, **fresh, allowed);
}

namespace {

// Numbers of seconds as providers write them: integers, or floats.
std::optional<Time> NumericDate(const nlohmann::json& v) {
  // A number in quotes is refused; 1700000000.5 becomes 1700000000 seconds and 500000000
  // nanoseconds.
  if (!v.is_number()) return std::nullopt;
  double secs = v.get<double>();
  return Time::FromUnix(static_cast<int64_t>(secs), static_cast<int64_t>((secs - static_cast<int64_t>(secs)) * 1e9));
}

}  // namespace

// The nonce and at_hash claims are only copied out, not compared here; that is left to the caller.
Result<IdToken> VerifyIdToken(const std::string& raw, RemoteKeySet& keys, const IdTokenChecks& checks, Time now) {
  auto verified = keys.Verify(raw, checks.algorithms);
  if (!verified.ok()) return WrapError("failed to verify signature: " + verified.error().Message(), verified.error());
  // Exceptions are off, so invalid JSON gives a discarded value, which the object test below
  // rejects.
  nlohmann::json claims = nlohmann::json::parse(verified->payload, nullptr, false);
  if (!claims.is_object()) return NewError("malformed jwt: payload is not a JSON object");
  // A missing or non-string claim reads as empty, so it fails the comparisons below unless the
  // expected value is empty too.
  auto text = [&](const char* name) {
    auto it = claims.find(name);
    return it != claims.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  IdToken out;
  out.payload = verified->payload;
  out.alg = verified->alg;
  out.subject = text("sub");
  out.nonce = text("nonce");
  out.at_hash = text("at_hash");

  std::string iss = text("iss");
  if (iss != checks.issuer) {
    return NewError(gotext::Sprintf("id token issued by a different provider, expected %q got %q", checks.issuer, iss));
  }
  // The claim may be one string or an array; array entries that aren't strings are dropped and
  // don't count towards the size.
  std::vector<std::string> aud;
  if (auto it = claims.find("aud"); it != claims.end()) {
    if (it->is_string()) aud.push_back(it->get<std::string>());
    if (it->is_array()) {
      for (const auto& a : *it) {
        if (a.is_string()) aud.push_back(a.get<std::string>());
      }
    }
  }
  if (std::find(aud.begin(), aud.end(), checks.client_id) == aud.end()) {
    return NewError(gotext::Sprintf("expected audience %q got %v", checks.client_id, aud));
  }
  // A token for several audiences must have been issued to this client.
  std::string azp = text("azp");
  // For client "a", audience ["a"] without azp passes, while ["a","b"] without azp fails because
  // azp reads as empty.
  if ((aud.size() > 1 || claims.contains("azp")) && azp != checks.client_id) {
    return NewError(gotext::Sprintf("expected authorized party %q got %q", checks.client_id, azp));
  }
  auto exp = claims.contains("exp") ? NumericDate(claims["exp"]) : std::nullopt;
  if (!exp) return NewError("id token has no expiry");
  out.expiry = *exp;
  // No leeway applies here, but a token is still accepted at the exact instant of expiry.
  if (now.After(*exp)) {
    return NewError("token is expired (Token Expiry: " + gotext::FormatRFC3339(exp->InUTC()) + ")");
  }
  if (claims.contains("nbf")) {
    auto nbf = NumericDate(claims["nbf"]);
    if (!nbf) return NewError("malformed jwt: bad \"nbf\"");
    // With a leeway of 60 seconds and now at 100, an nbf of 160 passes and 161 fails.
    if (now.Add(checks.not_before_leeway).Before(*nbf)) {
      return NewError("current time " + gotext::FormatRFC3339(now.InUTC()) + " before the nbf (not before) time: " +
                      gotext::FormatRFC3339(nbf->InUTC()));
    }
  }
  return out;
}

// Gives the value to compare with an ID token's at_hash claim. The hash follows the signing
// algorithm's suffix: "RS384" selects SHA384, and anything not ending in 384 or 512 falls back to
// SHA256.
std::string AccessTokenHash(const std::string& accessToken, const std::string& alg) {
  const char* name = alg.ends_with("384") ? "SHA384" : alg.ends_with("512") ? "SHA512" : "SHA256";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(accessToken.data(), accessToken.size(), md, &n, EVP_get_digestbyname(name), nullptr);
  // Only the left half of the digest is encoded, without padding: SHA256 gives 32 bytes, of which
  // 16 become 22 characters.
  return gotext::Base64Encode(std::string_view(reinterpret_cast<char*>(md), n / 2), gotext::Base64Encoding::kRawURL);
}

}  // namespace kopa::auth::openIdConnect
