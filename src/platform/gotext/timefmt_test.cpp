/*
 * Checks time formatting and parsing against Go itself: the same inputs go through our functions
 * and, by CallGoPeer, through the peer, and the results are compared as text, error messages
 * included. The instants in kTimes drive the formatting tests, while the parsing tests take
 * literal strings, first bare and then in quotes. Replies are matched to inputs by position, so
 * the reply count is asserted before each comparison loop. The last test needs no peer and checks
 * a parsed offset against worked numbers.
 */
#include "platform/gotext/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "platform/gotext/testing/peer_value.h"
#include "support/go_peer.h"

namespace kopa::gotext {
namespace {

using kopa::testing::CallGoPeer;
using kopa::testing::PeerReply;
using testing::PeerValue;

// The prefix is part of the comparison, so a success can't pass for a failure that carries the
// same text.
std::string ReplyText(const PeerReply& r) { return (r.ok ? "ok " : "err ") + r.out; }

// A parsed time as the peer describes it, keys in a canonical order.
std::string ReplyTime(const PeerReply& r) { return r.ok ? "ok " + nlohmann::json::parse(r.out).dump() : "err " + r.out; }

// 951782400 is 29 February 2000. 253402300799 is the last second of year 9999 and the next entry
// falls in year 10000; -62167219200 begins year 0 and the entry after it lies one second earlier,
// so both ends of the JSON year range are tried from either side. The offsets of 5:45, -59 seconds
// and 90061 seconds (25 h 1 min 1 s) bring part hours, part minutes and more than a day.
const Time kTimes[] = {Time(),
                       Time().WithOffset(3600),
                       Time::FromUnix(0, 0),
                       Time::FromUnix(1700000000, 1),
                       Time::FromUnix(1700000000, 100).WithOffset(-8 * 3600),
                       Time::FromUnix(1700000000, 999999999).WithOffset(5 * 3600 + 45 * 60),
                       Time::FromUnix(1700000000, 120000000).InUTC(),
                       Time::FromUnix(951782400, 0).InUTC(),
                       Time::FromUnix(-2208988800, 0).InUTC(),
                       Time::FromUnix(253402300799, 999999999).InUTC(),
                       Time::FromUnix(253402300800, 0).InUTC(),
                       Time::FromUnix(-62167219200, 0).InUTC(),
                       Time::FromUnix(-62167219201, 0).InUTC(),
                       Time::FromUnix(1700000000, 0).WithOffset(-59),
                       Time::FromUnix(1700000000, 0).WithOffset(90061)};

// Keeps the order of kTimes, so reply i belongs to kTimes[i].
std::vector<std::string> TimeInputs() {
  std::vector<std::string> inputs;
  for (const Time& t : kTimes) inputs.push_back(PeerValue(t).dump());
  return inputs;
}

TEST(TimeFormatTest, StringMatchesGo) {
  auto replies = CallGoPeer("time_string", TimeInputs());
  ASSERT_EQ(replies.size(), std::size(kTimes));
  for (size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ("ok " + FormatTimeString(kTimes[i]), ReplyText(replies[i])) << i;
  }
}

// A local time prints the local zone's name, as Go's time.Local does, in
// whatever zone the process runs.
TEST(TimeFormatTest, LocalTimesPrintTheirZoneNameAsGoDoes) {
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; the optional keeps an unset TZ
  // apart from an empty one.
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  // Winter and summer where the zone has both.
  const Time instants[] = {Time::FromUnix(1700000000, 5), Time::FromUnix(1720000000, 0)};
  // At the two instants Berlin is on CET and then CEST, and Kolkata brings an offset with a half
  // hour.
  for (const char* zone : {"", "UTC", "Europe/Berlin", "Asia/Kolkata", "America/Sao_Paulo"}) {
    SCOPED_TRACE(zone);
    if (*zone == '\0') {
      unsetenv("TZ");  // the system's zone
    } else {
      setenv("TZ", zone, 1);
    }
    // Makes the C library take up the changed TZ before a time is converted for this zone.
    tzset();
    std::vector<std::string> inputs;
    for (const Time& t : instants) inputs.push_back(PeerValue(t.InLocal()).dump());
    auto replies = CallGoPeer("time_string", inputs);
    ASSERT_EQ(replies.size(), std::size(instants));
    for (size_t i = 0; i < replies.size(); ++i) {
      EXPECT_EQ("ok " + FormatTimeString(instants[i].InLocal()), ReplyText(replies[i])) << i;
    }
  }
  if (before) {
    setenv("TZ", before->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(TimeFormatTest, RFC3339AndJsonMatchGo) {
  auto forms = CallGoPeer("time_rfc3339", TimeInputs());
  auto json = CallGoPeer("time_json", TimeInputs());
  ASSERT_EQ(forms.size(), std::size(kTimes));
  ASSERT_EQ(json.size(), std::size(kTimes));
  for (size_t i = 0; i < forms.size(); ++i) {
    // The peer sends both forms in one reply, parted by a newline, the one without nanoseconds
    // first.
    EXPECT_EQ("ok " + FormatRFC3339(kTimes[i]) + "\n" + FormatRFC3339Nano(kTimes[i]), ReplyText(forms[i])) << i;
    // For the entries in years 10000 and -1 this fails, and then the error message is what has to
    // match.
    auto mine = MarshalTimeJson(kTimes[i]);
    EXPECT_EQ(mine.ok() ? "ok " + *mine : "err " + mine.error().Message(), ReplyText(json[i])) << i;
  }
}

TEST(TimeFormatTest, ParseMatchesGoIncludingErrors) {
  const std::vector<std::string> texts = {
      "2023-11-14T22:13:20Z",           "2023-11-14T22:13:20+01:00",       "2023-11-14T22:13:20-05:30",
      "2023-11-14T22:13:20.5Z",         "2023-11-14T22:13:20,25Z",         "2023-11-14T22:13:20.123456789Z",
      "2023-11-14T22:13:20.1234567891Z", "2023-11-14T22:13:20.Z",          "2023-11-14T22:13:20+00:00",
      "2023-11-14T2:13:20Z",            "2023-11-14T22:13:20z",            "2023-11-14 22:13:20Z",
      "2023-11-14T22:13:20",            "2023-11-14T22:13:20+0100",        "2023-11-14T22:13:20+01:00:00",
      "2023-13-14T22:13:20Z",           "2023-00-14T22:13:20Z",            "2023-02-29T00:00:00Z",
      "2024-02-29T00:00:00Z",           "2023-04-31T00:00:00Z",            "2023-11-14T24:00:00Z",
      "2023-11-14T22:60:00Z",           "2023-11-14T22:13:60Z",            "2023-1-14T22:13:20Z",
      "23-11-14T22:13:20Z",             "2023-11-14T22:13:20Zjunk",        "",
      "x",                              "20x3-11-14T22:13:20Z",            "2023-11-14T22:13:20+1:00",
      "2023-11-14T22:13:20*01:00",      "2023-11-14T22:13:20+-1:00",       "0000-01-01T00:00:00Z",
      "9999-12-31T23:59:59.999999999Z", "2023-11-14T22:13:20+99:99",       "2023-11-14T22:13:20\xff",
      "2023-11-14T22:13:20.000000000Z", "0001-01-01T00:00:00Z"};
  auto replies = CallGoPeer("time_parse_rfc3339", texts);
  ASSERT_EQ(replies.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    auto t = ParseRFC3339(texts[i]);
    EXPECT_EQ(t.ok() ? "ok " + PeerValue(*t).dump() : "err " + t.error().Message(), ReplyTime(replies[i]))
        << texts[i];
  }
  std::vector<std::string> quoted;
  for (const std::string& s : texts) quoted.push_back("\"" + s + "\"");
  // Adds broken quoting to the texts' own errors: closing or opening quote missing, nothing
  // between the quotes, a bare number, and a space after the closing quote.
  quoted.insert(quoted.end(), {"\"2023-11-14T22:13:20Z", "2023-11-14T22:13:20Z\"", "\"\"", "1", "\"x\" "});
  replies = CallGoPeer("time_parse_json", quoted);
  ASSERT_EQ(replies.size(), quoted.size());
  for (size_t i = 0; i < quoted.size(); ++i) {
    auto t = ParseTimeJson(quoted[i]);
    EXPECT_EQ(t.ok() ? "ok " + PeerValue(*t).dump() : "err " + t.error().Message(), ReplyTime(replies[i]))
        << quoted[i];
  }
}

TEST(TimeFormatTest, ParsedOffsetsSurviveFormatting) {
  auto t = ParseRFC3339("2023-11-14T22:13:20.250-05:30");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->OffsetSeconds(), -(5 * 3600 + 30 * 60));
  EXPECT_EQ(FormatRFC3339Nano(*t), "2023-11-14T22:13:20.25-05:30");
  // 22:13:20 at -05:30 is 03:43:20 UTC the next day, 19800 seconds after 22:13:20Z, which is
  // 1700000000.
  EXPECT_EQ(t->Unix(), 1700000000 + 5 * 3600 + 30 * 60);
}

}  // namespace
}  // namespace kopa::gotext
