/*
 * Logs users in at an OpenID Connect provider and turns the tokens of later requests into a User.
 * NewAuthenticator runs discovery and builds the object. handleLogin then hands out the
 * authorization URL and leaves state, nonce and redirect cookies, which handleCallback checks
 * around the code exchange before it sets the token cookies. Authenticate reads those tokens back
 * and goes from the cheapest check to the dearest: user cache, inactive tokens, local ID token
 * verification, then introspection. Both paths share getClaims, mapClaimsToUser and userCache, so
 * a user cached by the callback needs no introspection on the next request.
 */
#include "auth/authentication/authenticators/openIdConnect/openIdConnect.h"

#include <nlohmann/json.hpp>

#include "http_clients/http_clients.h"
#include "klog/klog.h"
#include "platform/gotext/base64.h"
#include "platform/gotext/print.h"
#include "platform/http/cookie.h"
#include "platform/http/url.h"
#include "response/response.h"
#include "utils/random.h"

namespace kopa::auth::openIdConnect {

namespace jose = platform::jose;

namespace {

// Secure exactly over TLS; SameSite=Lax, as the callback arrives by a
// top-level navigation from the provider.
void SetCookie(http::ResponseWriter& w, const http::Request& r, std::string name, std::string value, bool callback) {
  // An empty path sends no Path attribute, so the browser limits the cookie to the directory of
  // the login route. With the routes mounted at "/oidc/v1" that still covers the callback, while
  // the cookies set by the callback itself carry "/" and go along with requests to the whole host.
  http::SetCookie(w, {.name = std::move(name),
                      .value = std::move(value),
                      .path = callback ? "/" : "",
                      .max_age = 3600,
                      .http_only = !callback,
                      .secure = r.tls != nullptr,
                      .same_site = http::SameSite::kLax});
}

// A missing cookie is an error, but a cookie with an empty value is a success holding "". Callers
// for which an empty value means nothing have to test for it themselves, as Authenticate and
// verifyLocally do.
Result<std::string> CookieValue(const http::Request& r, std::string_view name) {
  auto cookie = http::GetCookie(r, name);
  if (!cookie.ok()) return cookie.error();
  return std::move(cookie->value);
}

DoFunc DefaultProviderClient() {
  // The static local is built once, on the first call, and shared by every DoFunc returned here.
  // If that one construction fails, the null pointer stays for the life of the process and each
  // request answers "no HTTP client".
  static const std::shared_ptr<const http::Client> client = [] {
    auto c = http::Client::New({});
    return c.ok() ? std::shared_ptr<const http::Client>(*c) : nullptr;
  }();
  return [](http::ClientRequest req) -> Result<http::ClientResponse> {
    if (!client) return NewError("no HTTP client");
    return client->Do(std::move(req));
  };
}

Result<DoFunc> StoredIntrospectionClient() {
  auto config = http_clients::GetClientConfiguration();
  if (!config.ok()) return config.error();
  // Works on a copy of the stored settings, so the connection settings are kept while this
  // program's own root token and API key are taken out. Otherwise they could go to the outside
  // provider along with the introspection request.
  http_clients::KopaHTTPClientConfig plain = *config;
  plain.UseRootTokenAuthentication = false;
  plain.UseAPIKeyAuthentication = false;
  plain.RootToken.clear();
  plain.APIKeyString.clear();
  std::shared_ptr<const http_clients::BaseHttpClient> client = http_clients::GetClient(plain);
  if (!client) return NewError("could not make the introspection client");
  // The lambda holds its own shared_ptr, so the client lives as long as any copy of the returned
  // function.
  return DoFunc([client](http::ClientRequest req) { return client->Do(std::move(req)); });
}

// User "a" with password "b" gives "Basic YTpi". Nothing is escaped here: a caller that needs
// form-escaped credentials, as exchange does, escapes both parts first, since a ":" in the user
// part would move the split.
std::string BasicAuth(std::string_view user, std::string_view password) {
  return "Basic " + gotext::Base64Encode(std::string(user) + ":" + std::string(password));
}

// API-key sessions are presented as "Bearer " and the Base64 of their JSON
// credential; they belong to the session authenticator, never to the provider.
bool IsSessionCredential(const std::string& token) {
  auto decoded = gotext::Base64Decode(token);
  if (!decoded.ok()) return false;
  // With exceptions turned off, text that is not JSON gives a discarded value, for which
  // is_object() is false. An opaque provider token therefore falls through as "not a session"
  // instead of throwing.
  auto doc = nlohmann::json::parse(*decoded, nullptr, false);
  return doc.is_object() && doc.contains("sessionId");
}

// The host test refuses what has the right scheme but leads nowhere, and the scheme test refuses
// relative paths such as "/console" as well as "javascript:alert(1)". Used both on the login
// argument and on what comes back in the redirect cookie.
bool IsAbsoluteHttpUrl(const std::string& s) {
  auto url = http::ParseURL(s);
  return url.ok() && (url->scheme == "http" || url->scheme == "https") && !url->host.empty();
}

constexpr std::string_view kRedirectCookie = "redirect_url";

}  // namespace

// Members are initialised in the order of their declaration, and options_ is declared first. The
// caches and the slots can therefore read their sizes from options_; the parameter has been moved
// from by then and must not be read.
Authenticator::Authenticator(const OpenIDConnectConfig& config, Options options)
    : options_(std::move(options)),
      issuerURL(config.ProviderUrl),
      clientId(config.ClientID),
      clientSecret(config.ClientSecret),
      userNameClaimKey(config.UserNameClaim.empty() ? "name" : config.UserNameClaim),
      groupsClaimKey(config.GroupsClaim.empty() ? "groups" : config.GroupsClaim),
      userInfo(config.UserInfo),
      userCache(options_.cache_capacity),
      inactive_(options_.negative_cache_capacity, options_.negative_ttl),
      introspections_(options_.max_introspections_in_flight) {
  // The three fixed scopes come first and the configured ones are appended as given, without
  // removing duplicates. "openid" has to be there for the provider to issue an ID token at all.
  scopes_ = {"openid", "profile", "email"};
  scopes_.insert(scopes_.end(), config.Scopes.begin(), config.Scopes.end());
}

Result<std::shared_ptr<Authenticator>> NewAuthenticator(const OpenIDConnectConfig& config, Options options) {
  // The three settings are checked before any network use, so an incomplete configuration fails at
  // once with its own message.
  if (config.ProviderUrl.empty()) return NewError("missing Provider URL");
  if (config.ClientID.empty()) return NewError("missing Client ID");
  if (config.ClientSecret.empty()) return NewError("missing Client Secret");
  if (!options.provider_client) options.provider_client = DefaultProviderClient();

  // Discover reports a problem with the introspection endpoint apart from its main result. Here
  // both are fatal, as Authenticate cannot tell whether a token is active without that endpoint.
  Error introspection_err;
  auto provider = Discover(options.provider_client, config.ProviderUrl, &introspection_err);
  if (!provider.ok()) return WrapError("failed creating OIDC provider: " + provider.error().Message(), provider.error());
  if (!introspection_err.ok()) {
    return WrapError("failed getting introspection endpoint from provider: " + introspection_err.Message(), introspection_err);
  }
  // The stored settings are read only when the caller passes no client, and only after discovery
  // has succeeded. A provider error is therefore reported before an error in the stored settings.
  if (!options.introspection_client) {
    auto client = StoredIntrospectionClient();
    if (!client.ok()) return client.error();
    options.introspection_client = std::move(client).value();
  }

  // The constructor is private and open to this friend function, which std::make_shared could not
  // use; hence the plain new. The object is not usable until the lines below have filled in the
  // provider, the algorithms and the key set.
  std::shared_ptr<Authenticator> a(new Authenticator(config, options));
  a->provider = *provider;
  a->introspectionEndpoint = provider->introspection_endpoint;
  // Only signature families verified here, whatever else the provider
  // advertises ("none" and MAC algorithms never).
  for (const auto& alg : provider->algorithms.empty() ? std::vector<std::string>{"RS256"} : provider->algorithms) {
    // An advertised list of "RS256", "HS256" and "none" leaves just "RS256" if that is the
    // supported one among them. A provider that lists nothing is taken to sign with RS256.
    if (jose::SupportedAlgorithms().contains(alg)) a->algorithms_.insert(alg);
  }
  // The key set is given the clock held in options_, so whoever passes a clock must keep it alive
  // as long as the authenticator.
  a->keys_ = std::make_unique<RemoteKeySet>(a->options_.provider_client, provider->jwks_uri, *a->options_.clock,
                                            a->options_.keyset_refetch_interval);
  return a;
}

Error Authenticator::CleanExpiredCache() {
  Time now = options_.clock->Now();
  // Storing the time also puts off the cleaning that Authenticate does by itself: after a call
  // here the next one is due 3600 seconds later.
  last_clean_.store(now.Unix());
  userCache.clean(now);
  return Error();
}

Result<introspectionResponse> Authenticator::Introspect(const std::string& accessToken) {
  if (introspectionEndpoint.empty()) return NewError("the provider names no introspection endpoint");
  http::Values form;
  form.Set("token", accessToken);
  form.Set("token_type_hint", "access_token");
  auto req = http::NewClientRequest(Context::Background(), "POST", introspectionEndpoint, form.Encode());
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  // The client authenticates with HTTP Basic here in every case; the switch to form credentials
  // that exchange can make does not affect this request.
  req.header.Set("Authorization", BasicAuth(clientId, clientSecret));
  auto answer = Fetch(options_.introspection_client, std::move(req));
  if (!answer.ok()) return WrapError("failed getting introspection endpoint: " + answer.error().Message(), answer.error());
  if (answer->status != 200) {
    // A provider's error page may echo the form back; the token stays out
    // of the error, which is logged.
    std::string body = answer->body;
    // Each round replaces one occurrence until none is left. The test for an empty token comes
    // first because find("") succeeds at position 0 every time and the loop would not end.
    for (size_t at; !accessToken.empty() && (at = body.find(accessToken)) != std::string::npos;) {
      body.replace(at, accessToken.size(), "<redacted>");
    }
    return NewError(gotext::Sprintf("introspection returned %d. Body: %s", answer->status, body));
  }
  introspectionResponse out;
  if (Error err = gotext::UnmarshalJson(answer->body, out); !err.ok()) {
    return WrapError("failed parsing introspection response: " + err.Message(), err);
  }
  return out;
}

Result<IdToken> Authenticator::validateIdToken(const std::string& rawIdToken) {
  // Issuer, audience and algorithms come from discovery and configuration, never from the token.
  // Both the request path and the callback verify through this method, so a rule changed here
  // holds for both.
  auto token = VerifyIdToken(rawIdToken, *keys_, {.issuer = provider.issuer, .client_id = clientId, .algorithms = algorithms_},
                             options_.clock->Now());
  if (!token.ok()) return WrapError("id token verification failed: " + token.error().Message(), token.error());
  return token;
}

Result<claims> Authenticator::getClaims(const std::string& accessToken, const IdToken& idToken) {
  claims out;
  if (userInfo) {
    auto req = http::NewClientRequest(Context::Background(), "GET", provider.userinfo_endpoint);
    req.header.Set("Authorization", "Bearer " + accessToken);
    auto answer = Fetch(options_.provider_client, std::move(req));
    if (!answer.ok()) return WrapError("failed to get userinfo: " + answer.error().Message(), answer.error());
    if (answer->status != 200) {
      return NewError(gotext::Sprintf("failed to get userinfo: %d: %s", answer->status, answer->body));
    }
    if (Error err = out.merge(answer->body); !err.ok()) {
      return WrapError("failed fetching claims from userinfo:: " + err.Message(), err);
    }
    std::string sub;
    // The subject must be compared before the ID token is merged below. After that merge "sub"
    // would be the ID token's own value and the comparison would pass for any user info.
    if (!out.hasClaim("sub") || !out.unmarshalClaim("sub", sub).ok() || sub != idToken.subject) {
      return NewError("failed to get userinfo: user info subject does not match id token subject");
    }
  }
  // Merged last on purpose: merge replaces claims of the same name, so the verified ID token wins
  // over user info. With a user-info name "x" and an ID token name "alice" the result is "alice".
  if (Error err = out.merge(idToken.payload); !err.ok()) {
    return WrapError("failed fetching claims from id token: " + err.Message(), err);
  }
  return out;
}

Result<User> Authenticator::mapClaimsToUser(const claims& c) const {
  return openIdConnect::mapClaimsToUser(c, userNameClaimKey, groupsClaimKey);
}

Result<IdToken> Authenticator::verifyLocally(const http::Request& request, const std::string& accessToken) {
  auto idCookie = CookieValue(request, "id_token");
  if (!idCookie.ok())
    return WrapError("failed to get id token from cookie: " + idCookie.error().Message(), idCookie.error());
  if (idCookie->empty()) return NewError("missing id_token cookie");
  auto idToken = validateIdToken(*idCookie);
  if (!idToken.ok()) return WrapError("failed to verify ID Token: " + idToken.error().Message(), idToken.error());
  // The at_hash claim ties the ID token to one access token, and its digest depends on the
  // algorithm that signed the ID token. A token without at_hash passes here and is left to the
  // subject comparison in Authenticate.
  if (!idToken->at_hash.empty() && idToken->at_hash != AccessTokenHash(accessToken, idToken->alg)) {
    return NewError("failed to verify ID Token: id token does not belong to the access token (at_hash)");
  }
  return idToken;
}

// A maximum of 16 gives each subject 4 slots. The lower bound of 1 keeps small limits usable: a
// maximum of 3 would otherwise give 3 / 4 = 0 and refuse everyone.
Authenticator::IntrospectionSlots::IntrospectionSlots(int max) : max_(max), perSubject_(std::max(1, max / 4)) {}

bool Authenticator::IntrospectionSlots::Take(const std::string& subject) {
  std::lock_guard lock(mu_);
  if (taken_ >= max_) return false;
  // A subject seen for the first time starts at 0, which is below perSubject_, so it always goes
  // on to be counted. A refusal thus leaves no entry with a zero count behind.
  auto [held, added] = bySubject_.try_emplace(subject, 0);
  if (held->second >= perSubject_) return false;
  ++held->second;
  ++taken_;
  return true;
}

void Authenticator::IntrospectionSlots::Give(const std::string& subject) {
  std::lock_guard lock(mu_);
  --taken_;
  // The entry goes when its count falls to 0, so the map holds just the subjects with an
  // introspection in flight and cannot grow past max_. Each successful Take needs exactly one Give
  // with the same subject.
  if (auto held = bySubject_.find(subject); held != bySubject_.end() && --held->second == 0) bySubject_.erase(held);
}

Result<std::optional<User>> Authenticator::Authenticate(const http::Request& request) {
  auto fail = [](Error err) { return Result<std::optional<User>>(std::move(err)); };
  Time now = options_.clock->Now();
  int64_t last = last_clean_.load();
  // The exchange lets one of several concurrent requests do the cleaning: the others find
  // last_clean_ changed and go on. As it starts at 0, the first request after a start cleans too.
  if (now.Unix() - last >= 3600 && last_clean_.compare_exchange_strong(last, now.Unix())) userCache.clean(now);
  std::string header = request.header.Get("Authorization");
  std::string_view trimmed = header;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  std::string accessToken;
  if (trimmed.starts_with("Bearer ")) {
    // "Bearer " is 7 characters long. The header was trimmed before, so a header holding nothing
    // but "Bearer " has lost its space and ends in the next branch.
    accessToken = std::string(trimmed.substr(7));
  } else if (!trimmed.empty()) {
    // Other credentials (a root password, say) never go to the provider.
    return fail(NewError("access token is not a bearer token"));
  } else {
    auto cookie = CookieValue(request, "access_token");
    if (!cookie.ok()) return fail(WrapError("failed getting access token from cookie: " + cookie.error().Message(), cookie.error()));
    accessToken = *cookie;
  }
  if (accessToken.empty()) return fail(NewError("access token is empty"));
  // The answer is worded as for an inactive token, but it is given without asking the provider or
  // adding to inactive_.
  if (IsSessionCredential(accessToken)) return fail(NewError("access token is not active"));

  if (auto cached = userCache.get(accessToken)) {
    // An expired entry refuses the token from memory until a cleaning removes it. Deleting it here
    // instead would send each further use of the old token on to introspection.
    if (now.After(cached->expiry)) return fail(NewError(gotext::Sprintf("access token for user %q expired", cached->user.Name)));
    return std::optional<User>(cached->user);
  }
  if (inactive_.contains(accessToken, now)) return fail(NewError("access token is not active"));

  // What a stranger cannot forge is checked before the provider is asked:
  // random tokens never reach it, and the holder of one valid ID token gets
  // only a share of the introspections in flight.
  auto idToken = verifyLocally(request, accessToken);
  if (!idToken.ok()) return fail(idToken.error());
  // The error stands as the answer when Take refuses, so a full house fails the request at once
  // instead of making it wait. The slot covers the introspection call alone, not the user-info
  // request further down.
  Result<introspectionResponse> answer = NewError("too many introspections in flight");
  if (introspections_.Take(idToken->subject)) {
    answer = Introspect(accessToken);
    introspections_.Give(idToken->subject);
  }
  if (!answer.ok()) return fail(WrapError("failed introspecting access token: " + answer.error().Message(), answer.error()));
  if (!answer->Active) {
    // Just a clear "not active" is remembered. Network failures and error statuses return above
    // without an entry, so the same token can succeed on the next try.
    inactive_.add(accessToken, options_.clock->Now());
    return fail(NewError("access token is not active"));
  }
  // This joins the two tokens: without it an active access token of one user could be used with
  // the ID token of another that has no at_hash. An answer without a subject is refused as well.
  if (answer->Subject.empty() || answer->Subject != idToken->subject) {
    return fail(NewError("failed to verify ID Token: id token subject does not match access token"));
  }
  auto c = getClaims(accessToken, *idToken);
  if (!c.ok()) return fail(WrapError("failed extracting claims: " + c.error().Message(), c.error()));
  auto user = mapClaimsToUser(*c);
  if (!user.ok()) return fail(WrapError("failed extracting user from claims: " + user.error().Message(), user.error()));

  Time expiry;
  if (answer->Expiration != 0) {
    expiry = Time::FromUnix(answer->Expiration);
  } else {
    klog::Warningf("access token for user %q has no expiration time", user->Name);
    expiry = now.Add(options_.no_expiry_ttl);
    // The shorter of the two times counts. With a no_expiry_ttl of 60 seconds and an ID token that
    // ends in 20, the user stays cached for 20 seconds.
    if (idToken->expiry.Before(expiry)) expiry = idToken->expiry;
  }
  userCache.set(accessToken, *user, expiry);
  return std::optional<User>(std::move(user).value());
}

void Authenticator::RegisterRoutes(http::Router& router) {
  klog::Info("registering oidc routes");
  // Both handlers capture the bare this pointer, so the authenticator has to outlive the router.
  router.Handle("/login", [this](http::ResponseWriter& w, http::Request& r) { handleLogin(w, r); }).Methods({"GET"});
  router.Handle("/callback", [this](http::ResponseWriter& w, http::Request& r) { handleCallback(w, r); }).Methods({"GET"});
}

namespace {

struct respBody {
  static constexpr std::string_view kGoName = "respBody";
  std::string LoginUrl;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    // The answer carries the URL as "login_url"; the browser is not redirected by the login route
    // itself, the client that asked has to go there.
    v("LoginUrl", self.LoginUrl, {.json = "login_url"});
  }
};

Result<std::string> randString(size_t n) {
  auto s = utils::MakeRandomStringWithLength(n);
  if (!s.ok()) return WrapError("failed generating random string: " + s.error().Message(), s.error());
  return s;
}

}  // namespace

