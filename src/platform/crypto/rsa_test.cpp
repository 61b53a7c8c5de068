/*
 * Exercises RSA keys by round trips within the library, by exchanging keys and ciphertexts with a
 * Go peer, and by feeding in damaged or weak keys. One generated key serves the whole suite, and
 * tests derive their variants from its modulus or its DER bytes. Refusals are mostly matched by
 * their message, so that a key turned down for another reason fails the test.
 */
#include "platform/crypto/rsa.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/x509.h>

#include "platform/gotext/base64.h"
#include "support/go_peer.h"

namespace kopa::platform::crypto {
namespace {

using gotext::Base64Decode;
using gotext::Base64Encode;
using kopa::testing::CallGoPeer;

// The key is made once per suite because generating 2048 bits is slow. Tests share it and must
// only read it.
class RsaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key_ = new RsaPrivateKey(*GenerateRsaKey(2048)); }
  static void TearDownTestSuite() { delete key_; }
  static RsaPrivateKey* key_;
};
RsaPrivateKey* RsaTest::key_ = nullptr;

TEST_F(RsaTest, GeneratedKeysAre2048BitsWithExponent65537AndRoundTrip) {
  RsaPublicKey pub = key_->Public();
  EXPECT_EQ(pub.Bits(), 2048);
  EXPECT_EQ(pub.Exponent(), 65537);
  // 2048 bits are 256 bytes, and Modulus() adds no leading zero, unlike the DER form.
  EXPECT_EQ(pub.Modulus().size(), 256u);
  EXPECT_TRUE(CheckRsaPublicKey(pub).ok());

  const std::string challenge = "abcdefghijklmnopqrstuvwxyz0";
  auto sealed = EncryptOAEP(pub, challenge);
  ASSERT_TRUE(sealed.ok()) << sealed.error().Message();
  // An OAEP ciphertext is as long as the modulus whatever the plaintext's length, here 27 bytes.
  EXPECT_EQ(sealed->size(), 256u);
  EXPECT_NE(*sealed, *EncryptOAEP(pub, challenge)) << "OAEP is randomised";
  EXPECT_EQ(*DecryptOAEP(*key_, *sealed), challenge);
  std::string tampered = *sealed;
  // One flipped bit scrambles the whole decrypted block, so OAEP's integrity check must reject it.
  tampered[100] ^= 1;
  EXPECT_FALSE(DecryptOAEP(*key_, tampered).ok());

  auto der = MarshalPKCS1PrivateKey(*key_);
  ASSERT_TRUE(der.ok());
  auto back = ParsePKCS1PrivateKey(*der);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Public().Modulus(), pub.Modulus());
  auto rebuilt = RsaPublicKey::FromModulusExponent(pub.Modulus(), pub.Exponent());
  ASSERT_TRUE(rebuilt.ok());
  // Equal DER shows that rebuilding the key from its two numbers loses nothing.
  EXPECT_EQ(*MarshalPKIXPublicKey(*rebuilt), *MarshalPKIXPublicKey(pub));
}

TEST_F(RsaTest, GoReadsOurKeysAndCiphertextsAndWeReadGos) {
  // Ours → Go: Go encrypts to our public key, decrypts with our private key.
  const std::string pkix = *MarshalPKIXPublicKey(key_->Public());
  const std::string pkcs1 = *MarshalPKCS1PrivateKey(*key_);
  // Both parts are Base64 because a newline separates them and raw DER may contain that byte.
  auto go_sealed = CallGoPeer("rsa.encrypt", Base64Encode(pkix) + "\n" + Base64Encode("from Go"));
  ASSERT_TRUE(go_sealed.ok) << go_sealed.out;
  EXPECT_EQ(*DecryptOAEP(*key_, go_sealed.out), "from Go");
  auto go_opened =
      CallGoPeer("rsa.decrypt", Base64Encode(pkcs1) + "\n" + Base64Encode(*EncryptOAEP(key_->Public(), "from us")));
  ASSERT_TRUE(go_opened.ok) << go_opened.out;
  EXPECT_EQ(go_opened.out, "from us");

  // Go's → ours.
  auto generated = CallGoPeer("rsa.generate", "");
  ASSERT_TRUE(generated.ok) << generated.out;
  // The peer answers with two Base64 lines, the private key first and then its public key.
  size_t nl = generated.out.find('\n');
  auto go_key = ParsePKCS1PrivateKey(*Base64Decode(generated.out.substr(0, nl)));
  ASSERT_TRUE(go_key.ok()) << go_key.error().Message();
  auto go_pub = ParsePKIXPublicKey(*Base64Decode(generated.out.substr(nl + 1)));
  // Success alone is not enough, as a valid key of another kind also parses without error but
  // holds no value.
  ASSERT_TRUE(go_pub.ok() && go_pub->has_value());
  EXPECT_EQ((*go_pub)->Modulus(), go_key->Public().Modulus());
  EXPECT_EQ(*DecryptOAEP(*go_key, *EncryptOAEP(**go_pub, "both ways")), "both ways");
}

