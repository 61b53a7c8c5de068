#include "platform/http/handler_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/defer.hpp>
#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

namespace kopa::platform::http {

namespace ctx = boost::context;
using SteadyClock = std::chrono::steady_clock;

namespace detail {
namespace {

size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// Below the lowest frame in use: the red zone of the ABI and a page for
// signal frames are kept.
constexpr size_t kKeptBelowFrame = 4096 + 128;

thread_local Fiber* current = nullptr;

}  // namespace

// Stacks with a guard page below them, kept for reuse up to a bound.
class StackPool {
 public:
  StackPool(size_t size, size_t keep) : size_((size + PageSize() - 1) / PageSize() * PageSize()), keep_(keep) {}
  ~StackPool() {
    for (void* base : free_) munmap(base, size_ + PageSize());
  }

  // The stack, or sp null when the system gives none.
  ctx::stack_context Allocate() {
    void* base = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        base = free_.back();
        free_.pop_back();
      }
    }
    if (base == nullptr) {
      base = mmap(nullptr, size_ + PageSize(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                  -1, 0);
      if (base == MAP_FAILED) return {};
      if (mprotect(base, PageSize(), PROT_NONE) != 0) {
        munmap(base, size_ + PageSize());
        return {};
      }
    }
    ctx::stack_context stack;
    stack.size = size_;
    stack.sp = static_cast<char*>(base) + PageSize() + size_;
    return stack;
  }

  void Deallocate(ctx::stack_context& stack) {
    void* base = static_cast<char*>(stack.sp) - size_ - PageSize();
    {
      std::lock_guard lock(mu_);
      if (free_.size() < keep_) {
        free_.push_back(base);
        return;
      }
    }
    munmap(base, size_ + PageSize());
  }

 private:
  const size_t size_;
  const size_t keep_;
  std::mutex mu_;
  std::vector<void*> free_;
};

class Fiber {
 public:
  Fiber(HandlerPool* pool, std::function<void()> body) : pool(pool), body(std::move(body)) {}

  HandlerPool* const pool;
  std::function<void()> body;
  ctx::fiber context;  // the fiber while it is switched out
  ctx::fiber caller;   // the thread's own context while the fiber runs
  ctx::stack_context stack;
  std::function<void(Fiber*)> then;  // set by SwitchOut
  bool finished = false;
};

namespace {

// Boost's stack allocator interface over the pool's stacks; notes the stack
// in the fiber for TrimStack.
struct Allocator {
  StackPool* stacks;
  Fiber* fiber;
  ctx::stack_context allocate() {
    ctx::stack_context stack = stacks->Allocate();
    if (stack.sp == nullptr) throw std::bad_alloc();
    fiber->stack = stack;
    return stack;
  }
  void deallocate(ctx::stack_context& stack) noexcept { stacks->Deallocate(stack); }
};

}  // namespace

Fiber* CurrentFiber() { return current; }

void SwitchOut(std::function<void(Fiber*)> then) {
  Fiber* self = current;
  self->then = std::move(then);
  self->caller = std::move(self->caller).resume();
}

HandlerPool& PoolOf(Fiber* fiber) { return *fiber->pool; }

void TrimStack() {
  Fiber* self = current;
  if (self == nullptr || self->stack.sp == nullptr) return;
  char* low = static_cast<char*>(self->stack.sp) - self->stack.size;
  char* frame = static_cast<char*>(__builtin_frame_address(0));
  uintptr_t end = (reinterpret_cast<uintptr_t>(frame) - kKeptBelowFrame) & ~(PageSize() - 1);
  if (end > reinterpret_cast<uintptr_t>(low)) madvise(low, end - reinterpret_cast<uintptr_t>(low), MADV_DONTNEED);
}

}  // namespace detail

using detail::Fiber;

HandlerPool::HandlerPool(boost::asio::io_context& ioc, Options options)
    : options_(std::move(options)),
      // Kept for reuse: a few per thread, so that handlers that park and
      // resume do not map and unmap stacks all the time.
      stacks_(std::make_unique<detail::StackPool>(options_.stack_size, std::max<size_t>(64, 4 * options_.threads))),
      ioc_(ioc) {
  work_.emplace(ioc_.get_executor());
  for (size_t i = 0; i < std::max<size_t>(options_.threads, 1); ++i) threads_.emplace_back([this] { ioc_.run(); });
  timers_ = std::thread([this] { RunTimers(); });
}

