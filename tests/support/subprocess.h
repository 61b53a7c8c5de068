// Child processes for tests: started with a chosen environment, their output
// collected, and always reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kopa::testing {

struct RunResult {
  int exit_status = -1;  // exit code, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs argv to completion with input on stdin. Fails the process (abort) only
// when the program cannot be started at all; a timeout kills it and reports 137.
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& input = "",
                     const std::map<std::string, std::string>& extra_env = {},
                     std::chrono::seconds timeout = std::chrono::seconds(120));

// The current environment as a map, without the variables whose names start
// with one of drop_prefixes.
std::map<std::string, std::string> CurrentEnvironment(const std::vector<std::string>& drop_prefixes = {});

// A long-running child process; killed and reaped when destroyed.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Starts argv with exactly env as its environment, stdout and stderr appended
  // to log_path.
  bool Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& log_path);
  bool Running();
  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Kills (SIGKILL) and reaps the child; returns its status as in RunResult.
  int Kill();
  // Waits up to timeout for the child to exit on its own.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A fresh directory under TMPDIR (or /tmp), removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kopa::testing
