// Names of TLS protocol versions and cipher suites as the TLS flags spell them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.h"

namespace kopa::utils {

// "tls_1.0" to "tls_1.3", oldest first.
std::vector<std::string> GetTLSVersions();

// The protocol's version number for a name (any letter case); an unknown
// name gives "no such version <lower-cased name>".
Result<uint16_t> TLSVersionToCode(std::string_view name);

// The secure suites, lower-cased IANA names, TLS 1.3 suites first.
std::vector<std::string> GetTLSCipherSuitesNames();

// The IANA ids of the named suites (any letter case), in the given order. The
// first unknown name stops with "no such cipher suite <name as given>"; the
// ids found before it are returned with the error.
std::pair<std::vector<uint16_t>, Error> TLSCipherSuitesNamesToCodes(const std::vector<std::string>& names);

}  // namespace kopa::utils
