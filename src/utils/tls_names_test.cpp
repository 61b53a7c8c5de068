/*
 * Checks the listings by order and content, and the lookups by code, letter case and error text.
 * Feeding the whole suite listing back into the lookup shows that each listed name is also
 * accepted.
 */
#include "utils/tls_names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kopa::utils {
namespace {

using ::testing::ElementsAre;

TEST(TLSNamesTest, Versions) {
  EXPECT_THAT(GetTLSVersions(), ElementsAre("tls_1.0", "tls_1.1", "tls_1.2", "tls_1.3"));
  struct Case {
    std::string name;
    uint16_t code;
    std::string err;
  } cases[] = {
      {"tls_1.0", 0x0301, ""}, {"TLS_1.2", 0x0303, ""}, {"Tls_1.3", 0x0304, ""},
      {"tls1.2", 0, "no such version tls1.2"}, {"TLS1.2", 0, "no such version tls1.2"}, {"", 0, "no such version "},
  };
  for (const auto& c : cases) {
    auto got = TLSVersionToCode(c.name);
    // An empty err marks a row that must succeed, so value() is read only for those rows and
    // error() for the others.
    if (c.err.empty()) {
      EXPECT_EQ(got.value(), c.code) << c.name;
    } else {
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
    }
  }
}

TEST(TLSNamesTest, CipherSuites) {
  auto names = GetTLSCipherSuitesNames();
  // A wrong size ends the test here, before front() and back() could be called on an empty list.
  ASSERT_EQ(names.size(), 13u);
  EXPECT_EQ(names.front(), "tls_aes_128_gcm_sha256");
  EXPECT_EQ(names.back(), "tls_ecdhe_ecdsa_with_chacha20_poly1305_sha256");

  auto [codes, err] = TLSCipherSuitesNamesToCodes({"tls_aes_128_gcm_sha256", "TLS_CHACHA20_POLY1305_SHA256"});
  EXPECT_TRUE(err.ok());
  EXPECT_THAT(codes, ElementsAre(0x1301, 0x1303));

  // The unknown second name stops the conversion, so the valid third one, 0x1302, must be absent
  // from the codes.
  auto [partial, unknown] =
      TLSCipherSuitesNamesToCodes({"TLS_AES_128_GCM_SHA256", "TLS_RSA_WITH_RC4", "tls_aes_256_gcm_sha384"});
  EXPECT_EQ(unknown.Message(), "no such cipher suite TLS_RSA_WITH_RC4");
  EXPECT_THAT(partial, ElementsAre(0x1301));

  auto [all, none] = TLSCipherSuitesNamesToCodes(names);
  EXPECT_TRUE(none.ok());
  EXPECT_THAT(all, ElementsAre(0x1301, 0x1302, 0x1303, 0xC009, 0xC00A, 0xC013, 0xC014, 0xC02B, 0xC02C, 0xC02F,
                               0xC030, 0xCCA8, 0xCCA9));
}

}  // namespace
}  // namespace kopa::utils
