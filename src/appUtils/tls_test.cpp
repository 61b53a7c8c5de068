/*
 * Checks the TLS settings end to end: SetTLS's result drives a test server, and curl connects to
 * it with certificates from the fixture's test PKI. The handler answers with the number of client
 * certificates and the authenticator chain's verdict, so one reply shows both the handshake and
 * the authentication. Other tests read the returned configuration directly, or run SetTLS in a
 * child process that it is expected to end. The chain is shared by the whole process, so servers
 * set up earlier leave their authenticators in it.
 */
#include "appUtils/tls.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "auth/authentication/authenticator/authenticator.h"
#include "klog/testing.h"
#include "platform/http/http_test_util.h"
#include "platform/x509/certificate.h"
#include "platform/x509/testing/pki.h"

namespace kopa::appUtils {
namespace {

namespace http = platform::http;
namespace pki = platform::x509::testing;
using http::testing::Curl;
using http::testing::TestServer;

class AppTlsTest : public pki::FixtureTest {
 protected:
  // Log lines go to stderr, where the tests capture them and match their text.
  void SetUp() override { klog::testing::LogToStderr(); }
  void TearDown() override { klog::testing::Reset(); }

  static ServerTLSConfig ServerConfig() {
    ServerTLSConfig c;
    c.CertPath = P("server.pem");
    c.CertKeyPath = P("server-key.pem");
    return c;
  }

  // A server on SetTLS's configuration whose handler names the presented
  // client certificates' count and what the authenticator chain made of
  // the request.
  static std::unique_ptr<TestServer> Start(const ServerTLSConfig& config) {
    // SetTLS runs before the server is built, so its authenticator is already in the chain when
    // the first request arrives.
    http::ServerTlsConfig tls = SetTLS(config);
    return std::make_unique<TestServer>(
        [](http::ResponseWriter& w, http::Request& r) {
          auto user = auth::authenticator::GetInstance().Authenticate(r);
          // The three outcomes read differently: a failure adds its message, a user adds the name,
          // and a decline adds nothing.
          std::string who = !user.ok() ? " error=" + user.error().Message() : *user ? " user=" + (*user)->Name : "";
          (void)w.Write("peers=" + std::to_string(r.tls ? r.tls->peer_certificates.size() : 0) + who);
        },
        [tls](http::ServerConfig& sc) { sc.tls = tls; });
  }

  // The leaf name picks the files: "client" sends client-chain.pem with client-key.pem, and an
  // empty name connects without a certificate.
  static kopa::testing::RunResult CurlAs(const TestServer& server, const std::string& leaf) {
    std::vector<std::string> args = {"--cacert", P("root.pem")};
    if (!leaf.empty()) args.insert(args.end(), {"--cert", P(leaf + "-chain.pem"), "--key", P(leaf + "-key.pem")});
    args.push_back(server.Url("/", true));
    return Curl(args);
  }

};

TEST_F(AppTlsTest, ClientCertificatesInTheHandshake) {
  ServerTLSConfig c = ServerConfig();
  c.CAFilePath = P("ca-bundle.pem");  // the list's signer, the intermediate, must be in it
  c.CRLFile = P("crl.pem");
  c.AuthenticateClients = true;
  auto server = Start(c);
  struct Case {
    std::string leaf;
    bool ok;
  };
  // The empty leaf is accepted because presenting a certificate is optional. The four refused
  // leaves must leave curl with a non-zero exit status, so no reply is compared for them.
  for (const Case& k : std::vector<Case>{{"", true},
                                         {"client", true},
                                         {"revoked", false},
                                         {"expired", false},
                                         {"server-only", false},
                                         {"rogue-client", false}}) {
    SCOPED_TRACE(k.leaf);
    auto r = CurlAs(*server, k.leaf);
    EXPECT_EQ(r.exit_status == 0, k.ok) << r.out << r.err;
    if (k.ok) {
      EXPECT_EQ(r.out, k.leaf.empty() ? "peers=0" : "peers=2 user=alice");
    }
  }
  // A failed curl does not tell why it failed; this log line shows that the revocation check
  // refused a certificate.
  EXPECT_TRUE(server->WaitForLog("peer certificate revoked: serial "));
}

// A CA file with only the root anchors a presented intermediate; one with
// only the intermediate anchors by itself.
TEST_F(AppTlsTest, EitherCaOfTheChainAnchors) {
  // The client sends two certificates in both rounds. With root.pem the chain ends at the root;
  // with intermediate.pem it stops one step earlier, which needs client_ca_partial_chain.
  for (const char* ca : {"root.pem", "intermediate.pem"}) {
    SCOPED_TRACE(ca);
    ServerTLSConfig c = ServerConfig();
    c.CAFilePath = P(ca);
    c.AuthenticateClients = true;
    auto server = Start(c);
    auto r = CurlAs(*server, "client");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "peers=2 user=alice");
    EXPECT_NE(CurlAs(*server, "rogue-client").exit_status, 0);
  }
}

TEST_F(AppTlsTest, WithoutClientAuthenticationNoCertificateIsAskedAndTheListIsNotRead) {
  ServerTLSConfig c = ServerConfig();
  c.CAFilePath = P("ca-bundle.pem");
  // A missing list is fatal once SetTLS reads it, so a running server shows that SetTLS returned
  // before that point.
  c.CRLFile = P("no-such-list.pem");
  auto server = Start(c);
  // curl is given a certificate here, but the server does not ask for one, hence peers=0.
  auto r = CurlAs(*server, "client");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "peers=0");
}

