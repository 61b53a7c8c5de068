/*
 * Builds, parses, writes and uses RSA keys through OpenSSL's EVP interface. Keys enter by
 * generation, from DER or from a modulus and exponent, and each is put under shared ownership
 * before it is wrapped, so copies of a key object share one EVP_PKEY. Encryption and decryption
 * run through one OAEP routine that differs only in the OpenSSL functions passed in. Parsing a
 * public key does not judge its strength: callers that will encrypt to a foreign key need
 * CheckRsaPublicKey as a separate step.
 */
#include "platform/crypto/rsa.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>

#include "platform/gotext/print.h"

namespace kopa::platform::crypto {
namespace {

// Takes over the caller's reference, so the raw pointer must not be freed afterwards.
std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

// The error with the reason OpenSSL queued, which it then forgets.
Error OpenSslError(std::string what) {
  // Takes the oldest queued entry and drops the rest, so that a later failure on this thread
  // cannot report a stale reason. With an empty queue the error is what alone.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return NewError(std::move(what));
  char reason[256];
  ERR_error_string_n(code, reason, sizeof reason);
  return NewError(what + ": " + reason);
}

using Ctx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// A context for OAEP with SHA-256 on key; init is EVP_PKEY_encrypt_init or
// EVP_PKEY_decrypt_init.
Result<Ctx> OaepContext(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*)) {
  // The init call must come before the settings, which OpenSSL accepts only on an initialised
  // operation. Both digests are named because OpenSSL's OAEP default is SHA-1, and a peer using
  // SHA-256 could not open the result.
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), EVP_PKEY_CTX_free);
  if (!ctx || init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx.get(), "SHA256", nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx.get(), "SHA256", nullptr) != 1) {
    return OpenSslError("crypto/rsa: cannot set up OAEP");
  }
  return ctx;
}

// Calls op twice: with no output buffer it reports an upper bound for the size, then it writes the
// data and sets size to the real length. When a 2048-bit key decrypts a 6-byte secret, the buffer
// starts at 256 bytes and the final resize cuts it to 6.
template <class Op>
Result<std::string> RunOaep(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*), Op op, std::string_view in,
                            const char* failure) {
  auto ctx = OaepContext(key, init);
  if (!ctx.ok()) return ctx.error();
  const auto* data = reinterpret_cast<const unsigned char*>(in.data());
  size_t size = 0;
  if (op(ctx->get(), nullptr, &size, data, in.size()) != 1) return OpenSslError(failure);
  std::string out(size, '\0');
  if (op(ctx->get(), reinterpret_cast<unsigned char*>(out.data()), &size, data, in.size()) != 1) {
    return OpenSslError(failure);
  }
  out.resize(size);
  return out;
}

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

Bn GetBn(EVP_PKEY* key, const char* name) {
  // Starting from null makes OpenSSL allocate the number, which the returned pointer then owns. A
  // failed lookup leaves it null, so callers test the result instead of a return code.
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  return {bn, BN_free};
}

// OpenSSL reads the modulus and the exponent of a PKIX key as unsigned
// magnitudes, so a negative encoding would pass as an unrelated positive
// number; like Go's parser, refuse both unless positive.
Error CheckRsaIntegersPositive(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509_PUBKEY, decltype(&X509_PUBKEY_free)> pkix(d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size())),
                                                                 X509_PUBKEY_free);
  // key will point into memory owned by pkix, which therefore has to stay alive until the sequence
  // is decoded.
  const unsigned char* key = nullptr;
  int size = 0;
  if (!pkix || X509_PUBKEY_get0_param(nullptr, &key, &size, nullptr, pkix.get()) != 1) {
    return OpenSslError("x509: failed to parse public key");
  }
  auto freeSequence = [](ASN1_SEQUENCE_ANY* seq) { sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free); };
  std::unique_ptr<ASN1_SEQUENCE_ANY, decltype(freeSequence)> fields(d2i_ASN1_SEQUENCE_ANY(nullptr, &key, size),
                                                                    freeSequence);
  // A PKCS #1 public key is a sequence of exactly two integers, the modulus and then the exponent;
  // refusals below follows that order.
  if (!fields || sk_ASN1_TYPE_num(fields.get()) != 2) return OpenSslError("x509: failed to parse public key");
  const char* const refusals[] = {"x509: RSA modulus is not a positive number",
                                  "x509: RSA public exponent is not a positive number"};
  for (int i = 0; i < 2; ++i) {
    const ASN1_TYPE* field = sk_ASN1_TYPE_value(fields.get(), i);
    // The type has to be checked before the integer member of the union is read.
    if (ASN1_TYPE_get(field) != V_ASN1_INTEGER) return NewError("x509: failed to parse public key");
    // This conversion keeps the sign: the bytes fe ff ff become -65537 and are refused, where an
    // unsigned reading would give 16711679.
    Bn value(ASN1_INTEGER_to_BN(field->value.integer, nullptr), BN_free);
    if (!value || BN_is_negative(value.get()) || BN_is_zero(value.get())) return NewError(refusals[i]);
  }
  return Error();
}

}  // namespace

