/*
 * Turns PEM text into a revocation list, matches it to the CA certificate that signed it, and
 * returns a closure that looks up presented serials in a set. Loading stops at the first failure,
 * list before CA file, so a bad list hides a bad bundle. The parsed list and signer are dropped
 * after the summary is logged; the serial set, next-update time and an atomic flag live on in
 * state shared by every copy of the closure.
 */
#include "crl/crl.h"

#include <atomic>
#include <memory>
#include <set>

#include "klog/klog.h"
#include "platform/gotext/print.h"
#include "platform/gotext/timefmt.h"
#include "platform/x509/certificate.h"
#include "platform/x509/crl.h"
#include "platform/x509/pem.h"

namespace kopa::crl {

namespace x509 = platform::x509;

namespace {

const Error kPeerRevoked = NewError("peer certificate revoked");
const Error kFailedParseCA = NewError("failed to parse CA certificate");

Result<x509::RevocationList> LoadList(std::string_view crl_pem, const Clock& clock) {
  std::string_view rest;
  auto block = x509::PemDecode(crl_pem, &rest);
  if (!block) return NewError("failed to decode PEM");
  if (!rest.empty()) return NewError("multiple blocks in PEM");
  auto list = x509::ParseRevocationList(block->bytes);
  if (!list.ok()) return NewError("failed to parse: " + list.error().Message());
  // A list naming no next update fails as expired too, which lets Summary and NewCRLHandler
  // dereference next_update unchecked.
  if (!list->next_update || list->next_update->Before(clock.Now())) return NewError("expired");
  return list;
}

// Tries the blocks in file order, so those after the match are not parsed, while a malformed one
// before it fails the load. Numbering starts at 0: a bad second certificate is reported as "block
// 1".
Result<x509::X509Ptr> FindSigner(const x509::RevocationList& list, std::string_view ca_pem) {
  std::string_view rest = ca_pem;
  for (int index = 0;; ++index) {
    auto block = x509::PemDecode(rest, &rest);
    if (!block) break;
    auto cert = x509::ParseCertificate(block->bytes);
    if (!cert.ok()) {
      return WrapError(gotext::Sprintf("%s: block %d: %s", kFailedParseCA.Message(), index, cert.error().Message()),
                       kFailedParseCA);
    }
    if (x509::SignedBy(list, cert->get())) return std::move(cert).value();
  }
  // Leftover text means decoding stopped early; an empty rest means every block was tried and none
  // verified the list.
  return NewError(rest.empty() ? "not found" : "failed to decode CA PEM");
}

std::string Summary(const x509::RevocationList& list, X509* ca) {
  std::string lines = "Loaded certificate revocation list:";
  lines += "\nNumber: " + list.number.value_or("<nil>");
  lines += "\nIssue date: " + gotext::FormatTimeString(list.this_update);
  lines += "\nValid till: " + gotext::FormatTimeString(*list.next_update);
  lines += "\nSignature: " + x509::LowerHex(list.signature);
  lines += "\nCA Issuer: " + x509::ParseName(X509_get_issuer_name(ca)).text;
  lines += "\nCA Issue date: " + gotext::FormatTimeString(x509::TimeOf(X509_get0_notBefore(ca)));
  lines += "\nCA Valid till: " + gotext::FormatTimeString(x509::TimeOf(X509_get0_notAfter(ca)));
  lines += "\nCA Serial Number: " + x509::SerialBytesHex(X509_get0_serialNumber(ca));
  const ASN1_BIT_STRING* sig = nullptr;
  // The signature stays owned by ca and is raw bytes that may contain zeros, hence the explicit
  // length.
  X509_get0_signature(&sig, nullptr, ca);
  lines += "\nCA Signature: " +
           x509::LowerHex(std::string_view(reinterpret_cast<const char*>(sig->data), static_cast<size_t>(sig->length)));
  return lines;
}

}  // namespace

Result<PeerCheck> NewCRLHandler(std::string_view crl_pem, std::string_view ca_pem, const Clock& clock) {
  auto list = LoadList(crl_pem, clock);
  if (!list.ok()) return WrapError("certificate revocation list: " + list.error().Message(), list.error());
  auto signer = FindSigner(*list, ca_pem);
  if (!signer.ok()) return WrapError("signing certificate: " + signer.error().Message(), signer.error());
  klog::Info(klog::Multiline{Summary(*list, signer->get())});

  // Held through a shared_ptr because std::function needs a copyable callable and an atomic cannot
  // be copied.
  struct State {
    std::set<std::string> revoked;
    Time next_update;
    std::atomic<bool> expiry_reported{false};
  };
  auto state = std::make_shared<State>();
  state->revoked = std::move(list->revoked_serials);
  state->next_update = *list->next_update;
  // Kept by address: the caller's clock must outlive the returned check.
  const Clock* clk = &clock;
  return PeerCheck([state, clk](const std::vector<std::string>& raw_certs) -> Error {
    // A list read at start keeps serving after its next update; say so once.
    if (clk->Now().After(state->next_update) && !state->expiry_reported.exchange(true)) {
      klog::Error("certificate revocation list expired at ", gotext::FormatTimeString(state->next_update),
                  "; still checking against it until a restart loads a newer one");
    }
    // Covers intermediates as well as the leaf; an empty chain passes.
    for (const std::string& der : raw_certs) {
      auto cert = x509::ParseCertificateCached(der);
      if (!cert.ok()) return NewError("failed to parse peer certificate: " + cert.error().Message());
      X509* c = cert->get();
      std::string serial = x509::SerialHex(X509_get0_serialNumber(c));
      // The issuer is not compared, so a listed serial is refused whichever CA issued the
      // certificate.
      if (!state->revoked.contains(serial)) continue;
      Error err = WrapError(
          gotext::Sprintf("%s: serial %s; issuer: %s; subject: %s; validity not after %s", kPeerRevoked.Message(), serial,
                          x509::ParseName(X509_get_issuer_name(c)).text, x509::ParseName(X509_get_subject_name(c)).text,
                          gotext::FormatTimeString(x509::TimeOf(X509_get0_notAfter(c)))),
          kPeerRevoked);
      klog::Info(err.Message());
      return err;
    }
    return Error();
  });
}

}  // namespace kopa::crl
