// Instance endpoints over the in-memory core.
#include <gtest/gtest.h>

#include <chrono>

#include "api/api_test_fixture.h"

namespace kopa::api {
namespace {

using cent_common::Instance;
using namespace std::chrono_literals;

using InstancesTest = ApiTest;

// These tests send requests to the instance endpoints through Serve and check status, message,
// headers and body against fixed text. Behind the handlers stands the fixture's in-memory core,
// which records the starts, updates and restarts that reach it, so a test can tell a refused
// request from one that was passed on. Failures are planted in the core with Fail or CutStreams
// and lifted with ClearFailures. Steps within a test share one core, so the indexes and sizes they
// check depend on the steps before them.
TEST_F(InstancesTest, StartRefusals) {
  // With t1 listed, the case for "gone" fails on the missing template, while the t1 cases fail on
  // the field they spoil.
  core->templates = {"t1"};
  struct Case {
    std::string body;
    std::string message;
  };
  // The message shows how far a value got before it was refused. "VGA" and "Off" come back as vga
  // and off, so they are lowered before the check, while "Maybe" keeps its case. "ZWNobw" has six
  // characters, so its second group of four, starting at byte 4, is incomplete, and that is the
  // byte the error names.
  const std::vector<Case> cases = {
      {"", "EOF"},
      {R"({"vmid":1})", "json: cannot unmarshal number into Go struct field StartVMRequest.vmid of type string"},
      {R"({"count":2})", "missing required argument: vmid"},
      {R"({"vmid":"t1","metadata":{"a":[1]}})",
       "invalid metadata value [1] for key a. Only strings, booleans and numbers allowed"},
      {R"({"vmid":"t1","mac_address":"zz"})", "address zz: invalid MAC address"},
      {R"({"vmid":"t1","startup_script":"ZWNobw"})", "startup script is not valid base64: illegal base64 data at input byte 4"},
      {R"({"vmid":"t1","video_controller":"VGA"})", "video controller parameter value vga is invalid"},
      {R"({"vmid":"t1","csr_active_config":"Off"})", "csr_active_config parameter value off is invalid"},
      {R"({"vmid":"t1","hvapic":"Maybe"})", "hvapic parameter value Maybe is invalid"},
      {R"({"vmid":"t1","priority":10000})",
       R"(StartVm() "t1" failed validation: priority 10000 is out of range [0, 9999])"},
      {R"({"vmid":"gone"})", R"(StartVm() "gone" failed: Template gone not found)"},
  };
  for (const auto& c : cases) {
    auto answer = Serve({"POST", "/api/v1/vm", c.body});
    EXPECT_EQ(answer.code, 400) << c.body;
    EXPECT_EQ(answer.message(), c.message) << c.body;
    // Refusals of a start carry no-store too, unlike the answers of the update endpoint.
    EXPECT_EQ(answer.header.Get("Cache-Control"), "no-store") << c.body;
    // The key must be absent, not null or an empty list, when no instance was started.
    EXPECT_FALSE(answer.json().contains("body")) << c.body;
  }
  // Nothing may be recorded for any row, even for the last one, whose refusal is about the
  // template and not the form of the request.
  EXPECT_TRUE(core->starts.empty());
}

// Reads the request back from core->starts, which shows the values after the handler has defaulted
// and rewritten them.
TEST_F(InstancesTest, StartNormalisesWhatItPassesOn) {
  auto answer = Serve({"POST", "/api/v1/vm",
                       R"({"vmid":"t1","priority":-5,"mac_address":"AA-BB-CC-DD-EE-0F","video_controller":"PG",
                           "csr_active_config":"ForceOn","hvapic":"ForceOff","startup_script":"ZWNobyBoaQ==",
                           "name_template":"vm-{{.Id}}","disk":{"size":"100G"}})"});
  ASSERT_EQ(answer.code, 200) << answer.body;
  // Must stop the test on failure, because starts[0] is read next. It also shows that a request
  // without a count starts one instance.
  ASSERT_EQ(core->starts.size(), 1u);
  const StartVMRequest& passed = core->starts[0];
  // Low priorities are raised instead of refused: -5 becomes 1 here and 0 becomes 1 below, whereas
  // 10000 is an error in StartRefusals.
  EXPECT_EQ(passed.Priority, 1);
  // Dashes turn into colons and the letters into lower case, so the core sees one spelling of an
  // address.
  EXPECT_EQ(passed.MacAddress, "aa:bb:cc:dd:ee:0f");
  EXPECT_EQ(passed.VideoController, "pg");
  EXPECT_EQ(passed.CsrActiveConfig, "forceon");
  // Unlike the two fields above, this one is passed on in the case it was given.
  EXPECT_EQ(passed.HwHvapic, "ForceOff");
  // The request has a script but no script_timeout, and 90 is filled in.
  EXPECT_EQ(passed.ScriptTimeout, 90u);
  EXPECT_EQ(passed.NameTemplate, "vm-{{.Id}}");
  EXPECT_EQ(passed.Disk.Size, "100G");

  ASSERT_EQ(Serve({"POST", "/api/v1/vm", R"({"vmid":"t1","priority":0,"script_timeout":30})"}).code, 200);
  EXPECT_EQ(core->starts[1].Priority, 1);
  EXPECT_EQ(core->starts[1].ScriptTimeout, 30u) << "no script: the timeout passes unchanged";
  ASSERT_EQ(Serve({"POST", "/api/v1/vm", R"({"vmid":"t1","startup_script":"","script_timeout":5})"}).code, 200);
  EXPECT_EQ(core->starts[2].ScriptTimeout, 5u) << "a given timeout stays";
}

TEST_F(InstancesTest, StartOfSeveralPausesBetweenStartsAndListsTheIds) {
  const auto begin = std::chrono::steady_clock::now();
  auto answer = Serve({"POST", "/api/v1/vm", R"({"vmid":"t1","count":3,"tag":"v2"})"});
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_EQ(answer.code, 200) << answer.body;
  // Three starts with 100 ms after each make at least 300 ms. There is no upper bound, so a slow
  // machine cannot fail the test, and the steady clock keeps clock adjustments out of the
  // measurement.
  EXPECT_GE(took, 300ms) << "100 ms after every start, the last one included";
  EXPECT_EQ(answer.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(answer.header.Get("Cache-Control"), "no-store");
  nlohmann::json ids = answer.json()["body"];
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);
  // Instances are looked up by id, so three entries also mean three different ids.
  EXPECT_EQ(core->instances.size(), 3u);

  // An explicit count of 0 differs from a missing one: it succeeds and starts nothing. The text is
  // compared whole to show that the body key is left out.
  auto none = Serve({"POST", "/api/v1/vm", R"({"vmid":"t1","count":0})"});
  EXPECT_EQ(none.code, 200);
  EXPECT_EQ(none.body, R"({"status":"OK","message":""})"
                       "\n");
  // Still the three starts of the first request.
  EXPECT_EQ(core->starts.size(), 3u);
}

TEST_F(InstancesTest, StartLogsEachInstanceWithTheOptionsGiven) {
  std::string logged = Logged([&] {
    Serve({"POST", "/api/v1/vm", R"({"vmid":"t1","tag":"v2","version":3,"node_id":"n1","group_id":"g1"})"});
    Serve({"POST", "/api/v1/vm", R"({"vmid":"t2"})"});
  });
  // The version is a number and stands without quotes, while the text options are quoted.
  EXPECT_NE(logged.find(R"(HTTPStartVM: templateId "t1", instanceId "instance-1", tag "v2", version 3, node "n1", groupId "g1")"),
            std::string::npos)
      << logged;
  // The newline straight after the id is part of the search, so the line must end there: options
  // that were not given leave no empty entries behind.
  EXPECT_NE(logged.find(R"(HTTPStartVM: templateId "t2", instanceId "instance-2")"
                        "\n"),
            std::string::npos)
      << logged;
}

TEST_F(InstancesTest, PartlyFailedStartNamesTheInstancesItStarted) {
  // The 2 lets two starts through, so of the three asked for the third one fails.
  core->Fail("StartVM", NewError("etcd: lost leader"), 2);
  testing::Answer answer;
  std::string logged = Logged([&] {
    answer = Serve({"POST", "/api/v1/vm", R"({"vmid":"t1","count":3,"startup_script":"c2VjcmV0","vnc_password":"pw"})"});
  });
  EXPECT_EQ(answer.code, 500);
  // The client gets the general text; "etcd: lost leader" must not reach it.
  EXPECT_EQ(answer.message(), "Internal server error");
  // The ids are returned despite the 500, because the caller would otherwise not know which
  // instances are now running.
  EXPECT_EQ(answer.json()["body"], nlohmann::json({"instance-1", "instance-2"}));
  EXPECT_NE(logged.find(R"(StartVM: instances [instance-1 instance-2] were started before the request failed)"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("failed to start VM for {VmID:t1"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("c2VjcmV0"), std::string::npos) << "the script stays out of the log: " << logged;
  // Go's %+v form writes a field as name:value, so a leaked password would show up with the colon
  // in front.
  EXPECT_EQ(logged.find(":pw"), std::string::npos) << "the password stays out of the log: " << logged;

  auto listed = Serve({"GET", "/api/v1/vm"});
  EXPECT_EQ(listed.json()["body"].size(), 2u) << "the instances started first are kept";

  // The earlier failure is lifted first, so that the next one applies from the first start.
  core->ClearFailures();
  core->Fail("StartVM", cent_common::NewAccessDeniedError(""));
  auto refused = Serve({"POST", "/api/v1/vm", R"({"vmid":"t1"})"});
  EXPECT_EQ(refused.code, 403);
  EXPECT_EQ(refused.message(), "Forbidden");
  EXPECT_FALSE(refused.json().contains("body")) << "nothing started, nothing named";
}

TEST_F(InstancesTest, GroupIdNeedsTheGroupsFeature) {
  features->Set({});
  // An empty group_id is refused as well: the presence of the key counts, not its value.
  auto refused = Serve({"POST", "/api/v1/vm", R"({"vmid":"t1","group_id":""})"});
  EXPECT_EQ(refused.code, 400);
  EXPECT_EQ(refused.message(), "node groups feature is not enabled");
  EXPECT_EQ(Serve({"POST", "/api/v1/vm", R"({"vmid":"t1"})"}).code, 200) << "without the key it passes";
}

TEST_F(InstancesTest, ListShowsEveryInstanceAsItsElement) {
  // AddInstance gives access to the stored instance, so the name set here is what the list shows.
  AddInstance("i1").Name = "web";
  AddInstance("i2").ExternalID = "ext-<2>";
  // An empty id asks for the whole list, the same as no id.
  auto answer = Serve({"GET", "/api/v1/vm?id="});
  ASSERT_EQ(answer.code, 200);
  EXPECT_EQ(answer.header.Get("Cache-Control"), "no-store");
  const std::string body = answer.body;
  EXPECT_NE(body.find(R"({"external_id":null,"instance_id":"i1","name":"web","vm":{"instance_id":"i1",)"),
            std::string::npos)
      << body;
  // The angle brackets are escaped as Go's JSON encoder does it, and a name that is not set is
  // written as null.
  EXPECT_NE(body.find(R"({"external_id":"ext-\u003c2\u003e","instance_id":"i2","name":null,"vm":{)"), std::string::npos)
      << body;

  // An empty list still has its body key, with [] and not null.
  core->instances.clear();
  EXPECT_EQ(Serve({"GET", "/api/v1/vm"}).body, R"({"status":"OK","message":"","body":[]})"
                                               "\n");
}

TEST_F(InstancesTest, ListCutShortIsAnError) {
  for (int i = 0; i < 5; ++i) AddInstance("i" + std::to_string(i));
  // The cut at 3 falls before the end of the five instances, so an answer with a short list would
  // look complete to the client.
  core->CutStreams(3, NewError("etcdserver: request timed out"));
  testing::Answer answer;
  std::string logged = Logged([&] { answer = Serve({"GET", "/api/v1/vm"}); });
  EXPECT_EQ(answer.code, 500);
  EXPECT_EQ(answer.message(), "Internal server error");
  EXPECT_TRUE(answer.header.Get("Cache-Control").empty());
  EXPECT_NE(logged.find("failed to stream vms: etcdserver: request timed out"), std::string::npos) << logged;

  core->ClearFailures();
  // Here the call for the stream fails, not a stream already under way.
  core->Fail("StreamVMs", NewError("no leader"));
  EXPECT_EQ(Serve({"GET", "/api/v1/vm"}).code, 500);
}

TEST_F(InstancesTest, OneInstance) {
  AddInstance("i1").Progress = 0.5;
  // When the parameter is repeated, its first value is used.
  auto found = Serve({"GET", "/api/v1/vm?id=i1&id=other"});
  ASSERT_EQ(found.code, 200);
  EXPECT_EQ(found.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(found.json()["body"]["instance_id"], "i1");
  // 0.5 has an exact binary form, so the comparison needs no tolerance.
  EXPECT_EQ(found.json()["body"]["progress"], 0.5);

  auto missing = Serve({"GET", "/api/v1/vm?id=nope"});
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.message(), R"(instance "nope" not found)");
  EXPECT_TRUE(missing.header.Get("Cache-Control").empty());

  // An error other than a missing instance must not be reported as 404.
  core->Fail("GetVMInstance", NewError("deadline"));
  EXPECT_EQ(Serve({"GET", "/api/v1/vm?id=i1"}).code, 500);
}

TEST_F(InstancesTest, Update) {
  AddInstance("i1").Metadata["keep"] = "yes";
  struct Case {
    std::string target;
    std::string body;
    int code;
    std::string message;
  };
  // Four rows are refused and the last one succeeds, which is why one update is expected below.
  // The nested object appears as map[y:1], the way Go prints a map.
  const std::vector<Case> cases = {
      {"/api/v1/vm", "{}", 400, "missing required argument: id"},
      {"/api/v1/vm?id=nope", "{}", 404, "instance nope not found"},
      {"/api/v1/vm?id=i1", "[", 400, "failed to parse json: unexpected EOF"},
      {"/api/v1/vm?id=i1", R"({"metadata":{"x":{"y":1}}})", 400,
       "invalid metadata value map[y:1] for key x. Only strings, booleans and numbers allowed"},
      {"/api/v1/vm?id=i1", R"({"instance_id":"other","name":"new","metadata":{"n":2}})", 200, ""},
  };
  for (const auto& c : cases) {
    auto answer = Serve({"PUT", c.target, c.body});
    EXPECT_EQ(answer.code, c.code) << c.target << " " << c.body;
    EXPECT_EQ(answer.message(), c.message) << c.target << " " << c.body;
    EXPECT_TRUE(answer.header.Get("Cache-Control").empty());
  }
  ASSERT_EQ(core->updates.size(), 1u);
  EXPECT_EQ(core->updates[0].InstanceID, "i1") << "the id comes from the query";
  EXPECT_EQ(core->instances["i1"].Name, "new");

  // An error from the core during an update comes back as 400 with its own text, where reading or
  // terminating an instance answers 500.
  core->Fail("UpdateInstance", NewError("instance is terminating"));
  auto refused = Serve({"PUT", "/api/v1/vm?id=i1", "{}"});
  EXPECT_EQ(refused.code, 400);
  EXPECT_EQ(refused.message(), "instance is terminating");
}

TEST_F(InstancesTest, Terminate) {
  AddInstance("i1");
  struct Case {
    testing::Call call;
    int code;
    std::string message;
  };
  // The order of the rows matters: the first delete of i1 removes it, so the same request then
  // finds nothing and still succeeds. With fail=true that becomes a 404, while fail=yes has no
  // effect. The first two rows both send an empty body and differ in the last field of the call,
  // which decides whether the JSON parser is reached.
  const std::vector<Case> cases = {
      {{"DELETE", "/api/v1/vm", ""}, 400, "no input"},
      {{"DELETE", "/api/v1/vm", "", std::nullopt, true}, 400, "failed to parse json: EOF"},
      {{"DELETE", "/api/v1/vm", "{}"}, 400, "missing required argument: id"},
      {{"DELETE", "/api/v1/vm", R"({"id":"i1"})"}, 200, ""},
      {{"DELETE", "/api/v1/vm", R"({"id":"i1"})"}, 200, "Instance was not found"},
      {{"DELETE", "/api/v1/vm?fail=true", R"({"id":"i1"})"}, 404, R"(instance "i1" not found)"},
      {{"DELETE", "/api/v1/vm?fail=yes", R"({"id":"i1"})"}, 200, "Instance was not found"},
  };
  for (const auto& c : cases) {
    auto answer = Serve(c.call);
    EXPECT_EQ(answer.code, c.code) << c.call.target << " " << c.call.body;
    EXPECT_EQ(answer.message(), c.message) << c.call.target << " " << c.call.body;
  }
  // i1 is already gone by now, so the 500 shows that a failing core is not mistaken for a missing
  // instance.
  core->Fail("TerminateVM", NewError("queue cmd unavailable"));
  EXPECT_EQ(Serve({"DELETE", "/api/v1/vm", R"({"id":"i1"})"}).code, 500);
}

TEST_F(InstancesTest, Restart) {
  AddInstance("i1");
  struct Case {
    std::string body;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"[]", 400, "json: cannot unmarshal array into Go value of type api.RPCRequestRestartVM"},
      {R"({"instance_id":"nope"})", 404, "instance nope not found"},
      {R"({"instance_id":"i1","usb_device":"yubikey","vnc_password":"s3cret"})", 200, ""},
  };
  for (const auto& c : cases) {
    auto answer = Serve({"POST", "/api/v1/rpc/vm/restart", c.body});
    EXPECT_EQ(answer.code, c.code) << c.body;
    EXPECT_EQ(answer.message(), c.message) << c.body;
    // Both headers are expected on the refusals as well as on the success.
    EXPECT_EQ(answer.header.Get("Cache-Control"), "no-store") << c.body;
    EXPECT_EQ(answer.header.Get("Content-Type"), "application/json") << c.body;
  }
  // One entry shows that the two refused rows never reached a restart. The password is recorded as
  // "set", not by its value.
  EXPECT_EQ(core->restarts, std::vector<std::string>{"i1 usb=yubikey vnc=set"});
  core->Fail("RestartVM", NewError("instance i1 is not running"));
  auto refused = Serve({"POST", "/api/v1/rpc/vm/restart", R"({"instance_id":"i1"})"});
  EXPECT_EQ(refused.code, 400);
  EXPECT_EQ(refused.message(), "instance i1 is not running");
}

}  // namespace
}  // namespace kopa::api
