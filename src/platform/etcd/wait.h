// Waiting on a condition that also ends when a Context is done. A waiter that
// runs as an HTTP server handler parks instead of holding its thread.
#pragma once

#include <memory>
#include <mutex>

#include "platform/base/context.h"
#include "platform/http/park.h"

namespace kopa::platform::etcd {

// A mutex and condition variable shared with the context's cancel callback, so
// a late callback never touches a destroyed owner.
struct Signal {
  std::mutex mu;
  http::ConditionVariable cv;
};

// With lock held on signal->mu: waits until pred() holds or ctx is done.
// Returns pred()'s final value (false means ctx ended first).
template <class Pred>
bool WaitUntil(const std::shared_ptr<Signal>& signal, std::unique_lock<std::mutex>& lock, const Context& ctx,
               Pred pred) {
  if (pred()) return true;
  if (ctx.Done()) return false;
  lock.unlock();
  auto subscription = ctx.OnCancel([signal] {
    std::lock_guard guard(signal->mu);
    signal->cv.NotifyAll();
  });
  lock.lock();
  const auto deadline = ctx.Deadline().value_or(Context::SteadyTime::max());
  while (!pred()) {
    if (ctx.Done()) return false;
    signal->cv.Wait(lock, deadline);
  }
  return true;
}

}  // namespace kopa::platform::etcd
