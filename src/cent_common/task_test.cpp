/*
 * Checks the id, time, priority and reservation rules that messages share, using several concrete
 * message types, and which start options need a stopped VM. A FakeClock fixes the time, so
 * expected seconds are exact, while random ids are checked by their shape. FailingRandom drives
 * the error path.
 */
#include "cent_common/task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "cent_common/messages.h"
#include "utils/testing/random_testing.h"

namespace kopa::cent_common {
namespace {

using namespace std::chrono_literals;
using utils::testing::FailingRandom;

// The fixed 4 is the UUID version digit, and [89ab] holds the two variant bits. MatchesRegex has
// to match the whole text, so extra characters before or after fail too.
constexpr const char* kUUIDPattern = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

TEST(TaskTest, CreateTimestampSetsOnlyAnUnsetTime) {
  // The clock stands 0.9 s past the second, so the expected 1700000000 shows that the fraction is
  // dropped and not rounded up.
  FakeClock clock(Time::FromUnix(1700000000, 900000000));
  TerminateVmRequest fresh;
  fresh.CreateTimestamp(clock);
  EXPECT_EQ(fresh.GetTimestamp(), 1700000000);

  TerminateVmRequest old;
  old.Timestamp = 42;
  old.CreateTimestamp(clock);
  EXPECT_EQ(old.Timestamp, 42);
}

TEST(TaskTest, CreateTimestampAndIDKeepsWhatIsSet) {
  FakeClock clock(Time::FromUnix(1700000000));
  RestartVmRequest fresh;
  ASSERT_TRUE(fresh.CreateTimestampAndID(clock).ok());
  EXPECT_THAT(fresh.RequestId, ::testing::MatchesRegex(kUUIDPattern));
  EXPECT_EQ(fresh.Timestamp, 1700000000);

  RestartVmRequest set;
  set.RequestId = "req-1";
  set.Timestamp = 7;
  ASSERT_TRUE(set.CreateTimestampAndID(clock).ok());
  EXPECT_EQ(set.RequestId, "req-1");
  EXPECT_EQ(set.Timestamp, 7);
}

TEST(TaskTest, FailingRandomSourceGivesNoId) {
  FailingRandom failing;
  FakeClock clock(Time::FromUnix(1700000000));
  RestartVmRequest req;
  Error err = req.CreateTimestampAndID(clock, failing);
  // The source's own message comes through unchanged, and the request keeps its empty id.
  EXPECT_EQ(err.Message(), "getrandom: no entropy");
  EXPECT_EQ(req.RequestId, "");
  EXPECT_FALSE(CreateRequestID(failing).ok());
  // The constructor function passes the same failure on instead of returning a request without an
  // id.
  EXPECT_FALSE(NewPKGInstallRequest("/pkg/KopaAgent.pkg", "1.0.0", clock, failing).ok());
}

TEST(TaskTest, RequestIdsAreFreshUUIDs) {
  auto a = CreateRequestID(), b = CreateRequestID();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_THAT(*a, ::testing::MatchesRegex(kUUIDPattern));
  EXPECT_NE(*a, *b);
}

TEST(TaskTest, PriorityLimit) {
  StartVmRequest req;
  // Called through the base class, the way code that only knows Task sets a priority.
  Task& task = req;
  task.SetPriority(9999);
  EXPECT_EQ(task.GetPriority(), 9999u);
  try {
    task.SetPriority(10000);
    // Reached only if SetPriority did not throw; without it a missing exception would go
    // unnoticed.
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "priority cannot exceed 4 digits");
  }
  // The refused 10000 must not have replaced the earlier 9999.
  EXPECT_EQ(task.GetPriority(), 9999u);
  task.SetPriority(0);
  EXPECT_EQ(task.GetPriority(), 0u);
}

TEST(TaskTest, ReserveExpiryDropsTheFraction) {
  FakeClock clock(Time::FromUnix(1700000000, 700000000));  // ...:00.7
  SaveImageRequest req;
  req.SetReserveExpiry(15s, clock);
  EXPECT_EQ(req.GetReserveExpiry(), 1700000015);
  // The sum is made before the fraction is cut. Cutting the clock first would give 1700000000.3
  // and so 1700000000, one second early.
  req.SetReserveExpiry(300ms, clock);  // 00.7 + 0.3 = 01.0
  EXPECT_EQ(req.GetReserveExpiry(), 1700000001);
  req.SetReserveExpiry(0s, clock);
  EXPECT_EQ(req.GetReserveExpiry(), 1700000000);
}

TEST(TaskTest, CancellationQueueName) { EXPECT_EQ(GetCancellationQueueName("mac-mini-7"), "mac-mini-7-cancellation"); }

TEST(TaskTest, NewPKGInstallRequest) {
  FakeClock clock(Time::FromUnix(1700000000));
  auto req = NewPKGInstallRequest("/pkg/KopaAgentArm.pkg", "2.1.0-b7", clock);
  // An assertion and not an expectation, because the lines below dereference the result.
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->PKGPath, "/pkg/KopaAgentArm.pkg");
  EXPECT_EQ(req->ControllerVersion, "2.1.0-b7");
  EXPECT_FALSE(req->Force);
  EXPECT_TRUE(req->StopAgent);
  EXPECT_EQ(req->Host, "");
  EXPECT_THAT(req->RequestId, ::testing::MatchesRegex(kUUIDPattern));
  EXPECT_EQ(req->Timestamp, 1700000000);
}

TEST(StartVmRequestTest, RequiresStoppedState) {
  // These options are set together, so a single false answer covers them all.
  StartVmRequest network_only;
  network_only.NetworkMode = "bridge";
  network_only.NetworkLocal = "forceon";
  network_only.PortForwardingOverride = opts::PortForwardingOverrideWrapper{};
  network_only.USBDevice = "yubikey";
  network_only.VncPassword = "secret";
  EXPECT_FALSE(network_only.RequiresStoppedState());

  // Each case starts from a fresh request, so the one field it sets decides the answer alone.
  auto with = [](auto set) {
    StartVmRequest r;
    set(r);
    return r.RequiresStoppedState();
  };
  EXPECT_TRUE(with([](StartVmRequest& r) { r.VRAM = 8192; }));
  EXPECT_TRUE(with([](StartVmRequest& r) { r.VCPU = 0; }));  // present, even 0
  EXPECT_TRUE(with([](StartVmRequest& r) { r.MacAddress = "02:00:00:00:00:01"; }));
  EXPECT_TRUE(with([](StartVmRequest& r) { r.VideoController = "pg"; }));
  EXPECT_TRUE(with([](StartVmRequest& r) { r.CsrActiveConfig = "forceon"; }));
  EXPECT_TRUE(with([](StartVmRequest& r) { r.HwHvapic = "forceoff"; }));
  // Setting the field to false counts as well; the request above, which leaves Disk alone, gives
  // false.
  EXPECT_TRUE(with([](StartVmRequest& r) { r.Disk.SkipContainerResize = false; }));
  EXPECT_TRUE(with([](StartVmRequest& r) { r.Disk.Size = "100G"; }));
  EXPECT_FALSE(with([](StartVmRequest& r) { r.HwSerial = "C02X"; }));
}

}  // namespace
}  // namespace kopa::cent_common
