/*
 * Checks the header-based authenticator twice: with handmade requests, and behind a real nginx
 * process. Forwarded builds the requests an ingress would send, and the table runs them against
 * one authenticator with all settings and one with none. The second test writes an nginx
 * configuration, starts nginx in front of a backend that reports the authenticator's outcome as
 * text, and drives it with curl.
 */
#include "auth/authentication/authenticators/ingress/nginx/nginx.h"

#include <gtest/gtest.h>

#include "auth/authentication/authenticators/testing/outcome.h"
#include <fstream>
#include <thread>

#include "platform/http/http_test_util.h"
#include "platform/http/url.h"
#include "platform/x509/certificate.h"
#include "platform/x509/pem.h"
#include "platform/x509/testing/pki.h"
#include "support/subprocess.h"

namespace kopa::auth::nginx {
namespace {

namespace pki = platform::x509::testing;
namespace http = platform::http;

using auth::testing::Auth;
using auth::testing::Outcome;

// The default remote is an address that both tests list as a trusted peer. An empty argument
// leaves its header unset.
http::Request Forwarded(const std::string& cert_header, const std::string& verdict, std::string remote = "127.0.0.2:4000") {
  http::Request r = http::NewRequest("GET", "/api/v1/vm");
  if (!cert_header.empty()) r.header.Set("Ssl-Client-Cert", cert_header);
  if (!verdict.empty()) r.header.Set("Ssl-Client-Verify", verdict);
  r.remote_addr = std::move(remote);
  return r;
}

class NginxTest : public pki::FixtureTest {
 protected:
  // Reverses the unescaping in Authenticate, so that line breaks and "+" in the PEM text survive
  // the header.
  static std::string Escaped(const pki::Issued& c) { return http::QueryEscape(c.cert_pem); }
};

TEST_F(NginxTest, HeaderTable) {
  // Has no CA, no peer list and no revocation check, so the headers alone decide.
  auto trusting = Authenticator::New({}).value();
  // The intermediate belongs in the bundle: the authenticator receives only the leaf and has no
  // other source for the link to the root.
  const std::string ca = fx_->root.cert_pem + fx_->intermediate.cert_pem;
  auto crlPem = platform::x509::ReadFile(fx_->Path("crl.pem"));
  ASSERT_TRUE(crlPem.ok());
  auto revocation = crl::NewCRLHandler(*crlPem, ca);
  ASSERT_TRUE(revocation.ok()) << revocation.error().Message();
  auto checking = Authenticator::New({.caPem = ca,
                                      .trustedPeers = {"127.0.0.2", "10.1.0.0/16", "fd00::/8"},
                                      .revocationCheck = *revocation})
                      .value();
  const auto& f = *fx_;
  std::string plus_unescaped = f.client.cert_pem;  // "+" left as it is reads as a blank
  struct Case {
    const char* name;
    Authenticator& auth;
    http::Request request;
    std::string user;
    // Compared as a prefix; "" together with an empty user stands for a decline.
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"good", *checking, Forwarded(Escaped(f.client), "SUCCESS"), "alice", ""});
  cases.push_back({"from a trusted network", *checking, Forwarded(Escaped(f.client), "SUCCESS", "10.1.200.3:9"), "alice", ""});
  // The brackets and the port have to come off before fd00::1 can match fd00::/8.
  cases.push_back({"IPv6 peer", *checking, Forwarded(Escaped(f.client), "SUCCESS", "[fd00::1]:9"), "alice", ""});
  cases.push_back({"untrusted peer", *checking, Forwarded(Escaped(f.client), "SUCCESS", "127.0.0.1:9"), "", ""});
  cases.push_back({"verdict missing", *checking, Forwarded("", "SUCCESS"), "", ""});
  cases.push_back({"verdict lower case", *checking, Forwarded(Escaped(f.client), "success"), "",
                   "Ssl-Client-Verify header must be SUCCESS"});
  // "zz" is not a pair of hex digits, so unescaping fails before PEM is looked for.
  cases.push_back({"bad escape", *checking, Forwarded("%zz", "SUCCESS"), "", "failed to unescape certificate"});
  cases.push_back({"no PEM", *checking, Forwarded("hello", "SUCCESS"), "", "failed to decode certificate"});
  // The PEM frame is sound and only its content is junk, which takes this case past decoding and
  // into the parse step.
  cases.push_back({"not a certificate", *checking,
                   Forwarded(http::QueryEscape(platform::x509::PemEncode("CERTIFICATE", "junk")), "SUCCESS"), "",
                   "failed to parse certificate"});
  // The header says SUCCESS, yet the authenticator's own check against caPem overrules it.
  cases.push_back({"forged by another CA", *checking, Forwarded(Escaped(f.rogue_client), "SUCCESS"), "",
                   "failed to verify certificate: x509: certificate signed by unknown authority"});
  cases.push_back({"expired", *checking, Forwarded(Escaped(f.expired), "SUCCESS"), "",
                   "failed to verify certificate: x509: certificate has expired or is not yet valid"});
  cases.push_back({"server usage only", *checking, Forwarded(Escaped(f.server_only), "SUCCESS"), "",
                   "failed to verify certificate: x509: certificate specifies an incompatible key usage"});
  // This certificate gets through the CA check first, so the error comes from the revocation
  // check.
  cases.push_back({"revoked", *checking, Forwarded(Escaped(f.revoked), "SUCCESS"), "", "peer certificate revoked: serial "});
  cases.push_back({"no common name", *checking, Forwarded(Escaped(f.no_cn), "SUCCESS"), "", "certificate common name is missing"});
  // The rogue certificate names alice too, and with no CA to check against, the verdict header is
  // enough.
  cases.push_back({"any peer, any CA without the settings", *trusting, Forwarded(Escaped(f.rogue_client), "SUCCESS", "1.2.3.4:5"),
                   "alice", ""});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Auth(c.auth, c.request);
    EXPECT_EQ(o.user ? o.user->Name : "", c.user);
    if (c.error.empty()) {
      EXPECT_TRUE(o.error.ok()) << o.error.Message();
    } else {
      EXPECT_TRUE(o.error.Message().starts_with(c.error)) << o.error.Message();
    }
  }
  auto alice = Auth(*checking, Forwarded(Escaped(f.client), "SUCCESS"));
  EXPECT_EQ(alice.user->Groups, (std::vector<std::string>{"dev", "ops"}));

