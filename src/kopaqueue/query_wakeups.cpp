#include "kopaqueue/query_wakeups.h"

#include <algorithm>
#include <map>
#include <string>

#include "kopaqueue/queue.h"

namespace kopa::kopaqueue {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The listener ID of the queries' one listener on a query event.
constexpr std::string_view kQueriesListener = "queries";

}  // namespace

uint64_t QueryWakeups::generation() {
  std::lock_guard<std::mutex> guard(mu_);
  return generation_;
}

void QueryWakeups::Fire() {
  std::lock_guard<std::mutex> guard(mu_);
  ++generation_;
  last_fire_ = SteadyClock::now();
  if (holders_ == 0) WakeNext();
}

void QueryWakeups::PassOn() {
  std::lock_guard<std::mutex> guard(mu_);
  --holders_;
  WakeNext();
}

void QueryWakeups::WakeNext() {
  for (Waiter* waiter : waiting_) {
    // One that looked after the newest put knows all there is.
    if (waiter->woken || waiter->seen >= generation_) continue;
    waiter->woken = true;
    ++holders_;
    waiter->cv.notify_one();
    return;
  }
}

bool QueryWakeups::Wait(uint64_t& seen, std::chrono::nanoseconds timeout, bool holding) {
  std::unique_lock<std::mutex> lock(mu_);
  if (generation_ > seen) {
    // Whoever held the look holds it still; a query that did not now holds
    // one too.
    if (!holding) ++holders_;
    seen = generation_;
    return true;
  }
  if (holding) --holders_;
  Waiter me;
  me.seen = seen;
  auto self = waiting_.insert(waiting_.end(), &me);
  const auto start = SteadyClock::now();
  for (;;) {
    if (me.woken) break;
    auto deadline = std::max(start, last_fire_) + timeout;
    if (SteadyClock::now() >= deadline) break;
    me.cv.wait_until(lock, deadline);
  }
  waiting_.erase(self);
  if (me.woken) seen = generation_;
  return me.woken;
}

size_t QueryWakeups::waiting() {
  std::lock_guard<std::mutex> guard(mu_);
  return waiting_.size();
}

Result<std::shared_ptr<QueryWakeups>> QueryWakeupsOf(HTTPQueue& queue) {
  static std::mutex mu;
  // Never destroyed: queries may run while the process ends.
  static auto* all = new std::map<std::weak_ptr<HTTPQueue>, std::shared_ptr<QueryWakeups>, std::owner_less<>>();
  std::weak_ptr<HTTPQueue> self = queue.weak_from_this();
  if (self.expired()) return NewError("queue " + queue.Name() + " is not owned by a shared pointer");
  std::lock_guard<std::mutex> guard(mu);
  if (auto found = all->find(self); found != all->end()) return found->second;
  std::erase_if(*all, [](const auto& entry) { return entry.first.expired(); });
  auto wakeups = std::make_shared<QueryWakeups>();
  Error err = queue.dbEvents().Register(queue.queryEventKey(), std::string(kQueriesListener),
                                        [wakeups] { wakeups->Fire(); });
  if (!err.ok()) return err;
  all->emplace(std::move(self), wakeups);
  return wakeups;
}

}  // namespace kopa::kopaqueue
