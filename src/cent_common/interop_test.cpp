// The typed stream of every registered task and error type against Go's
// encoding/gob, with the records declared in Go from the data model
// (tests/peers/gopeer/cent_common) and every field filled.
#include <gtest/gtest.h>

#include <functional>

#include "cent_common/errors.h"
#include "cent_common/instance.h"
#include "cent_common/messages.h"
#include "cent_common/queue_requests.h"
#include "cent_common/store.h"
#include "cent_common/task_codec.h"
#include "cent_common/testing/records_testing.h"
#include "platform/gob/gob.h"
#include "response/response.h"
#include "platform/gotext/base64.h"
#include "support/go_peer.h"

namespace kopa::cent_common {
namespace {

using testing::DumpRecord;
using testing::Filler;

// The empty kind stands for no error. The rest are the names of the types in CarriedErrorTypes, so
// a type added there needs an entry here to be tested.
const std::vector<std::string> kErrorKinds = {"", "AgentError", "ScriptError", "WrapperError",
                                              "TemplateMissingError", "WrongStateError"};

// The error kinds worth trying for T: all of them when T holds errors.
template <class T>
std::vector<std::string> ErrorKindsFor() {
  // Fills T twice, with an AgentError and with none, and compares the dumps. They differ only if
  // the error reached some field, so T needs no list of its error fields.
  bool holds_errors = DumpRecord(Filler("AgentError").Filled<T>(std::string(T::kGoName))) !=
                      DumpRecord(Filler("").Filled<T>(std::string(T::kGoName)));
  return holds_errors ? kErrorKinds : std::vector<std::string>{""};
}

// One case: a record type and the error kind of its error fields.
struct Case {
  // For example "StartVmResponse|AgentError", or "QueueQuery|" when the record has no error to
  // fill.
  std::string spec;  // "<Type>|<error kind>", as the peer reads it
  std::function<std::string()> cpp_stream;                           // C++'s stream of the filled record
  std::function<void(const std::string& go_stream)> check_go_stream;  // decodes Go's and compares
};

// Adds one case for each error kind of a task type. Tasks go through a shared_ptr to Task, so the
// stream also carries the registered type name and the decoder must pick the concrete type from
// it.
template <class T>
void AddTaskCases(std::vector<Case>& cases) {
  for (const std::string& kind : ErrorKindsFor<T>()) {
    const std::string name(T::kGoName);
    // Copies kind and name, since the stored functions run long after this loop has ended. The
    // record is filled afresh on each call, so the filler must give the same result each time.
    auto filled = [=] { return Filler(kind).Filled<T>(name); };
    cases.push_back({name + "|" + kind,
                     [=] {
                       std::shared_ptr<Task> task = std::make_shared<T>(filled());
                       return gob::Encode(task).value();
                     },
                     [=](const std::string& stream) {
                       std::shared_ptr<Task> task;
                       Error err = gob::Decode(stream, task);
                       // A fatal assertion leaves only this function, so the loop in the calling
                       // test goes on to the next case.
                       ASSERT_TRUE(err.ok()) << name << "|" << kind << ": " << err.Message();
                       // Proves that the stream rebuilt a T and not some other task before its
                       // fields are compared.
                       auto* typed = dynamic_cast<const T*>(task.get());
                       ASSERT_NE(typed, nullptr) << name;
                       EXPECT_EQ(DumpRecord(*typed), DumpRecord(filled())) << name << "|" << kind;
                     }});
  }
}

// Like AddTaskCases, but encodes the record by its own type, with no Task pointer and so no type
// name to look up.
template <class T>
void AddRecordCases(std::vector<Case>& cases) {
  for (const std::string& kind : ErrorKindsFor<T>()) {
    const std::string name(T::kGoName);
    auto filled = [=] { return Filler(kind).Filled<T>(name); };
    cases.push_back({name + "|" + kind, [=] { return gob::Encode(filled()).value(); },
                     [=](const std::string& stream) {
                       T got;
                       Error err = gob::Decode(stream, got);
                       ASSERT_TRUE(err.ok()) << name << "|" << kind << ": " << err.Message();
                       EXPECT_EQ(DumpRecord(got), DumpRecord(filled())) << name << "|" << kind;
                     }});
  }
}

// Unpacks the type list so that a task type added to TaskMessageTypes is tested without a change
// here.
template <class... T>
void AddTaskCasesFor(std::vector<Case>& cases, TaskTypeList<T...>) {
  (AddTaskCases<T>(cases), ...);
}

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  AddTaskCasesFor(cases, TaskMessageTypes{});
  // Records that are not tasks have no such list, so a new one must be added by hand.
  AddRecordCases<PostRequest>(cases);
  AddRecordCases<ReserveRequest>(cases);
  AddRecordCases<ReserveManyRequest>(cases);
  AddRecordCases<TimoutExtensionRequst>(cases);
  AddRecordCases<QueueQuery>(cases);
  AddRecordCases<Instance>(cases);
  AddRecordCases<FullVmInfo>(cases);
  AddRecordCases<RunScriptResponse>(cases);
  AddRecordCases<JsonScriptResponse>(cases);
  AddRecordCases<VMListItem>(cases);
  AddRecordCases<Node>(cases);
  AddRecordCases<NodeConfig>(cases);
  AddRecordCases<NodeGroup>(cases);
  AddRecordCases<ConfigNodeRequest>(cases);
  AddRecordCases<KVPair>(cases);
  AddRecordCases<DBEvent>(cases);
  AddRecordCases<opts::Disk>(cases);
  AddRecordCases<opts::PortForwarding>(cases);
  AddRecordCases<opts::PortForwardingOverrideWrapper>(cases);
  AddRecordCases<response::Response>(cases);
  return cases;
}

class RecordsInteropTest : public ::testing::Test {
 protected:
  // Runs before each test, so registration has to bear being repeated within one process. Without
  // it the stream's type names could not be matched to C++ types.
  void SetUp() override { RegisterTypes(); }
};

TEST_F(RecordsInteropTest, GoStreamsDecodeToTheSameRecords) {
  std::vector<Case> cases = AllCases();
  std::vector<std::string> specs;
  for (const auto& c : cases) specs.push_back(c.spec);
  // Sends the specs in one call; the peer fills the same records in Go and returns one stream for
  // each, in the same order.
  auto replies = kopa::testing::CallGoPeer("records-gob-fill", specs);
  // Must hold before the loop, which uses one index for both lists.
  ASSERT_EQ(replies.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(replies[i].ok) << cases[i].spec << ": " << replies[i].out;
    cases[i].check_go_stream(replies[i].out);
  }
}

TEST_F(RecordsInteropTest, CppStreamsDecodeInGoToTheSameRecords) {
  std::vector<Case> cases = AllCases();
  std::vector<std::string> inputs;
  // The spec contains no newline, so the first one marks where the binary stream begins.
  for (const auto& c : cases) inputs.push_back(c.spec + "\n" + c.cpp_stream());
  auto replies = kopa::testing::CallGoPeer("records-gob-check", inputs);
  ASSERT_EQ(replies.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    // Expects both a successful call and the text "ok", and does not stop at the first mismatch,
    // so one run reports each failing record.
    EXPECT_TRUE(replies[i].ok && replies[i].out == "ok") << cases[i].spec << ": " << replies[i].out;
  }
}

TEST_F(RecordsInteropTest, EveryCarriedErrorTypeTravelsInStartVmResponse) {
  // Each error kind once more, through the stored text form.
  for (const std::string& kind : kErrorKinds) {
    StartVmResponse filled = Filler(kind).Filled<StartVmResponse>("StartVmResponse");
    auto text = Encode(std::make_shared<StartVmResponse>(filled));
    ASSERT_TRUE(text.ok()) << kind << ": " << text.error().Message();
    // The stored text is Base64 around the raw stream, which is what the peer has to be given.
    auto stream = gotext::Base64Decode(*text);
    ASSERT_TRUE(stream.ok());
    auto reply = kopa::testing::CallGoPeer("records-gob-check", "StartVmResponse|" + kind + "\n" + *stream);
    EXPECT_TRUE(reply.ok) << kind << ": " << reply.out;

    auto back = Decode(*text);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    auto* typed = dynamic_cast<const StartVmResponse*>(back->get());
    ASSERT_NE(typed, nullptr);
    // With the empty kind this checks that the absence of an error survives as well.
    EXPECT_EQ(typed->Err.TypeName(), filled.Err.TypeName());
    EXPECT_EQ(typed->Err.Message(), filled.Err.Message());
    if (!kind.empty()) {
      ASSERT_TRUE(typed->StartupScriptResponse.has_value());
      // The filler puts two errors in the list; checking the second shows that entries after the
      // first keep their type too.
      ASSERT_EQ(typed->StartupScriptResponse->Errors.size(), 2u);
      EXPECT_EQ(typed->StartupScriptResponse->Errors[1].TypeName(), "*cent_common." + kind);
    }
  }
}

TEST_F(RecordsInteropTest, PriorityStaysOutOfTheStream) {
  auto req = std::make_shared<StartVmRequest>(Filler("").Filled<StartVmRequest>("StartVmRequest"));
  // Set after filling, so the record differs from a fresh one in its priority alone.
  req->SetPriority(5);
  auto text = Encode(req);
  ASSERT_TRUE(text.ok());
  auto back = Decode(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)->GetPriority(), 0u);
  EXPECT_EQ((*back)->GetRequestId(), req->RequestId);
  // The dumps match although the priorities are 5 and 0, so the dump does not cover priority and
  // the check above is needed.
  EXPECT_EQ(DumpRecord(*dynamic_cast<const StartVmRequest*>(back->get())), DumpRecord(*req));
}

