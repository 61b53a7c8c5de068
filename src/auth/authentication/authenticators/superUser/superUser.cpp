/*
 * Turns a request's root password into a user. Authenticate takes the candidate password from the
 * request, compares it with the bcrypt hash held by a RootToken, and only after a match reads the
 * impersonation headers. No candidate or no stored hash gives an empty result, while a malformed
 * cookie or a mismatch gives an error.
 */
#include "auth/authentication/authenticators/superUser/superUser.h"

#include "platform/gotext/print.h"
#include "platform/http/basic_auth.h"
#include "platform/http/cookie.h"
#include "platform/http/url.h"

namespace kopa::auth::superUser {
namespace {

namespace http = platform::http;

// The password the request offers as root: Basic credentials first, then the
// "basic" cookie, which holds the query-escaped credentials part of a Basic
// field. Nothing when it offers neither.
Result<std::optional<std::string>> Candidate(const http::Request& r) {
  // A parsed Basic header settles the matter: even with a wrong password the cookie is not tried.
  // The user part is dropped.
  if (std::optional<http::BasicCredentials> basic = http::BasicAuth(r)) return std::optional(basic->password);
  Result<http::Cookie> cookie = http::GetCookie(r, kBasicCookie);
  if (!cookie.ok()) return std::optional<std::string>();
  Result<std::string> unescaped = http::QueryUnescape(cookie->value);
  if (!unescaped.ok()) {
    return gotext::Errorf("failed to unescape %q cookie value: %s", cookie->name, unescaped.error());
  }
  // The cookie holds only the part after the scheme, so the prefix is put back for the header
  // parser.
  std::optional<http::BasicCredentials> credentials = http::ParseBasicAuth("Basic " + *unescaped);
  if (!credentials) return gotext::Errorf("%q cookie contains invalid credentials", cookie->name);
  return std::optional(std::move(credentials->password));
}

}  // namespace

Error RootToken::Set(std::string_view token) {
  if (token.empty()) return NewError("password is empty");
  if (token.size() < 10) return NewError("password is too short");
  Result<std::string> hash = platform::crypto::BcryptHash(token, kTokenCost);
  if (!hash.ok()) return hash.error();
  // Reached only with a finished hash, so a refused token leaves the previous one in force.
  passwordHash.store(std::make_shared<const platform::crypto::BcryptVerifier>(std::move(*hash)),
                     std::memory_order_release);
  return Error();
}

RootToken& ProcessRootToken() {
  static RootToken token;
  return token;
}

Error SetToken(std::string_view token) { return ProcessRootToken().Set(token); }

Result<std::optional<User>> Authenticator::Authenticate(const platform::http::Request& r) {
  Result<std::optional<std::string>> candidate = Candidate(r);
  if (!candidate.ok()) return candidate.error();
  if (!*candidate) return std::optional<User>();
  // This shared pointer keeps the verifier alive through Compare even if Set replaces it
  // meanwhile.
  std::shared_ptr<const platform::crypto::BcryptVerifier> hash = token_->Get();
  if (!hash) return std::optional<User>();
  if (Error err = hash->Compare(**candidate); !err.ok()) return err;
  // Must stay after Compare, or the headers would name a user without proof of the root token.
  Result<std::optional<User>> target = GetUserContextFromRootRequest(r.header);
  if (!target.ok()) return target.error();
  if (*target) return target;
  return std::optional<User>(NewSuperUser());
}

}  // namespace kopa::auth::superUser
