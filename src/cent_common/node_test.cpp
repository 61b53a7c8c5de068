/*
 * Exercises the node records directly, with no controller or network: upgrade steps, state
 * changes, memory ratio, activity, group lookup and the request's log text. Times are built from
 * fixed values and the activity test runs on a FakeClock, so results do not depend on the wall
 * clock.
 */
#include "cent_common/node.h"

#include <gtest/gtest.h>

namespace kopa::cent_common {
namespace {

using namespace std::chrono_literals;

// Splits milliseconds into whole seconds and nanoseconds: 1500 becomes 1 s and 500000000 ns.
Time AtMs(int64_t ms) { return Time::FromUnix(ms / 1000, (ms % 1000) * 1000000); }

TEST(UpgradeStateTest, WalksThroughAnUpgrade) {
  UpgradeState u;
  EXPECT_FALSE(u.IsRequested());
  EXPECT_FALSE(u.IsAgentRestarted());  // 0 is not less than 0

  EXPECT_FALSE(u.SetPKGInstalled(AtMs(1000)));  // nothing requested
  EXPECT_FALSE(u.SetAgentStarted(AtMs(1000)));  // nothing installed
  EXPECT_EQ(u.PKGInstalledAtMs, 0);
  EXPECT_EQ(u.AgentStartedAtMs, 0);

  EXPECT_TRUE(u.Request(AtMs(1500)));
  // The refused second request must leave the first time in place.
  EXPECT_FALSE(u.Request(AtMs(9999)));
  EXPECT_EQ(u.NodeUpgradeRequestedAtMs, 1500);

  EXPECT_TRUE(u.SetPKGInstalled(AtMs(3000)));
  EXPECT_TRUE(u.SetPKGInstalled(AtMs(4000)));  // replaces
  EXPECT_EQ(u.PKGInstalledAtMs, 4000);
  EXPECT_TRUE(u.IsPKGInstalled());
  EXPECT_FALSE(u.IsAgentRestarted());

  EXPECT_TRUE(u.SetAgentStarted(AtMs(5000)));
  EXPECT_FALSE(u.SetAgentStarted(AtMs(4999)));  // never backwards
  EXPECT_TRUE(u.SetAgentStarted(AtMs(5000)));   // equal is accepted
  EXPECT_EQ(u.AgentStartedAtMs, 5000);
  EXPECT_TRUE(u.IsAgentRestarted());

  // Reset must clear all three times, or the comparison with a fresh state fails.
  u.Reset();
  EXPECT_EQ(u, UpgradeState{});
}

TEST(UpgradeStateTest, AgentStartBeforeInstallationDoesNotCountAsRestart) {
  UpgradeState u;
  ASSERT_TRUE(u.Request(AtMs(100)));
  ASSERT_TRUE(u.SetPKGInstalled(AtMs(5000)));
  EXPECT_TRUE(u.SetAgentStarted(AtMs(4000)));  // accepted: no earlier start stored
  EXPECT_FALSE(u.IsAgentRestarted());          // but older than the installation
}

TEST(UpgradeStateTest, MillisecondsDropTheSubMillisecondRest) {
  UpgradeState u;
  ASSERT_TRUE(u.Request(Time::FromUnix(1700000000, 123999999)));
  // 123999999 ns is cut to 123 ms, not rounded to 124.
  EXPECT_EQ(u.NodeUpgradeRequestedAtMs, 1700000000123);
}

TEST(NodeTest, SetStateReportsChange) {
  Node n;
  n.State = "Active";
  EXPECT_EQ(n.SetState("Active"), (std::pair<NodeState, bool>{"Active", false}));
  // The pair carries the state before the call, so Active comes back although Updating is now
  // stored.
  EXPECT_EQ(n.SetState("Updating"), (std::pair<NodeState, bool>{"Active", true}));
  EXPECT_EQ(n.State, "Updating");
}

TEST(NodeTest, VRAMUsage) {
  // Among the cases: 20000 / 16384 is about 1.22 and is capped at 1; 4096 plus a threshold of 4096
  // over 16384 gives 0.5; RAM 0 gives 0 with nothing used and 1 with 10 used.
  struct Case {
    uint64_t ram, vram;
    double threshold;
    float want;
  } cases[] = {
      {16, 8192, 0, 0.5f}, {16, 20000, 0, 1.0f}, {0, 0, 0, 0.0f}, {0, 10, 0, 1.0f},
      {16, 4096, 4096, 0.5f}, {3, 1, 0, 1.0f / 3072.0f},
  };
  for (const auto& c : cases) {
    Node n;
    n.RAM = c.ram;
    n.VRAM = c.vram;
    EXPECT_FLOAT_EQ(n.VRAMUsage(c.threshold), c.want) << c.ram << " " << c.vram;
  }
}

TEST(NodeTest, ActiveStrictlyWithinTimeout) {
  FakeClock clock(Time::FromUnix(1000));
  Node n;
  n.Timestamp = Time::FromUnix(1000);
  clock.Advance(59s);
  EXPECT_TRUE(n.IsActive(60s, clock));
  clock.Advance(1s);
  EXPECT_FALSE(n.IsActive(60s, clock));  // exactly as old as the timeout
}

TEST(NodeTest, GroupsAndCapacity) {
  Node n;
  n.Groups = {{"g1", "one", "", std::nullopt}, {"g2", "two", "", std::string("g1")}};
  n.Config.MaxVMCount = 4;
  // g3 is only in the configuration's membership and g1 only in Groups, so a lookup in the wrong
  // list shows up.
  n.Config.Membership = {{"g3", "three", "", std::nullopt}};
  EXPECT_TRUE(n.IsInGroup("g2"));
  EXPECT_FALSE(n.IsInGroup("G2"));
  EXPECT_FALSE(n.IsInGroup("g3"));
  EXPECT_TRUE(n.Config.HasGroup("g3"));
  EXPECT_FALSE(n.Config.HasGroup("g1"));
  EXPECT_EQ(n.GetCapacity(), 4u);
}

TEST(ConfigNodeRequestTest, DescribesPresentMembersOnly) {
  ConfigNodeRequest none;
  none.NodeID = "n1";
  EXPECT_EQ(none.String(), "");

  ConfigNodeRequest some;
  some.MaxVMCount = 4;
  some.DrainMode = true;
  EXPECT_EQ(some.String(), "max vm: 4, enable drain mode: true");

  ConfigNodeRequest all;
  // 0, empty text and false are present values, so each still gets its part.
  all.MaxVMCount = 0;
  all.Name = "mini";
  all.Host = "";
  all.CapacityMode = "number";
  all.VCPUOverride = 8;
  all.RAMOverride = 16384;
  all.DisableCentralLogging = false;
  all.DrainMode = false;
  EXPECT_EQ(all.String(),
            "max vm: 0, name: mini, host: , capacity mode: number, cpu override: 8, ram override: 16384, "
            "disable central logging: false, enable drain mode: false");
}

}  // namespace
}  // namespace kopa::cent_common
