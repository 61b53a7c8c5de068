/*
 * Checks lookups by type and by identity through wrapped and joined errors, then Result as the
 * holder of a value or an error. A typed error made for the tests sits at different depths, so a
 * lookup must pass through both kinds of node to reach it. The tests put the cause's text into
 * each wrapper's text themselves, since WrapError stores the text it is given.
 */
#include "platform/base/error.h"

#include <gtest/gtest.h>

#include "platform/base/result.h"

namespace kopa {
namespace {

// It has a field of its own, so a test can check that As returned the right object and not just
// the right type. It has no cause and therefore ends a chain.
class NotFound final : public ErrorNode {
 public:
  explicit NotFound(std::string what) : what_(std::move(what)) {}
  std::string Message() const override { return what_ + " not found"; }
  std::string TypeName() const override { return "*test.NotFound"; }
  const std::string& what() const { return what_; }

 private:
  std::string what_;
};

TEST(ErrorTest, TypedErrorIsFoundThroughWrapping) {
  Error base = MakeError<NotFound>("node n1");
  Error wrapped = WrapError("get failed: " + base.Message(), base);
  Error outer = WrapError("handler: " + wrapped.Message(), wrapped);

  EXPECT_EQ(outer.Message(), "handler: get failed: node n1 not found");
  EXPECT_EQ(outer.TypeName(), "*fmt.wrapError");
  ASSERT_NE(outer.As<NotFound>(), nullptr);
  EXPECT_EQ(outer.As<NotFound>()->what(), "node n1");
  EXPECT_TRUE(outer.Is(base));
  // The search goes from wrapper to cause only; an inner error knows nothing of what wraps it.
  EXPECT_FALSE(base.Is(outer));
}

TEST(ErrorTest, SentinelsCompareByIdentityNotText) {
  Error sentinel = NewError("key not found");
  // Each NewError call creates its own node, so an equal text does not make this the sentinel.
  Error look_alike = NewError("key not found");
  EXPECT_TRUE(WrapError("x: key not found", sentinel).Is(sentinel));
  EXPECT_FALSE(WrapError("x: key not found", look_alike).Is(sentinel));
  EXPECT_EQ(NewError("plain").As<NotFound>(), nullptr);
}

TEST(ErrorTest, OkErrorAndWrapOfOkCause) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.TypeName(), "<nil>");
  EXPECT_TRUE(ok.Is(Error()));
  Error wrapped = WrapError("no cause", Error());
  EXPECT_FALSE(wrapped.ok());
  EXPECT_TRUE(wrapped.Unwrap().ok());
  EXPECT_EQ(wrapped.TypeName(), "*errors.errorString");
}

TEST(ErrorTest, JoinedErrorKeepsEveryMemberFindable) {
  Error sentinel = NewError("session does not exist");
  Error first = WrapError("SuperUser: bad password", NewError("bad password"));
  Error second = WrapError("Session: " + sentinel.Message(), sentinel);
  Error third = WrapError("ClientCert: node n1 not found", MakeError<NotFound>("node n1"));

  // The ok error in second place is skipped, leaving three texts with two line feeds between them.
  Error joined = JoinErrors({first, Error(), second, third});
  EXPECT_EQ(joined.Message(), "SuperUser: bad password\nSession: session does not exist\nClientCert: node n1 not found");
  EXPECT_EQ(joined.TypeName(), "*errors.joinError");
  EXPECT_TRUE(joined.Is(sentinel));
  EXPECT_TRUE(joined.Is(third));
  ASSERT_NE(joined.As<NotFound>(), nullptr);
  EXPECT_EQ(joined.As<NotFound>()->what(), "node n1");
  // A join is no single-cause chain: Unwrap gives nothing, as in Go.
  EXPECT_TRUE(joined.Unwrap().ok());

  // Wrapping a join keeps its members findable; a join of a join too.
  Error outer = WrapError("authenticate: " + joined.Message(), joined);
  EXPECT_TRUE(outer.Is(sentinel));
  // The path to the typed error runs join, wrapper, join, wrapper, NotFound.
  EXPECT_NE(JoinErrors({NewError("x"), outer}).As<NotFound>(), nullptr);
  EXPECT_FALSE(joined.Is(NewError("session does not exist")));
}

TEST(ErrorTest, JoinOfNothingFailedIsOk) {
  EXPECT_TRUE(JoinErrors({}).ok());
  EXPECT_TRUE(JoinErrors({Error(), Error()}).ok());
  Error one = NewError("only");
  // A single failure still gets a joined node around it, so one is found as a member and not as
  // the error itself.
  Error joined = JoinErrors({Error(), one});
  EXPECT_EQ(joined.Message(), "only");
  EXPECT_TRUE(joined.Is(one));
}

TEST(ResultTest, HoldsValueOrError) {
  Result<std::string> good(std::string("v"));
  // ASSERT stops the test here, since reading the value of a failed Result would throw.
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "v");
  EXPECT_TRUE(good.error().ok());

  Result<std::string> bad(NewError("boom"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "boom");
  EXPECT_EQ(bad.value_or("fallback"), "fallback");
}

}  // namespace
}  // namespace kopa
