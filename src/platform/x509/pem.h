// PEM blocks read exactly as Go's encoding/pem reads them: the first
// well-formed block anywhere in the input (text before it is skipped, broken
// candidates are passed over), its headers, and what follows the block's END
// line.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kopa::platform::x509 {

struct PemBlock {
  std::string type;  // "CERTIFICATE", "X509 CRL", ...
  std::map<std::string, std::string> headers;
  std::string bytes;  // the decoded body
};

// The first block of data, or nothing when there is none. rest (when given)
// receives what follows the line that ends the block, that line's own line
// feed excluded; without a block it receives data whole.
std::optional<PemBlock> PemDecode(std::string_view data, std::string_view* rest = nullptr);

// Every block of data, in order (Go's loop of Decode calls).
std::vector<PemBlock> PemDecodeAll(std::string_view data);

// A block in PEM text with 64-character lines (Go's pem.EncodeToMemory):
// "Proc-Type" first, the other headers in key order, then an empty line.
std::string PemEncode(std::string_view type, std::string_view bytes,
                      const std::map<std::string, std::string>& headers = {});

}  // namespace kopa::platform::x509
