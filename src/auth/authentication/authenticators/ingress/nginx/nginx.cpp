#include "auth/authentication/authenticators/ingress/nginx/nginx.h"

#include <arpa/inet.h>

#include <cstring>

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

bool ParseAddress(std::string_view text, Authenticator::Network& out) {
  std::string s(text);
  std::memset(out.addr, 0, sizeof out.addr);
  if (inet_pton(AF_INET, s.c_str(), out.addr) == 1) {
    out.family = AF_INET;
    out.bits = 32;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.addr) == 1) {
    out.family = AF_INET6;
    out.bits = 128;
    return true;
  }
  return false;
}

bool Contains(const Authenticator::Network& net, const Authenticator::Network& ip) {
  if (net.family != ip.family) return false;
  int full = net.bits / 8, rest = net.bits % 8;
  if (std::memcmp(net.addr, ip.addr, static_cast<size_t>(full)) != 0) return false;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (net.addr[full] & mask) == (ip.addr[full] & mask);
}

}  // namespace

std::vector<std::string> ParsePeerList(const std::string& flag) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= flag.size()) {
    size_t comma = flag.find(',', start);
    std::string item = flag.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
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
    Network net{};
    size_t slash = entry.find('/');
    bool ok = ParseAddress(std::string_view(entry).substr(0, slash), net);
    if (ok && slash != std::string::npos) {
      std::string bits = entry.substr(slash + 1);
      char* end = nullptr;
      long n = std::strtol(bits.c_str(), &end, 10);
      ok = !bits.empty() && *end == '\0' && n >= 0 && n <= net.bits;
      net.bits = static_cast<int>(n);
    }
    if (!ok) return NewError("invalid ingress peer \"" + entry + "\": want an address or a network such as 10.0.0.0/8");
    a->trusted_.push_back(net);
  }
  return a;
}

bool Authenticator::FromTrustedPeer(const std::string& remote_addr) const {
  if (trusted_.empty()) return true;
  std::string_view host = remote_addr;
  if (host.starts_with("[")) {
    host = host.substr(1, host.find(']') - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  Network ip{};
  if (!ParseAddress(host, ip)) return false;
  for (const Network& net : trusted_) {
    if (Contains(net, ip)) return true;
  }
  return false;
}

Result<std::optional<User>> Authenticator::Authenticate(const platform::http::Request& request) {
  std::string escaped = request.header.Get("Ssl-Client-Cert");
  klog::V(5).Info("client cert received from nginx ingress: ", escaped);
  if (escaped.empty()) return std::optional<User>();
  // Anyone can send these headers; only the ingress's count.
  if (!FromTrustedPeer(request.remote_addr)) return std::optional<User>();
  std::string verdict = request.header.Get("Ssl-Client-Verify");
  klog::V(5).Info("client cert verification status received from nginx ingress: ", verdict);
  if (verdict != "SUCCESS") return kErrVerify;
  auto pem = platform::http::QueryUnescape(escaped);
  if (!pem.ok()) return kErrUnescape;
  auto block = x509::PemDecode(*pem);
  if (!block) return kErrDecode;
  auto cert = x509::ParseCertificate(block->bytes);
  if (!cert.ok()) return kErrParse;
  if (verifier_) {
    if (Error err = verifier_->Verify(cert->get(), {}); !err.ok()) {
      return WrapError("failed to verify certificate: " + err.Message(), err);
    }
  }
  // nginx forwards the leaf alone.
  if (revocationCheck_) {
    if (Error revoked = revocationCheck_({block->bytes}); !revoked.ok()) return revoked;
  }
  User user = clientCert::UserFromCertificate(cert->get());
  if (user.Name.empty()) return kErrNoCommonName;
  return std::optional<User>(std::move(user));
}

}  // namespace kopa::auth::nginx