TEST_F(RsaTest, ParsingRefusalsAndOtherKeyKinds) {
  EXPECT_TRUE(ParsePKCS1PrivateKey("not DER").error().Message().starts_with("x509: failed to parse private key"));
  EXPECT_TRUE(ParsePKIXPublicKey("not DER").error().Message().starts_with("x509: failed to parse public key"));
  std::string pkix = *MarshalPKIXPublicKey(key_->Public());
  // The DER itself is still valid, so only the check that all input was consumed can catch the
  // extra byte.
  EXPECT_FALSE(ParsePKIXPublicKey(pkix + "x").ok()) << "trailing bytes";
  // A P-256 public key (PKIX) is a key, but not RSA.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> p256(EVP_EC_gen("P-256"), EVP_PKEY_free);
  unsigned char* der = nullptr;
  int size = i2d_PUBKEY(p256.get(), &der);
  ASSERT_GT(size, 0);
  const std::string ec(reinterpret_cast<char*>(der), size);
  OPENSSL_free(der);
  auto parsed = ParsePKIXPublicKey(ec);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  EXPECT_FALSE(parsed->has_value());
}

// An odd modulus made even: encrypting to it fails ("no inverse").
std::string EvenModulus(std::string n) {
  // The modulus is big-endian, so its lowest bit is in the last byte. Clearing it leaves the bit
  // length at 2048, and the size check still passes.
  n.back() = static_cast<char>(n.back() & 0xfe);
  return n;
}

// Integers of a marshalled key's RSAPublicKey re-encoded with the same
// lengths but a negative value; OpenSSL alone reads the bytes as an unsigned
// magnitude.
TEST_F(RsaTest, NonPositiveIntegersAreRefused) {
  const std::string pkix = *MarshalPKIXPublicKey(key_->Public());
  const std::string exponent("\x02\x03\x01\x00\x01", 5);  // INTEGER 65537, last in the key
  // 82 announces a two-byte length, 01 01, which is 257. The zero in front is there because a
  // 2048-bit modulus has its top bit set and would otherwise read as negative.
  const std::string modulus("\x02\x82\x01\x01\x00", 5);   // INTEGER of 257 bytes, a 0 first
  ASSERT_TRUE(pkix.ends_with(exponent));
  ASSERT_NE(pkix.find(modulus), std::string::npos);
  // Works on a copy and swaps in bytes of equal length, so the enclosing DER lengths stay right
  // and the sign is all that changes the outcome.
  auto replaced = [&](const std::string& field, const std::string& with) {
    std::string der = pkix;
    return der.replace(der.find(field), field.size(), with);
  };
  struct Case {
    std::string name, der, error;
  };
  const Case cases[] = {
      {"as marshalled", pkix, ""},
      {"exponent -65537 (bytes fe ff ff)", replaced(exponent, std::string("\x02\x03\xfe\xff\xff", 5)),
       "x509: RSA public exponent is not a positive number"},
      {"negative modulus (0x80 first)", replaced(modulus, std::string("\x02\x82\x01\x01\x80", 5)),
       "x509: RSA modulus is not a positive number"},
  };
  for (const Case& c : cases) {
    auto parsed = ParsePKIXPublicKey(c.der);
    // The unchanged key must pass, which shows that the refusals come from the edited bytes.
    EXPECT_EQ(parsed.ok() ? "" : parsed.error().Message(), c.error) << c.name;
  }
}

TEST_F(RsaTest, WeakPublicKeysAreRefused) {
  const std::string n2048 = key_->Public().Modulus();
  auto small = GenerateRsaKey(1024);
  ASSERT_TRUE(small.ok());
  struct Case {
    std::string modulus;
    int64_t exponent;
    std::string error;
  };
  // Each case breaks one rule and keeps the others. 65538 is above the minimum, so only its
  // evenness counts, and 2^33 is 8589934592, beyond the limit of 2147483647.
  const std::vector<Case> cases = {
      {n2048, 65537, ""},
      {n2048, 65539, ""},
      {n2048, 1, "exponent 1 is too small"},
      {n2048, 3, "exponent 3 is too small"},
      {n2048, 65538, "exponent 65538 is even"},
      {n2048, int64_t{1} << 33, "exponent is too large"},
      {small->Public().Modulus(), 65537, "modulus of 1024 bits is below 2048"},
      {EvenModulus(n2048), 65537, "modulus is even"},
  };
  for (const Case& c : cases) {
    auto key = RsaPublicKey::FromModulusExponent(c.modulus, c.exponent);
    // Building the key has to succeed even for weak values, since refusing them is left to
    // CheckRsaPublicKey.
    ASSERT_TRUE(key.ok()) << c.exponent;
    EXPECT_EQ(CheckRsaPublicKey(*key).Message(), c.error) << c.exponent;
  }
  // With e = 1 the "ciphertext" is the OAEP block itself: OpenSSL still
  // encrypts, which is why such keys must never be accepted.
  auto e1 = RsaPublicKey::FromModulusExponent(n2048, 1);
  EXPECT_TRUE(EncryptOAEP(*e1, "secret").ok());
}

}  // namespace
}  // namespace kopa::platform::crypto
