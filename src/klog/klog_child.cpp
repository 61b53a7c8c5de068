// A program that logs and ends the way a mode asks, for tests of the ways the
// logger ends a process or goes on: klog_child MODE [logger flags...].
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "klog/klog.h"
#include "klog/testing.h"
#include "utils/flag/flags.h"

int main(int argc, char** argv) {
  using namespace kopa;
  if (argc < 2) return 64;
  const std::string mode = argv[1];
  klog::InitFlags(nullptr);
  (void)utils::flag::CommandLine().Parse(std::vector<std::string>(argv + 2, argv + argc));
  if (mode == "fatal") {
    // A second thread, so that the dump has more than one stack to show.
    std::thread([] { std::this_thread::sleep_for(std::chrono::hours(1)); }).detach();
    klog::Info("before the end");
    klog::Fatal("the end ", 42);
  }
  if (mode == "fatalf") klog::Fatalf("code %d", 7);
  if (mode == "fatalln") klog::Fatalln("a", "b");
  if (mode == "info") {
    klog::Info("hello");
    klog::Flush();
    return 0;
  }
  if (mode == "error") {
    klog::Error("bad");
    klog::Flush();
    return 0;
  }
  if (mode == "files-run-out") {
    klog::Info("first");  // the INFO log is open
    rlimit files{64, 64};
    setrlimit(RLIMIT_NOFILE, &files);
    std::vector<int> held;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
    klog::Error("bad");  // no file is left for the ERROR log
    for (int fd : held) close(fd);
    // Files are free again: a later line makes the ERROR log.
    for (int i = 0; i < 15; ++i) {
      klog::Error("later");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    klog::Flush();
    return 0;
  }
  if (mode == "daemon") {
    klog::testing::SetFlushPeriod(std::chrono::milliseconds(50));
    klog::Info("written by the background flush");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    _exit(0);  // no flush on the way out
  }
  return 64;
}
