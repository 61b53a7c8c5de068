// RSA keys on OpenSSL 3 in the forms Go's crypto/rsa and crypto/x509 use:
// 2048-bit key generation, OAEP with SHA-256 (digest and mask), private keys
// as PKCS #1 DER, public keys as PKIX DER or as modulus and exponent.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace kopa::platform::crypto {

class RsaPublicKey {
 public:
  // From the big-endian modulus and the exponent (Go's rsa.PublicKey).
  static Result<RsaPublicKey> FromModulusExponent(std::string_view modulus, int64_t exponent);

  std::string Modulus() const;  // big-endian, no leading zeros
  int64_t Exponent() const;     // -1 when it does not fit in 62 bits
  int Bits() const;
  EVP_PKEY* get() const { return key_.get(); }

 private:
  friend class RsaPrivateKey;
  friend Result<std::optional<RsaPublicKey>> ParsePKIXPublicKey(std::string_view der);
  explicit RsaPublicKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

class RsaPrivateKey {
 public:
  RsaPublicKey Public() const { return RsaPublicKey(key_); }
  EVP_PKEY* get() const { return key_.get(); }

 private:
  friend Result<RsaPrivateKey> GenerateRsaKey(int bits);
  friend Result<RsaPrivateKey> ParsePKCS1PrivateKey(std::string_view der);
  explicit RsaPrivateKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// A new key of bits bits with public exponent 65537.
Result<RsaPrivateKey> GenerateRsaKey(int bits);

// RSA-OAEP (RFC 8017) with SHA-256 as digest and mask digest and an empty
// label; encryption draws from OpenSSL's secure random generator.
Result<std::string> EncryptOAEP(const RsaPublicKey& key, std::string_view plaintext);
Result<std::string> DecryptOAEP(const RsaPrivateKey& key, std::string_view ciphertext);

Result<std::string> MarshalPKCS1PrivateKey(const RsaPrivateKey& key);
Result<RsaPrivateKey> ParsePKCS1PrivateKey(std::string_view der);

Result<std::string> MarshalPKIXPublicKey(const RsaPublicKey& key);
// The key of a PKIX DER structure; nullopt when it is a valid key of another
// kind (EC, Ed25519, ...). An RSA modulus or exponent encoded as zero or
// negative is refused.
Result<std::optional<RsaPublicKey>> ParsePKIXPublicKey(std::string_view der);

// Refuses keys too weak to encrypt a secret to: an exponent below 65537
// (with 1 the OAEP block is readable to anyone; 65537 is what every key
// generator makes) or even or above Go's 2^31-1, or a modulus outside
// 2048..16384 bits or even. The error says which.
Error CheckRsaPublicKey(const RsaPublicKey& key);

}  // namespace kopa::platform::crypto
