/*
 * Turns the client certificate of a TLS connection into a user. New builds the verifier from the
 * CA text once, and Authenticate uses it to check the first presented certificate, with the others
 * as links of the chain. UserFromCertificate only maps the subject and verifies nothing, so it
 * must be called after Verify has passed.
 */
#include "auth/authentication/authenticators/clientCert/clientCert.h"

#include "klog/klog.h"
#include "platform/x509/certificate.h"

namespace kopa::auth::clientCert {

namespace x509 = platform::x509;

Result<std::shared_ptr<Authenticator>> Authenticator::New(std::string_view caPem) {
  auto verifier = x509::Verifier::FromPem(caPem, x509::Verifier::Usage::kClientAuth);
  if (!verifier.ok()) return verifier.error();
  return std::shared_ptr<Authenticator>(new Authenticator(std::move(verifier).value()));
}

User UserFromCertificate(X509* cert) {
  x509::Name subject = x509::ParseName(X509_get_subject_name(cert));
  return User(subject.common_name, subject.organization);
}

Result<std::optional<User>> Authenticator::Authenticate(const platform::http::Request& request) {
  if (!request.tls || request.tls->peer_certificates.empty()) {
    klog::V(1).Info("no certificate presented in request");
    return std::optional<User>();
  }
  std::vector<std::shared_ptr<X509>> presented;
  for (const std::string& der : request.tls->peer_certificates) {
    auto cert = x509::ParseCertificateCached(der);
    if (!cert.ok()) return cert.error();
    presented.push_back(std::move(cert).value());
  }
  // The leaf comes first, so the intermediates start at index 1. These raw pointers are owned by
  // presented, which has to outlive the Verify call.
  std::vector<X509*> intermediates;
  for (size_t i = 1; i < presented.size(); ++i) intermediates.push_back(presented[i].get());
  if (Error err = opts->Verify(presented[0].get(), intermediates); !err.ok()) return err;
  User user = UserFromCertificate(presented[0].get());
  // A verified certificate without a common name is a decline, not an error.
  if (user.Name.empty()) return std::optional<User>();
  return std::optional<User>(std::move(user));
}

}  // namespace kopa::auth::clientCert
