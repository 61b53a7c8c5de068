/*
 * Takes the user from a certificate that an nginx ingress forwards in request headers. New turns
 * the options into a verifier, a revocation check and a peer list, which Authenticate then only
 * reads. A request passes its gates in a fixed order: header present, peer allowed, verdict,
 * unescaping, PEM, parsing, then the optional CA and revocation checks. The first two gates
 * decline without an error; the later ones return one.
 */
#include "auth/authentication/authenticators/ingress/nginx/nginx.h"

#include "auth/authentication/authenticators/clientCert/clientCert.h"
#include "klog/klog.h"
#include "platform/http/url.h"
#include "platform/x509/certificate.h"
#include "platform/x509/pem.h"

namespace kopa::auth::nginx {

namespace x509 = platform::x509;

namespace {

const Error kErrVerify = NewError("Ssl-Client-Verify header must be SUCCESS");
const Error kErrUnescape = NewError("failed to unescape certificate");
const Error kErrDecode = NewError("failed to decode certificate");
const Error kErrParse = NewError("failed to parse certificate");
const Error kErrNoCommonName = NewError("certificate common name is missing");

}  // namespace

std::vector<std::string> ParsePeerList(const std::string& flag) {
  std::vector<std::string> out;
  size_t start = 0;
  // After a trailing comma start equals the size: "a," leaves start at 2, where substr yields an
  // empty item that is dropped.
  while (start <= flag.size()) {
    size_t comma = flag.find(',', start);
    std::string item = flag.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // For an all-blank item find_first_not_of gives npos and everything is erased. The next line
    // then computes npos + 1, which wraps to 0 and leaves the empty item as it is.
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

Result<std::shared_ptr<Authenticator>> Authenticator::New(const Options& options) {
  std::shared_ptr<Authenticator> a(new Authenticator());
  // Without CA text verifier_ stays null, and Authenticate skips its own chain check.
  if (!options.caPem.empty()) {
    auto verifier = x509::Verifier::FromPem(options.caPem, x509::Verifier::Usage::kClientAuth);
    if (!verifier.ok()) return verifier.error();
    a->verifier_ = std::move(verifier).value();
  }
  a->revocationCheck_ = options.revocationCheck;
  if (options.trustedPeers.empty()) {
    klog::Warning("ingress-nginx-trusted-peers is empty: the Ssl-Client-Cert and Ssl-Client-Verify headers are "
                  "trusted from any caller; list the ingress's addresses");
  }
  for (const std::string& entry : options.trustedPeers) {
    // One bad entry fails the construction, so a typing error cannot quietly shorten the list.
    if (!a->trusted_.Add(entry)) {
      return NewError("invalid ingress peer \"" + entry + "\": want an address or a network such as 10.0.0.0/8");
    }
  }
  return a;
}

bool Authenticator::FromTrustedPeer(const std::string& remote_addr) const {
  return trusted_.empty() || trusted_.Contains(remote_addr);
}

Result<std::optional<User>> Authenticator::Authenticate(const platform::http::Request& request) {
  std::string escaped = request.header.Get("Ssl-Client-Cert");
  klog::V(5).Info("client cert received from nginx ingress: ", escaped);
  if (escaped.empty()) return std::optional<User>();
  // Anyone can send these headers; only the ingress's count.
  if (!FromTrustedPeer(request.remote_addr)) return std::optional<User>();
  std::string verdict = request.header.Get("Ssl-Client-Verify");
  klog::V(5).Info("client cert verification status received from nginx ingress: ", verdict);
  // The comparison is exact: "success" in lower case is refused, and so is a missing header.
  if (verdict != "SUCCESS") return kErrVerify;
  auto pem = platform::http::QueryUnescape(escaped);
  if (!pem.ok()) return kErrUnescape;
  auto block = x509::PemDecode(*pem);
  if (!block) return kErrDecode;
  auto cert = x509::ParseCertificate(block->bytes);
  if (!cert.ok()) return kErrParse;
  if (verifier_) {
    // No intermediates are passed, so an intermediate that issued the leaf has to be in caPem
    // itself.
    if (Error err = verifier_->Verify(cert->get(), {}); !err.ok()) {
      return WrapError("failed to verify certificate: " + err.Message(), err);
    }
  }
  // nginx forwards the leaf alone.
  if (revocationCheck_) {
    if (Error revoked = revocationCheck_({block->bytes}); !revoked.ok()) return revoked;
  }
  User user = clientCert::UserFromCertificate(cert->get());
  // Unlike in the ClientCert authenticator, a missing common name is an error here.
  if (user.Name.empty()) return kErrNoCommonName;
  return std::optional<User>(std::move(user));
}

}  // namespace kopa::auth::nginx
