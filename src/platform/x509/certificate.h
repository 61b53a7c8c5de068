// X.509 certificates, revocation lists and key pairs on OpenSSL, with the
// texts Go's crypto/x509 writes for them: distinguished names in the
// one-line form of RFC 4514 in Go's attribute order, times in Go's
// Time.String() form, serial numbers in hexadecimal.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/base/time.h"
#include "platform/http/openssl_errors.h"

namespace kopa::platform::x509 {

using http::TakeOpenSslErrors;

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct CrlFree {
  void operator()(X509_CRL* p) const { X509_CRL_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using CrlPtr = std::unique_ptr<X509_CRL, CrlFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A distinguished name as Go's pkix.Name holds it after parsing.
struct Name {
  // The last common name attribute ("" when none), as Go keeps it.
  std::string common_name;
  // Every organization value, in certificate order.
  std::vector<std::string> organization;
  // Go's Name.String().
  std::string text;
};
Name ParseName(const X509_NAME* name);

// A DER certificate; parse failures name OpenSSL's reason.
Result<X509Ptr> ParseCertificate(std::string_view der);

// The same through a process-wide cache of recently parsed certificates
// (bounded): OpenSSL 3 decodes a certificate's public key through its
// provider machinery, which costs more than verifying a signature, and
// clients present the same certificates over and over. The certificate
// returned is shared and must not be changed.
Result<std::shared_ptr<X509>> ParseCertificateCached(std::string_view der);
std::string CertificateDer(X509* cert);

// An ASN.1 time as Go's Time (UTC).
Time TimeOf(const ASN1_TIME* t);

// Go's forms of a serial number: "%x" of the number ("-" for a negative one),
// and the hexadecimal of its magnitude's big-endian bytes (empty for zero).
std::string SerialHex(const ASN1_INTEGER* serial);
std::string SerialBytesHex(const ASN1_INTEGER* serial);

std::string LowerHex(std::string_view bytes);

// A certificate chain and its private key (Go's tls.Certificate): PEM text
// of the chain and of the key as read, and the parsed leaf.
struct KeyPair {
  std::vector<std::string> chain_der;  // leaf first
  std::string cert_pem;
  std::string key_pem;
  std::shared_ptr<X509> leaf;
  std::shared_ptr<EVP_PKEY> key;
};

// Go's tls.X509KeyPair: the CERTIFICATE blocks of cert_pem form the chain,
// the first PRIVATE KEY block of key_pem is the key, which must match the
// leaf. Texts as Go's ("tls: failed to find any PEM data in certificate
// input", "tls: private key does not match public key", ...).
Result<KeyPair> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);
// Go's tls.LoadX509KeyPair: reads both files first (path errors as Go's).
Result<KeyPair> LoadX509KeyPair(const std::string& cert_file, const std::string& key_file);

// Reads a whole file; failures as Go's os.ReadFile ("open x: no such file or
// directory").
Result<std::string> ReadFile(const std::string& path);

}  // namespace kopa::platform::x509
