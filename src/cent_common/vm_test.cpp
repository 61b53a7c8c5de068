/*
 * Checks the switch texts, the stopped state and the script report against literal values, without
 * a node or any other setup.
 */
#include "cent_common/vm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cent_common/errors.h"

namespace kopa::cent_common {
namespace {

TEST(ForceOnOffSwitchTest, AnyLetterCase) {
  struct Case {
    std::string s;
    // valid is true exactly where on or off is; "on" and "forceon " with its trailing space match
    // neither.
    bool on, off, valid;
  } cases[] = {
      {"forceon", true, false, true}, {"ForceOn", true, false, true},  {"FORCEON", true, false, true},
      {"ForceOff", false, true, true}, {"forceoff", false, true, true}, {"on", false, false, false},
      {"", false, false, false},        {"forceon ", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsForceOn(c.s), c.on) << c.s;
    EXPECT_EQ(IsForceOff(c.s), c.off) << c.s;
    EXPECT_EQ(ForceOnOffSwitchValid(c.s), c.valid) << c.s;
  }
}

TEST(FullVmInfoTest, IsStopped) {
  // nullopt stands for a VM without a record, which must not count as stopped.
  EXPECT_FALSE(IsStopped(std::nullopt));
  FullVmInfo info;
  info.Brief.Status = "running";
  EXPECT_FALSE(IsStopped(info));
  info.Brief.Status = "stopped";
  EXPECT_TRUE(IsStopped(info));
}

TEST(RunScriptResponseTest, JsonReportKeepsErrorTextsInOrder) {
  RunScriptResponse r;
  r.ReturnCode = 2;
  r.DidTimeout = true;
  r.Stdout = "out";
  r.Stderr = "err";
  // The two kinds word themselves differently: the script error gives just its message, the
  // wrapper error adds its second argument in brackets.
  r.Errors = {MakeError<ScriptError>(AgentError("script failed", 1)), MakeError<WrapperError>("disk full", "IOError")};
  JsonScriptResponse j = r.ToJsonReport();
  EXPECT_EQ(j.ReturnCode, 2);
  EXPECT_TRUE(j.DidTimeout);
  EXPECT_EQ(j.Stdout, "out");
  EXPECT_EQ(j.Stderr, "err");
  EXPECT_THAT(j.Errors, ::testing::ElementsAre("script failed", "disk full (IOError)"));
}

}  // namespace
}  // namespace kopa::cent_common