void Authenticator::handleLogin(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  std::string redirect = r.Query().Get("redirectUrl");
  if (redirect.empty()) return response::BadRequest(w, response::MsgMissingRequiredArgument("redirectUrl"));
  if (!IsAbsoluteHttpUrl(redirect)) return response::BadRequest(w, "redirectUrl must be an absolute http or https URL");
  auto state = randString(16);
  // When the state could not be made, its error is copied into nonce, so the single check below
  // covers both values.
  auto nonce = state.ok() ? randString(16) : state;
  if (!nonce.ok()) return response::InternalError(w, WrapError("failed to login: " + nonce.error().Message(), nonce.error()));
  {
    std::lock_guard guard(redirect_mu_);
    // Shared by all logins of this process and overwritten by each. It serves callbacks without a
    // usable redirect cookie, for which redirectUrlFor returns whatever the latest login stored
    // here.
    redirectURL = redirect;
  }
  SetCookie(w, r, "state", *state, false);
  SetCookie(w, r, "nonce", *nonce, false);
  // This login's own redirect URL, so that its callback exchanges with it
  // whatever other logins happen meanwhile, on any controller.
  SetCookie(w, r, std::string(kRedirectCookie), gotext::Base64Encode(redirect, gotext::Base64Encoding::kRawURL), false);

  http::Values params;
  params.Set("client_id", clientId);
  params.Set("nonce", *nonce);
  params.Set("redirect_uri", redirect);
  params.Set("response_type", "code");
  std::string scope;
  for (const auto& s : scopes_) scope += (scope.empty() ? "" : " ") + s;
  params.Set("scope", scope);
  params.Set("state", *state);
  const std::string& endpoint = provider.authorization_endpoint;
  std::string url = endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") + params.Encode();
  response::Success(w, respBody{url});
}

