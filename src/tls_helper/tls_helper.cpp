/*
 * Turns a keystore file into a TLS key pair: the blocks read from it are re-encoded as PEM text,
 * and the pair is parsed from that text. BuildCertificate hands out a certificate only after its
 * first load succeeded.
 */
#include "tls_helper/tls_helper.h"

#include "platform/x509/keystore.h"

namespace kopa::tls_helper {

namespace x509 = platform::x509;

Error Certificate::reload() {
  auto data = x509::ReadFile(keystorePath);
  if (!data.ok()) return data.error();
  auto blocks = x509::ReadKeystore(*data, keystorePass);
  if (!blocks.ok()) return blocks.error();
  // One text as both inputs: its certificates form the chain, its key the key.
  std::string pem;
  for (const auto& block : *blocks) pem += x509::PemEncode(block.type, block.bytes);
  auto pair = x509::X509KeyPair(pem, pem);
  if (!pair.ok()) return pair.error();
  // The store comes last, so a failed load leaves cached as it was.
  cached.store(std::make_shared<const x509::KeyPair>(std::move(pair).value()));
  return Error();
}

Result<std::shared_ptr<Certificate>> BuildCertificate(const std::string& keystorePath, const std::string& keystorePass) {
  std::shared_ptr<Certificate> cert(new Certificate(keystorePath, keystorePass));
  if (Error err = cert->reload(); !err.ok()) return err;
  return cert;
}

}  // namespace kopa::tls_helper
