// Certificates and revocation lists made in-process for tests: any subject,
// validity, key usage and issuer, and lists dated at will (also in the past
// or without a next update, which the command-line tool cannot make).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/time.h"
#include "platform/x509/certificate.h"
#include "support/subprocess.h"

namespace kopa::platform::x509::testing {

enum class KeyType { kP256, kRsa2048 };
enum class ExtUsage { kNone, kClient, kServer, kClientAndServer };

struct CertSpec {
  std::string common_name{};
  std::vector<std::string> organizations{};
  bool is_ca = false;
  // For a CA: whether its key usage includes cRLSign.
  bool crl_sign = true;
  ExtUsage ext_usage = ExtUsage::kClient;
  // Validity relative to now.
  std::chrono::seconds not_before = -std::chrono::hours(1);
  std::chrono::seconds not_after = std::chrono::hours(24 * 30);
  // 0 picks a fresh one.
  uint64_t serial = 0;
  std::vector<std::string> dns_names{};
  std::vector<std::string> ip_addresses{};
  KeyType key_type = KeyType::kP256;
};

struct Issued {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::string der;
  std::string cert_pem;
  std::string key_pem;  // PKCS#8
};

// Signs with issuer's key, or self-signed when issuer is null.
Issued Issue(const CertSpec& spec, const Issued* issuer = nullptr);

struct CrlSpec {
  std::vector<uint64_t> revoked_serials{};
  Time this_update{};
  std::optional<Time> next_update{};
  std::optional<uint64_t> number{};
};
// A revocation list signed by issuer, in DER.
std::string MakeCrlDer(const CrlSpec& spec, const Issued& issuer);
std::string MakeCrlPem(const CrlSpec& spec, const Issued& issuer);

// The usual cast, written as PEM files into a folder: a root CA, an
// intermediate under it, client leaves under the intermediate (good,
// expired, server-usage-only, revoked, without common name), a server
// certificate for 127.0.0.1 and localhost under the root, and a rogue CA
// with a client leaf of its own. File names are the member names + ".pem"
// (keys: + "-key.pem"); chain files hold leaf and intermediate.
struct Fixture {
  explicit Fixture(std::string dir);

  std::string dir;
  Issued root, intermediate, client, expired, server_only, revoked, no_cn, server, rogue_ca, rogue_client;
  std::string Path(const std::string& name) const { return dir + "/" + name; }

  // Files: root.pem, intermediate.pem, ca-bundle.pem (root + intermediate),
  // <leaf>.pem / <leaf>-key.pem / <leaf>-chain.pem (leaf + intermediate) for
  // each leaf, server.pem / server-key.pem, rogue-ca.pem,
  // rogue-client.pem / rogue-client-key.pem, crl.pem (by the intermediate,
  // listing revoked's serial, valid), crl-expired.pem (next update past),
  // crl-no-next.pem (no next update), crl-root.pem (by the root, listing
  // revoked's serial, valid).
};

// A test suite sharing one Fixture in a temporary folder.
class FixtureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<kopa::testing::TempDir>();
    fx_ = std::make_unique<Fixture>(dir_->path());
  }
  static void TearDownTestSuite() {
    fx_.reset();
    dir_.reset();
  }
  static std::string P(const std::string& name) { return fx_->Path(name); }
  static inline std::unique_ptr<kopa::testing::TempDir> dir_;
  static inline std::unique_ptr<Fixture> fx_;
};

}  // namespace kopa::platform::x509::testing
