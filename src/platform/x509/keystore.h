// Reads the certificates and private keys of a keystore file whatever its
// kind: PEM (keys possibly encrypted), DER (a certificate or a key), PKCS #7,
// PKCS #12, and Java's JKS and JCEKS stores. Every password prompt is
// answered with the one password given.
#pragma once

#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/x509/pem.h"

namespace kopa::platform::x509 {

// Every certificate ("CERTIFICATE") and private key ("PRIVATE KEY", PKCS #8,
// decrypted) found, in the order the store holds them.
Result<std::vector<PemBlock>> ReadKeystore(std::string_view data, std::string_view password);

}  // namespace kopa::platform::x509
