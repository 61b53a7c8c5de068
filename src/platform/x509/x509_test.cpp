/*
 * Tests the PEM, certificate, key pair and revocation list code, largely by comparison with Go.
 * The PEM, name and key pair tests hand a list of inputs to CallGoPeer, then walk inputs and
 * replies by the same index and hold our result against Go's. Certificates come from Issue with
 * fresh keys on each run, so most expectations about them are taken from the peer's replies and
 * not from constants. The revocation list and missing file tests need no peer and state their
 * expectations outright.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/x509v3.h>

#include "platform/gotext/base64.h"
#include "platform/gotext/timefmt.h"
#include "platform/x509/certificate.h"
#include "platform/x509/crl.h"
#include "platform/x509/pem.h"
#include "platform/x509/testing/pki.h"
#include "support/go_peer.h"
#include "support/subprocess.h"

namespace kopa::platform::x509 {
namespace {

using testing::CertSpec;
using testing::Issue;

// Go's reading of each input and ours agree: the block, its headers and the rest.
TEST(PemDecodeTest, ReadsAsGo) {
  const std::string body = "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";
  const std::vector<std::string> inputs = {
      body,
      "leading text\n" + body,
      "leading text " + body,  // BEGIN not at a line start
      body + "\n",
      body + "trailing",
      body + body,
      "-----BEGIN CERTIFICATE-----\r\naGVs\r\nbG8=\r\n-----END CERTIFICATE-----\r\n",
      "-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: x\n\naGVsbG8=\n-----END X-----\n",
      "-----BEGIN X-----\naGVs bG8=\t\n-----END X-----   \n",
      "-----BEGIN X-----\n-----END X-----\n",
      "-----BEGIN X-----\naGVsbG8=\n-----END Y-----\n" + body,  // mismatched END, a good block after
      "-----BEGIN X-----\n!!!!\n-----END X-----\n" + body,      // bad base64, a good block after
      "-----BEGIN X-----\naGVsbG8=\n-----END X----- junk\n",
      "-----BEGIN X\naGVsbG8=\n-----END X-----\n",
      "-----BEGIN X-----\naGVsbG8=\n",
      "-----BEGIN X-----\nkey: value",
      "",
      "no pem here",
  };
  auto replies = kopa::testing::CallGoPeer("pem_decode", inputs);
  // Guards the indexing below: a missing reply would shift or overrun the pairing of inputs and
  // replies.
  ASSERT_EQ(replies.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(inputs[i]);
    ASSERT_TRUE(replies[i].ok) << replies[i].out;
    std::string_view rest;
    auto block = PemDecode(inputs[i], &rest);
    // The peer answers the JSON text null when Go finds no block. Then rest has to be the whole
    // input, also where PemDecode had already moved past a broken candidate.
    if (replies[i].out == "null") {
      EXPECT_FALSE(block.has_value());
      EXPECT_EQ(rest, inputs[i]);
      continue;
    }
    ASSERT_TRUE(block.has_value());
    auto go = nlohmann::json::parse(replies[i].out);
    EXPECT_EQ(block->type, go["type"].get<std::string>());
    // Bytes and remainder are compared in base64 because JSON strings cannot carry arbitrary
    // bytes. Go writes a nil slice as null, which counts as empty here.
    EXPECT_EQ(gotext::Base64Encode(block->bytes), go["bytes"].is_null() ? "" : go["bytes"].get<std::string>());
    EXPECT_EQ(gotext::Base64Encode(rest), go["rest"].is_null() ? "" : go["rest"].get<std::string>());
    std::map<std::string, std::string> headers = go["headers"].get<std::map<std::string, std::string>>();
    EXPECT_EQ(block->headers, headers);
  }
}

// A fatal assertion needs a function returning void, so a parse failure is recorded with EXPECT
// and its message.
X509Ptr Parse(const std::string& der) {
  auto cert = ParseCertificate(der);
  EXPECT_TRUE(cert.ok()) << cert.error().Message();
  return std::move(cert).value();
}

// Names with escapes, several organizations, two common names, attributes
// Go has no field for, and times and serials print as Go prints them.
TEST(NameTest, TextsAsGo) {
  // The comma and the plus sign are separators in the text form of a name, so this issuer
  // exercises escaping in the issuer field of the leaves too.
  auto issuer = Issue({.common_name = "Issuer, Inc.", .organizations = {"O+1"}, .is_ca = true});
  std::vector<std::string> ders;
  ders.push_back(issuer.der);
  ders.push_back(Issue({.common_name = " spaced ", .organizations = {"dev", "ops"}, .serial = 0x0abc}, &issuer).der);
  ders.push_back(Issue({.common_name = "#hash;\"q\"<x>\\", .serial = 1}, &issuer).der);
  // 0x80 has its top bit set, so DER stores it as the two bytes 00 80 to keep it positive.
  // Together with 0x0abc, whose first byte has a zero high digit, it covers the places where the
  // plain hex form and the byte form of a serial can differ.
  ders.push_back(Issue({.organizations = {"only-org"}, .serial = 0x80}, &issuer).der);
  {
    // Two common names (Go keeps the last), an e-mail address, a locality
    // and a country, in an order unlike Go's.
    auto leaf = Issue({.common_name = "first"}, &issuer);
    // Works on a copy, so that the certificate held by leaf keeps its subject.
    X509Ptr cert(X509_dup(leaf.cert.get()));
    X509_NAME* name = X509_NAME_new();
    // Appends each attribute as a component of its own, so the name keeps the order of the calls
    // below.
    auto add = [&](const char* field, const char* value) {
      X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
    };
    add("CN", "first");
    add("emailAddress", "a@example.com");
    add("L", "Zürich");
    add("C", "CH");
    add("CN", "second");
    add("O", "team");
    // The name is copied into the certificate, hence the free right after.
    X509_set_subject_name(cert.get(), name);
    X509_NAME_free(name);
    // The new subject invalidates the signature made by Issue. Signing again also renews the
    // encoding, so the DER is taken only afterwards.
    X509_sign(cert.get(), issuer.key.get(), EVP_sha256());
    ders.push_back(CertificateDer(cert.get()));
  }
  auto replies = kopa::testing::CallGoPeer("x509_cert", ders);
  ASSERT_EQ(replies.size(), ders.size());
  for (size_t i = 0; i < ders.size(); ++i) {
    ASSERT_TRUE(replies[i].ok) << replies[i].out;
    auto go = nlohmann::json::parse(replies[i].out);
    X509Ptr cert = Parse(ders[i]);
    Name subject = ParseName(X509_get_subject_name(cert.get()));
    SCOPED_TRACE(go.dump());
    EXPECT_EQ(subject.text, go["subject"].get<std::string>());
    EXPECT_EQ(ParseName(X509_get_issuer_name(cert.get())).text, go["issuer"].get<std::string>());
    EXPECT_EQ(subject.common_name, go["cn"].get<std::string>());
    // An absent organization arrives as null from Go and is matched with an empty vector.
    EXPECT_EQ(subject.organization,
              go["orgs"].is_null() ? std::vector<std::string>{} : go["orgs"].get<std::vector<std::string>>());
    EXPECT_EQ(gotext::FormatTimeString(TimeOf(X509_get0_notBefore(cert.get()))), go["not_before"].get<std::string>());
    EXPECT_EQ(gotext::FormatTimeString(TimeOf(X509_get0_notAfter(cert.get()))), go["not_after"].get<std::string>());
    // The serial is checked in two forms, as a hexadecimal number and as its bytes.
    EXPECT_EQ(SerialHex(X509_get0_serialNumber(cert.get())), go["serial_x"].get<std::string>());
    EXPECT_EQ(SerialBytesHex(X509_get0_serialNumber(cert.get())), go["serial_bytes"].get<std::string>());
  }
}

// Puts each certificate and key text through Go and through X509KeyPair. The peer's verdict
// decides which branch applies, so the table carries no expected results: a pair Go accepts must
// load with a leaf and a key, and one it rejects must fail with the same message.
TEST(KeyPairTest, ErrorsAsGo) {
  auto ca = Issue({.common_name = "ca", .is_ca = true});
  auto a = Issue({.common_name = "a"}, &ca);
  auto b = Issue({.common_name = "b"}, &ca);
  auto rsa = Issue({.common_name = "r", .key_type = testing::KeyType::kRsa2048}, &ca);
  struct Case {
    std::string cert, key;
  };
  // Covers matching pairs of both key types, a chain, mixed texts, a key of another certificate,
  // empty inputs, inputs of the wrong kind, and a block with a key label but no key inside.
  const std::vector<Case> cases = {
      {a.cert_pem, a.key_pem},
      {a.cert_pem + ca.cert_pem, a.key_pem},
      {rsa.cert_pem, rsa.key_pem},
      {a.cert_pem + a.key_pem, a.cert_pem + a.key_pem},  // one text as both inputs
      {a.cert_pem, b.key_pem},
      {"", a.key_pem},
      {a.cert_pem, ""},
      {a.key_pem, a.key_pem},
      {a.cert_pem, a.cert_pem},
      {a.cert_pem, PemEncode("RSA PRIVATE KEY", "junk")},
  };
  std::vector<std::string> inputs;
  for (const auto& c : cases) inputs.push_back(nlohmann::json{{"Cert", c.cert}, {"Key", c.key}}.dump());
  auto replies = kopa::testing::CallGoPeer("x509_keypair", inputs);
  ASSERT_EQ(replies.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto pair = X509KeyPair(cases[i].cert, cases[i].key);
    // For a rejected input, out holds Go's error text.
    if (replies[i].ok) {
      ASSERT_TRUE(pair.ok()) << pair.error().Message();
      EXPECT_NE(pair->leaf, nullptr);
      EXPECT_FALSE(pair->key_pem.empty());
    } else {
      ASSERT_FALSE(pair.ok());
      EXPECT_EQ(pair.error().Message(), replies[i].out);
    }
  }
  // Both certificates of the text are kept: the leaf and its CA make 2.
  EXPECT_EQ(X509KeyPair(a.cert_pem + ca.cert_pem, a.key_pem)->chain_der.size(), 2u);
}

TEST(KeyPairTest, FileErrorsNamePath) {
  // Both files are missing, and the error must be the one for the certificate path.
  auto pair = LoadX509KeyPair("/nonexistent/cert.pem", "/nonexistent/key.pem");
  ASSERT_FALSE(pair.ok());
  EXPECT_EQ(pair.error().Message(), "open /nonexistent/cert.pem: no such file or directory");
}

TEST(RevocationListTest, FieldsAndSigner) {
  auto root = Issue({.common_name = "root", .is_ca = true});
  // This CA signs its own list below, so name and key match and the key usage is the only ground
  // for refusal.
  auto no_crl_sign = Issue({.common_name = "nocrl", .is_ca = true, .crl_sign = false});
  auto leaf = Issue({.common_name = "leaf"}, &root);
  // A fixed time in whole seconds, because a list stores no fractions; with them the Equal check
  // after the round trip would fail.
  Time now = Time::FromUnix(1700000000);
  auto list = ParseRevocationList(
      testing::MakeCrlDer({.revoked_serials = {5, 0x1234}, .this_update = now, .next_update = now.Add(std::chrono::hours(1)),
                           .number = 42},
                          root));
  ASSERT_TRUE(list.ok()) << list.error().Message();
  EXPECT_TRUE(list->this_update.Equal(now));
  ASSERT_TRUE(list->next_update.has_value());
  EXPECT_EQ(list->next_update->Unix(), now.Unix() + 3600);
  // The list number is read back in decimal, whereas serials are in hexadecimal: 0x1234 becomes
  // "1234" and not "4660".
  EXPECT_EQ(list->number, "42");
  EXPECT_EQ(list->revoked_serials, (std::set<std::string>{"5", "1234"}));
  EXPECT_FALSE(list->signature.empty());
  EXPECT_TRUE(SignedBy(*list, root.cert.get()));
  EXPECT_FALSE(SignedBy(*list, leaf.cert.get()));  // not a CA

  // Neither a next update nor a number is set, and both must come back as absent and not as zero
  // values.
  auto without = ParseRevocationList(testing::MakeCrlDer({.this_update = now}, no_crl_sign));
  ASSERT_TRUE(without.ok());
  EXPECT_FALSE(without->next_update.has_value());
  EXPECT_FALSE(without->number.has_value());
  EXPECT_FALSE(SignedBy(*without, no_crl_sign.cert.get()));  // key usage lacks cRLSign

  auto bad = ParseRevocationList("not a list");
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace kopa::platform::x509
