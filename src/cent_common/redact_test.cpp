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

// The record as a log line shows it, after redaction: both print forms.
template <class T>
std::string Printed(T record) {
  RedactSecrets(record);
  return gotext::Sprintf("%v", record) + "\n" + gotext::Sprintf("%+v", record);
}

// Every secret field, in each record kind that carries it, is gone from the
// printed forms while the record's other fields stay.
TEST(RedactSecretsTest, PrintedFormsTable) {
  const std::string secret = "canary-7f3a";
  const std::string connection = "vnc://:" + secret + "@10.0.0.5:5900";
  NodeStatusUpdate password;
  password.NodeId = "n1";
  password.VMs = {Vm(secret)};
  NodeStatusUpdate connected;
  connected.NodeId = "n1";
  connected.VMs = {Vm("")};
  connected.VMs[0].VncConnectionString = connection;
  StartVmResponse answer;
  answer.RequestId = "n1";
  answer.VmInfo = Vm("");
  answer.VmInfo->VncConnectionString = connection;
  StartVmRequest start;
  start.RequestId = "n1";
  start.VncPassword = secret;
  start.Script = secret;
  SaveImageRequest save;
  save.RequestId = "n1";
  save.Script = secret;
  const std::pair<std::string, std::string> cases[] = {
      {"VM password in a status report", Printed(password)},
      {"VM connection string in a status report", Printed(connected)},
      {"VM connection string in a start answer", Printed(answer)},
      {"start request password and script", Printed(start)},
      {"save request script", Printed(save)},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_EQ(text.find(secret), std::string::npos) << name << ": " << text;
    EXPECT_NE(text.find(kRedacted), std::string::npos) << name << ": " << text;
    EXPECT_NE(text.find("n1"), std::string::npos) << name << ": other fields stay";
  }
}

}  // namespace
}  // namespace kopa::cent_common
