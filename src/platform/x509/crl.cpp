/*
 * Reads a DER revocation list into plain fields and checks whether a given CA certificate signed
 * it. ParseRevocationList keeps the OpenSSL object beside the extracted values because SignedBy
 * needs it to verify the signature. Serials are stored in SerialHex form, so a lookup must format
 * its serial the same way.
 */
#include "platform/x509/crl.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace kopa::platform::x509 {

Result<RevocationList> ParseRevocationList(std::string_view der) {
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  RevocationList out;
  out.crl.reset(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
  if (!out.crl) return NewError(TakeOpenSslErrors());
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return NewError("x509: trailing data after CRL");
  }
  X509_CRL* crl = out.crl.get();
  out.this_update = TimeOf(X509_CRL_get0_lastUpdate(crl));
  if (const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl)) out.next_update = TimeOf(next);

  int critical = 0;
  // The decoded extension belongs to this function and is freed below. A list without a CRL number
  // leaves the field unset.
  if (auto* number = static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl, NID_crl_number, &critical, nullptr))) {
    if (BIGNUM* bn = ASN1_INTEGER_to_BN(number, nullptr)) {
      if (char* dec = BN_bn2dec(bn)) {
        out.number = dec;
        OPENSSL_free(dec);
      }
      BN_free(bn);
    }
    ASN1_INTEGER_free(number);
  }

  const ASN1_BIT_STRING* sig = nullptr;
  X509_CRL_get0_signature(crl, &sig, nullptr);
  if (sig) out.signature.assign(reinterpret_cast<const char*>(sig->data), static_cast<size_t>(sig->length));

  STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl);
  for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
    out.revoked_serials.insert(SerialHex(X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(revoked, i))));
  }
  return out;
}

bool SignedBy(const RevocationList& list, X509* ca) {
  uint32_t flags = X509_get_extension_flags(ca);
  bool has_constraints = (flags & EXFLAG_BCONS) != 0;
  // A version 3 certificate without basic constraints is refused, while a version 1 certificate
  // passes. Constraints that are present must mark a CA.
  if ((X509_get_version(ca) == X509_VERSION_3 && !has_constraints) || (has_constraints && !(flags & EXFLAG_CA))) {
    return false;
  }
  if ((flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(ca) & KU_CRL_SIGN)) return false;
  EVP_PKEY* key = X509_get0_pubkey(ca);
  bool ok = key != nullptr && X509_CRL_verify(list.crl.get(), key) == 1;
  // A failed verification leaves entries in OpenSSL's queue that could surface in a later,
  // unrelated message.
  ERR_clear_error();
  return ok;
}

}  // namespace kopa::platform::x509
