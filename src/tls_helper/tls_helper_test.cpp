/*
 * Checks that BuildCertificate gets the same chain and key out of each kind of keystore made here,
 * and refuses wrong passwords, files without a key, an absent file and a damaged store. The suite
 * set-up writes the stores once, under one password, and the tests load them by name. Its steps
 * depend on order: the DER files and the encrypted keys are inputs to later ones.
 */
#include "tls_helper/tls_helper.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/x509/testing/pki.h"
#include "support/subprocess.h"

namespace kopa::tls_helper {
namespace {

namespace pki = platform::x509::testing;

const char kPass[] = "Kst0re-canary-9f3d";

void Write(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// A failed ASSERT returns from this function alone, so the set-up goes on with its next tool after
// the failure is recorded.
void RunTool(const std::vector<std::string>& argv) {
  auto r = kopa::testing::RunProgram(argv);
  ASSERT_EQ(r.exit_status, 0) << argv[0] << " " << argv[1] << ": " << r.err;
}

// One client certificate, its intermediate and its key, stored in every
// kind of keystore by tools other than ours.
class KeystoreTest : public pki::FixtureTest {
 protected:
  // The base set-up runs first because the steps below read fx_.
  static void SetUpTestSuite() {
    FixtureTest::SetUpTestSuite();
    auto p = P;
    const std::string pass = std::string("pass:") + kPass;
    Write(p("client.der"), fx_->client.der);
    Write(p("intermediate.der"), fx_->intermediate.der);
    // The script that makes the Java stores takes this key as bare DER, without a password.
    RunTool({"openssl", "pkcs8", "-topk8", "-nocrypt", "-outform", "DER", "-in", p("client-key.pem"), "-out", p("key.der")});
    RunTool({"openssl", "pkcs12", "-export", "-in", p("client-chain.pem"), "-inkey", p("client-key.pem"), "-passout", pass,
         "-out", p("modern.p12")});
    RunTool({"openssl", "pkcs12", "-export", "-legacy", "-in", p("client-chain.pem"), "-inkey", p("client-key.pem"),
         "-passout", pass, "-out", p("legacy.p12")});
    RunTool({"openssl", "pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", p("client-key.pem"), "-passout", pass, "-out",
         p("encrypted-key.pem")});
    RunTool({"openssl", "pkey", "-traditional", "-aes256", "-in", p("client-key.pem"), "-passout", pass, "-out",
         p("traditional-key.pem")});
    RunTool({"openssl", "crl2pkcs7", "-nocrl", "-certfile", p("client-chain.pem"), "-outform", "DER", "-out", p("chain.p7b")});
    RunTool({"/usr/bin/python3", KOPA_MAKE_JAVA_STORES, p("client.der"), p("intermediate.der"), p("key.der"), kPass,
         p("store")});
    // Joins files that already lie in the fixture's directory; value() expects each read to
    // succeed, so the parts must be written before this is called.
    auto cat = [&](const std::vector<std::string>& parts, const std::string& out) {
      std::string all;
      for (const auto& part : parts) all += platform::x509::ReadFile(p(part)).value();
      Write(p(out), all);
    };
    cat({"client-chain.pem", "client-key.pem"}, "plain.pem");
    cat({"client-chain.pem", "encrypted-key.pem"}, "encrypted.pem");
    cat({"client-chain.pem", "traditional-key.pem"}, "traditional.pem");
  }
};

TEST_F(KeystoreTest, EveryKindGivesTheClientCertificate) {
  for (const char* name : {"plain.pem", "encrypted.pem", "traditional.pem", "modern.p12", "legacy.p12", "store.jks",
                           "store.jceks", "store-same-halves.jceks"}) {
    SCOPED_TRACE(name);
    auto cert = BuildCertificate(fx_->Path(name), kPass);
    ASSERT_TRUE(cert.ok()) << cert.error().Message();
    auto pair = cert.value()->Get();
    // Both certificates must be there before the lines below index them, hence the fatal check.
    ASSERT_EQ(pair->chain_der.size() >= 2, true);
    EXPECT_EQ(pair->chain_der[0], fx_->client.der);
    EXPECT_EQ(pair->chain_der[1], fx_->intermediate.der);
    // EVP_PKEY_eq gives 1 for equal keys, 0 for different ones and a negative number when it
    // cannot compare, so the result is held against exactly 1.
    EXPECT_EQ(EVP_PKEY_eq(pair->key.get(), fx_->client.key.get()), 1);
  }
}

// plain.pem is not in the list because its key is stored unencrypted, so a wrong password has
// nothing to fail on.
TEST_F(KeystoreTest, WrongPasswordAndStoresWithoutKeyFail) {
  for (const char* name : {"encrypted.pem", "traditional.pem", "modern.p12", "legacy.p12", "store.jks", "store.jceks"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(BuildCertificate(fx_->Path(name), "wrong password").ok());
  }
  // Certificates alone make no pair.
  auto p7 = BuildCertificate(fx_->Path("chain.p7b"), kPass);
  ASSERT_FALSE(p7.ok());
  EXPECT_EQ(p7.error().Message(),
            "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM blocks "
            "of the following types: [CERTIFICATE CERTIFICATE]");
  auto der = BuildCertificate(fx_->Path("client.der"), kPass);
  ASSERT_FALSE(der.ok());
  auto missing = BuildCertificate(fx_->Path("absent.p12"), kPass);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open " + fx_->Path("absent.p12") + ": no such file or directory");
}

TEST_F(KeystoreTest, TamperedJavaStoreIsRefused) {
  std::string jks = platform::x509::ReadFile(fx_->Path("store.jks")).value();
  // Flips the lowest bit of the middle byte, which changes the content but keeps the size.
  jks[jks.size() / 2] ^= 1;
  Write(fx_->Path("tampered.jks"), jks);
  auto cert = BuildCertificate(fx_->Path("tampered.jks"), kPass);
  ASSERT_FALSE(cert.ok());
  EXPECT_NE(cert.error().Message().find("password incorrect or store tampered with"), std::string::npos);
}

}  // namespace
}  // namespace kopa::tls_helper
