/*
 * Runs etcd as a child process and returns its pid once it serves. EmbeddedETCD finds the program
 * and the address to probe; a detached thread then forks, and the new process becomes etcd through
 * ExecChild. That thread and the caller share one Child under its mutex: the thread records the
 * start, a failed fork and the exit, while the caller sets ready once Healthy and ListensOn agree.
 * An exit before ready is an error for the caller; an exit after it ends the whole process.
 */
#include "etcdrunner/etcdrunner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <netdb.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "klog/klog.h"
#include "platform/base/errno_text.h"
#include "utils/panic.h"

extern char** environ;

namespace kopa::etcdrunner {
namespace {

using namespace std::chrono_literals;

// Meant for the built-in default URLs: a bad one is a programming error, so it throws instead of
// returning an Error.
URLs MustParse(std::string_view value) {
  URLs urls;
  if (Error err = urls.Set(std::string(value)); !err.ok()) throw std::logic_error(err.Message());
  return urls;
}

// How a child ended, as Go's os/exec says it.
std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    // Go writes signal names in lower case: "Terminated" from strsignal becomes "signal:
    // terminated". The cast matters because tolower is undefined for negative char values.
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return "exited with status " + std::to_string(status);
}

// The search happens here because execve takes a path and does not look at PATH itself. An unset
// or empty PATH falls back to the usual system directories.
Result<std::string> FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty element of PATH stands for the current directory: "/usr/bin::/bin" tries "./etcd"
    // second.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return NewError("exec: \"" + name + "\": executable file not found in $PATH");
}

// Each setting is one "--flag=value" argument passed straight to execve, with no shell between, so
// values need no quoting.
std::vector<std::string> Flags(const ETCDServerConfig& config) {
  const ServerConfig& c = config.Config;
  return {
      "--name=" + c.Name,
      "--data-dir=" + c.Dir,
      "--listen-client-urls=" + config.LCUrls.String(),
      "--advertise-client-urls=" + config.ACUrls.String(),
      "--listen-peer-urls=" + config.LPUrls.String(),
      "--initial-advertise-peer-urls=" + config.APUrls.String(),
      "--initial-cluster=" + c.InitialCluster,
      "--initial-cluster-token=" + c.InitialClusterToken,
      "--initial-cluster-state=" + c.ClusterState,
      "--auto-compaction-retention=" + c.AutoCompactionRetention,
      "--auto-compaction-mode=" + c.AutoCompactionMode,
  };
}

// The environment without ETCD_* variables, which etcd refuses next to the
// same flags.
std::vector<std::string> ScrubbedEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "ETCD_", 5) != 0) env.emplace_back(*e);
  }
  return env;
}

// Builds the null-terminated array that execve expects. The pointers lead into the strings of
// texts, so the vector must outlive the result and stay unchanged.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Where the health check goes: the first http client URL, an unspecified
// listening address taken as the loopback one.
struct Probe {
  std::string host;
  std::string port;
};

Result<Probe> ProbeTarget(const URLs& client_urls) {
  for (const platform::http::URL& url : client_urls.urls()) {
    if (url.scheme != "http") continue;
    std::string_view hostport = url.host;
    size_t colon = hostport.rfind(':');
    // The last colon starts a port only when it lies outside the brackets of an IPv6 address. In
    // "[::1]:2379" it follows the bracket and counts; in "[::1]" it is part of the address, so
    // that URL is passed over.
    if (colon == std::string_view::npos || (hostport.find(']') != std::string_view::npos && colon < hostport.find(']'))) {
      continue;
    }
    Probe probe{std::string(hostport.substr(0, colon)), std::string(hostport.substr(colon + 1))};
    // getaddrinfo wants the bare address, so "[::1]" becomes "::1".
    if (probe.host.size() >= 2 && probe.host.front() == '[') probe.host = probe.host.substr(1, probe.host.size() - 2);
    if (probe.host.empty() || probe.host == "0.0.0.0") probe.host = "127.0.0.1";
    if (probe.host == "::") probe.host = "::1";
    return probe;
  }
  return NewError("the embedded etcd server needs an http://host:port client URL to listen on");
}

