// The kopa-controller the end-to-end benchmarks drive, as its own process.
// A benchmark that includes this defines KOPA_CONTROLLER_PATH.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/etcd_server.h"
#include "support/eventually.h"
#include "support/subprocess.h"

namespace kopa::bench {

// The whole text of the file at path; "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// True once the controller on 127.0.0.1:port answers /readyz with 200, within
// a minute.
inline bool AwaitReady(int port) {
  return testing::Eventually(
      [&] {
        return testing::RunProgram({"curl", "-sf", "--noproxy", "*", "-o", "/dev/null",
                                    "http://127.0.0.1:" + std::to_string(port) + "/readyz"})
                   .exit_status == 0;
      },
      std::chrono::minutes(1));
}

// Starts kopa-controller on 127.0.0.1:port over etcd with flags besides, its
// output and logs in dir; true once /readyz answers 200, within a minute.
inline bool StartController(testing::ChildProcess& controller, int port, const testing::EtcdServer& etcd,
                            const std::string& dir, const std::vector<std::string>& flags) {
  std::vector<std::string> argv = {KOPA_CONTROLLER_PATH, "-listen_addr=127.0.0.1:" + std::to_string(port),
                                   "-etcd-endpoints=" + etcd.endpoint(), "-log_dir=" + dir};
  argv.insert(argv.end(), flags.begin(), flags.end());
  if (!controller.Start(argv, {{"PATH", std::getenv("PATH")}}, dir + "/controller.out")) return false;
  return AwaitReady(port);
}

}  // namespace kopa::bench
