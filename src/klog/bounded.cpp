#include "klog/bounded.h"

namespace kopa::klog {

std::string Bounded(std::string_view text) {
  if (text.size() <= kBoundedBytes) return std::string(text);
  size_t cut = kBoundedBytes;
  // Not inside a UTF-8 sequence: back to the byte that starts it.
  for (size_t back = 0; back < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
  return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace kopa::klog
