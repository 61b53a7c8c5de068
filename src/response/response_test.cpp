/*
 * Checks the envelope text and the reply writers, for the larger part against a Go peer that
 * encodes the same values, so that clients see identical bytes from both. A recorder stands in for
 * the connection and keeps the status code and body a writer produced. The logging of internal
 * errors is checked in a child process, because it sets up klog and reads standard error.
 */
#include "response/response.h"

#include <gtest/gtest.h>

#include "klog/klog.h"
#include "klog/testing.h"
#include "platform/http/recorder.h"
#include "support/go_peer.h"
#include "utils/flag/flags.h"

namespace kopa::response {
namespace {

// The HTTP layer's recording response writer.
using Recorder = platform::http::ResponseRecorder;

// Go's json.Encoder output for the same envelope.
std::string GoEnvelope(std::string_view status, std::string_view message,
                       std::optional<std::string_view> body = std::nullopt) {
  // The peer takes four fields parted by NUL bytes: status, message, a flag and the body. The flag
  // is needed because an absent body and an empty one would both arrive as empty text.
  std::string input = std::string(status) + '\0' + std::string(message) + '\0' + (body ? "1" : "0") + '\0' +
                      std::string(body.value_or(""));
  auto reply = kopa::testing::CallGoPeer("records-envelope", input);
  EXPECT_TRUE(reply.ok) << reply.out;
  return reply.out;
}

// Progress is a float on purpose: 0.4f must be written as 0.4, the shortest text for 32 bits, and
// not as 0.4000000059604645, which is what widening it to double would give.
struct Record {
  static constexpr std::string_view kGoName = "Record";
  std::string Name;
  float Progress = 0;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Name", self.Name, {.json = "name"});
    v("Progress", self.Progress, {.json = "progress"});
  }
};

// The third case covers what Go's encoder escapes or replaces: HTML characters, quotes, U+2028 and
// a byte that is not valid UTF-8. The last one shows that the body text "null" is a body that is
// present, unlike nullopt.
TEST(ResponseTest, EnvelopesAsGoWritesThem) {
  struct Case {
    std::string status, message;
    std::optional<std::string> body;
  } cases[] = {
      {"FAIL", "Internal server error", std::nullopt},
      {"FAIL", "", std::nullopt},
      {"FAIL", "bad <tag> & \"quote\" \u2028 \xff end", std::nullopt},
      {"OK", "", std::string("{\"name\":\"a\",\"progress\":0.4}")},
      {"OK", "", std::string("[1,2,3]")},
      {"OK", "", std::string("null")},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> body;
    if (c.body) body = *c.body;
    EXPECT_EQ(EnvelopeJson(c.status, c.message, body), GoEnvelope(c.status, c.message, body)) << c.message;
  }
}

// Each row runs one writer on a fresh recorder. An empty message is replaced by Forbidden but kept
// by NotFound, and an Error that is ok still gives 500, with nothing logged.
TEST(ResponseTest, FailureWriters) {
  struct Case {
    std::function<void(Recorder&)> write;
    int code;
    std::string message;
  } cases[] = {
      {[](Recorder& w) { BadRequest(w, "missing required argument: id"); }, 400, "missing required argument: id"},
      {[](Recorder& w) { ClientRequestError(w, 409, "conflict"); }, 409, "conflict"},
      {[](Recorder& w) { Unauthorized(w); }, 401, "Authentication Required"},
      {[](Recorder& w) { Forbidden(w, ""); }, 403, "Forbidden"},
      {[](Recorder& w) { Forbidden(w, "no access to group qa"); }, 403, "no access to group qa"},
      {[](Recorder& w) { NotFound(w, ""); }, 404, ""},
      {[](Recorder& w) { NotFound(w, "instance x not found"); }, 404, "instance x not found"},
      {[](Recorder& w) { InternalError(w, Error()); }, 500, "Internal server error"},
      {[](Recorder& w) {
         // The store's error is wrapped here, so the 503 depends on InternalError searching the
         // chain with Is; comparing only the outermost error would give 500.
         InternalError(w, gotext::Errorf("failed to save instance: %w", platform::etcd::ErrNoSpace()));
       },
       503, "The store is out of space and refuses writes; try again later"},
      {[](Recorder& w) { InternalError(w, NewError("etcdserver: request timed out")); }, 500, "Internal server error"},
  };
  for (const auto& c : cases) {
    Recorder w;
    c.write(w);
    EXPECT_EQ(w.code, c.code) << c.message;
    EXPECT_EQ(w.body, GoEnvelope("FAIL", c.message)) << c.message;
    EXPECT_EQ(w.body.find("\"body\""), std::string::npos);
  }
}

TEST(ResponseTest, SuccessCarriesTheBody) {
  Recorder w;
  Success(w, Record{"vm <1>", 0.4f});
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, GoEnvelope("OK", "", gotext::MarshalJson(Record{"vm <1>", 0.4f}).value()));
  // The closing brace in the searched text proves that no further digits follow 0.4.
  EXPECT_NE(w.body.find("\"progress\":0.4}"), std::string::npos) << w.body;

  Recorder created;
  Success(created, std::vector<std::string>{"a"}, 201);
  EXPECT_EQ(created.code, 201);
}

TEST(ResponseTest, DecodesAnEnvelope) {
  Response r;
  ASSERT_TRUE(gotext::UnmarshalJson("{\"status\":\"OK\",\"message\":\"\",\"body\":{\"id\":7}}", r).ok());
  EXPECT_EQ(r.GetStatus(), "OK");
  EXPECT_EQ(r.GetMessage(), "");
  EXPECT_EQ(r.GetBody()["id"], 7);
  Response fail;
  // A reply without a body leaves Body null, and omitempty drops it again on writing, so the
  // envelope survives the round trip. MarshalJson adds no line break, unlike Go's encoder, hence
  // the one appended below.
  ASSERT_TRUE(gotext::UnmarshalJson("{\"status\":\"FAIL\",\"message\":\"x\"}", fail).ok());
  EXPECT_TRUE(fail.GetBody().is_null());
  EXPECT_EQ(gotext::MarshalJson(fail).value() + "\n", GoEnvelope("FAIL", "x"));
}

TEST(ResponseTest, Messages) {
  EXPECT_EQ(MsgMissingRequiredArgument("id"), "missing required argument: id");
  EXPECT_EQ(MsgFailedToParseJson(NewError("unexpected end of JSON input")),
            "failed to parse json: unexpected end of JSON input");
  EXPECT_EQ(ErrMissingRequiredArgument().Message(), "missing required argument");
  EXPECT_EQ(ErrFailedToParseJson().Message(), "failed to parse json");
}

TEST(ResponseDeathTest, InternalErrorLogsTheCauseAtTheCallersLine) {
  // The threadsafe style starts the test binary afresh for the child instead of only forking, so
  // threads already running here cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 3 only if the reply was a 500, which carries that check to the parent.
  // The pattern wants this test's file name in the log line, so it fails if InternalError reports
  // its own location.
  EXPECT_EXIT(
      {
        utils::flag::FlagSet set("response_test", utils::flag::ContinueOnError);
        klog::InitFlags(&set);
        (void)set.Parse({"-logtostderr"});
        Recorder w;
        InternalError(w, NewError("store unreachable"));  // this line is logged
        klog::Flush();
        std::exit(w.code == 500 ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "E.* response_test.cpp:[0-9]+\\] store unreachable\n");
}

}  // namespace
}  // namespace kopa::response
