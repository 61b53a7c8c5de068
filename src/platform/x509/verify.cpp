/*
 * Checks a certificate against a set of anchors with OpenSSL and words common failures as Go does.
 * FromPem loads the anchors into an X509_STORE that the Verifier owns until its destructor; Verify
 * builds a fresh context on that store for each call. Both empty OpenSSL's error queue before
 * returning, so leftovers do not surface in a later, unrelated report.
 */
#include "platform/x509/verify.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "platform/gotext/timefmt.h"
#include "platform/x509/pem.h"

namespace kopa::platform::x509 {

Result<std::shared_ptr<const Verifier>> Verifier::FromPem(std::string_view pem, Usage usage) {
  X509_STORE* store = X509_STORE_new();
  int added = 0;
  for (const auto& block : PemDecodeAll(pem)) {
    if (block.type != "CERTIFICATE" || !block.headers.empty()) continue;
    auto cert = ParseCertificate(block.bytes);
    // The store takes its own reference, so cert may go at the end of the round. Blocks that do
    // not parse are passed over, and the call fails only if nothing was added.
    if (cert.ok() && X509_STORE_add_cert(store, cert->get()) == 1) ++added;
  }
  ERR_clear_error();
  if (added == 0) {
    X509_STORE_free(store);
    return NewError("no certificate among the trust anchors");
  }
  // Every anchor ends a chain, as in a Go pool; no anchor needs to be self-signed.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  return std::shared_ptr<const Verifier>(new Verifier(store, usage));
}

Verifier::~Verifier() { X509_STORE_free(store_); }

namespace {

// Must run before the context is freed, since the error code and the certificate at fault are read
// from it. Codes without a Go wording here fall back to OpenSSL's text.
std::string GoText(X509_STORE_CTX* ctx) {
  int code = X509_STORE_CTX_get_error(ctx);
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "x509: certificate signed by unknown authority";
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: {
      X509* cert = X509_STORE_CTX_get_current_cert(ctx);
      Time now = Time::FromUnix(time(nullptr));
      bool expired = code == X509_V_ERR_CERT_HAS_EXPIRED;
      Time edge = TimeOf(expired ? X509_get0_notAfter(cert) : X509_get0_notBefore(cert));
      return "x509: certificate has expired or is not yet valid: current time " + gotext::FormatRFC3339(now) +
             (expired ? " is after " : " is before ") + gotext::FormatRFC3339(edge);
    }
    case X509_V_ERR_INVALID_PURPOSE:
      return "x509: certificate specifies an incompatible key usage";
    default:
      return std::string("x509: ") + X509_verify_cert_error_string(code);
  }
}

}  // namespace

Error Verifier::Verify(X509* leaf, const std::vector<X509*>& intermediates) const {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The stack borrows the pointers without taking references; sk_X509_free below releases the
  // stack alone and leaves the certificates to the caller.
  for (X509* c : intermediates) sk_X509_push(untrusted, c);
  Error err;
  if (ctx == nullptr || X509_STORE_CTX_init(ctx, store_, leaf, untrusted) != 1) {
    err = NewError("x509: cannot set up verification: " + TakeOpenSslErrors());
  } else {
    X509_STORE_CTX_set_purpose(ctx, usage_ == Usage::kClientAuth ? X509_PURPOSE_SSL_CLIENT : X509_PURPOSE_SSL_SERVER);
    if (X509_verify_cert(ctx) != 1) err = NewError(GoText(ctx));
  }
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  ERR_clear_error();
  return err;
}

}  // namespace kopa::platform::x509