  // A prefix length goes up to 32 for IPv4 and 128 for IPv6, so /33 and /129 fail, as do a plain
  // word and a length that is no number.
  for (const char* bad : {"10.0.0.0/33", "nonsense", "10.0.0.0/x", "::1/129"}) {
    EXPECT_FALSE(Authenticator::New({.trustedPeers = {bad}}).ok()) << bad;
  }
  // The outer blanks are trimmed and the blank item between the commas vanishes, which leaves two
  // entries.
  EXPECT_EQ(ParsePeerList(" 10.0.0.1, ,fd00::/8 "), (std::vector<std::string>{"10.0.0.1", "fd00::/8"}));
}

// nginx in front: it verifies the client and forwards the headers from
// 127.0.0.2, the only trusted peer; a direct caller on 127.0.0.1 sending
// the same headers is ignored.
TEST_F(NginxTest, BehindRealNginx) {
  auto auth = Authenticator::New({.caPem = fx_->root.cert_pem + fx_->intermediate.cert_pem, .trustedPeers = {"127.0.0.2"}})
                  .value();
  // Reports the three possible outcomes as distinct texts, so curl's output shows what the
  // authenticator decided.
  http::testing::TestServer backend([&](http::ResponseWriter& w, http::Request& r) {
    auto o = Auth(*auth, r);
    (void)w.Write(o.user ? "user=" + o.user->Name : o.error.ok() ? "declined" : "error=" + o.error.Message());
  });
  std::string d = dir_->path();
  int port = kopa::testing::FreePort();
  std::ofstream(d + "/nginx.conf") << "user root;\nworker_processes 1;\ndaemon off;\npid " << d << "/nginx.pid;\n"
      << "error_log " << d << "/nginx-error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
      << "  client_body_temp_path " << d << "/body; proxy_temp_path " << d << "/proxy;\n"
      << "  fastcgi_temp_path " << d << "/fcgi; uwsgi_temp_path " << d << "/uwsgi; scgi_temp_path " << d << "/scgi;\n"
      << "  server {\n    listen 127.0.0.1:" << port << " ssl;\n"
      << "    ssl_certificate " << fx_->Path("server.pem") << ";\n    ssl_certificate_key " << fx_->Path("server-key.pem") << ";\n"
      << "    ssl_client_certificate " << fx_->Path("ca-bundle.pem") << ";\n    ssl_verify_client optional;\n    ssl_verify_depth 3;\n"
      << "    location / {\n      proxy_pass http://127.0.0.1:" << backend.port() << ";\n      proxy_bind 127.0.0.2;\n"
      << "      proxy_set_header Ssl-Client-Cert $ssl_client_escaped_cert;\n"
      << "      proxy_set_header Ssl-Client-Verify $ssl_client_verify;\n    }\n  }\n}\n";
  kopa::testing::ChildProcess nginx;
  ASSERT_TRUE(nginx.Start({"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"}, kopa::testing::CurrentEnvironment(),
                          d + "/nginx.out"));
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/api/v1/vm";
  // The argument is a file stem: "client" picks client-chain.pem and client-key.pem, while ""
  // connects without a certificate.
  auto via = [&](const std::string& leaf) {
    std::vector<std::string> args = {"--cacert", fx_->Path("root.pem")};
    if (!leaf.empty()) args.insert(args.end(), {"--cert", fx_->Path(leaf + "-chain.pem"), "--key", fx_->Path(leaf + "-key.pem")});
    args.push_back(url);
    return http::testing::Curl(args);
  };
  kopa::testing::RunResult first;
  for (int i = 0; i < 100; ++i) {  // nginx takes a moment to listen
    first = via("client");
    // 7 is curl's exit status for a failed connection, so any other status ends the wait. 100
    // tries with pauses of 50 ms allow about 5 s.
    if (first.exit_status != 7) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(first.out, "user=alice") << first.err;
  // nginx does not pass on a header whose value is empty, so the backend sees no certificate
  // header and declines.
  EXPECT_EQ(via("").out, "declined");
  // nginx itself answers a certificate it cannot verify (400); nothing reaches the controller.
  for (const char* leaf : {"rogue-client", "expired"}) {
    auto refused = via(leaf);
    EXPECT_EQ(refused.out.find("user="), std::string::npos) << leaf << ": " << refused.out;
    EXPECT_NE(refused.out.find("400"), std::string::npos) << leaf << ": " << refused.out;
  }

  // The same headers sent straight to the controller are ignored.
  auto direct = http::testing::Curl({"-H", "Ssl-Client-Verify: SUCCESS", "-H", "Ssl-Client-Cert: " + Escaped(fx_->client),
                                     backend.Url("/api/v1/vm")});
  // The certificate is the one that gave alice above; the source address makes the difference.
  EXPECT_EQ(direct.out, "declined");
}

}  // namespace
}  // namespace kopa::auth::nginx