Result<RsaPublicKey> RsaPublicKey::FromModulusExponent(std::string_view modulus, int64_t exponent) {
  // The exponent must be positive before the cast to an unsigned word below, which would turn -1
  // into a huge number. Small or even values still pass here.
  if (modulus.empty() || exponent <= 0) return NewError("crypto/rsa: invalid public key");
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(modulus.data()), static_cast<int>(modulus.size()), nullptr),
      BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_new(), BN_free);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!n || !e || !bld || BN_set_word(e.get(), static_cast<BN_ULONG>(exponent)) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return OpenSslError("crypto/rsa: invalid public key");
  }
  // The builder refers to n and e until this call copies them into params, so both must live at
  // least this long.
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return OpenSslError("crypto/rsa: invalid public key");
  }
  return RsaPublicKey(Own(key));
}

std::string RsaPublicKey::Modulus() const {
  auto n = GetBn(key_.get(), OSSL_PKEY_PARAM_RSA_N);
  if (!n) return "";
  // BN_num_bytes counts only the significant bytes, so a 2048-bit modulus yields 256 bytes. An
  // empty result means the modulus could not be read.
  std::string out(BN_num_bytes(n.get()), '\0');
  BN_bn2bin(n.get(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

int64_t RsaPublicKey::Exponent() const {
  auto e = GetBn(key_.get(), OSSL_PKEY_PARAM_RSA_E);
  // The limit keeps the value positive in an int64_t; CheckRsaPublicKey reports the -1 as an
  // exponent that is too large.
  if (!e || BN_num_bits(e.get()) > 62) return -1;
  return static_cast<int64_t>(BN_get_word(e.get()));
}

int RsaPublicKey::Bits() const { return EVP_PKEY_get_bits(key_.get()); }

Result<RsaPrivateKey> GenerateRsaKey(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (key == nullptr) return OpenSslError("crypto/rsa: key generation failed");
  return RsaPrivateKey(Own(key));
}

Result<std::string> EncryptOAEP(const RsaPublicKey& key, std::string_view plaintext) {
  return RunOaep(key.get(), EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, plaintext, "crypto/rsa: encryption failed");
}

Result<std::string> DecryptOAEP(const RsaPrivateKey& key, std::string_view ciphertext) {
  return RunOaep(key.get(), EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, ciphertext, "crypto/rsa: decryption error");
}

Result<std::string> MarshalPKCS1PrivateKey(const RsaPrivateKey& key) {
  // For an RSA key OpenSSL's "type-specific" form is PKCS #1 RSAPrivateKey.
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer, which has to be copied and then released with
  // OPENSSL_free.
  int size = i2d_PrivateKey(key.get(), &der);
  if (size <= 0) return OpenSslError("x509: cannot marshal private key");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(size));
  OPENSSL_free(der);
  return out;
}

Result<RsaPrivateKey> ParsePKCS1PrivateKey(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  // d2i moves p past what it consumed, so p short of the end means trailing bytes, and these are
  // refused too. EVP_PKEY_free accepts the null key of a failed parse.
  if (key == nullptr || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    EVP_PKEY_free(key);
    return OpenSslError("x509: failed to parse private key");
  }
  return RsaPrivateKey(Own(key));
}

Result<std::string> MarshalPKIXPublicKey(const RsaPublicKey& key) {
  unsigned char* der = nullptr;
  int size = i2d_PUBKEY(key.get(), &der);
  if (size <= 0) return OpenSslError("x509: cannot marshal public key");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(size));
  OPENSSL_free(der);
  return out;
}

Result<std::optional<RsaPublicKey>> ParsePKIXPublicKey(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (key == nullptr || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    EVP_PKEY_free(key);
    return OpenSslError("x509: failed to parse public key");
  }
  // Owned from here on, so the early returns below release the key.
  std::shared_ptr<EVP_PKEY> owned = Own(key);
  // Must come before the integer check, which expects RSA's two-integer sequence and would report
  // a valid EC key as a parse failure.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::optional<RsaPublicKey>();
  if (Error refused = CheckRsaIntegersPositive(der); !refused.ok()) return refused;
  return std::optional(RsaPublicKey(std::move(owned)));
}

// Tests run from the exponent to the modulus and the first failure is reported, so a key with
// exponent 3 and 1024 bits is refused for its exponent. Odd exponents from 65537 to 2147483647
// pass.
Error CheckRsaPublicKey(const RsaPublicKey& key) {
  int64_t e = key.Exponent();
  if (e < 0 || e > INT32_MAX) return NewError("exponent is too large");
  if (e < 65537) return gotext::Errorf("exponent %d is too small", e);
  if (e % 2 == 0) return gotext::Errorf("exponent %d is even", e);
  int bits = key.Bits();
  if (bits < 2048) return gotext::Errorf("modulus of %d bits is below 2048", bits);
  if (bits > 16384) return gotext::Errorf("modulus of %d bits is above 16384", bits);
  // An even modulus has no Montgomery form: every encryption to it fails.
  auto n = GetBn(key.get(), OSSL_PKEY_PARAM_RSA_N);
  if (!n || !BN_is_odd(n.get())) return NewError("modulus is even");
  return Error();
}

}  // namespace kopa::platform::crypto
