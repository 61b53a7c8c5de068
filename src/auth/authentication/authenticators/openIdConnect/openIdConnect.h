// The "OpenID" authenticator: users of an outside OpenID Connect provider,
// who hold the provider's access token (a bearer token or the
// "access_token" cookie) and ID token ("id_token" cookie). The provider
// says whether the access token is active (introspection); the ID token is
// verified here and must belong to the same subject; the user found is
// cached per token. Its login routes run the authorization-code flow.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "auth/authentication/authenticator/authenticator.h"
#include "auth/authentication/authenticators/openIdConnect/cache.h"
#include "auth/authentication/authenticators/openIdConnect/claims.h"
#include "auth/authentication/authenticators/openIdConnect/provider.h"
#include "auth/user.h"
#include "platform/base/clock.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/http/router.h"

namespace kopa::auth::openIdConnect {

struct OpenIDConnectConfig {
  std::string ProviderUrl{};
  std::string ClientID{};
  std::string ClientSecret{};
  std::string UserNameClaim{};  // "" = "name"
  std::string GroupsClaim{};    // "" = "groups"
  std::vector<std::string> Scopes{};
  std::string DisplayName{};
  bool UserInfo = false;
};

// The answer of the introspection endpoint (RFC 7662).
struct introspectionResponse {
  static constexpr std::string_view kGoName = "introspectionResponse";
  bool Active = false;
  std::string ClientID;
  std::string TokenType;
  int64_t Expiration = 0;
  std::string Subject;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Active", self.Active, {.json = "active"});
    v("ClientID", self.ClientID, {.json = "client_id", .omitempty = true});
    v("TokenType", self.TokenType, {.json = "token_type", .omitempty = true});
    v("Expiration", self.Expiration, {.json = "exp", .omitempty = true});
    v("Subject", self.Subject, {.json = "sub", .omitempty = true});
  }
};

// Knobs for tests; the defaults are the production values.
struct Options {
  const Clock* clock = &SystemClock();
  // Discovery, keys, code exchange and user info; null: the platform's
  // default client.
  DoFunc provider_client{};
  // Introspection; null: a client of the stored outbound settings without
  // credentials of its own.
  DoFunc introspection_client{};
  size_t cache_capacity = 100000;
  size_t negative_cache_capacity = 100000;
  std::chrono::nanoseconds negative_ttl = std::chrono::seconds(30);
  // Introspections in flight; one ID-token subject holds a quarter at most.
  int max_introspections_in_flight = 16;
  std::chrono::nanoseconds keyset_refetch_interval = std::chrono::minutes(1);
  // How long a user of a token without expiry stays cached.
  std::chrono::nanoseconds no_expiry_ttl = std::chrono::seconds(60);
};

class Authenticator final : public authenticator::Authenticator {
 public:
  Result<std::optional<User>> Authenticate(const platform::http::Request& request) override;
  std::string GetName() const override { return "OpenID"; }

  // Drops the expired cache entries; always succeeds.
  Error CleanExpiredCache();
  Result<introspectionResponse> Introspect(const std::string& accessToken);

  // "/login" and "/callback" on the router mounted at "/oidc/v1".
  void RegisterRoutes(platform::http::Router& router);
  void handleLogin(platform::http::ResponseWriter& w, platform::http::Request& r);
  void handleCallback(platform::http::ResponseWriter& w, platform::http::Request& r);

  Result<IdToken> validateIdToken(const std::string& rawIdToken);
  Result<claims> getClaims(const std::string& accessToken, const IdToken& idToken);
  Result<User> mapClaimsToUser(const claims& c) const;

  const std::vector<std::string>& scopes() const { return scopes_; }
  const RemoteKeySet& keySet() const { return *keys_; }
  size_t cachedUsers() const { return userCache.size(); }

 private:
  friend Result<std::shared_ptr<Authenticator>> NewAuthenticator(const OpenIDConnectConfig& config, Options options);
  Authenticator(const OpenIDConnectConfig& config, Options options);

  struct TokenAnswer {
    std::string access_token;
    std::string id_token;
    bool has_id_token = false;
    std::optional<Time> expiry;
  };
  Result<TokenAnswer> exchange(const std::string& code, const std::string& redirectUrl);
  // The ID token of the request, verified with what needs no provider: its
  // signature and claims, and its at_hash against the access token.
  Result<IdToken> verifyLocally(const platform::http::Request& request, const std::string& accessToken);

  class IntrospectionSlots {
   public:
    explicit IntrospectionSlots(int max);
    bool Take(const std::string& subject);
    void Give(const std::string& subject);

   private:
    std::mutex mu_;
    const int max_;
    const int perSubject_;
    int taken_ = 0;
    std::unordered_map<std::string, int> bySubject_;
  };

  std::string redirectUrlFor(const platform::http::Request& r);

  const Options options_;
  std::string issuerURL;
  std::string clientId;
  std::string clientSecret;
  std::string userNameClaimKey;
  std::string groupsClaimKey;
  Provider provider;
  std::vector<std::string> scopes_;
  bool userInfo = false;
  std::string introspectionEndpoint;
  std::set<std::string> algorithms_;
  std::unique_ptr<RemoteKeySet> keys_;
  userCacher userCache;
  negativeCache inactive_;
  IntrospectionSlots introspections_;
  // Unix seconds of this process's last cache cleaning: every controller
  // cleans its own cache, whichever runs the scheduled job.
  std::atomic<int64_t> last_clean_{0};
  // The redirect URL of the last login, for callbacks that bring no cookie
  // of their own login.
  std::mutex redirect_mu_;
  std::string redirectURL;
  // Whether the token endpoint refused HTTP Basic client credentials once,
  // so that the form body is used from then on.
  std::atomic<bool> token_auth_in_body_{false};
};

Result<std::shared_ptr<Authenticator>> NewAuthenticator(const OpenIDConnectConfig& config, Options options = {});

}  // namespace kopa::auth::openIdConnect
