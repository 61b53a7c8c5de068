// Waiting on a condition that also ends when a Context is done.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/base/context.h"

namespace kopa::platform::etcd {

// A mutex and condition variable shared with the context's cancel callback, so
// a late callback never touches a destroyed owner.
struct Signal {
  std::mutex mu;
  std::condition_variable cv;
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
    signal->cv.notify_all();
  });
  lock.lock();
  auto deadline = ctx.Deadline();
  while (!pred()) {
    if (ctx.Done()) return false;
    if (deadline) {
      signal->cv.wait_until(lock, *deadline);
    } else {
      signal->cv.wait(lock);
    }
  }
  return true;
}

}  // namespace kopa::platform::etcd
