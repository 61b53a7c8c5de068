// Verification of certificate chains against a fixed set of trust anchors,
// the way Go's x509.Certificate.Verify does it with a root pool: any
// certificate of the pool anchors (an intermediate as well as a root), the
// extended key usage asked for must be allowed along the chain, every
// certificate must be valid now. Failures read as Go's.
#pragma once

#include <openssl/x509_vfy.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/x509/certificate.h"

namespace kopa::platform::x509 {

class Verifier {
 public:
  enum class Usage { kClientAuth, kServerAuth };

  // The certificates of a PEM text as the only anchors; fails when it holds
  // none.
  static Result<std::shared_ptr<const Verifier>> FromPem(std::string_view pem, Usage usage);
  ~Verifier();

  // Verifies leaf with the further presented certificates as untrusted
  // intermediates.
  Error Verify(X509* leaf, const std::vector<X509*>& intermediates) const;

 private:
  Verifier(X509_STORE* store, Usage usage) : store_(store), usage_(usage) {}
  X509_STORE* store_;
  Usage usage_;
};

}  // namespace kopa::platform::x509
