/*
 * Holds Match to the answers of Go's own matcher. All pattern and name pairs go to the Go helper
 * in one call, and its replies are read back by index, so each must stand at its case's position.
 * Both results and error texts are compared.
 */
#include "platform/filepath/match.h"

#include <gtest/gtest.h>

#include "support/go_peer.h"

namespace kopa::platform::filepath {
namespace {

struct Case {
  std::string pattern;
  std::string name;
};

// Go's own answers decide; the cases cover every branch of the grammar,
// including the malformed classes that fnmatch(3) would take literally.
TEST(MatchTest, AgreesWithGo) {
  // Some pairs turn on when the malformed part is reached. For "a[" and "x" the first byte fails,
  // but the chunk is read to its end and the error reported. For "x*[" and "y" the chunk "x" fails
  // before the one with "[" is read, so the answer is false.
  const std::vector<Case> cases = {
      {"abc", "abc"},        {"*", "abc"},          {"*c", "abc"},         {"a*", "a"},
      {"a*", "abc"},         {"a*", "ab/c"},        {"a*/b", "abc/b"},     {"a*/b", "a/c/b"},
      {"a*b*c*d*e*/f", "axbxcxdxe/f"},              {"a*b*c*d*e*/f", "axbxcxdxexxx/f"},
      {"a*b?c*x", "abxbbxdbxebxczzx"},              {"a*b?c*x", "abxbbxdbxebxczzy"},
      {"ab[c]", "abc"},      {"ab[b-d]", "abc"},    {"ab[e-g]", "abc"},    {"ab[^c]", "abc"},
      {"ab[^b-d]", "abc"},   {"ab[^e-g]", "abc"},   {"a\\*b", "a*b"},      {"a\\*b", "ab"},
      {"a?b", "a☺b"},        {"a[^a]b", "a☺b"},     {"a???b", "a☺b"},      {"a[^a][^a][^a]b", "a☺b"},
      {"[a-ζ]*", "α"},       {"*[a-ζ]", "A"},       {"a?b", "a/b"},        {"a*b", "a/b"},
      {"[\\]a]", "]"},       {"[\\-]", "-"},        {"[x\\-]", "x"},       {"[x\\-]", "-"},
      {"[x\\-]", "z"},       {"[\\-x]", "x"},       {"[\\-x]", "-"},       {"[\\-x]", "a"},
      {"[]a]", "]"},         {"[-]", "-"},          {"[x-]", "x"},         {"[x-]", "-"},
      {"[x-]", "z"},         {"[-x]", "x"},         {"[-x]", "-"},         {"[-x]", "a"},
      {"\\", "a"},           {"[a-b-c]", "a"},      {"[", "a"},            {"[^", "a"},
      {"[^bc", "a"},         {"a[", "a"},           {"a[", "ab"},          {"a[", "x"},
      {"a/b[", "x"},         {"*x", "xxx"},         {"st*", "store"},      {"st*", "state"},
      {"st*", "cluster"},    {"store", "store"},    {"sto?e", "store"},    {"[st]tore", "store"},
      {"", ""},              {"", "a"},             {"x*[", "y"},          {"a\xff", "a\xff"},
      {"[\xff]", "\xff"},
  };
  std::vector<std::string> inputs;
  // A NUL parts the two strings, as none of the patterns or names holds one.
  for (const auto& c : cases) inputs.push_back(c.pattern + std::string(1, '\0') + c.name);
  auto replies = kopa::testing::CallGoPeer("filepath_match", inputs);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("pattern " + cases[i].pattern + " name " + cases[i].name);
    Result<bool> got = Match(cases[i].pattern, cases[i].name);
    if (replies[i].ok) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      // Go's answer arrives as text, so the bool is spelled the same way.
      EXPECT_EQ(*got ? "true" : "false", replies[i].out);
    } else {
      ASSERT_FALSE(got.ok()) << "Go reports " << replies[i].out;
      EXPECT_EQ(got.error().Message(), replies[i].out);
    }
  }
}

// The comparison with Go checks only the error's text; this checks that callers can recognise it
// with Is.
TEST(MatchTest, BadPatternIsTheSentinel) {
  Result<bool> got = Match("a[", "x");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrBadPattern()));
}

}  // namespace
}  // namespace kopa::platform::filepath
