// The threads that run a server: its I/O and its handlers. The threads run
// the server's I/O context; each request's handler runs as a fiber (a stack of its
// own) on whichever thread takes it. A fiber that parks (park.h) or waits on
// its connection gives its thread back until it is resumed, so a long poll
// or a slow client holds memory, not a thread. A handler that blocks in any
// other way (a store call, a mutex, a condition variable) holds its thread
// meanwhile.
//
// One set of threads rather than I/O threads handing requests to handler
// threads: a request is read, handled and answered on one thread, with no
// hand-off between threads on its way, as a thread per connection would.
//
// A pool whose threads have all been held for a second is reported, at most
// every ten seconds.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kopa::platform::http {

namespace detail {
class Fiber;
class StackPool;
}  // namespace detail

class HandlerPool {
 public:
  struct Options {
    size_t threads = 32;
    // Address space per fiber; only the pages a handler touches cost memory.
    size_t stack_size = 256 * 1024;
    // Receives the lines about exhausted threads or stacks.
    std::function<void(std::string_view)> report = {};
  };

  // Starts the threads, which run ioc until the pool goes.
  HandlerPool(boost::asio::io_context& ioc, Options options);
  // Waits for every fiber to end, then stops the threads.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs fn on a new fiber; false (and a report) when no stack can be had.
  // fn must not throw.
  bool Start(std::function<void()> fn);
  // Waits until no fiber runs, waits for a thread or is parked.
  void WaitIdle();

  size_t threads() const { return threads_.size(); }

  // --- for the parking spots ---
  using DeadlineKey = std::pair<std::chrono::steady_clock::time_point, uint64_t>;
  // Calls fn on the pool's timer thread at the deadline unless the returned
  // key is cancelled first.
  DeadlineKey AddDeadline(std::chrono::steady_clock::time_point at, std::function<void()> fn);
  void CancelDeadline(const DeadlineKey& key);
  // Lets a fiber that has switched out run again.
  void Resume(detail::Fiber* fiber);

 private:
  void Run(detail::Fiber* fiber);
  void RunTimers();
  void Report(std::string_view line);

  const Options options_;
  std::unique_ptr<detail::StackPool> stacks_;
  boost::asio::io_context& ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;

  std::mutex mu_;
  std::condition_variable idle_cv_;
  size_t live_ = 0;  // fibers started and not yet ended

  // How many threads run a fiber now, and how many fiber runs have begun.
  std::atomic<size_t> busy_{0};
  std::atomic<uint64_t> runs_{0};
  std::atomic<size_t> waiting_{0};  // fibers let run that wait for a thread

  std::mutex timers_mu_;
  std::condition_variable timers_cv_;
  std::map<DeadlineKey, std::function<void()>> deadlines_;
  uint64_t next_key_ = 1;
  bool timers_stopping_ = false;

  std::vector<std::thread> threads_;
  std::thread timers_;
};

namespace detail {

// The fiber the calling thread runs, or null.
Fiber* CurrentFiber();
// Switches away from the calling fiber. Once it has switched out, then(fiber)
// runs on the thread that ran it and must see to it that the fiber is resumed
// (HandlerPool::Resume) exactly once, now or later.
void SwitchOut(std::function<void(Fiber*)> then);
HandlerPool& PoolOf(Fiber* fiber);
// Gives back the memory of the calling fiber's stack below the frames in use.
void TrimStack();

}  // namespace detail

}  // namespace kopa::platform::http
