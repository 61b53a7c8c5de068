#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "platform/http/http_test_util.h"
#include "platform/http/server.h"

namespace kopa::platform::http {
namespace {

using testing::Curl;
using testing::TestServer;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string SubjectOf(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return "<unparsable>";
  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
  X509_free(cert);
  return buf;
}

class TlsTest : public testing::PkiTest {
 protected:
  // A TLS server whose handler reports what the handshake settled.
  std::unique_ptr<TestServer> Start(const std::function<void(ServerTlsConfig&)>& adjust) {
    return std::make_unique<TestServer>(
        [](ResponseWriter& w, Request& r) {
          std::string out = r.tls ? r.tls->version + " " + r.tls->cipher : "plain";
          if (r.tls) {
            for (const auto& der : r.tls->peer_certificates) out += " peer=" + SubjectOf(der);
          }
          (void)w.Write(out);
        },
        [&](ServerConfig& config) {
          ServerTlsConfig tls = ServerTls();
          adjust(tls);
          config.tls = tls;
        });
  }

  kopa::testing::RunResult CurlTls(const TestServer& server, std::vector<std::string> args) {
    args.insert(args.begin(), {"--cacert", pki_->ca_cert});
    args.push_back(server.Url("/", true));
    return Curl(args);
  }

};

TEST_F(TlsTest, VersionLimitsAreEnforced) {
  auto only12 = Start([](ServerTlsConfig& t) {
    t.min_version = TlsVersion::kTls12;
    t.max_version = TlsVersion::kTls12;
  });
  auto ok12 = CurlTls(*only12, {});
  ASSERT_EQ(ok12.exit_status, 0) << ok12.err;
  EXPECT_TRUE(ok12.out.starts_with("TLSv1.2 ")) << ok12.out;
  EXPECT_NE(CurlTls(*only12, {"--tlsv1.3"}).exit_status, 0);

  auto only13 = Start([](ServerTlsConfig& t) { t.min_version = TlsVersion::kTls13; });
  auto ok13 = CurlTls(*only13, {});
  ASSERT_EQ(ok13.exit_status, 0) << ok13.err;
  EXPECT_TRUE(ok13.out.starts_with("TLSv1.3 ")) << ok13.out;
  EXPECT_NE(CurlTls(*only13, {"--tls-max", "1.2"}).exit_status, 0);
  EXPECT_TRUE(only13->WaitForLog("http: TLS handshake error from 127.0.0.1:"));

  // openssl s_client as a second, independent client.
  for (const auto& [flag, ok] : std::vector<std::pair<std::string, bool>>{{"-tls1_2", false}, {"-tls1_3", true}}) {
    auto result = kopa::testing::RunProgram(
        {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(only13->port()), flag, "-CAfile",
         pki_->ca_cert, "-quiet", "-verify_return_error"},
        "GET /s_client HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {}, std::chrono::seconds(30));
    EXPECT_EQ(Contains(result.out, "HTTP/1.1 200 OK"), ok) << flag << ": " << result.out << result.err;
  }
}

TEST_F(TlsTest, CipherChoicesApplyPerVersion) {
  auto server = Start([](ServerTlsConfig& t) {
    t.cipher_list = "ECDHE-ECDSA-AES256-GCM-SHA384";
    t.tls13_ciphersuites = "TLS_CHACHA20_POLY1305_SHA256";
    t.prefer_server_ciphers = true;
  });
  auto v12 = CurlTls(*server, {"--tls-max", "1.2"});
  EXPECT_EQ(v12.out, "TLSv1.2 ECDHE-ECDSA-AES256-GCM-SHA384") << v12.err;
  auto v13 = CurlTls(*server, {"--tlsv1.3"});
  EXPECT_EQ(v13.out, "TLSv1.3 TLS_CHACHA20_POLY1305_SHA256") << v13.err;

  ServerConfig config;
  config.handler = [](ResponseWriter&, Request&) {};
  config.tls = ServerTls();
  config.tls->cipher_list = "NO-SUCH-CIPHER";
  Error err = Server(config).Listen();
  EXPECT_TRUE(Contains(err.Message(), "NO-SUCH-CIPHER")) << err.Message();
}

TEST_F(TlsTest, ClientCertificateIsVerifiedWhenGivenAndMayBeAbsent) {
  auto server = Start([](ServerTlsConfig& t) {
    t.client_auth = ClientAuth::kVerifyIfGiven;
    t.client_ca_files = {pki_->ca_cert};
  });
  auto with_cert = CurlTls(*server, {"--cert", pki_->client_cert, "--key", pki_->client_key});
  ASSERT_EQ(with_cert.exit_status, 0) << with_cert.err;
  // The leaf comes first; the client may send its issuer after it.
  EXPECT_TRUE(Contains(with_cert.out, "TLSv1.3 TLS_AES_256_GCM_SHA384 peer=/CN=alice/O=dev/O=ops")) << with_cert.out;

  auto without = CurlTls(*server, {});
  ASSERT_EQ(without.exit_status, 0) << without.err;
  EXPECT_FALSE(Contains(without.out, "peer=")) << without.out;

  auto rogue = CurlTls(*server, {"--cert", pki_->rogue_cert, "--key", pki_->rogue_key});
  EXPECT_NE(rogue.exit_status, 0) << rogue.out;
  EXPECT_TRUE(server->WaitForLog("http: TLS handshake error from 127.0.0.1:"));
}

TEST_F(TlsTest, RequiredClientCertificateMustBePresent) {
  auto server = Start([](ServerTlsConfig& t) {
    t.client_auth = ClientAuth::kRequireAndVerify;
    t.client_ca_files = {pki_->ca_cert};
  });
  EXPECT_NE(CurlTls(*server, {}).exit_status, 0);
  auto with_cert = CurlTls(*server, {"--cert", pki_->client_cert, "--key", pki_->client_key});
  EXPECT_EQ(with_cert.exit_status, 0) << with_cert.err;
}

TEST_F(TlsTest, VerifyHookCanRefuseAChainThatVerified) {
  const std::string client_pem = testing::ReadFile(pki_->client_cert);
  std::atomic<int> calls{0};
  auto server = Start([&](ServerTlsConfig& t) {
    t.client_auth = ClientAuth::kVerifyIfGiven;
    t.client_ca_files = {pki_->ca_cert};
    t.verify_peer = [&](const std::vector<std::string>& chain) -> Error {
      ++calls;
      if (!chain.empty() && Contains(SubjectOf(chain[0]), "alice")) return NewError("peer certificate revoked");
      return Error();
    };
  });
  auto refused = CurlTls(*server, {"--cert", pki_->client_cert, "--key", pki_->client_key});
  EXPECT_NE(refused.exit_status, 0) << refused.out;
  EXPECT_TRUE(server->WaitForLog(": peer certificate revoked"));
  EXPECT_EQ(calls.load(), 1);
  // No certificate: the hook is not asked and the client is served.
  EXPECT_EQ(CurlTls(*server, {}).exit_status, 0);
  EXPECT_EQ(calls.load(), 1);
}

// A client that connects and never says hello is closed at the handshake
// time, however long the head time is; one that does is served.
TEST_F(TlsTest, AConnectionThatSendsNoHandshakeIsClosedAtTheHandshakeTimeout) {
  TestServer server([](ResponseWriter& w, Request&) { (void)w.Write("served"); },
                    [](ServerConfig& config) {
                      config.tls = ServerTls();
                      config.tls_handshake_timeout = std::chrono::milliseconds(200);
                      config.header_timeout = std::chrono::hours(1);
                    });
  testing::RawConnection silent(server.port());
  EXPECT_TRUE(silent.PeerClosed(std::chrono::seconds(20)));
  auto served = Curl({"--cacert", pki_->ca_cert, server.Url("/", true)});
  EXPECT_EQ(served.out, "served") << served.err;
}

TEST_F(TlsTest, BadCertificateFilesFailListen) {
  ServerConfig config;
  config.handler = [](ResponseWriter&, Request&) {};
  config.tls = ServerTlsConfig();
  config.tls->cert_file = dir_->path() + "/missing.pem";
  config.tls->key_file = pki_->server_key;
  Error missing = Server(config).Listen();
  EXPECT_TRUE(Contains(missing.Message(), "loading certificate " + dir_->path() + "/missing.pem")) << missing.Message();
  config.tls->cert_file = pki_->server_cert;
  config.tls->key_file = pki_->client_key;
  Error mismatch = Server(config).Listen();
  EXPECT_TRUE(Contains(mismatch.Message(), "key values mismatch")) << mismatch.Message();
}

}  // namespace
}  // namespace kopa::platform::http
