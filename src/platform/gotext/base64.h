// Go's encoding/base64: the standard and URL-safe alphabets, padded or raw.
// Decoding skips '\r' and '\n' as Go does and reports the first bad byte as
// "illegal base64 data at input byte N".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace kopa::gotext {

enum class Base64Encoding {
  kStd,     // StdEncoding: "+/", padded
  kURL,     // URLEncoding: "-_", padded
  kRawStd,  // RawStdEncoding: "+/", no padding
  kRawURL,  // RawURLEncoding: "-_", no padding
};

// Go's base64.CorruptInputError.
class CorruptInputError final : public ErrorNode {
 public:
  explicit CorruptInputError(int64_t offset) : offset_(offset) {}
  std::string Message() const override;
  std::string TypeName() const override { return "base64.CorruptInputError"; }
  int64_t Offset() const { return offset_; }

 private:
  int64_t offset_;
};

std::string Base64Encode(std::string_view data, Base64Encoding enc = Base64Encoding::kStd);
void AppendBase64(std::string& out, std::string_view data, Base64Encoding enc = Base64Encoding::kStd);
Result<std::string> Base64Decode(std::string_view text, Base64Encoding enc = Base64Encoding::kStd);

}  // namespace kopa::gotext
