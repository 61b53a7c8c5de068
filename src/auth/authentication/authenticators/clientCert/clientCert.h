// The "ClientCert" authenticator: the caller's TLS client certificate,
// verified against the CA file of the listener it came through (and nothing
// else), names the user: its common name, and its organizations as groups.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "auth/authentication/authenticator/authenticator.h"
#include "platform/base/result.h"
#include "platform/http/request.h"
#include "platform/x509/verify.h"

namespace kopa::auth::clientCert {

class Authenticator final : public authenticator::Authenticator {
 public:
  // Verification roots: the certificates of the listener's CA file.
  static Result<std::shared_ptr<Authenticator>> New(std::string_view caPem);

  Result<std::optional<User>> Authenticate(const platform::http::Request& request) override;
  std::string GetName() const override { return "ClientCert"; }

 private:
  explicit Authenticator(std::shared_ptr<const platform::x509::Verifier> opts) : opts(std::move(opts)) {}
  std::shared_ptr<const platform::x509::Verifier> opts;
};

// The user a certificate names: its subject's common name, and its
// organizations as groups; never a super user.
User UserFromCertificate(X509* cert);

}  // namespace kopa::auth::clientCert
