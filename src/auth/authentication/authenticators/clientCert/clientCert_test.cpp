/*
 * Presents fixture certificates to the authenticator as if they came from a TLS handshake, without
 * opening a connection. Presenting puts raw DER strings into the request's TLS state, and Auth
 * yields a user and an error for the tests to compare. The table varies the chain and the CA file;
 * the last test covers requests that offer no certificate.
 */
#include "auth/authentication/authenticators/clientCert/clientCert.h"

#include <gtest/gtest.h>

#include "auth/authentication/authenticators/testing/outcome.h"
#include "platform/x509/testing/pki.h"
#include "support/subprocess.h"

namespace kopa::auth::clientCert {
namespace {

namespace pki = platform::x509::testing;
namespace http = platform::http;

using auth::testing::Auth;
using auth::testing::Outcome;

class ClientCertTest : public pki::FixtureTest {
 protected:
  static http::Request Presenting(std::vector<std::string> ders) {
    http::Request r = http::NewRequest("GET", "/api/v1/vm");
    auto tls = std::make_shared<http::TlsState>();
    tls->peer_certificates = std::move(ders);
    r.tls = tls;
    return r;
  }
};

TEST_F(ClientCertTest, Table) {
  auto by_root = Authenticator::New(fx_->root.cert_pem).value();
  // Trusts the intermediate alone, so a leaf it issued must verify although the root is absent.
  auto by_intermediate = Authenticator::New(fx_->intermediate.cert_pem).value();
  const auto& f = *fx_;
  struct Case {
    const char* name;
    // A reference, so by_root and by_intermediate have to outlive the table.
    Authenticator& auth;
    std::vector<std::string> presented;
    std::string user;   // "" = no user
    std::string error;  // prefix; "" = none
  };
  // The leaf alone fails against the root because nothing links the two; presenting the
  // intermediate, or trusting it, closes the gap. The certificate without a common name expects
  // neither user nor error, which is a decline.
  const std::vector<Case> cases = {
      {"leaf and intermediate, root in the CA file", *by_root, {f.client.der, f.intermediate.der}, "alice", ""},
      {"leaf alone, intermediate in the CA file", *by_intermediate, {f.client.der}, "alice", ""},
      {"leaf alone, root in the CA file", *by_root, {f.client.der}, "", "x509: certificate signed by unknown authority"},
      {"another CA", *by_root, {f.rogue_client.der}, "", "x509: certificate signed by unknown authority"},
      {"expired", *by_root, {f.expired.der, f.intermediate.der}, "",
       "x509: certificate has expired or is not yet valid: current time "},
      {"server usage only", *by_root, {f.server_only.der, f.intermediate.der}, "",
       "x509: certificate specifies an incompatible key usage"},
      {"no common name", *by_root, {f.no_cn.der, f.intermediate.der}, "", ""},
      {"not a certificate", *by_root, {"junk"}, "", "x509: malformed certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Auth(c.auth, Presenting(c.presented));
    EXPECT_EQ(o.user ? o.user->Name : "", c.user);
    if (c.error.empty()) {
      EXPECT_TRUE(o.error.ok()) << o.error.Message();
    } else {
      // The text for the expired case goes on with the current time, so only the start is
      // compared.
      EXPECT_TRUE(o.error.Message().starts_with(c.error)) << o.error.Message();
    }
  }
  auto alice = Auth(*by_root, Presenting({f.client.der, f.intermediate.der}));
  ASSERT_TRUE(alice.user);
  EXPECT_EQ(alice.user->Groups, (std::vector<std::string>{"dev", "ops"}));
  EXPECT_FALSE(alice.user->IsSuperUser());
}

TEST_F(ClientCertTest, DeclinesWithoutCertificate) {
  auto auth = Authenticator::New(fx_->root.cert_pem).value();
  auto plain = Auth(*auth, http::NewRequest("GET", "/"));
  EXPECT_FALSE(plain.user);
  EXPECT_TRUE(plain.error.ok());
  // TLS without a client certificate must end like plain HTTP: no user and no error.
  auto none = Auth(*auth, Presenting({}));
  EXPECT_FALSE(none.user);
  EXPECT_TRUE(none.error.ok());
  // CA text without a certificate must fail at construction, not at the first request.
  EXPECT_FALSE(Authenticator::New("no certificates here").ok());
}

}  // namespace
}  // namespace kopa::auth::clientCert
