// The log shipper on the logger's real files: a receiver that fails, answers
// 200 with a status other than "OK", then recovers, while the logger rotates
// its file at midnight.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "centralLogging/centralLogging.h"
#include "klog/klog.h"
#include "klog/testing.h"
#include "platform/base/clock.h"
#include "registry-standin/standin.h"
#include "support/subprocess.h"
#include "utils/flag/flags.h"

namespace kopa::centralLogging {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tools::registry_standin::Canned;
using tools::registry_standin::Envelope;
using tools::registry_standin::RegistryStandin;

// Where text appears in all, or npos; fails the test unless exactly once.
size_t FindOnce(const std::string& all, const std::string& text) {
  const size_t at = all.find(text);
  EXPECT_NE(at, std::string::npos) << text << " was not shipped";
  if (at != std::string::npos) {
    EXPECT_EQ(all.find(text, at + 1), std::string::npos) << text << " was shipped twice";
  }
  return at;
}

TEST(LogShipping, FollowsTheLoggerThroughRotationWhileTheReceiverFailsAndRecovers) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  kopa::testing::TempDir logs;
  FakeClock clock(Time::FromUnix(1710460790));  // 2024-03-14 23:59:50 UTC
  klog::testing::Reset();
  klog::testing::SetClock(&clock);
  utils::flag::FlagSet flags("test", utils::flag::ContinueOnError);
  klog::InitFlags(&flags);
  ASSERT_TRUE(flags.Parse({"-log_dir=" + logs.path(), "-alsologtostderr=false"}).ok());
  const auto [firstFile, link] = klog::LogName("INFO", clock.Now());
  klog::Info("before the agent");
  klog::Flush();
  ASSERT_TRUE(fs::is_symlink(logs.path() + "/" + link));

  auto started = RegistryStandin::Start("127.0.0.1:0", "{}");
  ASSERT_TRUE(started.ok());
  std::unique_ptr<RegistryStandin> standin = std::move(*started);
  http_clients::KopaHTTPClientConfig config;
  config.RequestTimeout = 5s;
  http_clients::SetClientConfiguration(config);
  // Down twice, then an answer whose status is not "OK", then the receiver's own.
  standin->Script("POST", "/log",
                  {Canned{.status = 503, .body = "down"}, Canned{.status = 503, .body = "down"},
                   Canned{.status = 200, .body = Envelope("ok", "lower case is not OK")}});

  constexpr auto kRetry = 200ms;
  {
    std::unique_ptr<LogAgent> agent = NewLogAgentWithDynamicUrl(
        [url = standin->Url()] { return url; }, logs.path(), "controller", {},
        {.quietPeriod = 100ms, .pausedRetryInterval = 50ms, .pollInterval = 10ms,
         .client = {.queueSize = 100, .retryInterval = kRetry}});
    ASSERT_TRUE(agent->Run().ok());
    klog::Info("line 1");
    klog::Info("line 2");
    klog::Flush();
    ASSERT_TRUE(standin->WaitUntil([&] { return standin->SeenOn("POST", "/log").size() >= 3; }, 10s));

    // Midnight passes: the next line opens a new file, the old one is gzipped
    // and the link re-pointed.
    clock.Advance(20s);
    klog::Info("after rotation");
    klog::Flush();
    auto shipped = [&] {
      std::string all;
      for (const std::string& chunk : standin->LogChunks()) all += nlohmann::json::parse(chunk)["content"].get<std::string>();
      return all;
    };
    ASSERT_TRUE(standin->WaitUntil([&] { return shipped().find("] after rotation\n") != std::string::npos; }, 20s))
        << shipped();

    const std::string all = shipped();
    const size_t before = FindOnce(all, "] before the agent\n");
    const size_t one = FindOnce(all, "] line 1\n");
    const size_t two = FindOnce(all, "] line 2\n");
    const size_t after = FindOnce(all, "] after rotation\n");
    EXPECT_LT(before, one);
    EXPECT_LT(one, two);
    EXPECT_LT(two, after);

    // The refused chunk went out again and again, the same each time, with
    // the retry interval after each resend; then it was accepted.
    auto attempts = standin->SeenOn("POST", "/log");
    ASSERT_GE(attempts.size(), 4u);
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(attempts[i].body, attempts[0].body);
    EXPECT_GE(attempts[2].at - attempts[1].at, kRetry - 10ms);
    EXPECT_GE(attempts[3].at - attempts[2].at, kRetry - 10ms);
    EXPECT_EQ(nlohmann::json::parse(standin->LogChunks().front())["content"],
              nlohmann::json::parse(attempts[0].body)["content"]);
    EXPECT_EQ(nlohmann::json::parse(attempts[0].body)["service"], "controller");
  }

  // The rotation really happened.
  EXPECT_TRUE(fs::exists(logs.path() + "/" + firstFile + ".gz"));
  EXPECT_FALSE(fs::exists(logs.path() + "/" + firstFile));
  EXPECT_EQ(fs::read_symlink(logs.path() + "/" + link).string(), klog::LogName("INFO", clock.Now()).first);
  klog::testing::Reset();
  klog::testing::SetClock(nullptr);
}

}  // namespace
}  // namespace kopa::centralLogging
