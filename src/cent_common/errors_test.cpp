/*
 * Checks the text and type name of the typed errors, and how Error::As finds them behind wrapped
 * causes. The first test is a table over the concrete types, built through the factories where
 * they exist. The others show that the search goes by the exact type of a node, so a shared base
 * or an embedded record does not make two types match.
 */
#include "cent_common/errors.h"

#include <gtest/gtest.h>

namespace kopa::cent_common {
namespace {

TEST(TypedErrorsTest, TextsAndTypeNames) {
  struct Case {
    Error err;
    std::string text, type;
  } cases[] = {
      {MakeError<AgentError>("disk busy", 3), "disk busy", "*cent_common.AgentError"},
      {MakeError<ScriptError>(AgentError("script failed", 7)), "script failed", "*cent_common.ScriptError"},
      {MakeError<WrapperError>("disk full", "IOError"), "disk full (IOError)", "*cent_common.WrapperError"},
      {MakeError<WrapperError>("", ""), " ()", "*cent_common.WrapperError"},
      {MakeError<TemplateMissingError>("t-1"), "template t-1 was not found", "*cent_common.TemplateMissingError"},
      {MakeError<WrongStateError>("busy"), "busy", "*cent_common.WrongStateError"},
      {NewValidationError("bad tag"), "bad tag", "*cent_common.ValidationError"},
      {NewValidationErrorf("invalid tag %q for %d nodes", "v 1", 3), "invalid tag \"v 1\" for 3 nodes",
       "*cent_common.ValidationError"},
      {NewAccessDeniedError("no access"), "no access", "*cent_common.AccessDeniedError"},
      {NewHTTPNotFoundError("missing"), "missing", "*cent_common.HTTPNotFoundError"},
      {NewHTTPError("bad gateway"), "bad gateway", "*cent_common.HTTPError"},
      {NewHTTPClientRequestError("conflict", 409), "conflict", "*cent_common.HTTPClientRequestError"},
      {MakeError<ConfigurationError>("No authentication methods configured"),
       "No authentication methods configured", "*cent_common.ConfigurationError"},
      {NewErrorNodeNotFound("node-7"), "node node-7 not found", "*cent_common.ErrNodeNotFound"},
  };
  // The type names are fixed text, as the stream uses them to tell which type it carries, so
  // renaming one here would break stored data.
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Message(), c.text) << c.type;
    EXPECT_EQ(c.err.TypeName(), c.type);
  }
}

TEST(TypedErrorsTest, FoundThroughWrappedCauses) {
  Error validation = NewValidationError("invalid tag");
  // WrapError takes the full text of the new error, so the cause's message is joined in by hand;
  // the cause itself is passed on for As to find.
  Error wrapped = WrapError("start failed: " + validation.Message(), validation);
  Error outer = WrapError("request: " + wrapped.Message(), wrapped);
  EXPECT_EQ(outer.Message(), "request: start failed: invalid tag");
  ASSERT_NE(outer.As<ValidationError>(), nullptr);
  EXPECT_EQ(outer.As<AccessDeniedError>(), nullptr);  // same base record, other type
  EXPECT_EQ(outer.As<WrongStateError>(), nullptr);

  Error http = NewHTTPClientRequestError("conflict", 409);
  Error around = WrapError("registry: conflict", http);
  ASSERT_NE(around.As<HTTPClientRequestError>(), nullptr);
  // The status survives wrapping because As returns the original node, not a copy of its text.
  EXPECT_EQ(around.As<HTTPClientRequestError>()->GetStatusCode(), 409);
  EXPECT_EQ(around.As<HTTPError>(), nullptr);
}

TEST(TypedErrorsTest, ScriptErrorCarriesTheAgentCodeButIsNotAnAgentError) {
  // The code sits in the embedded record, so it is reached through the ScriptError and its Agent
  // member.
  Error err = MakeError<ScriptError>(AgentError("script failed", kAgentErrorCodeCancelled));
  ASSERT_NE(err.As<ScriptError>(), nullptr);
  EXPECT_EQ(err.As<ScriptError>()->Agent.Code, 5);
  EXPECT_EQ(err.As<AgentError>(), nullptr);  // embedding is not a subtype
}

}  // namespace
}  // namespace kopa::cent_common
