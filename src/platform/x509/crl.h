// Certificate revocation lists (RFC 5280) on OpenSSL: the fields Go's
// x509.RevocationList offers, and the signer check of its CheckSignatureFrom.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/base/time.h"
#include "platform/x509/certificate.h"

namespace kopa::platform::x509 {

struct RevocationList {
  CrlPtr crl;
  Time this_update;
  std::optional<Time> next_update;
  std::optional<std::string> number;  // decimal
  std::string signature;              // raw bytes
  // The revoked entries' serial numbers in SerialHex form.
  std::set<std::string> revoked_serials;
};

// Parses DER; the error carries OpenSSL's reason.
Result<RevocationList> ParseRevocationList(std::string_view der);

// Whether ca may sign revocation lists (a CA by its basic constraints, which
// a version 3 certificate must carry; cRLSign when it has a key usage) and
// the list's signature verifies with its key.
bool SignedBy(const RevocationList& list, X509* ca);

}  // namespace kopa::platform::x509