// True when the server answers GET /health as healthy.
bool Healthy(const Probe& probe) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(probe.host.c_str(), probe.port.c_str(), &hints, &found) != 0) return false;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { close(*f); });
  auto wait = [&](short events) {
    pollfd p{fd, events, 0};
    return poll(&p, 1, 1000) == 1 && (p.revents & (events | POLLHUP)) != 0;
  };
  if (connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    // A non-blocking connect usually reports EINPROGRESS. Becoming writable means that the attempt
    // has finished, not that it succeeded, so SO_ERROR has to be asked for the outcome.
    if (errno != EINPROGRESS || !wait(POLLOUT)) return false;
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
  }
  // With HTTP/1.0 and no keep-alive the server closes the connection after its answer, which ends
  // the read loop below without parsing a length.
  const std::string request = "GET /health HTTP/1.0\r\nHost: " + probe.host + "\r\n\r\n";
  // Without MSG_NOSIGNAL, a peer that has already closed would raise SIGPIPE in the controller.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  std::string answer;
  char buffer[2048];
  while (answer.size() < 16384 && wait(POLLIN)) {
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  // "HTTP/1." fills positions 0 to 6 and the minor version position 7, so the status is compared
  // from position 8 and both 1.0 and 1.1 pass.
  return answer.rfind("HTTP/1.", 0) == 0 && answer.compare(8, 5, " 200 ") == 0 &&
         answer.find("\"health\":\"true\"") != std::string::npos;
}

// Whether process pid listens on TCP port (decimal): one of its sockets is
// in the listening state at that local port. What answers on a port may be
// another process; this asks the child itself.
bool ListensOn(pid_t pid, const std::string& port) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> sockets;  // inode numbers
  if (DIR* fds = opendir((proc + "/fd").c_str())) {
    while (dirent* fd = readdir(fds)) {
      char target[64];
      ssize_t n = readlinkat(dirfd(fds), fd->d_name, target, sizeof(target) - 1);
      // The entries "." and ".." are not links, so reading them fails and they drop out here.
      if (n <= 0) continue;
      std::string_view link(target, static_cast<size_t>(n));
      // The prefix is 8 characters and the closing bracket one more: "socket:[12345]" has 14, and
      // the 5 that remain are the inode "12345".
      if (link.starts_with("socket:[") && link.ends_with("]")) sockets.emplace(link.substr(8, link.size() - 9));
    }
    closedir(fds);
  }
  char hex[8];
  // The kernel's tables print ports as four upper-case hex digits, so 2379 is looked up as "094B".
  snprintf(hex, sizeof(hex), "%04X", static_cast<unsigned>(std::stoul(port)));
  constexpr std::string_view kListen = "0A";
  // These tables list the sockets of the process's whole network namespace, not just its own,
  // hence the inode check below. A listener that serves IPv4 and IPv6 through one socket appears
  // in tcp6 alone.
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      if (state == kListen && local.ends_with(std::string(":") + hex) && sockets.count(inode) > 0) return true;
    }
  }
  return false;
}

// The child as its launching thread sees it.
struct Child {
  // Guards the fields below. The launching thread and EmbeddedETCD hold the Child by shared_ptr,
  // because the thread goes on using it after EmbeddedETCD has returned.
  std::mutex mu;
  std::condition_variable cv;
  // Set together with started and not changed afterwards, so EmbeddedETCD may read it without the
  // lock once it has seen started.
  pid_t pid = 0;
  bool started = false;
  bool exited = false;
  bool ready = false;
  // The raw status from waitpid; it has a meaning once exited is set and fork_error is not.
  int status = 0;
  Error fork_error;
};

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecChild(pid_t parent, const char* program, char* const* argv, char* const* envp) {
  // This must come before the getppid check. A parent that dies after this call triggers the
  // signal, and one that died earlier is noticed by the check; in the other order a death between
  // the two would go unseen.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(127);  // the parent is already gone
  sigset_t none;
  sigemptyset(&none);
  // Blocked signals stay blocked across exec, so a mask inherited from the launching thread could
  // otherwise keep SIGTERM from reaching etcd.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Closes descriptors from 3 upwards, so that etcd does not hold the controller's files and
  // sockets open; standard input, output and error stay.
  syscall(SYS_close_range, 3U, ~0U, 0U);
  execve(program, argv, envp);
  // Reached when execve fails. EmbeddedETCD then reports "exit status 127" as the start-up
  // failure.
  _exit(127);
}

}  // namespace

