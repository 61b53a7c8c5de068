#include "cent_common/redact.h"

#include <gtest/gtest.h>

#include "cent_common/messages.h"
#include "platform/gotext/print.h"

namespace kopa::cent_common {
namespace {

FullVmInfo Vm(const std::string& password) {
  FullVmInfo vm;
  vm.Brief.Id = "vm-1";
  vm.VncPassword = password;
  return vm;
}

// Passwords nested in lists and optional records are found; empty ones and
// other fields stay as they were.
TEST(RedactSecretsTest, EveryDepth) {
  NodeStatusUpdate report;
  report.NodeId = "n1";
  report.VMs = {Vm("hunter2"), Vm("")};
  RedactSecrets(report);
  EXPECT_EQ(report.VMs[0].VncPassword, kRedacted);
  EXPECT_EQ(report.VMs[1].VncPassword, "") << "nothing to hide";
  EXPECT_EQ(report.VMs[0].Brief.Id, "vm-1");
  EXPECT_EQ(report.NodeId, "n1");

  StartVmResponse answer;
  answer.VmInfo = Vm("hunter2");
  RedactSecrets(answer);
  EXPECT_EQ(answer.VmInfo->VncPassword, kRedacted);

  StartVmRequest start;
  start.Script = "c2VjcmV0";
  start.VncPassword = "pw";
  start.RequestId = "r1";
  RedactSecrets(start);
  EXPECT_EQ(start.Script, std::optional<std::string>(kRedacted));
  EXPECT_EQ(start.VncPassword, std::optional<std::string>(kRedacted));
  EXPECT_EQ(start.RequestId, "r1");
  EXPECT_EQ(gotext::Sprintf("%v", start).find("c2VjcmV0"), std::string::npos);

  SaveImageRequest save;
  save.Script = "echo secret";
  RedactSecrets(save);
  EXPECT_EQ(save.Script, kRedacted);
}

}  // namespace
}  // namespace kopa::cent_common
