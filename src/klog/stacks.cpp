// Stack dumps for the FATAL end and the trace point. Other threads are asked
// for their stacks with a signal whose handler only records return addresses;
// symbols are looked up afterwards by the dumping thread.
#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "klog/internal.h"

namespace kopa::klog {
namespace {

constexpr int kMaxFrames = 64;
// The most a dump may take: of one thread, and of all threads.
constexpr size_t kOneThreadLimit = 160'000;
constexpr size_t kAllThreadsLimit = 1'600'000;

// "module(mangled+0x1f) [0xaddr]" with the name demangled.
std::string Symbolize(const char* raw) {
  std::string line(raw);
  size_t open = line.find('(');
  size_t plus = line.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return line;
  std::string mangled = line.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                         &std::free);
  if (status != 0 || demangled == nullptr) return line;
  return line.substr(0, open + 1) + demangled.get() + line.substr(plus);
}

void AppendFrames(std::string& out, void* const* frames, int n) {
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  for (int i = 0; i < n; ++i) {
    out += "\t";
    out += symbols != nullptr ? Symbolize(symbols.get()[i]) : std::string("?");
    out += "\n";
  }
}

long CurrentTid() {
#if defined(__linux__)
  return ::syscall(SYS_gettid);
#else
  return 0;
#endif
}

std::string ThreadName(long tid) {
#if defined(__linux__)
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
#else
  (void)tid;
  return "";
#endif
}

void AppendThread(std::string& out, long tid, bool running, void* const* frames, int n) {
  out += "thread " + std::to_string(tid) + " [" + ThreadName(tid) + (running ? ", running" : "") + "]:\n";
  if (n > 0) {
    AppendFrames(out, frames, n);
  } else {
    out += "\t(stack not available)\n";
  }
}

#if defined(__linux__)
// The one request in flight: the thread asked, and where its frames go.
struct StackRequest {
  std::atomic<long> tid{0};
  void* frames[kMaxFrames];
  std::atomic<int> count{-1};
};
StackRequest request;

void RecordStack(int) {
  int saved = errno;
  if (request.tid.load() == CurrentTid()) request.count.store(backtrace(request.frames, kMaxFrames));
  errno = saved;
}

std::vector<long> ThreadIds() {
  std::vector<long> tids;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return tids;
  while (struct dirent* e = ::readdir(dir)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') tids.push_back(std::strtol(e->d_name, nullptr, 10));
  }
  ::closedir(dir);
  return tids;
}

void AppendOtherThreads(std::string& out, long self) {
  const int sig = SIGRTMIN + 3;
  struct sigaction action {};
  action.sa_handler = RecordStack;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // The handler stays installed: a thread that answers after its turn must
  // find it rather than the default action, which ends the process.
  if (sigaction(sig, &action, nullptr) != 0) return;
  for (long tid : ThreadIds()) {
    if (tid == self) continue;
    if (out.size() >= kAllThreadsLimit) break;
    request.count.store(-1);
    request.tid.store(tid);
    int n = 0;
    if (::syscall(SYS_tgkill, ::getpid(), tid, sig) == 0) {
      // A thread that blocks the signal or is stuck in the kernel answers
      // nothing; it is listed without frames.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      while ((n = request.count.load()) < 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    request.tid.store(0);
    out += "\n";
    AppendThread(out, tid, false, request.frames, n < 0 ? 0 : n);
  }
}
#endif

}  // namespace

std::string stacks(bool all) {
  void* frames[kMaxFrames];
  // The first backtrace loads the unwinder; it must not happen inside the
  // signal handler of another thread.
  const int n = backtrace(frames, kMaxFrames);
  std::string out;
  const long self = CurrentTid();
  AppendThread(out, self, true, frames, n);
#if defined(__linux__)
  if (all) AppendOtherThreads(out, self);
#endif
  const size_t limit = all ? kAllThreadsLimit : kOneThreadLimit;
  if (out.size() > limit) out.resize(limit);
  out += "\n";
  return out;
}

std::string Stack() { return stacks(false); }

}  // namespace kopa::klog
