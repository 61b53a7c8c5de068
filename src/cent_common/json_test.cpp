// JSON forms of the shared records against Go's encoding/json for the same
// values: key names, order, omission rules, escaping, numbers and times.
#include <gtest/gtest.h>

#include <functional>

#include "cent_common/handshake.h"
#include "cent_common/instance.h"
#include "cent_common/messages.h"
#include "cent_common/queue_requests.h"
#include "cent_common/store.h"
#include "cent_common/task_codec.h"
#include "cent_common/testing/records_testing.h"
#include "platform/gob/gob.h"
#include "response/response.h"
#include "platform/gotext/json.h"
#include "support/go_peer.h"

namespace kopa::cent_common {
namespace {

using testing::DumpRecord;
using testing::Filler;

struct JsonCase {
  // The last part can also be "skeleton", and the error kind stays empty for the zero case, as in
  // "StatusUpdate||zero". The Go peer gets this text and has to build the same value from it.
  std::string spec;  // "<Type>|<error kind>|zero or filled"
  // Runs in the comparison loop, not when the case is added, so a failed conversion is reported
  // next to its spec.
  std::function<Result<std::string>()> cpp_json;
};

// Queues one zero case plus a filled and a skeleton case per error kind: 3 cases for a record
// without errors, 1 + 6 * 2 = 13 for one that holds an error.
template <class T>
void AddJsonCases(std::vector<JsonCase>& cases) {
  const std::string name(T::kGoName);
  cases.push_back({name + "||zero", [] { return gotext::MarshalJson(T{}); }});
  // Fills the record with and without an error kind and compares the dumps. A difference shows
  // that an Error sits somewhere inside T, even in a nested record; equal dumps mean the error
  // kinds would repeat the same case.
  bool holds_errors = DumpRecord(Filler("AgentError").Filled<T>(name)) != DumpRecord(Filler("").Filled<T>(name));
  std::vector<std::string> kinds = {""};
  if (holds_errors) kinds = {"", "AgentError", "ScriptError", "WrapperError", "TemplateMissingError", "WrongStateError"};
  for (const std::string& kind : kinds) {
    // The by-value capture copies the string that kind refers to, so the closure stays valid after
    // this loop and its vector are gone.
    cases.push_back({name + "|" + kind + "|filled", [=] { return gotext::MarshalJson(Filler(kind).Filled<T>(name)); }});
    cases.push_back(
        {name + "|" + kind + "|skeleton", [=] { return gotext::MarshalJson(Filler(kind, true).Filled<T>(name)); }});
  }
}

// The list argument carries no data; it is there so that T... can be deduced. The comma fold then
// adds the cases in list order.
template <class... T>
void AddTaskJsonCases(std::vector<JsonCase>& cases, TaskTypeList<T...>) {
  (AddJsonCases<T>(cases), ...);
}

TEST(RecordsJsonTest, EveryRecordWritesWhatGoWrites) {
  RegisterTypes();
  std::vector<JsonCase> cases;
  AddTaskJsonCases(cases, TaskMessageTypes{});
  AddJsonCases<ReserveRequest>(cases);
  AddJsonCases<ReserveManyRequest>(cases);
  AddJsonCases<TimoutExtensionRequst>(cases);
  AddJsonCases<QueueQuery>(cases);
  AddJsonCases<HandReqPayload>(cases);
  AddJsonCases<ShakeReqPayload>(cases);
  AddJsonCases<ShakeResp>(cases);
  AddJsonCases<Instance>(cases);
  AddJsonCases<FullVmInfo>(cases);
  AddJsonCases<RunScriptResponse>(cases);
  AddJsonCases<JsonScriptResponse>(cases);
  AddJsonCases<VMListItem>(cases);
  AddJsonCases<Node>(cases);
  AddJsonCases<NodeConfig>(cases);
  AddJsonCases<NodeGroup>(cases);
  AddJsonCases<ConfigNodeRequest>(cases);
  AddJsonCases<KVPair>(cases);
  AddJsonCases<DBEvent>(cases);
  AddJsonCases<opts::Disk>(cases);
  AddJsonCases<opts::PortForwarding>(cases);
  AddJsonCases<opts::PortForwardingOverrideWrapper>(cases);
  AddJsonCases<response::Response>(cases);

  // The peer is called once with the whole batch, so replies are matched to cases by position.
  // Specs and cases must keep the same order.
  std::vector<std::string> specs;
  for (const auto& c : cases) specs.push_back(c.spec);
  auto replies = kopa::testing::CallGoPeer("records-json-fill", specs);
  // Guards the indexing below, since a short reply list would otherwise be read past its end.
  ASSERT_EQ(replies.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(replies[i].ok) << cases[i].spec << ": " << replies[i].out;
    Result<std::string> cpp = cases[i].cpp_json();
    ASSERT_TRUE(cpp.ok()) << cases[i].spec << ": " << cpp.error().Message();
    // Compares the whole text, so a different key order or number format fails even where the JSON
    // means the same.
    EXPECT_EQ(*cpp, replies[i].out) << cases[i].spec;
  }
}

// Go's JSON of the value C++ hands it through the typed stream.
template <class T>
std::string GoJsonOf(const T& value) {
  // Called for each value, so a test can run alone; registration therefore has to tolerate being
  // repeated in one process.
  RegisterTypes();
  Result<std::string> stream = std::string();
  if constexpr (std::is_base_of_v<Task, T>) {
    stream = gob::Encode(std::shared_ptr<Task>(std::make_shared<T>(value)));  // tasks travel as Task values
  } else {
    stream = gob::Encode(value);
  }
  EXPECT_TRUE(stream.ok()) << stream.error().Message();
  // The first line tells the peer which type to decode into, and the rest is the raw stream.
  auto reply = kopa::testing::CallGoPeer("records-gob-json", std::string(T::kGoName) + "\n" + stream.value());
  EXPECT_TRUE(reply.ok) << reply.out;
  return reply.out;
}

TEST(RecordsJsonTest, InstanceAsTheRestApiShowsIt) {
  Instance inst;
  inst.InstanceID = "8d0c6b1e-5a7f-4c1e-9f57-1f2e3d4c5b6a";
  inst.State = "Pulling";
  inst.RegistryAddr = "registry:5000";
  inst.SourceVMID = "tmpl-1";
  inst.Progress = 0.4f;
  inst.InFlightQueueKey = "ready/1000/x";
  inst.IgnoreVmState = true;
  inst.Ts = Time::FromUnix(1700000000, 120000000).InUTC();
  // The same second in two zones: 22:13:20 in UTC above, 15:13:20 at seven hours behind here.
  inst.CrTime = Time::FromUnix(1700000000, 5).WithOffset(-7 * 3600);
  inst.Metadata = {{"team", gotext::JsonValue("<qa> & dev")},
                   {"cost", gotext::JsonValue(0.1)},
                   {"pinned", gotext::JsonValue(true)}};
  inst.VMInfo.emplace();
  inst.VMInfo->Brief.Id = "vm-1";
  inst.VMInfo->Brief.Status = "running";
  inst.StartupScriptResponse = JsonScriptResponse{0, {}, false, "ok\n", ""};

  std::string cpp = gotext::MarshalJson(inst).value();
  EXPECT_EQ(cpp, GoJsonOf(inst));
  // The number must be formatted as a 32-bit float. Widened to double first, 0.4f would print as
  // 0.4000000059604645.
  EXPECT_NE(cpp.find("\"progress\":0.4,"), std::string::npos) << cpp;
  EXPECT_NE(cpp.find("\"vlan\":\"\""), std::string::npos) << cpp;
  EXPECT_EQ(cpp.find("\"name\""), std::string::npos) << cpp;
  EXPECT_EQ(cpp.find("InFlightQueueKey"), std::string::npos) << cpp;
  EXPECT_EQ(cpp.find("IgnoreVmState"), std::string::npos) << cpp;
  // Looks for the value as well as the key, so the queue key cannot slip out under another name.
  EXPECT_EQ(cpp.find("ready/1000/x"), std::string::npos) << cpp;

  EXPECT_EQ(gotext::MarshalJson(Instance{}).value(), GoJsonOf(Instance{}));

  // A present optional is written even when what it holds is empty (the
  // typed stream cannot carry that difference, so Go is not asked here).
  inst.Group = "";
  inst.VMInfo->PortForwardingRules = std::vector<PortForwardingRule>{};
  cpp = gotext::MarshalJson(inst).value();
  EXPECT_NE(cpp.find("\"group\":\"\","), std::string::npos) << cpp;
  EXPECT_NE(cpp.find("\"port_forwarding\":null,"), std::string::npos) << cpp;  // a nil slice behind the pointer
}

TEST(RecordsJsonTest, NodeGroupWithoutFallbackShowsNull) {
  NodeGroup g{"g1", "Group <1>", "", std::nullopt};
  std::string cpp = gotext::MarshalJson(g).value();
  EXPECT_EQ(cpp, GoJsonOf(g));
  EXPECT_NE(cpp.find("\"fallback_group_id\":null"), std::string::npos) << cpp;
}

TEST(RecordsJsonTest, ProgressUpdateOmitsZeroProgressAndEmptyNode) {
  RequestProgressUpdate u;
  u.RequestId = "r-1";
  u.OrigRequestID = "r-0";
  u.Status = "pulling";
  // Progress is 0 and NodeID is empty here, so both keys are left out; the second comparison sets
  // both and they must appear.
  EXPECT_EQ(gotext::MarshalJson(u).value(), GoJsonOf(u));
  u.Progress = 0.4f;
  u.NodeID = "n1";
  EXPECT_EQ(gotext::MarshalJson(u).value(), GoJsonOf(u));
}

TEST(RecordsJsonTest, EnvelopeWithABasicBodyTravelsAsGoInterfaceValue) {
  response::Response r{"OK", "", gotext::JsonValue("<done>")};
  EXPECT_EQ(gotext::MarshalJson(r).value(), GoJsonOf(r));
  r.Body = 2.5;
  EXPECT_EQ(gotext::MarshalJson(r).value(), GoJsonOf(r));
  r.Body = gotext::JsonValue::object({{"id", 7}});  // Go cannot send map[string]interface{} either
  EXPECT_FALSE(gob::Encode(r).ok());
}

TEST(RecordsJsonTest, ReadsWhatTheRestApiSends) {
  Instance inst;
  Error err = gotext::UnmarshalJson(
      R"({"instance_id":"i-1","group":"qa","progress":0.4,"metadata":{"n":1,"t":"x","b":false},)"
      R"("cr_time":"2023-11-14T23:13:20.5+01:00","InFlightQueueKey":"k","vminfo":{"uuid":"vm","cpu_cores":4}})",
      inst);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(inst.InstanceID, "i-1");
  EXPECT_EQ(inst.Group, std::optional<std::string>("qa"));
  EXPECT_FLOAT_EQ(inst.Progress, 0.4f);
  // Numbers without a fixed field type are read as double, as Go does for interface values, so 1
  // compares equal to 1.0.
  EXPECT_EQ(inst.Metadata.at("n"), gotext::JsonValue(1.0));
  EXPECT_TRUE(ValidateMetadata(inst.Metadata).ok());
  // 23:13:20.5 at +01:00 is 22:13:20.5 UTC; Unix() gives the whole seconds, and the offset is kept
  // apart from the instant.
  EXPECT_EQ(inst.CrTime.Unix(), 1700000000);
  EXPECT_EQ(inst.CrTime.OffsetSeconds(), 3600);
  EXPECT_FALSE(inst.InFlightQueueKey.has_value());  // never read from JSON
  ASSERT_TRUE(inst.VMInfo.has_value());
  // The "uuid" key sits directly in the vminfo object although Id belongs to the nested Brief
  // part.
  EXPECT_EQ(inst.VMInfo->Brief.Id, "vm");
  EXPECT_EQ(inst.VMInfo->Cpu, 4);
}

}  // namespace
}  // namespace kopa::cent_common