std::string Authenticator::redirectUrlFor(const http::Request& r) {
  if (auto cookie = CookieValue(r, kRedirectCookie); cookie.ok()) {
    auto url = gotext::Base64Decode(*cookie, gotext::Base64Encoding::kRawURL);
    // The cookie comes back from the browser and is checked again as in handleLogin. One that does
    // not decode or is not an absolute URL is passed over in favour of the stored URL.
    if (url.ok() && IsAbsoluteHttpUrl(*url)) return *url;
  }
  std::lock_guard guard(redirect_mu_);
  return redirectURL;
}

Result<Authenticator::TokenAnswer> Authenticator::exchange(const std::string& code, const std::string& redirectUrl) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Read once per attempt, so that the body and the header of one request agree even if another
    // thread changes the flag in between.
    const bool in_body = token_auth_in_body_.load();
    http::Values form;
    form.Set("code", code);
    form.Set("grant_type", "authorization_code");
    form.Set("redirect_uri", redirectUrl);
    if (in_body) {
      form.Set("client_id", clientId);
      form.Set("client_secret", clientSecret);
    }
    auto req = http::NewClientRequest(Context::Background(), "POST", provider.token_endpoint, form.Encode());
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    req.header.Set("Accept", "application/json");
    // OAuth 2.0 wants both parts form-encoded before they are joined for HTTP Basic: a ":" in the
    // client ID becomes "%3A" and cannot be taken for the separator.
    if (!in_body) req.header.Set("Authorization", BasicAuth(http::QueryEscape(clientId), http::QueryEscape(clientSecret)));
    auto answer = Fetch(options_.provider_client, std::move(req));
    if (!answer.ok()) return answer.error();
    // Some providers answer bad client authentication with 400 and "invalid_client" instead of
    // 401, so both count. Other 400 answers, such as one for a used code, are not retried.
    if (answer->status == 401 || (answer->status == 400 && answer->body.find("invalid_client") != std::string::npos)) {
      if (!in_body && attempt == 0) {
        // The provider refuses HTTP Basic client credentials: send them in
        // the form from now on.
        token_auth_in_body_.store(true);
        continue;
      }
    }
    if (answer->status < 200 || answer->status > 299) {
      return NewError(gotext::Sprintf("oauth2: cannot fetch token: %d\nResponse: %s", answer->status, answer->body));
    }
    TokenAnswer out;
    // Some token endpoints answer in form encoding instead of JSON. Whatever does not parse as a
    // JSON object is read that way below.
    nlohmann::json doc = nlohmann::json::parse(answer->body, nullptr, false);
    std::string expires_in;
    if (doc.is_object()) {
      if (doc.contains("access_token") && doc["access_token"].is_string()) out.access_token = doc["access_token"];
      if (doc.contains("id_token") && doc["id_token"].is_string()) {
        out.id_token = doc["id_token"];
        out.has_id_token = true;
      }
      if (doc.contains("expires_in")) {
        const auto& e = doc["expires_in"];
        // The lifetime may be a number or a string, 3600 or "3600"; both end up as text and go
        // through the same parsing.
        expires_in = e.is_number() ? std::to_string(e.get<int64_t>()) : e.is_string() ? e.get<std::string>() : "";
      }
    } else {
      auto parsed = http::ParseQuery(answer->body);
      out.access_token = parsed.values.Get("access_token");
      out.has_id_token = parsed.values.Has("id_token");
      out.id_token = parsed.values.Get("id_token");
      expires_in = parsed.values.Get("expires_in");
    }
    if (out.access_token.empty()) return NewError("oauth2: server response missing access_token");
    char* end = nullptr;
    long long seconds = expires_in.empty() ? 0 : std::strtoll(expires_in.c_str(), &end, 10);
    // The whole text must be a positive number. "3600" sets an expiry in an hour, while "3600s",
    // "0" and a missing value leave it unset, and handleCallback then uses the short lifetime for
    // tokens without expiry.
    if (seconds > 0 && end && *end == '\0') out.expiry = options_.clock->Now().Add(std::chrono::seconds(seconds));
    return out;
  }
  return NewError("oauth2: cannot fetch token");
}