Error URLs::Set(const std::string& value) {
  std::vector<platform::http::URL> parsed;
  size_t start = 0;
  for (;;) {
    size_t comma = value.find(',', start);
    auto url = platform::http::ParseURL(std::string_view(value).substr(start, comma == std::string::npos ? std::string::npos
                                                                                         : comma - start));
    if (!url.ok()) return url.error();
    // An empty part is handed to ParseURL like the others, so a trailing comma is not silently
    // dropped.
    parsed.push_back(std::move(*url));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  urls_ = std::move(parsed);
  return Error();
}

std::string URLs::String() const {
  std::string out;
  for (size_t i = 0; i < urls_.size(); ++i) out += (i > 0 ? "," : "") + urls_[i].String();
  return out;
}

ETCDServerConfig DefaultETCDServerConfig() {
  ETCDServerConfig config;
  config.Config = ServerConfig{
      .Name = std::string(kDefaultName),
      .Dir = std::string(kDefaultDataDir),
      .InitialCluster = std::string(kDefaultInitialCluster),
      .InitialClusterToken = std::string(kDefaultInitialClusterToken),
      .ClusterState = std::string(kDefaultInitialClusterState),
      .AutoCompactionRetention = std::string(kDefaultAutoCompactionRetention),
      .AutoCompactionMode = std::string(kDefaultAutoCompactionMode),
  };
  config.LCUrls = MustParse(kDefaultClientURLs);
  config.ACUrls = MustParse(kDefaultClientURLs);
  config.LPUrls = MustParse(kDefaultPeerURLs);
  config.APUrls = MustParse(kDefaultPeerURLs);
  return config;
}

Result<std::shared_ptr<EmbeddedServer>> EmbeddedETCD(const ETCDServerConfig& config) {
  auto program = FindProgram("etcd");
  if (!program.ok()) return program.error();
  auto probe = ProbeTarget(config.LCUrls);
  if (!probe.ok()) return probe.error();

  auto child = std::make_shared<Child>();
  // The launching thread forks, then waits for the child for as long as it
  // runs: the parent-death signal fires when the thread that forked ends.
  std::thread([child, program = *program, flags = Flags(config), env = ScrubbedEnvironment()]() mutable {
    utils::OutputPanicAndExit([&] {
      // The argument and environment arrays are built before the fork because the new process must
      // not allocate memory until exec.
      std::vector<std::string> argv = {program};
      argv.insert(argv.end(), flags.begin(), flags.end());
      std::vector<char*> argv_pointers = Pointers(argv);
      std::vector<char*> env_pointers = Pointers(env);
      const pid_t parent = getpid();
      const pid_t pid = fork();
      if (pid == 0) ExecChild(parent, program.c_str(), argv_pointers.data(), env_pointers.data());
      {
        std::lock_guard lock(child->mu);
        child->started = true;
        if (pid < 0) {
          child->fork_error = NewError("fork: " + ErrnoText(errno));
          child->exited = true;
        }
        child->pid = pid;
      }
      child->cv.notify_all();
      if (pid < 0) return;
      int status = 0;
      // A signal handled by this thread can interrupt the wait, which does not mean that the child
      // has ended.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      bool was_ready;
      {
        std::lock_guard lock(child->mu);
        child->exited = true;
        child->status = status;
        // Read under the lock that also sets exited. The caller sets ready only while exited is
        // false, so an exit is either returned as a start-up error or fatal here, not lost between
        // the two.
        was_ready = child->ready;
      }
      child->cv.notify_all();
      // Nothing serves the store any more: the process ends, so that its
      // supervisor starts it again.
      if (was_ready) klog::Fatal("embedded etcd server ended: ", ExitText(status));
    });
  }).detach();

  std::unique_lock lock(child->mu);
  child->cv.wait(lock, [&] { return child->started; });
  for (;;) {
    // Checked before exited, because a failed fork sets both and its status of 0 would read as
    // "exit status 0".
    if (!child->fork_error.ok()) return child->fork_error;
    if (child->exited) return NewError("etcd server exited during start-up: " + ExitText(child->status));
    // A probe can block for seconds, and the launching thread needs the lock meanwhile to record
    // an exit.
    lock.unlock();
    bool healthy = Healthy(*probe) && ListensOn(child->pid, probe->port);
    lock.lock();
    // The child may have ended while the lock was released, so exited is looked at again before
    // ready is set.
    if (healthy && !child->exited) {
      child->ready = true;
      return std::make_shared<EmbeddedServer>(child->pid);
    }
    // Tries again after 100 ms, or wakes at once when the child exits.
    child->cv.wait_for(lock, 100ms, [&] { return child->exited; });
  }
}

}  // namespace kopa::etcdrunner
