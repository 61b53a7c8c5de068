/*
 * Checks version parsing and comparison with fixed tables, with a Go peer program's reading of the
 * same numbers, and from several threads at once. The tests share the process-wide cache behind
 * ParseVersion, so a text may already be cached when a later test uses it.
 */
#include "utils/version.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/go_peer.h"

namespace kopa::utils {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Version's own
// namespace, outside the unnamed one, to print readable values when a comparison fails.
void PrintTo(const Version& v, std::ostream* os) {
  *os << "{" << v.Major << ", " << v.Minor << ", " << v.Patch << ", \"" << v.Build << "\"}";
}

namespace {

// Differing builds count as greater in both directions: 1.45.0-a and 1.45.0-b each beat the other.
// The relation is therefore no ordering and cannot serve as a sort comparator.
TEST(VersionTest, Compares) {
  struct Case {
    std::string server, client;
    bool greater;
  } cases[] = {
      {"1.45.1-x", "1.45.0-x", true},
      {"1.45.0-x", "1.45.1-x", false},
      {"1.45.0-a", "1.45.0-b", true},
      {"1.45.0-b", "1.45.0-a", true},
      {"1.45.0-a", "1.45.0-a", false},
      {"2.0.0", "1.99.99-z", true},
      {"1.99.99-z", "2.0.0", false},
      {"x.y.z-1", "0.0.1", false},
      {"1.2", "0.0.1", false},      // two parts: zeros
      {"1.2", "0.0.0", false},      // zeros against zeros, same empty build
      {"1.10.0", "1.9.0", true},    // numeric, not text, order
      {"1.2.3-a-b", "1.2.3-a", false},  // the build is the piece after the first "-"
      {"1.2.3", "1.2.3-", false},   // an empty build either way
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsGreaterVersion(c.server, c.client), c.greater) << c.server << " > " << c.client;
  }
}

TEST(VersionTest, Parses) {
  struct Case {
    std::string text;
    Version want;
  } cases[] = {
      {"1.2.3", {1, 2, 3, ""}},
      {"1.2.3-abc", {1, 2, 3, "abc"}},
      {"1.2.3-a-b", {1, 2, 3, "a"}},
      {"1.2-b", {0, 0, 0, "b"}},
      {"1.2.3.4", {0, 0, 0, ""}},
      {"x.y.z-1", {0, 0, 0, "1"}},
      {"1.x.3", {1, 0, 0, ""}},
      {"+1.+2.3", {1, 2, 3, ""}},
      {"1.-2.3", {0, 0, 0, "2.3"}},  // "-" always starts the build
      {"1.99999999999999999999.3", {1, INT64_MAX, 0, ""}},
      {"", {0, 0, 0, ""}},
  };
  for (const auto& c : cases) {
    Version got = ParseVersion(c.text);
    EXPECT_EQ(got, c.want) << c.text;
    // Only fully parsed texts are cached, so "1.2.3" is answered from the cache here, while
    // "1.2-b" is parsed afresh and must give the same value again.
    EXPECT_EQ(ParseVersion(c.text), got) << "cached " << c.text;
  }
}

TEST(VersionTest, NumbersReadAsGoParseIntReadsThem) {
  // Each part is read like strconv.ParseInt: where Go fails, the parse stops
  // with Go's value for that part and zeros after it.
  // A version's numbers never hold "-": it starts the build.
  std::vector<std::string> parts = {"0",  "+7", "007", " 7", "7 ", "", "+", "1_000", "++7",
                                    "9223372036854775807", "9223372036854775808",
                                    "18446744073709551615", "18446744073709551616",
                                    "99999999999999999999x", "9223372036854775808x", "0x10"};
  std::vector<std::string> inputs;
  for (const auto& p : parts) inputs.push_back("10:" + p);
  auto replies = kopa::testing::CallGoPeer("records-parseint", inputs);
  ASSERT_EQ(replies.size(), parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    ASSERT_TRUE(replies[i].ok);
    const std::string& go = replies[i].out;
    // The number is the text before the first space. Go clamps an out-of-range value to the int64
    // limits, so it fits stoll even when the parse failed.
    int64_t go_value = std::stoll(go.substr(0, go.find(' ')));
    bool go_ok = go.ends_with(" ok");
    // The 5 shows whether parsing went on past the part under test: "007" gives major 7 and minor
    // 5, while "7 " stops the parse and leaves minor at 0.
    Version v = ParseVersion(parts[i] + ".5.6");
    EXPECT_EQ(v.Major, go_value) << parts[i];
    EXPECT_EQ(v.Minor, go_ok ? 5 : 0) << parts[i];
  }
}

TEST(VersionTest, ConcurrentComparisonsAgree) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // The build holds the thread number, so threads never share a text, while neighbouring
        // rounds of one thread do. That makes 8 * 501 = 4008 distinct texts, below the cache's
        // limit of 4096, and mixes cache hits with insertions.
        std::string newer = "1." + std::to_string(i + 1) + ".0-" + std::to_string(t);
        std::string older = "1." + std::to_string(i) + ".0-" + std::to_string(t);
        if (!IsGreaterVersion(newer, older) || IsGreaterVersion(older, newer)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kopa::utils
