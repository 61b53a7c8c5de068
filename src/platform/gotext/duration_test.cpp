/*
 * Checks the duration and base64 code against replies from a Go peer, so the expected results are
 * not written down here. Each comparison test builds a list of inputs, sends it in one call, and
 * compares the replies with local results by index. Error texts are compared as well as values,
 * which makes message wording and offsets part of what is tested. A last test needs no peer and
 * checks that decoding undoes encoding.
 */
#include "platform/gotext/duration.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/gotext/base64.h"
#include "platform/gotext/testing/peer_value.h"
#include "support/go_peer.h"

namespace kopa::gotext {
namespace {

using kopa::testing::CallGoPeer;
using kopa::testing::PeerReply;
using testing::Hex;

// Gives a reply the same "ok " or "err " prefix that the tests put on local results, so one string
// comparison covers both the outcome and its text.
std::string ReplyText(const PeerReply& r) { return (r.ok ? "ok " : "err ") + r.out; }

TEST(DurationTest, FormatMatchesGo) {
  // Values sit on both sides of the unit changes, such as 999 and 1000 or 59999999999 and
  // 60000000000. The two int64 limits cover the longest texts and the negation of the minimum.
  std::vector<int64_t> values = {0,          1,          999,        1000,          1500,          999999,
                                 1000000,    1500000,    300000000,  999999999,     1000000000,    1500000000,
                                 59999999999, 60000000000, 90000000000, 3600000000000, 5400000000000, 86400000000000,
                                 -1,         -1500000,   -90000000000, std::numeric_limits<int64_t>::max(),
                                 std::numeric_limits<int64_t>::min(), 1000001, 3723004005006};
  std::vector<std::string> inputs;
  for (int64_t v : values) inputs.push_back(std::to_string(v));
  auto replies = CallGoPeer("duration_format", inputs);
  // Stops the test on a count mismatch, since the loop below indexes replies by the position of
  // the value.
  ASSERT_EQ(replies.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(FormatDuration(std::chrono::nanoseconds(values[i])), replies[i].out) << values[i];
  }
}

TEST(DurationTest, ParseMatchesGoIncludingErrors) {
  // Covers bare zeros, signs, missing digits or units, and unknown units. The values around
  // 9223372036854775807 test the signed limits, the long fractions test digits that no longer fit,
  // and "3m\xff" and "1\xef\xbf\xbd" test how an invalid byte and a real U+FFFD are quoted.
  const std::vector<std::string> inputs = {
      "0",     "-0",       "+0",       "",        "1",      "1s",       "1.5s",     "-1.5h",     "+30m",
      "1h30m", "1h30m5s",  "300ms",    "1.5us",   "1.5µs",  "1.5μs",    "2ns",      ".5s",       "5.s",
      ".s",    "1d",       "1 s",      "1s ",     "s",      "-",        "1.0000000001s", "0.1ns", "1e3s",
      "9223372036854775807ns", "9223372036854775808ns", "-9223372036854775808ns", "2562047h47m16.854775807s",
      "2562048h", "1h-1m", "1sm", "1S", "3m\xff", "1\"x", "1\xef\xbf\xbd", "12345678901234567890s",
      "0.00000000000000000000001s", "1.99999999999999999999999s"};
  auto replies = CallGoPeer("duration_parse", inputs);
  ASSERT_EQ(replies.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto r = ParseDuration(inputs[i]);
    std::string mine = r.ok() ? "ok " + std::to_string(r->count()) : "err " + r.error().Message();
    EXPECT_EQ(mine, ReplyText(replies[i])) << inputs[i];
  }
}

TEST(Base64Test, EncodeAndDecodeMatchGo) {
  const std::pair<const char*, Base64Encoding> encodings[] = {{"std", Base64Encoding::kStd},
                                                              {"url", Base64Encoding::kURL},
                                                              {"rawstd", Base64Encoding::kRawStd},
                                                              {"rawurl", Base64Encoding::kRawURL}};
  // Lengths 0 to 6 reach each tail size. The last payload needs an explicit length because it
  // starts with a zero byte; it encodes to "AP/+++8=" in the standard alphabet and "AP_---8=" in
  // the URL one, so the differing symbols are used.
  const std::string payloads[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\xfe\xfb\xef", 5)};
  // Every text is tried with every encoding, so one that is valid in a padded variant also tests
  // the error path of a raw one. Newlines appear inside, after and between padding, and "Zh==" has
  // nonzero leftover bits.
  const std::string texts[] = {"",         "Zg==",     "Zg=",      "Zg",        "Zm8=",       "Zm9v",      "Zm9vYg==",
                               "Zm9vYmE=", "Zm9vYmFy", "Zm9vYmFy\n", "Zm9v\r\nYmFy", "Zm9vYmFy=", "Z",     "Zm9vY",
                               "====",     "Zg==Zg==", "Zg==\n",   "Zg=\n=",    "Zg= =",      "-_-_",      "+/+/",
                               "AP/++w==", "AP_--w",   "Zm9v!",    "Zm 9v",     "Zh==",       "Zm8",       "\n\n",
                               "Zg=\n",    "Zm9vYmFyZm9vYmFyZm9vYmFy", "Zm9vYmFyZm9vYmFy*m9vYmFy", "Zm9vYmFyZm9vYmFyZg=x"};
  for (const auto& [name, enc] : encodings) {
    std::vector<std::string> inputs;
    // The payload travels as hex because a JSON string cannot hold arbitrary bytes.
    for (const std::string& p : payloads) inputs.push_back(nlohmann::json{{"enc", name}, {"data", Hex(p)}}.dump());
    auto replies = CallGoPeer("base64_encode", inputs);
    ASSERT_EQ(replies.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(Base64Encode(payloads[i], enc), replies[i].out) << name;

    inputs.clear();
    for (const std::string& s : texts) inputs.push_back(nlohmann::json{{"enc", name}, {"data", Hex(s)}}.dump());
    replies = CallGoPeer("base64_decode", inputs);
    ASSERT_EQ(replies.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
      auto r = Base64Decode(texts[i], enc);
      std::string mine = r.ok() ? "ok " + *r : "err " + r.error().Message();
      EXPECT_EQ(mine, ReplyText(replies[i])) << name << " " << texts[i];
    }
  }
}

TEST(Base64Test, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (auto enc : {Base64Encoding::kStd, Base64Encoding::kURL, Base64Encoding::kRawStd, Base64Encoding::kRawURL}) {
    // Dropping 0 to 7 leading bytes gives lengths 256 down to 249, so each remainder modulo 3
    // occurs: 256 leaves 1, 255 leaves 0 and 254 leaves 2. The first pass contains all byte
    // values.
    for (size_t n = 0; n < 8; ++n) {
      const std::string data = all.substr(n);
      auto back = Base64Decode(Base64Encode(data, enc), enc);
      ASSERT_TRUE(back.ok()) << back.error().Message();
      EXPECT_EQ(*back, data);
    }
  }
}

}  // namespace
}  // namespace kopa::gotext
