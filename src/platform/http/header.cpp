/*
 * Finds header fields whatever the case of the key by storing each under one spelling. Set and Add
 * convert the key before storing; the lookups and Del first test whether it already has that
 * spelling and convert it only if not. Both paths must follow the same letter rule, or stored
 * fields could not be found.
 */
#include "platform/http/header.h"

namespace kopa::platform::http {

bool IsTokenByte(unsigned char c) {
  if (c >= 0x80 || c <= ' ' || c == 0x7f) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  // The whole key is checked before a letter changes, so an invalid one is never half converted.
  for (unsigned char c : key) {
    if (!IsTokenByte(c)) return out;
  }
  // "x-FOO-bar" becomes "X-Foo-Bar": a hyphen sets upper for the byte after it.
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

namespace {

// Most lookups already use the canonical spelling; avoid building a string then.
bool IsCanonical(std::string_view key) {
  bool upper = true;
  for (unsigned char c : key) {
    // Conversion would leave such a key as it is, so it can be looked up directly.
    if (!IsTokenByte(c)) return true;
    if (upper && c >= 'a' && c <= 'z') return false;
    if (!upper && c >= 'A' && c <= 'Z') return false;
    upper = c == '-';
  }
  return true;
}

// One shared empty list lets Values return a reference for a missing key.
const std::vector<std::string>& NoValues() {
  static const std::vector<std::string> empty;
  return empty;
}

}  // namespace

// For a key that is present the reference points into the map, so it ends when that key is
// deleted.
const std::vector<std::string>& Header::Values(std::string_view key) const {
  auto it = IsCanonical(key) ? fields_.find(key) : fields_.find(CanonicalHeaderKey(key));
  return it == fields_.end() ? NoValues() : it->second;
}

std::string Header::Get(std::string_view key) const {
  const auto& values = Values(key);
  return values.empty() ? std::string() : values.front();
}

bool Header::Has(std::string_view key) const {
  return IsCanonical(key) ? fields_.find(key) != fields_.end() : fields_.count(CanonicalHeaderKey(key)) > 0;
}

void Header::Set(std::string_view key, std::string value) {
  auto& values = fields_[CanonicalHeaderKey(key)];
  values.clear();
  values.push_back(std::move(value));
}

void Header::Add(std::string_view key, std::string value) {
  fields_[CanonicalHeaderKey(key)].push_back(std::move(value));
}

void Header::Del(std::string_view key) {
  auto it = IsCanonical(key) ? fields_.find(key) : fields_.find(CanonicalHeaderKey(key));
  if (it != fields_.end()) fields_.erase(it);
}

}  // namespace kopa::platform::http