TEST_F(AppTlsTest, VersionNamesAndSuites) {
  ServerTLSConfig c = ServerConfig();
  // Names are matched whatever their case, and equal bounds pin the listener to TLS 1.2.
  c.MinTLSVersion = "TLS_1.2";
  c.MaxTLSVersion = "tls_1.2";
  c.CipherSuitNames = {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "tls_aes_128_gcm_sha256"};
  ::testing::internal::CaptureStdout();
  http::ServerTlsConfig tls = SetTLS(c);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Setting cipher suits [TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384 tls_aes_128_gcm_sha256]\n"
                 "selectedSuites [49196 4865]\n");
  EXPECT_EQ(tls.min_version, http::TlsVersion::kTls12);
  EXPECT_EQ(tls.max_version, http::TlsVersion::kTls12);
  // Both ids are printed above, but only 49196 reaches the list: 4865 is 0x1301, a TLS 1.3 suite
  // that OpenSslCipherList leaves out.
  EXPECT_EQ(tls.cipher_list, "ECDHE-ECDSA-AES256-GCM-SHA384");
  EXPECT_TRUE(tls.prefer_server_ciphers);
  EXPECT_EQ(tls.client_auth, http::ClientAuth::kNone);

  // The old versions stay settable, with a warning.
  c = ServerConfig();
  c.MinTLSVersion = "tls_1.0";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(SetTLS(c).min_version, http::TlsVersion::kTls10);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("min-tls-version tls_1.0: TLS 1.0 and 1.1 handshakes fail"),
            std::string::npos);
}

// Every bad input ends the process with its FATAL line (status 255).
TEST_F(AppTlsTest, BadInputIsFatal) {
  // SetTLS ends the process, so each case runs in a child. The threadsafe style starts the test
  // binary afresh for it instead of carrying on from a bare fork, which matters when threads are
  // already running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against the child's stderr; a newline followed by .* in it leads from
  // one log line into the text of the next.
  auto fatal = [](ServerTLSConfig c, const std::string& pattern) {
    EXPECT_EXIT(
        {
          klog::testing::LogToStderr();
          SetTLS(c);
        },
        ::testing::ExitedWithCode(255), pattern);
  };
  ServerTLSConfig base = ServerConfig();
  ServerTLSConfig c = base;
  c.CertKeyPath = P("client-key.pem");
  fatal(c, "Could not set up tls from given cert files\n.*tls: private key does not match public key");
  c = base;
  // The underscore is missing, so this is not one of the known names.
  c.MinTLSVersion = "tls1.2";
  fatal(c, "Could not configure TLS Version, options are: tls_1.0, tls_1.1, tls_1.2, tls_1.3\n.*no such version tls1.2");
  c = base;
  c.CipherSuitNames = {"tls_rsa_with_rc4"};
  fatal(c, "Could not configure TLS Ciphers, options are: tls_aes_128_gcm_sha256, .*\n.*no such cipher suite tls_rsa_with_rc4");
  c = base;
  c.AuthenticateClients = true;
  // A PEM file that holds a key but no certificate gets past ReadFile and fails in
  // HasUsableCertificate.
  c.CAFilePath = P("client-key.pem");
  fatal(c, "Adding .* to root CA\n.*Could not add ca certificate");
  // From here on c has client authentication and a good CA file, without which SetTLS would end
  // before opening the list.
  c.CAFilePath = P("ca-bundle.pem");
  c.CRLFile = P("missing.pem");
  fatal(c, "Failed to read certificate revocation list .*missing.pem: open .*missing.pem: no such file or directory");
  std::string two = P("crl-twice.pem");
  http::testing::WriteFile(two, http::testing::ReadFile(P("crl.pem")) + http::testing::ReadFile(P("crl.pem")));
  c.CRLFile = two;
  fatal(c, "Failed to load certificate revocation list .*crl-twice.pem: certificate revocation list: multiple blocks in PEM");
  c.CRLFile = P("crl-expired.pem");
  fatal(c, "certificate revocation list: expired");
  // The list itself is good here, but its signer, the intermediate, is not in a CA file that holds
  // only the root.
  c.CAFilePath = P("root.pem");
  c.CRLFile = P("crl.pem");
  fatal(c, "Failed to load certificate revocation list .*: signing certificate: not found");
}

