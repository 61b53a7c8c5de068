/*
 * Feeds NewCRLHandler fixture PEM files and checks what comes out: error text when loading fails,
 * the summary logged when it succeeds, and the returned check's verdicts on DER chains. Inputs are
 * built by joining files, so block order and trailing bytes are part of each case. Log assertions
 * work by capturing stderr around the call under test.
 */
#include "crl/crl.h"

#include <gtest/gtest.h>

#include "klog/klog.h"
#include "klog/testing.h"
#include "platform/x509/certificate.h"
#include "platform/x509/pem.h"
#include "platform/x509/testing/pki.h"
#include "support/subprocess.h"

namespace kopa::crl {
namespace {

namespace pki = platform::x509::testing;
using platform::x509::ReadFile;

class CrlTest : public pki::FixtureTest {
 protected:
  // Logging must go to stderr, or the captures below would come back empty; TearDown undoes this
  // for later tests.
  void SetUp() override { klog::testing::LogToStderr(); }
  void TearDown() override { klog::testing::Reset(); }

  static std::string File(const std::string& name) { return ReadFile(P(name)).value(); }

};

// Each case spoils one input and keeps the other usable, so the message prefix shows which stage
// refused it.
TEST_F(CrlTest, LoadFailures) {
  const std::string crl = File("crl.pem");
  const std::string ca = File("ca-bundle.pem");
  const std::string root = File("root.pem"), inter = File("intermediate.pem"), rogue = File("rogue-ca.pem");
  struct Case {
    const char* name;
    std::string crl, ca, error;
  };
  // Example: in the "second block" case the rogue CA parses at index 0 but did not sign the list,
  // then the junk at index 1 fails the load before the intermediate, the real signer, is reached.
  const std::vector<Case> cases = {
      {"no block", "junk", ca, "certificate revocation list: failed to decode PEM"},
      {"two blocks", crl + crl, ca, "certificate revocation list: multiple blocks in PEM"},
      {"an empty line after the block", crl + "\n", ca, "certificate revocation list: multiple blocks in PEM"},
      {"not a list", platform::x509::PemEncode("X509 CRL", "junk"), ca, "certificate revocation list: failed to parse: "},
      {"next update past", File("crl-expired.pem"), ca, "certificate revocation list: expired"},
      {"no next update", File("crl-no-next.pem"), ca, "certificate revocation list: expired"},
      {"signer absent", crl, root + rogue, "signing certificate: not found"},
      {"signer absent, text after", crl, root + rogue + "trailing text", "signing certificate: failed to decode CA PEM"},
      {"second block not a certificate", crl, rogue + platform::x509::PemEncode("CERTIFICATE", "junk") + inter,
       "signing certificate: failed to parse CA certificate: block 1: "},
      {"leaf is no signer", crl, File("client.pem"), "signing certificate: not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses the default system clock, so crl.pem has to be current in real time for the signer
    // cases to get past the expiry test.
    auto check = NewCRLHandler(c.crl, c.ca);
    ASSERT_FALSE(check.ok());
    // Compared by prefix because some messages end in the parser's own wording.
    EXPECT_TRUE(check.error().Message().starts_with(c.error)) << check.error().Message();
  }
  // Leading text before the only block is skipped.
  EXPECT_TRUE(NewCRLHandler("comment\n" + crl, ca).ok());
}

TEST_F(CrlTest, SignerFoundThirdAndSummaryLogged) {
  ::testing::internal::CaptureStderr();
  // The signer comes last, so the search has to step over two valid certificates that do not
  // verify the list.
  auto check = NewCRLHandler(File("crl.pem"), File("rogue-ca.pem") + File("root.pem") + File("intermediate.pem"));
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(check.ok()) << check.error().Message();
  EXPECT_NE(log.find("Loaded certificate revocation list:\nNumber: 7\nIssue date: "), std::string::npos) << log;
  EXPECT_NE(log.find(" +0000 UTC\nValid till: "), std::string::npos) << log;
  EXPECT_NE(log.find("\nCA Issuer: CN=Kopa Test Root,O=Kopa\nCA Issue date: "), std::string::npos) << log;
  // The issuer line names the root, so it is the serial that ties the summary to the intermediate.
  X509* inter = fx_->intermediate.cert.get();
  EXPECT_NE(log.find("\nCA Serial Number: " + platform::x509::SerialBytesHex(X509_get0_serialNumber(inter)) +
                     "\nCA Signature: "),
            std::string::npos)
      << log;

  // The same bundle also serves a list signed by the root, so the signer need not be the
  // intermediate.
  auto by_root = NewCRLHandler(File("crl-root.pem"), File("ca-bundle.pem"));
  ASSERT_TRUE(by_root.ok());
}

TEST_F(CrlTest, PeerCheckRefusesListedSerials) {
  auto check = NewCRLHandler(File("crl.pem"), File("ca-bundle.pem"));
  ASSERT_TRUE(check.ok());
  // Both serials are looked up and neither is listed.
  EXPECT_TRUE((*check)({fx_->client.der, fx_->intermediate.der}).ok());
  EXPECT_TRUE((*check)({}).ok());

  ::testing::internal::CaptureStderr();
  // Capture begins after loading, so the log holds the check's output without the load summary.
  Error err = (*check)({fx_->revoked.der, fx_->intermediate.der});
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err.ok());
  std::string serial = platform::x509::SerialHex(X509_get0_serialNumber(fx_->revoked.cert.get()));
  EXPECT_TRUE(err.Message().starts_with("peer certificate revoked: serial " + serial +
                                        "; issuer: CN=Kopa Test Intermediate; subject: CN=mallory,O=dev; validity not after "))
      << err.Message();
  EXPECT_TRUE(err.Message().ends_with(" +0000 UTC")) << err.Message();
  // The refusal is logged with the same text the caller receives.
  EXPECT_NE(log.find(err.Message()), std::string::npos);

  // The serial alone decides: the root's list names the intermediate's
  // certificate, and it is refused all the same.
  auto by_root = NewCRLHandler(File("crl-root.pem"), File("ca-bundle.pem"));
  ASSERT_TRUE(by_root.ok());
  EXPECT_FALSE((*by_root)({fx_->revoked.der}).ok());
  // A revoked certificate later in the presented chain fails it too.
  EXPECT_FALSE((*check)({fx_->client.der, fx_->revoked.der}).ok());
  // An unparsable certificate is an error rather than skipped, since its serial cannot be looked
  // up.
  Error bad = (*check)({"junk"});
  EXPECT_TRUE(bad.Message().starts_with("failed to parse peer certificate: ")) << bad.Message();
}

TEST_F(CrlTest, ListPassingItsNextUpdateKeepsServingAndSaysSoOnce) {
  // Starts from real time because the fixture list must still be current when loaded; the cast
  // gives the nanosecond precision FromSys is handed.
  Time now = Time::FromSys(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  FakeClock clock(now);
  auto check = NewCRLHandler(File("crl.pem"), File("ca-bundle.pem"), clock);
  ASSERT_TRUE(check.ok());
  // Two days carries the clock beyond the next update of crl.pem, after the handler has already
  // accepted it.
  clock.Advance(std::chrono::hours(48));
  ::testing::internal::CaptureStderr();
  // The first call logs the expiry and the second finds the flag set. Their differing verdicts
  // show that the old serials are still enforced, not that everything is accepted or refused.
  EXPECT_TRUE((*check)({fx_->client.der}).ok());
  EXPECT_FALSE((*check)({fx_->revoked.der}).ok());
  std::string log = ::testing::internal::GetCapturedStderr();
  size_t first = log.find("certificate revocation list expired at ");
  ASSERT_NE(first, std::string::npos) << log;
  // Searching from first + 1 finds a repeat if there is one, so npos proves a single report over
  // both calls.
  EXPECT_EQ(log.find("certificate revocation list expired at ", first + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace kopa::crl
