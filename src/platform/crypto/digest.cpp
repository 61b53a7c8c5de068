/*
 * Computes SHA-256 through OpenSSL's EVP interface and compares byte strings without stopping at
 * the first difference. Sha256Hex builds on Sha256, and a failure in OpenSSL surfaces as an
 * exception, not as an error value.
 */
#include "platform/crypto/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace kopa::platform::crypto {
namespace {

// Fetched once: an implicit fetch on every digest costs more than hashing a
// short credential.
const EVP_MD* Sha256Md() {
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // Throwing leaves the static uninitialised, so the next call tries the fetch again.
    if (fetched == nullptr) throw std::runtime_error("OpenSSL offers no SHA256");
    return fetched;
  }();
  return md;
}

}  // namespace

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, Sha256Md(), nullptr) != 1 || size != digest.size()) {
    throw std::runtime_error("SHA256 digest failed");
  }
  return digest;
}

std::string Sha256Hex(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  Sha256Digest digest = Sha256(data);
  std::string out;
  out.reserve(2 * digest.size());
  for (uint8_t b : digest) {
    // The high half of the byte goes first: 0xba gives index 11, 'b', then 10, 'a'.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The sizes must be compared first, since CRYPTO_memcmp reads a.size() bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kopa::platform::crypto