void Authenticator::handleCallback(http::ResponseWriter& w, http::Request& r) {
  auto stateCookie = CookieValue(r, "state");
  if (!stateCookie.ok()) return response::BadRequest(w, response::MsgMissingRequiredArgument("state"));
  http::Values query = r.Query();
  // The state is compared before anything is sent to the provider, so a callback that does not fit
  // this browser's login costs no code exchange.
  if (query.Get("state") != *stateCookie) return response::BadRequest(w, "state did not match");

  auto token = exchange(query.Get("code"), redirectUrlFor(r));
  if (!token.ok()) return response::InternalError(w, WrapError("failed to exchange token: " + token.error().Message(), token.error()));
  if (!token->has_id_token) {
    return response::InternalError(w, NewError("failed to read \"id_token\": field is missing in oauth2 token"));
  }
  auto idToken = validateIdToken(token->id_token);
  if (!idToken.ok()) return response::InternalError(w, WrapError("failed to verify ID Token: " + idToken.error().Message(), idToken.error()));

  auto nonceCookie = CookieValue(r, "nonce");
  Error nonceErr;
  if (!nonceCookie.ok()) {
    nonceErr = WrapError("failed getting nonce cookie: " + nonceCookie.error().Message(), nonceCookie.error());
  } else if (*nonceCookie != idToken->nonce) {
    nonceErr = NewError("nonce did not match");
  }
  if (!nonceErr.ok()) return response::BadRequest(w, gotext::Sprintf("failed to validate nonce: %v", nonceErr.Message()));
  if (!idToken->at_hash.empty() && idToken->at_hash != AccessTokenHash(token->access_token, idToken->alg)) {
    return response::InternalError(w, NewError("failed to verify ID Token: id token does not belong to the access token (at_hash)"));
  }

  auto c = getClaims(token->access_token, *idToken);
  if (!c.ok()) return response::InternalError(w, WrapError("failed extracting claims: " + c.error().Message(), c.error()));
  // The dump is built only when the level is on, as it walks over all claims.
  if (klog::V(6).Enabled()) klog::Infof("oidc: claims decoded: %s", c->DumpToString());
  auto user = mapClaimsToUser(*c);
  if (!user.ok()) return response::InternalError(w, WrapError("failed translating claims to user: " + user.error().Message(), user.error()));
  if (klog::V(6).Enabled()) klog::Info("oidc: user: ", user->Name, " ", user->Groups);

  Time expiry = token->expiry.value_or(options_.clock->Now().Add(options_.no_expiry_ttl));
  // The ID token's end limits the cached time only where the provider gave no lifetime for the
  // access token.
  if (!token->expiry && idToken->expiry.Before(expiry)) expiry = idToken->expiry;
  // Same key and value as in Authenticate, so the browser's first request with the new cookies is
  // answered from memory.
  userCache.set(token->access_token, *user, expiry);

  SetCookie(w, r, "access_token", token->access_token, true);
  SetCookie(w, r, "id_token", token->id_token, true);
  SetCookie(w, r, "oidc_username", user->Name, true);
  w.Header().Set("Location", "/");
  w.WriteHeader(302);
}

}  // namespace kopa::auth::openIdConnect