TEST_F(RecordsInteropTest, ZeroValuesArriveAbsent) {
  // A present resize choice of false and a present zero VCPU arrive absent, in
  // C++ and in Go alike.
  auto req = std::make_shared<StartVmRequest>();
  req->RequestId = "r-1";
  // These three are set to zero values on purpose, not left unset, to show that the stream cannot
  // keep the difference.
  req->Disk.SkipContainerResize = false;
  req->VCPU = 0;
  req->Group = "";
  auto text = Encode(req);
  ASSERT_TRUE(text.ok());
  auto back = Decode(*text);
  ASSERT_TRUE(back.ok());
  auto* typed = dynamic_cast<const StartVmRequest*>(back->get());
  ASSERT_NE(typed, nullptr);
  EXPECT_FALSE(typed->Disk.SkipContainerResize.has_value());
  // With the choice absent, a resize still counts as requested.
  EXPECT_TRUE(typed->Disk.IsContainerResizeRequested());
  EXPECT_FALSE(typed->VCPU.has_value());
  EXPECT_FALSE(typed->Group.has_value());

  auto go = kopa::testing::CallGoPeer("records-gob-json", "StartVmRequest\n" + gotext::Base64Decode(*text).value());
  ASSERT_TRUE(go.ok) << go.out;
  // Go shows the lost VCPU as null, not 0, and the Disk object below has no key for the resize
  // choice.
  EXPECT_NE(go.out.find("\"VCPU\":null"), std::string::npos) << go.out;
  EXPECT_NE(go.out.find("\"Disk\":{\"size\":\"\"}"), std::string::npos) << go.out;
}