TEST_F(AppTlsTest, ClientConfiguration) {
  TLSCerts certs;
  certs.RootCert = P("root.pem");
  certs.CACert = P("rogue-ca.pem");
  certs.SkipTLSVerification = true;
  auto tls = TLSClientConfiguration(certs);
  ASSERT_TRUE(tls.ok()) << tls.error().Message();
  EXPECT_EQ(tls->ca_files, (std::vector<std::string>{P("root.pem"), P("rogue-ca.pem")}));
  EXPECT_TRUE(tls->use_system_roots);
  EXPECT_TRUE(tls->insecure_skip_verify);
  EXPECT_TRUE(tls->cert_pem.empty());

  certs = {};
  // A file that reads but holds no certificate gets appendRootCert's own message, while a missing
  // file returns the read error unchanged.
  certs.RootCert = P("client-key.pem");
  EXPECT_EQ(TLSClientConfiguration(certs).error().Message(),
            "could not add " + P("client-key.pem") + " to Root Certificates");
  certs.RootCert = P("absent.pem");
  EXPECT_EQ(TLSClientConfiguration(certs).error().Message(), "open " + P("absent.pem") + ": no such file or directory");

  certs = {};
  certs.ClientCert = P("client.pem");
  certs.ClientCertKey = P("revoked-key.pem");
  EXPECT_EQ(TLSClientConfiguration(certs).error().Message(), "tls: private key does not match public key");
  certs.ClientCertKey = P("client-key.pem");
  auto pair = TLSClientConfiguration(certs);
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->cert_pem, fx_->client.cert_pem);

  // A keystore comes first; the PEM pair is still checked, then left out.
  certs.ClientKeyStore = P("rogue-client-chain.pem");
  // The password must not be empty, or TLSClientConfiguration would skip the keystore and use the
  // PEM pair.
  certs.KeyStorePass = "unused";
  http::testing::WriteFile(P("rogue-store.pem"), http::testing::ReadFile(P("rogue-client.pem")) +
                                                     http::testing::ReadFile(P("rogue-client-key.pem")));
  certs.ClientKeyStore = P("rogue-store.pem");
  ::testing::internal::CaptureStderr();
  auto both = TLSClientConfiguration(certs);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(both.ok()) << both.error().Message();
  // This certificate can only have come from the keystore, as ClientCert still names client.pem.
  EXPECT_EQ(both->cert_pem, fx_->rogue_client.cert_pem);
  EXPECT_NE(log.find("client certificate " + P("client.pem") + " not used"), std::string::npos) << log;
}

// The handshake trusts the system's roots too (here a bundle named by
// SSL_CERT_FILE): a certificate from such a CA passes it, and only the
// client-certificate authenticator, which trusts the CA file alone, refuses it.
TEST_F(AppTlsTest, SystemRootsPassTheHandshake) {
  // The variable must be set before Start so that the server's system roots include the rogue CA.
  // It is removed once the server is up, so curl and later tests run without it.
  setenv("SSL_CERT_FILE", P("rogue-ca.pem").c_str(), 1);
  ServerTLSConfig c = ServerConfig();
  c.CAFilePath = P("ca-bundle.pem");
  c.AuthenticateClients = true;
  auto server = Start(c);
  unsetenv("SSL_CERT_FILE");
  // The exit status shows that the handshake passed; the error in the reply shows that the chain
  // then refused the certificate.
  auto r = CurlAs(*server, "rogue-client");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // (Each listener set up in this process has added its own "ClientCert".)
  EXPECT_TRUE(r.out.starts_with("peers=2 error=ClientCert: x509: certificate signed by unknown authority")) << r.out;
}

}  // namespace
}  // namespace kopa::appUtils
