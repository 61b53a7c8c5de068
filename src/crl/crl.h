// The certificate revocation list of a TLS listener: loaded once, checked
// against the CA file that must hold its signer, and turned into the peer
// check that refuses revoked client certificates in every handshake.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/result.h"

namespace kopa::crl {

// Called with the peer's certificates (DER, leaf first) after the TLS
// implementation verified them; an error aborts the handshake.
using PeerCheck = std::function<Error(const std::vector<std::string>& raw_certs)>;

// The list is the only PEM block of crl_pem (nothing may follow its END
// line) and must name a next update after now; its signer is the first CA
// certificate of ca_pem whose key verifies it.
Result<PeerCheck> NewCRLHandler(std::string_view crl_pem, std::string_view ca_pem, const Clock& clock = SystemClock());

}  // namespace kopa::crl
