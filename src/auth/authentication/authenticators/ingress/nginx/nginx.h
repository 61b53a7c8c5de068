// The "IngressNginx" authenticator: a client certificate that an nginx
// ingress in front of the controller verified and passed on in the headers
// "Ssl-Client-Cert" (URL-escaped PEM) and "Ssl-Client-Verify". The headers
// count only from the configured ingress peers, and the certificate is
// verified again against the CA file and the revocation list when they are
// configured.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "auth/authentication/authenticator/authenticator.h"
#include "crl/crl.h"
#include "platform/base/result.h"
#include "platform/http/peers.h"
#include "platform/http/request.h"
#include "platform/x509/verify.h"

namespace kopa::auth::nginx {

struct Options {
  // PEM CA certificates the forwarded certificate must chain to; "" leaves
  // the ingress's verdict alone.
  std::string caPem{};
  // Addresses or networks ("10.0.0.5", "10.1.0.0/16", "fd00::/8") of the
  // ingress; empty trusts the headers from any peer.
  std::vector<std::string> trustedPeers{};
  // The listener's revocation list, applied to the forwarded certificate as
  // to one presented in a handshake; empty checks none.
  crl::PeerCheck revocationCheck{};
};

class Authenticator final : public authenticator::Authenticator {
 public:
  static Result<std::shared_ptr<Authenticator>> New(const Options& options);

  Result<std::optional<User>> Authenticate(const platform::http::Request& request) override;
  std::string GetName() const override { return "IngressNginx"; }

 private:
  Authenticator() = default;
  bool FromTrustedPeer(const std::string& remote_addr) const;

  std::shared_ptr<const platform::x509::Verifier> verifier_;
  crl::PeerCheck revocationCheck_;
  platform::http::PeerList trusted_;
};

// Splits the setting's comma-separated list, dropping blanks.
std::vector<std::string> ParsePeerList(const std::string& flag);

}  // namespace kopa::auth::nginx
