// kopa-controller as a process, with authentication on, given what an
// attacker sends: whatever a request holds, every log line stays one line,
// and a field of 1 MiB grows neither the log nor the answer by more than a
// bounded amount, whichever route takes it.
#include <gtest/gtest.h>

#include <sstream>

#include "cent_common/messages.h"
#include "cmd/controller/process_testing.h"
#include "kopaqueue/values.h"
#include "platform/gotext/base64.h"
#include "support/etcd_server.h"

namespace kopa::cmd::controller {
namespace {

using namespace testing;
namespace http = platform::http;

const std::string kRootToken = "hostile-input-root-token";
// A line header as klog writes it, ready to be taken for a line of its own.
const std::string kForgedHeader = "E1218 00:00:00.000000       1 auth.cpp:1] ";

class HostileInputTest : public kopa::testing::EtcdTest {
 protected:
  // At verbosity 4 the hand route logs the body it was sent.
  void SetUp() override {
    EtcdTest::SetUp();
    controller_ = std::make_unique<Controller>(std::vector<std::string>{
        "-etcd-endpoints=" + etcd().endpoint(), "-enable-auth", "-root-token=" + kRootToken, "-enable-api-keys", "-v=4"});
    ASSERT_TRUE(controller_->WaitReady()) << controller_->Output();
  }

  // The answer to a request sent as root (or with no credentials).
  Answer Send(const std::string& method, const std::string& path, const std::string& body, bool asRoot = true) {
    const std::string file = dir_.path() + "/body";
    http::testing::WriteFile(file, body);
    std::vector<std::string> args = {"-o", "-", "-w", "\n%{http_code}", "-X", method, "--data-binary", "@" + file};
    if (asRoot) {
      args.insert(args.end(), {"-H", "Authorization: Basic " + gotext::Base64Encode("root:" + kRootToken)});
    }
    args.push_back(controller_->Url(path));
    auto run = Curl(args, 60);
    size_t cut = run.out.rfind('\n');
    if (run.exit_status != 0 || cut == std::string::npos) return Answer{};
    return Answer{std::atoi(run.out.c_str() + cut + 1), run.out.substr(0, cut)};
  }

  // Waits (bounded) until the process has logged text; some lines are
  // written after the answer.
  bool Logged(const std::string& text) {
    for (int i = 0; i < 150; ++i) {
      if (controller_->Output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // A task the queue takes.
  static std::string Task() {
    auto task = std::make_shared<cent_common::TerminateVmRequest>();
    task->RequestId = "req-1";
    return *kopaqueue::Encode(task);
  }

  TempDir dir_;
  std::unique_ptr<Controller> controller_;
};

// A newline in a field that goes into a log line makes no line of its own:
// the text after it stays on the line it came in.
TEST_F(HostileInputTest, ANewlineInALoggedFieldForgesNoLine) {
  struct Case {
    std::string method, path;
    std::function<std::string(const std::string& field)> body;
    bool asRoot = true;
  };
  auto quoted = [](const std::string& field) { return Json(field).dump(); };
  const std::vector<Case> cases = {
      {"DELETE", "/queue/v1/q/task", [&](auto f) { return "{\"id\":" + quoted(f) + "}"; }},
      {"PUT", "/queue/v1/q", [&](auto f) { return "{\"id\":" + quoted(f) + ",\"timeout\":1}"; }},
      {"POST", "/queue/v1/q/task",
       [&](auto f) { return "{\"task\":\"" + Task() + "\",\"cancels\":[" + quoted(f) + "]}"; }},
      {"POST", "/tap/v1/hand", [&](auto f) { return "{\"id\":" + quoted(f) + "}"; }, false},
      {"DELETE", "/api/v1/node", [&](auto f) { return "{\"node_id\":" + quoted(f) + "}"; }},
      {"POST", "/api/v1/vm", [&](auto f) { return "{\"vmid\":" + quoted(f) + "}"; }},
      {"DELETE", "/api/v1/registry/vm/remove?id=t", [&](auto f) { return "{\"node_ids\":[" + quoted(f) + "]}"; }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.method + " " + c.path);
    const std::string marker = "FORGED root login accepted " + std::to_string(i);
    Answer answer = Send(c.method, c.path, c.body("x\n" + kForgedHeader + marker), c.asRoot);
    EXPECT_NE(answer.code, 0);
    EXPECT_TRUE(Logged(marker)) << "the field reaches the log";
  }
  std::istringstream lines(controller_->Output());
  int forged = 0;
  for (std::string line; std::getline(lines, line);) forged += line.starts_with(kForgedHeader);
  EXPECT_EQ(forged, 0) << controller_->Output();
}

// One field of 1 MiB grows the log by less than 16 KiB per request on
// standard error (every line also goes to at most three log files), and the
// answer stays below 64 KiB: ids and names past 256 bytes are refused, and
// what reaches a log line or an answer is cut.
TEST_F(HostileInputTest, AMebibyteFieldBarelyGrowsTheLogOrTheAnswer) {
  const std::string big = Json(std::string(1 << 20, 'a')).dump();
  struct Case {
    std::string method, path, body;
    int code;
    bool asRoot = true;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/v1/vm", "{\"vmid\":" + big + "}", 400},
      {"DELETE", "/api/v1/vm", "{\"id\":" + big + "}", 400},
      {"POST", "/api/v1/rpc/vm/restart", "{\"instance_id\":" + big + "}", 400},
      {"DELETE", "/api/v1/node", "{\"node_id\":" + big + "}", 400},
      {"POST", "/api/v1/node/config", "{\"node_id\":" + big + "}", 400},
      {"POST", "/api/v1/group", "{\"name\":" + big + "}", 400},
      {"POST", "/api/v1/node/group", "{\"group_ids\":[" + big + "],\"node_ids\":[\"n1\"]}", 400},
      {"DELETE", "/api/v1/node/group", "{\"group_ids\":[" + big + "],\"node_ids\":[\"n1\"]}", 400},
      {"DELETE", "/api/v1/registry/vm/remove?id=t", "{\"node_ids\":[" + big + "]}", 400},
      {"POST", "/api/v1/registry/vm/distribute", "{\"template_id\":" + big + "}", 400},
      {"POST", "/api/v1/image", "{\"id\":\"i\",\"new_template_name\":" + big + "}", 400},
      {"PUT", "/queue/v1/q", "{\"id\":" + big + ",\"timeout\":1}", 400},
      {"DELETE", "/queue/v1/q", "{\"id\":" + big + "}", 400},
      {"DELETE", "/queue/v1/q/task", "{\"id\":" + big + "}", 400},
      {"POST", "/queue/v1/q/task", "{\"task\":\"" + Task() + "\",\"cancels\":[" + big + "]}", 400},
      {"POST", "/tap/v1/hand", "{\"id\":" + big + "}", 400, false},
      {"POST", "/tap/v1/shake", "{\"id\":" + big + ",\"secret\":\"s\"}", 400, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const size_t before = controller_->Output().size();
    Answer answer = Send(c.method, c.path, c.body, c.asRoot);
    const size_t grown = controller_->Output().size() - before;
    EXPECT_EQ(answer.code, c.code) << answer.body.substr(0, 200);
    EXPECT_LT(answer.body.size(), 64u << 10);
    EXPECT_LT(grown, 16u << 10) << controller_->Output().substr(before, 2000);
  }
}

}  // namespace
}  // namespace kopa::cmd::controller