TEST_F(RecordsInteropTest, EncodeAndDecodeEdges) {
  // A null task is stored as empty text, and empty text reads back as a null task with no error.
  // Callers must therefore check the pointer as well as the result.
  EXPECT_EQ(Encode(nullptr).value(), "");
  auto none = Decode("");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
  EXPECT_FALSE(Decode("not base64!").ok());

  // An error type the stream cannot carry cannot be written.
  auto resp = std::make_shared<TerminateVmResponse>();
  // ValidationError is not among CarriedErrorTypes, so encoding must fail and not drop the error
  // silently.
  resp->Err = NewValidationError("bad");
  EXPECT_FALSE(Encode(resp).ok());

  // A stream naming a type nobody registered cannot be read.
  auto stream = gob::Encode(std::shared_ptr<Task>(std::make_shared<NodeUnregister>())).value();
  size_t at = stream.find("*cent_common.NodeUnregister");
  ASSERT_NE(at, std::string::npos);
  // Overwrites the last letter of the name, at offset 26 of its 27 characters. The length stays
  // the same, so the length counts in the stream still hold and the unknown name is the only thing
  // wrong.
  stream[at + std::string("*cent_common.NodeUnregiste").size()] = 'X';
  auto bad = Decode(gotext::Base64Encode(stream));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("NodeUnregisteX"), std::string::npos) << bad.error().Message();

  // A registered type that is not a task does not decode as one.
  std::shared_ptr<Task> as_task;
  // The stream itself is valid and its type is known; decoding fails only because an AgentError
  // does not fit a Task pointer.
  auto err_stream = gob::Encode(Error(MakeError<AgentError>("x", 1))).value();
  EXPECT_FALSE(gob::Decode(err_stream, as_task).ok());
}

}  // namespace
}  // namespace kopa::cent_common
