/*
 * Checks Join, and through it Clean, against a Go peer process instead of hand-written results, so
 * a new case needs only its two inputs.
 */
#include "platform/filepath/path.h"

#include <gtest/gtest.h>

#include "support/go_peer.h"

namespace kopa::platform::filepath {
namespace {

TEST(PathTest, JoinAndCleanAgreeWithGo) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".", "x.log"},        {"", "x.log"},          {"", ""},              {"logs", "x"},
      {"logs/", "x"},        {"./logs//", "x"},      {"/var/log", "x"},     {"/", "x"},
      {"a/b/..", "c"},       {"a/../..", "c"},       {"../a", "../b"},      {"/..", "x"},
      {"a/./b/.", "."},      {"a", ".."},            {"abc/def", "../../.."}, {"/a/b", "../../../c"},
      {"a//b", "c//d/"},     {"..", ".."},           {"x", ""},             {"a/b/c", "../../d/./e"},
  };
  std::vector<std::string> inputs;
  // A NUL byte separates the two parts, so empty ones stay distinguishable. It is built with a
  // count because a "\0" literal would append nothing.
  for (const auto& [dir, name] : cases) inputs.push_back(dir + std::string(1, '\0') + name);
  auto replies = kopa::testing::CallGoPeer("filepath_join", inputs);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first + " + " + cases[i].second);
    // Stops before comparing output from a failed reply.
    ASSERT_TRUE(replies[i].ok);
    EXPECT_EQ(Join(cases[i].first, cases[i].second), replies[i].out);
  }
}

}  // namespace
}  // namespace kopa::platform::filepath
