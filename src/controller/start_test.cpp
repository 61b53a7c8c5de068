// Placing a start: what is written and sent, every refusal with its text and
// kind (each leaving nothing stored), the tag a start settles on and the node
// group it goes to.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "cent_common/errors.h"
#include "controller/testing/instance_testing.h"
#include "db/testing/store_testing.h"
#include "kopaqueue/keys.h"
#include "registry/records.h"

namespace kopa::controller {
namespace {

using namespace std::chrono_literals;
using cent_common::Instance;
using testing::FleetSettings;
using testing::InstanceFleetTest;

// Fixture for the start tests. Written() takes a picture of the store, so that a test can compare
// the keys and values from before a refused start with those after it.
class StartTest : public InstanceFleetTest {
 protected:
  // Every key a start may write, with its value: what a refusal must leave.
  std::map<std::string, std::string> Written() {
    // The prefixes do not overlap, so one map holds the keys of all five. Node and group records
    // are not among them: a change under "nodes/" or "groups/" goes unseen by a comparison of two
    // pictures.
    std::map<std::string, std::string> written;
    for (const char* prefix : {"instances/", "requests/", "queue/cmd/", "/MAC_ADDR/", "/macaddrprovider/"}) {
      auto read = store_->GetManyByPrefix(prefix, 0);
      // A failed read is reported here and then counts as an empty page. The helper returns a
      // value, so it cannot stop the test with an ASSERT.
      EXPECT_TRUE(read.ok());
      for (auto& [key, value] : read.value_or(db::etcd::Page{}).values) written[key] = value;
    }
    return written;
  }
};

// Sets the optional fields of one request, starts it, and follows them into each place a start
// leaves a trace: the log, the instance record, the task in "cmd", the request record with its
// lease, and the event.
TEST_F(StartTest, AStartWritesTheRequestTheInstanceAndTheTask) {
  Register(kNode);
  StartVMRequest request = Request();
  request.NodeID = kNode;
  request.ScriptTimeout = 90;
  request.VLANTag = std::nullopt;
  request.Priority = 7;
  request.Name = "build-42";
  request.ExternalID = "ci-7";
  request.Metadata = {{"team", "ios"}};
  // An override without rules differs from no override at all: the task below must carry one whose
  // rule list is empty.
  request.PortForwardingOverride = cent_common::opts::PortForwardingOverride{};
  request.Group = "developers";
  std::string logged;
  std::string id;
  logged = db::testing::Logged([&] { id = Start(request); });
  // Matched literally, spelling included, so a change to the controller's log text has to be made
  // here as well.
  EXPECT_NE(logged.find("StartVm: tag for tewplateId \"t-arm\" was not specified, tag \"v3\" will be used"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("StartVm: instanceId \"" + id + "\" created by requestId"), std::string::npos);

  auto instance = Stored(id);
  ASSERT_TRUE(instance);
  EXPECT_EQ(instance->InstanceID, id);
  EXPECT_EQ(instance->State, "Scheduling");
  EXPECT_EQ(instance->Tag, "v3") << "the newest version's tag";
  EXPECT_EQ(instance->Arch, "arm64");
  EXPECT_EQ(instance->RegistryAddr, "http://registry.example:8080");
  EXPECT_EQ(instance->SourceVMID, kTemplate);
  EXPECT_EQ(instance->Name, "build-42");
  EXPECT_EQ(instance->ExternalID, "ci-7");
  EXPECT_EQ(instance->Group, "developers");
  EXPECT_EQ(instance->Metadata.at("team"), "ios");
  EXPECT_EQ(instance->Ts, clock_.Now());
  EXPECT_FALSE(instance->MacAddress) << "MAC addresses are not managed";
  EXPECT_FALSE(instance->Version) << "a version asked for is not kept";
  EXPECT_EQ(Lease("instances/" + id), 0) << "a live instance has no lease";

  auto tasks = fleet_->Tasks("cmd");
  ASSERT_EQ(tasks.size(), 1u);
  ASSERT_TRUE(instance->InFlightQueueKey);
  // The task's id is what follows the last slash of its key. The instance stores the key relative
  // to the queue, state and priority first: with priority 7 that is "ready/7/" and the id.
  const std::string taskID = tasks[0].key.substr(tasks[0].key.rfind('/') + 1);
  EXPECT_EQ(*instance->InFlightQueueKey, "ready/7/" + taskID) << "the instance names its task, to withdraw it";
  // The cast is unchecked. It relies on the single task in "cmd" being the start posted above, and
  // the reference is good only while tasks lives.
  const auto& task = static_cast<const cent_common::StartVmRequest&>(*tasks[0].task);
  EXPECT_EQ(task.RequestId, *instance->InFlightReqID);
  EXPECT_EQ(task.InstanceId, id);
  EXPECT_EQ(task.SourceVmId, kTemplate);
  EXPECT_EQ(task.Tag, "v3");
  EXPECT_EQ(task.Arch, "arm64");
  EXPECT_EQ(task.NodeId, kNode);
  EXPECT_EQ(task.ScriptTimeout, 90s);
  EXPECT_EQ(task.VLANTag, "");
  ASSERT_TRUE(task.PortForwardingOverride) << "an empty override is sent";
  EXPECT_TRUE(task.PortForwardingOverride->Rules.empty());
  // Exact equality works because nothing moves clock_ between the start and this line. The task
  // carries whole Unix seconds, while the instance's Ts above is compared as a full time.
  EXPECT_EQ(task.Timestamp, clock_.Now().Unix());

  cent_common::StartVmRequest stored;
  ASSERT_TRUE(store_->Get("requests/" + task.RequestId, stored).value_or(false));
  EXPECT_EQ(stored.InstanceId, id);
  auto [ctx, cancel] = Context::Background().WithTimeout(5s);
  // The lease is asked for the TTL it was granted, not for what remains of it, so the time the
  // test itself takes cannot make the check fail.
  auto ttl = store_->client()->TimeToLive(ctx, Lease("requests/" + task.RequestId));
  cancel();
  ASSERT_TRUE(ttl.ok());
  EXPECT_GE(ttl->granted_ttl, kRequestRecordLease.count()) << "no request record outlives a day and an hour for long";

  auto events = a_->events().Sent();
  ASSERT_EQ(events.size(), 1u);
  // The whole JSON text is compared, so a field added to the event fails here too. Its keys stand
  // in alphabetical order. group_id is null although the request names the group "developers":
  // that name goes to the instance's Group, not to the node group.
  EXPECT_EQ(gotext::MarshalJson(events[0]).value(),
            "{\"group_id\":null,\"instance_id\":\"" + id +
                "\",\"name\":\"StartVM\",\"node_id\":\"n1\",\"priority\":7,\"sub_type\":\"vmAction\",\"tag\":\"v3\","
                "\"template_id\":\"t-arm\",\"type\":\"apiAction\"}");
}

// The caller's script timeout in seconds, as the node gets it: beyond what a
// duration holds, the longest duration.
TEST(StartRequestTest, ScriptTimeoutSecondsAsADuration) {
  // A signed 64-bit count of nanoseconds ends at 9,223,372,036,854,775,807. So 9,223,372,036
  // seconds still fit, and one second more must give the maximum instead of wrapping. The last two
  // values would turn negative if they were converted to a signed number before the limit is
  // checked.
  const std::pair<uint64_t, std::chrono::nanoseconds> cases[] = {
      {90, 90s},
      {9'223'372'036, std::chrono::seconds(9'223'372'036)},
      {9'223'372'037, std::chrono::nanoseconds::max()},
      {uint64_t{1} << 63, std::chrono::nanoseconds::max()},
      {std::numeric_limits<uint64_t>::max(), std::chrono::nanoseconds::max()},
  };
  for (const auto& [seconds, want] : cases) {
    StartVMRequest request;
    request.ScriptTimeout = seconds;
    EXPECT_EQ(request.ToCommonRequest().ScriptTimeout, want) << seconds;
  }
}

// Every refusal of a start, in the order of the checks, with its kind and
// text; none leaves anything in the store.
TEST_F(StartTest, RefusalsLeaveNothingStored) {
  // How a case is judged: the first three kinds check the error's type as well as its text, kPlain
  // checks the text alone, and kAccepted expects the start to succeed.
  enum Kind { kValidation, kNotFound, kAccessDenied, kPlain, kAccepted };
  struct Case {
    std::string name;
    FleetSettings settings;
    // Changes the fixture's ordinary request, which the first case shows to be accepted as it is.
    // A refusal is therefore due to what the case sets here or in its settings.
    std::function<void(StartVMRequest&)> shape;
    Kind kind;
    std::string text;  // the refusal, or the tag an accepted start carries
  };
  FleetSettings plain;
  // The remote address is empty while a local one is set, so the refusal also shows that the local
  // registry does not stand in for it.
  FleetSettings noRegistry;
  noRegistry.config.RemoteRegistryAddress = "";
  noRegistry.config.LocalRegistryAddress = "http://local.example";
  // The caller sees this text although the registry's own error for "t-gone" is a timeout: the
  // cause does not appear in the answer.
  const std::string notFound = "templateId \"t-gone\": not found in the registry \"http://registry.example:8080\"";
  const std::vector<Case> cases = {
      {"no tag: the newest version's", plain, [](StartVMRequest&) {}, kAccepted, "v3"},
      {"a tag no version has, kept", plain, [](StartVMRequest& r) { r.Tag = "nightly"; }, kAccepted, "nightly"},
      {"version 2", plain, [](StartVMRequest& r) { r.Version = 2; }, kAccepted, "v2"},
      {"version 7", plain, [](StartVMRequest& r) { r.Version = 7; }, kValidation, "No such version 7"},
      {"registry refuses", plain, [](StartVMRequest& r) { r.VmID = "t-forbidden"; }, kAccessDenied,
       "registry forbidden: not yours"},
      {"registry does not answer", plain, [](StartVMRequest& r) { r.VmID = "t-gone"; }, kNotFound, notFound},
      {"a template without versions", plain, [](StartVMRequest& r) { r.VmID = "t-empty"; }, kNotFound,
       "templateId \"t-empty\": not found in the registry \"http://registry.example:8080\""},
      {"unknown node", plain, [](StartVMRequest& r) { r.NodeID = "n9"; }, kValidation,
       "Node n9 not registered or inactive"},
      {"node of another arch", plain,
       [](StartVMRequest& r) {
         r.VmID = "t-intel";
         r.NodeID = "n1";
       },
       kValidation, "StartVm: node n1 arch (arm64) incompatible with template template t-intel (t-intel) arch(amd64)"},
      {"USB with arm64, device present", plain, [](StartVMRequest& r) { r.USBDevice = "yubikey"; }, kValidation,
       "can not use USB with ARM template"},
      {"USB unknown", plain,
       [](StartVMRequest& r) {
         r.VmID = "t-intel";
         r.USBDevice = "dongle";
       },
       kValidation, "No usb device called dongle"},
      {"USB present", plain,
       [](StartVMRequest& r) {
         r.VmID = "t-intel";
         r.USBDevice = "yubikey";
       },
       kAccepted, "latest"},
      {"CSR with arm64", plain, [](StartVMRequest& r) { r.CsrActiveConfig = "forceon"; }, kValidation,
       "can not modify CSR for ARM template"},
      {"video with arm64", plain, [](StartVMRequest& r) { r.VideoController = "pg"; }, kValidation,
       "can not modify video controller for ARM template"},
      {"hvapic with arm64", plain, [](StartVMRequest& r) { r.HwHvapic = "forceon"; }, kValidation,
       "can not modify hvapic for ARM template"},
      {"unknown VLAN", plain, [](StartVMRequest& r) { r.VLANTag = "99"; }, kValidation, "no such vlan 99"},
      {"known VLAN", plain, [](StartVMRequest& r) { r.VLANTag = "10"; }, kAccepted, "v3"},
      {"network_local", plain, [](StartVMRequest& r) { r.NetworkLocal = "maybe"; }, kValidation,
       "invalid network_local value: \"maybe\""},
      {"network_mode Shared", plain, [](StartVMRequest& r) { r.NetworkMode = "Shared"; }, kValidation,
       "invalid network_mode value: \"Shared\""},
      {"network_mode disconnected", plain, [](StartVMRequest& r) { r.NetworkMode = "disconnected"; }, kAccepted,
       "v3"},
      {"disk", plain, [](StartVMRequest& r) { r.Disk.SkipContainerResize = true; }, kValidation,
       "invalid disk value: missing required argument \"size\""},
      {"port forwarding", plain,
       [](StartVMRequest& r) { r.PortForwardingOverride = cent_common::opts::PortForwardingOverride{{}}; },
       kValidation,
       "invalid port_forwarding value: invalid port forwarding rule at index 0: missing required argument \"name\""},
      {"empty remote registry", noRegistry, [](StartVMRequest&) {}, kValidation, "invalid registry address: \"\""},
      {"unknown node group", plain, [](StartVMRequest& r) { r.GroupId = "g-none"; }, kValidation,
       "No such group g-none"},
      {"priority 10000", plain, [](StartVMRequest& r) { r.Priority = 10000; }, kValidation,
       "priority cannot exceed 4 digits"},
      {"priority 9999", plain, [](StartVMRequest& r) { r.Priority = 9999; }, kAccepted, "v3"},
      {"an address without MAC management", plain, [](StartVMRequest& r) { r.MacAddress = "00:50:56:aa:bb:cc"; },
       kValidation, "StartVm: Mac address is supplied to Start VM request, but controller flag is not set"},
      {"an address with a range", ManagingMacs(true), [](StartVMRequest& r) { r.MacAddress = "00:50:56:aa:bb:cc"; },
       kValidation, "StartVm: Mac address is supplied to Start VM request, but controller is set to use range"},
      {"an address reserved in the other case", ManagingMacs(false),
       [](StartVMRequest& r) { r.MacAddress = "06:a1:b2:c3:d4:e5"; }, kPlain,
       "could not set 06:a1:b2:c3:d4:e5, Mac Address is in use"},
  };
  // Set once, ahead of the loop: the cases rely on these registry answers outlasting each Reset.
  registry_.Fail("t-forbidden", registry::NewErrRegistryForbidden("not yours"));
  registry_.Fail("t-gone", NewError("Get \"http://registry.example:8080/registry/vm?id=t-gone\": timeout"));
  registry_.Add(testing::MakeTemplate("t-empty", "arm64", {}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins with a fresh fleet, so the records of an accepted start do not reach the
    // next one. The nodes have to be registered again after it.
    Reset(c.settings);
    Register(kNode);
    // A second node, of the other architecture, reports the USB device and the VLAN that the
    // accepted cases name. With "yubikey" present, the refusal for an arm64 template comes from
    // the architecture and not from a missing device.
    cent_common::NodeStatusUpdate intel = NodeReport("n2", "amd64");
    intel.USBDevices = {{"yubikey", false}};
    intel.VLANs = {{"en0.10", "10", "en0", "up"}};
    ASSERT_TRUE((*a_)->processNodeUpdate(intel).ok());
    if (c.settings.config.ManageMacAddresses) {
      // Reserved in upper case while the case asks for the same address in lower case: the refusal
      // proves that the two spellings count as one address.
      ASSERT_TRUE(macManager_->ReserveAddress("06:A1:B2:C3:D4:E5", "other").ok());
    }
    // Taken after the nodes and the reservation are in place, so that their writes belong to the
    // state a refusal must leave. Taken earlier, it would blame the start for them.
    const auto before = Written();
    StartVMRequest request = Request();
    c.shape(request);
    auto started = (*a_)->StartVM(Context::Background(), request);
    // For an accepted start the text is the expected tag. The loop moves on here because such a
    // start does write to the store, and the comparison below would fail.
    if (c.kind == kAccepted) {
      ASSERT_TRUE(started.ok()) << started.error().Message();
      EXPECT_EQ(Stored(*started)->Tag, c.text);
      continue;
    }
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().Message(), c.text);
    switch (c.kind) {
      case kValidation:
        EXPECT_NE(started.error().As<cent_common::ValidationError>(), nullptr) << started.error().TypeName();
        break;
      case kNotFound:
        EXPECT_NE(started.error().As<NotFoundError>(), nullptr) << started.error().TypeName();
        break;
      case kAccessDenied:
        EXPECT_NE(started.error().As<cent_common::AccessDeniedError>(), nullptr) << started.error().TypeName();
        break;
      // Nothing more to check for a plain error. An accepted case has left the loop's body already
      // and is listed only so that the switch names each kind.
      case kPlain:
      case kAccepted:
        break;
    }
    // Compares values as well as keys, so a record that was altered and not put back fails just
    // like one left behind.
    EXPECT_EQ(Written(), before);
    EXPECT_EQ(a_->events().Count("StartVM"), 0u);
  }
}

// A full group sends its starts to its fallback; without a usable fallback
// the group asked for stays.
TEST_F(StartTest, AFullGroupFallsBack) {
  // Creates a group through the controller and returns the stored record. Its GroupId is what
  // later groups name as their fallback, so "roomy" has to be created before "full".
  auto group = [&](const std::string& name, std::optional<std::string> fallback) {
    cent_common::NodeGroup g;
    g.GroupName = name;
    g.FallbackGroupId = std::move(fallback);
    return (*a_)->CreateNodeGroup(g).value();
  };
  const auto roomy = group("roomy", std::nullopt);
  const auto full = group("full", roomy.GroupId);  // no members: no capacity
  // Names a fallback that no group here has. The start must then keep the group it asked for, as
  // it does for "alone", but with a log line saying so.
  const auto orphaned = group("orphaned", "g-deleted");
  const auto alone = group("alone", std::nullopt);
  // The one node belongs to "roomy" alone, which gives that group its capacity and leaves the
  // other three without members.
  cent_common::NodeStatusUpdate member = NodeReport(kNode);
  member.Membership = {roomy};
  ASSERT_TRUE((*a_)->processNodeUpdate(member).ok());

  struct Case {
    std::string asked;
    std::string used;
    std::string logged;
  };
  for (const Case& c : {Case{full.GroupId, roomy.GroupId, ": Fallback group isroomy"},
                        Case{orphaned.GroupId, orphaned.GroupId, ": NO Fallback group! pushing to general queue"},
                        Case{alone.GroupId, alone.GroupId, ""}}) {
    StartVMRequest request = Request();
    request.GroupId = c.asked;
    std::string id;
    const std::string logged = db::testing::Logged([&] { id = Start(request); });
    EXPECT_EQ(Stored(id)->GroupId, c.used);
    // Each pass takes the start it made, so the next pass is not handed this one. The task has to
    // name the same group as the instance.
    auto taken = TakeStart();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->GroupID, c.used);
    // An empty text means that the log must not mention a fallback at all, which is how "alone"
    // differs from "orphaned".
    if (c.logged.empty()) {
      EXPECT_EQ(logged.find("Fallback"), std::string::npos) << logged;
    } else {
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    }
  }
}

// With MAC addresses managed, the address is reserved for the instance and
// set on it and on the task: from the pool with a range, chosen otherwise.
TEST_F(StartTest, TheInstanceAndTheTaskCarryTheReservedAddress) {
  for (bool range : {true, false}) {
    SCOPED_TRACE(range ? "range" : "generated");
    Reset(ManagingMacs(range));
    Register(kNode);
    const std::string id = Start();
    auto instance = Stored(id);
    ASSERT_TRUE(instance->MacAddress);
    // Comparing the whole map shows that there is exactly one reservation, spelled as on the
    // instance and held by this instance's id.
    EXPECT_EQ(Reservations(), (std::map<std::string, std::string>{{*instance->MacAddress, id}}));
    auto taken = TakeStart();
    EXPECT_EQ(taken->MacAddress, instance->MacAddress);
    if (range) {
      EXPECT_EQ(*instance->MacAddress, "00:50:56:00:00:00") << "the pool's first, in lower case";
      // The pool starts with four addresses, as the tests of undone starts below expect it back,
      // so one start leaves three.
      EXPECT_EQ(Pool().size(), 3u);
    }
  }
}

// A check that reads the store and gets no answer fails the start as a store
// failure, never as a refusal of the request (which callers do not retry,
// and which would blame a healthy node or group).
TEST_F(StartTest, AStoreFailureWhileCheckingIsNoRefusal) {
  struct Case {
    std::string name;
    std::string failing;
    std::function<void(StartVMRequest&)> shape;
  };
  // Each case fails the read that its check depends on. "dongle" is a device no node reports: if
  // the failed read passed for an empty list, the answer would be a refusal for an unknown device.
  const Case cases[] = {
      {"its node", "nodes/", [](StartVMRequest& r) { r.NodeID = kNode; }},
      {"its USB device", "nodes/",
       [](StartVMRequest& r) {
         r.VmID = "t-intel";
         r.USBDevice = "dongle";
       }},
      {"its node group", "groups/", [](StartVMRequest& r) { r.GroupId = "g1"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(FleetSettings{});
    Register(kNode);
    cent_common::NodeGroup group;
    group.GroupId = "g1";
    group.GroupName = "group one";
    // Written straight to the store instead of through CreateNodeGroup, so that the group has the
    // fixed id "g1" that the case's request names.
    ASSERT_TRUE(store_->Set("groups/g1", group).ok());
    StartVMRequest request = Request();
    c.shape(request);
    // Switched on only once the setup has been written and healed right after the call, so the
    // failure meets the start and not the test's own reads and writes.
    a_->failing().FailUnder(c.failing);
    auto started = (*a_)->StartVM(Context::Background(), request);
    a_->failing().Heal();
    ASSERT_FALSE(started.ok());
    // Neither kind of refusal may appear; the store's own message must still be found in the
    // error, whatever text is put around it.
    EXPECT_EQ(started.error().As<cent_common::ValidationError>(), nullptr) << started.error().Message();
    EXPECT_EQ(started.error().As<NotFoundError>(), nullptr) << started.error().Message();
    EXPECT_NE(started.error().Message().find("etcdserver: request timed out"), std::string::npos)
        << started.error().Message();
    EXPECT_TRUE(Keys("instances/").empty());
  }
}

// A start whose later writes fail takes back what it wrote: no request, no
// instance, no reservation, the address back in the pool.
TEST_F(StartTest, AFailedStartUndoesItsWrites) {
  for (const char* failing : {"requests/", "instances/"}) {
    SCOPED_TRACE(failing);
    Reset(ManagingMacs(true));
    Register(kNode);
    a_->failing().FailUnder(failing);
    auto started = (*a_)->StartVM(Context::Background(), Request());
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().Message(), "etcdserver: request timed out");
    // Healed only after StartVM has returned, so the undoing itself ran while this prefix was
    // still failing. With "instances/" failing, for instance, the request and the address must be
    // released all the same.
    a_->failing().Heal();
    EXPECT_EQ(Keys("instances/").size(), 0u);
    EXPECT_EQ(Keys("requests/").size(), 0u);
    EXPECT_TRUE(Reservations().empty());
    EXPECT_EQ(Pool().size(), 4u);
    EXPECT_TRUE(fleet_->Tasks("cmd").empty());
  }
}

// What a controller that stopped between storing an instance and posting
// its task leaves: the instance "Scheduling" without its task's key, the
// request and the address reserved, and no task in "cmd". Made here from a
// start whose task a node took (and whose answer never came) by forgetting
// the key.
class StrandedStartTest : public StartTest {
 protected:
  // Reads the record, clears the key and writes the record back outside a transaction, which is
  // fine while nothing else writes this instance. A failed ASSERT leaves this helper only, not the
  // test that called it.
  void ForgetTaskKey(const std::string& id) {
    auto instance = Stored(id);
    ASSERT_TRUE(instance);
    instance->InFlightQueueKey.reset();
    ASSERT_TRUE(store_->Set("instances/" + id, *instance).ok());
  }
  // A stranded start; the start request its node took.
  cent_common::StartVmRequest Strand(const std::string& id) {
    // Taking the task removes it from "cmd"; forgetting the key then removes the instance's trace
    // of it. Both are needed: with the task still queued, the start counts as on its way, as a
    // case below shows.
    auto taken = TakeStart();
    EXPECT_TRUE(taken);
    ForgetTaskKey(id);
    return taken.value_or(cent_common::StartVmRequest{});
  }
  void ExpectUndone(const std::string& id) {
    // Looks at whole prefixes instead of the start's own keys, so it suits only a test with a
    // single start since the last Reset.
    EXPECT_FALSE(Stored(id));
    EXPECT_TRUE(Keys("requests/").empty());
    EXPECT_TRUE(Reservations().empty());
    EXPECT_EQ(Pool().size(), 4u) << "the address back in the pool";
  }
  void ExpectKept(const std::string& id) {
    EXPECT_EQ(State(id), "Scheduling");
    EXPECT_EQ(Keys("requests/").size(), 1u);
    EXPECT_EQ(Reservations().size(), 1u);
  }
};

// The age limit is exclusive: a stranded start exactly kStrandedStartAge old stays, and one second
// later it is undone. A task still in "cmd" protects its start at any age tried here, whether or
// not the instance records the task's key.
TEST_F(StrandedStartTest, AStrandedStartIsUndoneOnceOldAndAStartOnItsWayNever) {
  struct Case {
    std::string name;
    std::function<void(const std::string& id)> leave;
    std::chrono::nanoseconds age;  // since the start, when the sweep runs
    bool undone;
  };
  const std::vector<Case> cases = {
      {"stranded", [&](const std::string& id) { Strand(id); }, kStrandedStartAge + 1s, true},
      {"stranded, not old yet", [&](const std::string& id) { Strand(id); }, kStrandedStartAge, false},
      {"waiting for a node", [](const std::string&) {}, 24h, false},
      {"posted, its task's key not recorded", [&](const std::string& id) { ForgetTaskKey(id); }, 24h, false},
      {"taken by a node that reported since",
       [&](const std::string& id) {
         cent_common::RequestProgressUpdate progress;
         progress.OrigRequestID = Strand(id).RequestId;
         progress.NodeID = kNode;
         // The report arrives when the start is exactly kStrandedStartAge old and sets the
         // instance's Ts to that moment. The sweep runs one minute later, so the last sign of life
         // is a minute old although the start is past the limit.
         clock_.Advance(kStrandedStartAge);
         ASSERT_TRUE((*a_)->processProgressUpdate(progress).ok());
         // The report carries no progress, and only progress above zero moves an instance to
         // "Pulling". The start is thus kept for its fresh Ts and not for a changed state.
         EXPECT_EQ(State(id), "Scheduling");
       },
       kStrandedStartAge + 1min, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(ManagingMacs(true));
    Register(kNode);
    const Time started = clock_.Now();
    const std::string id = Start();
    c.leave(id);
    // Set from the start's own time instead of advanced, because the last case has already moved
    // the clock. Advancing by c.age would count kStrandedStartAge twice there.
    clock_.Set(started.Add(c.age));
    ASSERT_TRUE((*a_)->UndoStrandedStarts().ok());
    if (c.undone) {
      ExpectUndone(id);
    } else {
      ExpectKept(id);
    }
  }
}

// The record is read again in the transaction that removes it: an answer
// that comes meanwhile wins.
TEST_F(StrandedStartTest, AnAnswerThatComesWhileTheStartIsUndoneWins) {
  Reset(ManagingMacs(true));
  Register(kNode);
  const std::string id = Start();
  const cent_common::StartVmRequest taken = Strand(id);
  clock_.Advance(kStrandedStartAge + 1s);
  bool answered = false;
  // The hook runs before a_ touches a key, and lets the answer in through b_ at the first touch of
  // this instance's record. The flag is set before the answer is processed, so the answer is given
  // once.
  a_->failing().BeforeEach([&](const std::string& key) {
    if (key != "instances/" + id || answered) return;
    answered = true;
    cent_common::StartVmResponse answer;
    answer.RequestId = taken.RequestId;
    answer.InstanceId = id;
    answer.NodeID = kNode;
    // The answer names no VM and leaves its status at success, so the instance goes from
    // "Scheduling" to "Started". The sweep must then find a start that is no longer its to undo.
    EXPECT_TRUE((*b_)->processStartVMResponse(answer).ok());
  });
  ASSERT_TRUE((*a_)->UndoStrandedStarts().ok());
  EXPECT_TRUE(answered);
  EXPECT_EQ(State(id), "Started");
  // The address stays reserved: the instance now runs and still owns it.
  EXPECT_EQ(Reservations().size(), 1u);
}

// A start slow to record its task's key (its task already in "cmd") is
// never taken for stranded, however long it takes.
TEST_F(StrandedStartTest, ASlowStartIsNeverUndone) {
  Reset(ManagingMacs(true));
  Register(kNode);
  int instanceWrites = 0;
  a_->failing().BeforeEach([&](const std::string& key) {
    // The bare prefix is a listing and is not counted; the increment comes last so that only keys
    // of single instances reach it. At the second one the task is already in "cmd" but its key is
    // not yet recorded, and that is when b_ sweeps, a day later by the clock.
    if (!key.starts_with("instances/") || key == "instances/" || ++instanceWrites != 2) return;
    clock_.Advance(24h);
    EXPECT_TRUE((*b_)->UndoStrandedStarts().ok());
  });
  const std::string id = Start();
  EXPECT_EQ(instanceWrites, 2) << "the instance, then its task's key";
  ExpectKept(id);
  // The start goes on after the sweep and still records its task's key, on an instance and a task
  // that the sweep left alone.
  EXPECT_TRUE(Stored(id)->InFlightQueueKey);
  EXPECT_EQ(fleet_->Tasks("cmd").size(), 1u);
}

// Controllers sharing the store may look at once: the start is undone once.
TEST_F(StrandedStartTest, TwoControllersUndoAStrandedStartOnce) {
  Reset(ManagingMacs(true));
  Register(kNode);
  const std::string id = Start();
  Strand(id);
  clock_.Advance(kStrandedStartAge + 1s);
  std::string logged = db::testing::Logged([&] {
    // Both sweeps must succeed: the one that comes second finds the start gone, and that is no
    // error. The join stays inside the logged block so that the lines of both threads are captured
    // before they are counted.
    std::thread other([&] { EXPECT_TRUE((*b_)->UndoStrandedStarts().ok()); });
    EXPECT_TRUE((*a_)->UndoStrandedStarts().ok());
    other.join();
  });
  ExpectUndone(id);
  // The line that names the undone start must appear once over both controllers. Two would mean
  // that both believed they had undone it.
  EXPECT_EQ(db::testing::Count(logged, "StartVm: instanceId \"" + id + "\", requestId"), 1) << logged;
}

}  // namespace
}  // namespace kopa::controller
