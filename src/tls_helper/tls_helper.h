// A client certificate read from a password-protected keystore file of any
// kind the platform reads (PEM, DER, PKCS #7, PKCS #12, JKS, JCEKS).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/base/result.h"
#include "platform/x509/certificate.h"

namespace kopa::tls_helper {

class Certificate {
 public:
  // The certificate pair with its parsed leaf, as last loaded.
  std::shared_ptr<const platform::x509::KeyPair> Get() const { return cached.load(); }

 private:
  friend Result<std::shared_ptr<Certificate>> BuildCertificate(const std::string& keystorePath,
                                                               const std::string& keystorePass);
  Certificate(std::string path, std::string pass) : keystorePath(std::move(path)), keystorePass(std::move(pass)) {}
  Error reload();

  std::string keystorePath;
  std::string keystorePass;
  std::atomic<std::shared_ptr<const platform::x509::KeyPair>> cached;
};

Result<std::shared_ptr<Certificate>> BuildCertificate(const std::string& keystorePath, const std::string& keystorePass);

}  // namespace kopa::tls_helper
