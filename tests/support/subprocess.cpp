/*
 * Spawns programs with posix_spawnp and turns their end into one status number. RunProgram feeds
 * and drains three pipes in a single poll loop, then reaps; ChildProcess sends output to a log
 * file and keeps just a pid, where -1 means there is nothing to signal or reap. A failed setup
 * aborts through Die, except that ChildProcess::Start returns false. FreePort and TempDir give
 * tests a port and a directory of their own.
 */
#include "subprocess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kopa::testing {
namespace {

// exit(3) gives 3 and death by SIGKILL (9) gives 128 + 9 = 137, so an exit code above 128 looks
// the same as a signal.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The pointers lead into the strings' own buffers: items must outlive the result and stay
// unchanged. The closing null ends the list for the spawn call.
std::vector<char*> CStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> EnvList(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "test support: %s: %s\n", what.c_str(), std::strerror(errno));
  std::abort();
}

}  // namespace

std::map<std::string, std::string> CurrentEnvironment(const std::vector<std::string>& drop_prefixes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    bool drop = false;
    // rfind from position 0 can match only at the start, so this is a prefix test; an empty prefix
    // would drop every variable.
    for (const auto& p : drop_prefixes) drop = drop || name.rfind(p, 0) == 0;
    if (!drop) env[name] = entry.substr(eq + 1);
  }
  return env;
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::string& input,
                     const std::map<std::string, std::string>& extra_env, std::chrono::seconds timeout) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these descriptors out of the child; the dup2 actions below make copies 0,
  // 1 and 2 without that flag.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    Die("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  auto env = CurrentEnvironment();
  for (const auto& [k, v] : extra_env) env[k] = v;
  std::vector<std::string> args = argv, envs = EnvList(env);
  auto c_args = CStrings(args), c_env = CStrings(envs);
  pid_t pid;
  int rc = posix_spawnp(&pid, c_args[0], &actions, nullptr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawnp returns its error instead of setting errno, which Die prints.
    errno = rc;
    Die("spawn " + argv[0]);
  }
  // With a write end still open here, the reads would never see end of file and the loop would run
  // into the timeout.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);

  RunResult result;
  size_t written = 0;
  int in_fd = in_pipe[1];
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // A blocking write of a large input could stall while the child waits for its own output to be
    // drained.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  // Ends when both outputs reach end of file, not when the child exits: a grandchild that holds
  // them open keeps the loop going until the deadline.
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Also keeps a negative time from poll, which would wait without limit.
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // After EINTR the revents are still zero, so the pass below does nothing and the time left is
    // computed anew.
    if (poll(fds, n, static_cast<int>(left.count())) < 0 && errno != EINTR) Die("poll");
    for (int i = 0; i < n; ++i) {
      // Any event counts, since a closed writer can show as POLLHUP without POLLIN; the read then
      // returns 0.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN) written = input.size();
        if (written == input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (fds[i].fd == out_fd ? result.out : result.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  for (int fd : {in_fd, out_fd, err_fd}) {
    if (fd >= 0) close(fd);
  }
  // The kill must precede waitpid, which has no time limit of its own.
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_status = DecodeStatus(status);
  return result;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) Kill();
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         const std::string& log_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Must follow the open of 1: both streams then share one open file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> args = argv, envs = EnvList(env);
  auto c_args = CStrings(args), c_env = CStrings(envs);
  int rc = posix_spawnp(&pid_, c_args[0], &actions, nullptr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  // The pid is unspecified after a failed spawn; -1 stops the destructor from killing a stranger.
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

// A zero timeout makes one check. If the child has ended, this reaps it and drops its status, so a
// later Wait returns nullopt and Kill returns -1.
bool ChildProcess::Running() { return pid_ > 0 && !Wait(std::chrono::milliseconds(0)).has_value(); }

void ChildProcess::Signal(int sig) {
  // The guard matters: kill with -1 would signal every process it may reach.
  if (pid_ > 0) kill(pid_, sig);
}

int ChildProcess::Kill() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return DecodeStatus(status);
}

// Checks at least once, then every 10 ms. An empty result means either still running or no child.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return DecodeStatus(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Ports come from below the kernel's ephemeral range (32768 and up), so
// neither a port the kernel hands to a bind on port 0 nor an outgoing
// connection can take one between this call and the program binding it, and
// a port is handed out at most once per test process: the kernel gives the
// same port 0 answer twice in a row often enough to fail a run.
int FreePort() {
  static std::mutex mutex;
  static std::set<int> handedOut;
  static std::mt19937 random(std::random_device{}());
  std::lock_guard lock(mutex);
  std::uniform_int_distribution<int> candidates(20000, 32767);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int port = candidates(random);
    if (handedOut.contains(port)) continue;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) Die("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (!free) continue;
    handedOut.insert(port);
    return port;
  }
  Die("no free port between 20000 and 32767");
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kopa-test-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so tmpl holds the real path only after this call.
  if (mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace kopa::testing
