// Small helpers over texts and lists of texts.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace kopa::utils {

// Whether the list holds a text equal to s (exact comparison).
inline bool StringInSlice(std::string_view s, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}
inline bool Contains(const std::vector<std::string>& list, std::string_view s) { return StringInSlice(s, list); }

// Whether the text has no characters (blanks count as characters).
inline bool StringIsEmpty(std::string_view s) { return s.empty(); }

}  // namespace kopa::utils
