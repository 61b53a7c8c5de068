// The process's event agent: Send before and after MakeAgent, and a second
// MakeAgent that changes nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "eventLog/eventLog.h"
#include "platform/base/clock.h"
#include "registry-standin/standin.h"
#include "support/go_peer.h"
#include "utils/hostname.h"

namespace kopa::eventLog {
namespace {

using namespace std::chrono_literals;
using tools::registry_standin::RegistryStandin;

// The agent can be made only once per process and cannot be taken back, so the whole sequence is a
// single test. Another test in this process that called MakeAgent earlier would break the first
// check.
TEST(EventAgent, MadeOnceAndStampsEveryEvent) {
  auto started = RegistryStandin::Start("127.0.0.1:0", "{}");
  ASSERT_TRUE(started.ok()) << started.error().Message();
  std::unique_ptr<RegistryStandin> standin = std::move(*started);
  http_clients::KopaHTTPClientConfig config;
  config.RequestTimeout = 5s;
  // Has to come before MakeAgent, which fetches the event-log client once, while building the
  // sender.
  http_clients::SetClientConfiguration(config);

  Send({{"name", "before the agent"}});

  const std::string first = standin->Url() + "/log/event";
  std::atomic<int> secondAsked{0};
  // Captures a copy because the agent keeps this function for the life of the process, longer than
  // the test's locals.
  MakeAgent([first] { return first; });
  MakeAgent([&] {
    ++secondAsked;
    return standin->Url() + "/elsewhere";
  });

  // Brackets the two Send calls, because the time stamp is set at hand-over.
  const int64_t before = SystemClock().Now().Unix();
  Send({{"name", "VMStarted"},
        {"type", "vm"},
        {"sub_type", "<start & go>"},
        {"time", "the caller's"},
        {"machineName", "the caller's"},
        {"cpu", 4},
        {"dry_run", false}});
  Send({{"name", "second"}});
  // Another thread does the posting, so the events arrive some time after Send returns.
  ASSERT_TRUE(standin->WaitUntil([&] { return standin->Events().size() >= 2; }, 10s));
  const int64_t after = SystemClock().Now().Unix();

  auto events = standin->Events();
  ASSERT_EQ(events.size(), 2u) << "nothing from before the agent";
  kopa::testing::PeerReply go = kopa::testing::CallGoPeer("clients.event-json", events[0]);
  ASSERT_TRUE(go.ok) << go.out;
  // Compares the raw text, so key order, spacing and the spelling of "<", ">" and "&" count too.
  EXPECT_EQ(events[0], go.out) << "Go's own form of the map";
  auto event = nlohmann::json::parse(events[0]);
  EXPECT_EQ(event["name"], "VMStarted");
  EXPECT_EQ(event["sub_type"], "<start & go>");
  EXPECT_EQ(event["cpu"], 4);
  EXPECT_EQ(event["dry_run"], false);
  ASSERT_TRUE(event["time"].is_number_integer());
  EXPECT_GE(event["time"].get<int64_t>(), before);
  EXPECT_LE(event["time"].get<int64_t>(), after);
  EXPECT_EQ(event["machineName"], utils::Hostname());
  EXPECT_EQ(nlohmann::json::parse(events[1])["name"], "second");
  // Checked only after both posts have arrived, when a replaced URL function would already have
  // been asked.
  EXPECT_EQ(secondAsked.load(), 0) << "the second MakeAgent made no sender";
  EXPECT_TRUE(standin->SeenOn("POST", "/elsewhere").empty());
}

}  // namespace
}  // namespace kopa::eventLog
