/*
 * Checks the client's TLS settings against an etcd that serves https and requires client
 * certificates. The suite setup creates a temporary directory, fills it with keys and
 * certificates, and starts one server that the tests share. Tests describe a TlsConfig by file
 * name and then either do a full write and read through RoundTrip or look at the error from
 * Client::New.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/etcd/client.h"
#include "platform/etcd/test_util.h"
#include "support/etcd_server.h"

namespace kopa::platform::etcd {
namespace {

using namespace std::chrono_literals;
using kopa::testing::EtcdServer;
using kopa::testing::RunProgram;
using kopa::testing::TempDir;
using testing::TimedContext;

// A CA, a server certificate for 127.0.0.1 and a client certificate, made
// with openssl, and an etcd that demands client certificates.
class TlsTest : public ::testing::Test {
 protected:
  // Runs once for the suite, since generating keys and starting a server for each test would be
  // slow. The certificates must exist before the server starts, because its flags name them.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ASSERT_TRUE(MakeCertificates());
    const std::string d = dir_->path() + "/";
    // The server and etcdctl each get their own certificate, both signed by the same CA. With
    // --client-cert-auth the server turns away clients that present none.
    server_ = new EtcdServer(EtcdServer::Options{
        .scheme = "https",
        .extra_flags = {"--cert-file=" + d + "server.crt", "--key-file=" + d + "server.key",
                        "--trusted-ca-file=" + d + "ca.crt", "--client-cert-auth"},
        .etcdctl_flags = {"--cacert=" + d + "ca.crt", "--cert=" + d + "client.crt", "--key=" + d + "client.key"},
    });
    ASSERT_TRUE(server_->Start());
  }

  static void TearDownTestSuite() {
    // The server goes first, while the directory holding its certificate files still exists.
    // Either pointer may be null after a failed setup, which delete accepts.
    delete server_;
    delete dir_;
  }

  static bool Openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = RunProgram(argv);
    if (result.exit_status != 0) ADD_FAILURE() << result.err;
    return result.exit_status == 0;
  }

  static bool MakeCertificates() {
    const std::string d = dir_->path() + "/";
    // Clients dial an IP address, and that is matched against an IP entry in subjectAltName, not
    // against the common name.
    std::ofstream(d + "server.ext") << "subjectAltName=IP:127.0.0.1\n";
    // A file that exists but holds no PEM block, for the load-error cases.
    std::ofstream(d + "garbage.pem") << "not a certificate\n";
    auto key = [&](const std::string& name) {
      return Openssl(
          {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", d + name + ".key"});
    };
    // Makes a signing request from the name's key and has the CA sign it. The extra arguments go
    // to the signing step, which is where the server's subjectAltName is added. Needs name.key,
    // ca.key and ca.crt to exist.
    auto sign = [&](const std::string& name, const std::vector<std::string>& extra) {
      std::vector<std::string> csr = {"req",   "-new",        "-key", d + name + ".key",
                                      "-subj", "/CN=" + name, "-out", d + name + ".csr"};
      std::vector<std::string> cert = {
          "x509",  "-req", "-in",  d + name + ".csr", "-CA", d + "ca.crt", "-CAkey", d + "ca.key", "-CAcreateserial",
          "-days", "1",    "-out", d + name + ".crt"};
      cert.insert(cert.end(), extra.begin(), extra.end());
      return Openssl(csr) && Openssl(cert);
    };
    // The order matters: the CA key and certificate come first because sign uses both, and each
    // name's key precedes its signing. The chain stops at the first openssl failure.
    return key("ca") &&
           Openssl({"req", "-x509", "-new", "-key", d + "ca.key", "-subj", "/CN=test-ca", "-days", "1", "-out",
                    d + "ca.crt"}) &&
           key("server") && sign("server", {"-extfile", d + "server.ext"}) && key("client") && sign("client", {});
  }

  static std::string File(const std::string& name) { return dir_->path() + "/" + name; }

  static Config WithTls(TlsConfig tls) {
    Config config;
    config.endpoints = {server_->endpoint()};
    config.tls = std::move(tls);
    return config;
  }

  // Writes and reads back one key; the error of whichever failed.
  static Error RoundTrip(Config config, std::chrono::milliseconds timeout = 10s) {
    auto client = Client::New(std::move(config));
    // Bad files are reported here by New, while a refused handshake shows up later as an error of
    // the Put.
    if (!client.ok()) return client.error();
    // One deadline covers both the write and the read.
    TimedContext ctx(timeout);
    if (auto put = (*client)->Put(ctx, {.key = "tls", .value = "v"}); !put.ok()) return put.error();
    auto got = (*client)->Range(ctx, RangeRequest::Key("tls"));
    if (!got.ok()) return got.error();
    return got->kvs.size() == 1 ? Error() : NewError("key not read back");
  }

  static TempDir* dir_;
  static EtcdServer* server_;
};

TempDir* TlsTest::dir_ = nullptr;
EtcdServer* TlsTest::server_ = nullptr;

TEST_F(TlsTest, ConnectsWithTheCaAndAClientCertificate) {
  Error err =
      RoundTrip(WithTls({.ca_file = File("ca.crt"), .cert_file = File("client.crt"), .key_file = File("client.key")}));
  EXPECT_TRUE(err.ok()) << err.Message();

  // The same through an https:// endpoint.
  Config config = WithTls({.ca_file = File("ca.crt"), .cert_file = File("client.crt"), .key_file = File("client.key")});
  // client_url carries the scheme, unlike the endpoint WithTls fills in, so both spellings are
  // tested with the same certificates.
  config.endpoints = {server_->client_url()};
  err = RoundTrip(config);
  EXPECT_TRUE(err.ok()) << err.Message();
}

// No CA file is given, so the server's certificate cannot be verified; the skip flag is what lets
// this through. The client certificate is still needed, because the server demands it regardless.
TEST_F(TlsTest, SkippingVerificationAcceptsAnUnknownServer) {
  Error err = RoundTrip(
      WithTls({.cert_file = File("client.crt"), .key_file = File("client.key"), .insecure_skip_verify = true}));
  EXPECT_TRUE(err.ok()) << err.Message();
}

// Each half removes one side of the mutual check. The 1s limit replaces RoundTrip's default of
// 10s, so that expected failures do not hold up the suite.
TEST_F(TlsTest, AnUntrustedServerOrAMissingClientCertificateNeverConnects) {
  // The system roots do not know the test CA.
  Error untrusted = RoundTrip(WithTls({.cert_file = File("client.crt"), .key_file = File("client.key")}), 1s);
  EXPECT_FALSE(untrusted.ok());
  // The server demands a client certificate.
  Error anonymous = RoundTrip(WithTls({.ca_file = File("ca.crt")}), 1s);
  EXPECT_FALSE(anonymous.ok());
}

// Each case must fail in Client::New with exactly this message. They cover a missing file, a file
// without PEM data, a valid key that belongs to another certificate (server.key with client.crt),
// and a certificate given without its key.
TEST_F(TlsTest, FilesThatCannotBeLoadedAreErrorsNotPlaintext) {
  struct Case {
    TlsConfig tls;
    std::string error;
  } cases[] = {
      {{.ca_file = File("missing.crt")}, "open " + File("missing.crt") + ": no such file or directory"},
      {{.ca_file = File("garbage.pem")}, "etcdclient: no certificates found in " + File("garbage.pem")},
      {{.cert_file = File("client.crt"), .key_file = File("missing.key")},
       "open " + File("missing.key") + ": no such file or directory"},
      {{.cert_file = File("client.crt"), .key_file = File("server.key")}, "tls: private key does not match public key"},
      {{.cert_file = File("garbage.pem"), .key_file = File("client.key")},
       "tls: failed to find any PEM data in certificate input"},
      {{.cert_file = File("client.crt")},
       "etcdclient: a client certificate needs both a certificate file and a key file"},
  };
  for (const auto& c : cases) {
    auto client = Client::New(WithTls(c.tls));
    // The expected message is printed here to identify the case, since New returned no error to
    // show.
    ASSERT_FALSE(client.ok()) << c.error;
    EXPECT_EQ(client.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace kopa::platform::etcd
