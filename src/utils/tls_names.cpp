/*
 * Maps TLS flag spellings to protocol numbers through two constant tables. Lookups lower-case the
 * caller's text and scan a table from the front; the listings copy the names out in table order.
 * No call changes any shared state.
 */
#include "utils/tls_names.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace kopa::utils {
namespace {

struct NamedCode {
  std::string_view name;  // lower case
  uint16_t code;
};

// Names here must be lower case, because lookups compare them exactly with lower-cased text. The
// order is what GetTLSVersions returns.
constexpr std::array<NamedCode, 4> kVersions{{
    {"tls_1.0", 0x0301},
    {"tls_1.1", 0x0302},
    {"tls_1.2", 0x0303},
    {"tls_1.3", 0x0304},
}};

constexpr std::array<NamedCode, 13> kCipherSuites{{
    {"tls_aes_128_gcm_sha256", 0x1301},
    {"tls_aes_256_gcm_sha384", 0x1302},
    {"tls_chacha20_poly1305_sha256", 0x1303},
    {"tls_ecdhe_ecdsa_with_aes_128_cbc_sha", 0xC009},
    {"tls_ecdhe_ecdsa_with_aes_256_cbc_sha", 0xC00A},
    {"tls_ecdhe_rsa_with_aes_128_cbc_sha", 0xC013},
    {"tls_ecdhe_rsa_with_aes_256_cbc_sha", 0xC014},
    {"tls_ecdhe_ecdsa_with_aes_128_gcm_sha256", 0xC02B},
    {"tls_ecdhe_ecdsa_with_aes_256_gcm_sha384", 0xC02C},
    {"tls_ecdhe_rsa_with_aes_128_gcm_sha256", 0xC02F},
    {"tls_ecdhe_rsa_with_aes_256_gcm_sha384", 0xC030},
    {"tls_ecdhe_rsa_with_chacha20_poly1305_sha256", 0xCCA8},
    {"tls_ecdhe_ecdsa_with_chacha20_poly1305_sha256", 0xCCA9},
}};

std::string ToLower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char from 0x80 up can be.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The result points into the table, not at a copy, and stays valid because both tables have static
// storage. Null means that no name matched.
template <size_t N>
const NamedCode* Find(const std::array<NamedCode, N>& table, std::string_view lower) {
  for (const auto& entry : table) {
    if (entry.name == lower) return &entry;
  }
  return nullptr;
}

template <size_t N>
std::vector<std::string> Names(const std::array<NamedCode, N>& table) {
  std::vector<std::string> out;
  for (const auto& entry : table) out.emplace_back(entry.name);
  return out;
}

}  // namespace

std::vector<std::string> GetTLSVersions() { return Names(kVersions); }

Result<uint16_t> TLSVersionToCode(std::string_view name) {
  std::string lower = ToLower(name);
  if (const NamedCode* found = Find(kVersions, lower)) return found->code;
  return NewError("no such version " + lower);
}

std::vector<std::string> GetTLSCipherSuitesNames() { return Names(kCipherSuites); }

std::pair<std::vector<uint16_t>, Error> TLSCipherSuitesNamesToCodes(const std::vector<std::string>& names) {
  std::vector<uint16_t> codes;
  for (const auto& name : names) {
    // The lower-cased temporary lives until the end of this statement, which is enough: found
    // refers to the table entry and not to that text.
    const NamedCode* found = Find(kCipherSuites, ToLower(name));
    if (!found) return {std::move(codes), NewError("no such cipher suite " + name)};
    codes.push_back(found->code);
  }
  return {std::move(codes), Error()};
}

}  // namespace kopa::utils