HandlerPool::~HandlerPool() {
  WaitIdle();
  work_.reset();
  ioc_.stop();
  for (auto& thread : threads_) thread.join();
  {
    std::lock_guard lock(timers_mu_);
    timers_stopping_ = true;
  }
  timers_cv_.notify_all();
  timers_.join();
}

bool HandlerPool::Start(std::function<void()> fn) {
  auto* fiber = new Fiber(this, std::move(fn));
  try {
    fiber->context = ctx::fiber(std::allocator_arg, detail::Allocator{stacks_.get(), fiber}, [fiber](ctx::fiber&& caller) {
      fiber->caller = std::move(caller);
      fiber->body();
      fiber->body = nullptr;
      fiber->finished = true;
      return std::move(fiber->caller);
    });
  } catch (const std::bad_alloc&) {
    delete fiber;
    Report(std::string("http: no stack for another handler: ") + std::strerror(errno));
    return false;
  }
  {
    std::lock_guard lock(mu_);
    ++live_;
  }
  Resume(fiber);
  return true;
}

void HandlerPool::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return live_ == 0; });
}

void HandlerPool::Resume(Fiber* fiber) {
  ++waiting_;
  // From a thread of the pool the fiber follows on that thread, once what
  // runs there now is done: no other thread is woken for it.
  boost::asio::defer(ioc_, [this, fiber] {
    --waiting_;
    Run(fiber);
  });
}

void HandlerPool::Run(Fiber* fiber) {
  ++busy_;
  ++runs_;
  detail::current = fiber;
  fiber->context = std::move(fiber->context).resume();
  detail::current = nullptr;
  --busy_;
  if (fiber->finished) {
    delete fiber;
    std::lock_guard lock(mu_);
    if (--live_ == 0) idle_cv_.notify_all();
    return;
  }
  // The fiber has switched out; from here on another thread may resume it.
  std::function<void(Fiber*)> then = std::move(fiber->then);
  fiber->then = nullptr;
  then(fiber);
}

HandlerPool::DeadlineKey HandlerPool::AddDeadline(SteadyClock::time_point at, std::function<void()> fn) {
  std::lock_guard lock(timers_mu_);
  DeadlineKey key{at, next_key_++};
  bool earliest = deadlines_.empty() || key < deadlines_.begin()->first;
  deadlines_.emplace(key, std::move(fn));
  if (earliest) timers_cv_.notify_one();
  return key;
}

void HandlerPool::CancelDeadline(const DeadlineKey& key) {
  std::lock_guard lock(timers_mu_);
  deadlines_.erase(key);
}

void HandlerPool::RunTimers() {
  constexpr auto kCheck = std::chrono::seconds(1);
  constexpr auto kReportEvery = std::chrono::seconds(10);
  SteadyClock::time_point next_check = SteadyClock::now() + kCheck;
  SteadyClock::time_point last_report{};
  uint64_t runs_seen = runs_.load();
  bool all_busy_seen = false;
  std::unique_lock lock(timers_mu_);
  while (!timers_stopping_) {
    auto now = SteadyClock::now();
    std::vector<std::function<void()>> due;
    while (!deadlines_.empty() && deadlines_.begin()->first.first <= now) {
      due.push_back(std::move(deadlines_.begin()->second));
      deadlines_.erase(deadlines_.begin());
    }
    if (!due.empty()) {
      lock.unlock();
      for (auto& fn : due) fn();
      lock.lock();
      continue;
    }
    if (now >= next_check) {
      next_check = now + kCheck;
      // Every thread held, and no fiber has begun to run, for a second.
      const uint64_t runs = runs_.load();
      const bool all_busy = busy_.load() >= threads_.size();
      const bool stuck = all_busy && all_busy_seen && runs == runs_seen;
      all_busy_seen = all_busy;
      runs_seen = runs;
      if (stuck && (last_report == SteadyClock::time_point{} || now - last_report >= kReportEvery)) {
        last_report = now;
        const std::string line = "http: all " + std::to_string(threads_.size()) +
                                 " handler threads are busy; " + std::to_string(waiting_.load()) +
                                 " requests wait for one";
        lock.unlock();
        Report(line);
        lock.lock();
        continue;
      }
    }
    auto next = next_check;
    if (!deadlines_.empty()) next = std::min(next, deadlines_.begin()->first.first);
    timers_cv_.wait_until(lock, next);
  }
}

void HandlerPool::Report(std::string_view line) {
  if (options_.report) options_.report(line);
}

}  // namespace kopa::platform::http
