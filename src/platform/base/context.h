// A request context in the manner of Go's context package: cancellation, an
// optional deadline and request-scoped values, passed down explicitly.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace kopa {

// The errors a context reports once it is done.
const Error& ContextCanceled();          // "context canceled"
const Error& ContextDeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // A context that is never done and holds no values.
  static Context Background();

  // A child that is done when cancel is called or the parent is done.
  std::pair<Context, std::function<void()>> WithCancel() const;
  // A child that is also done at the deadline (the earlier of its and the parent's).
  std::pair<Context, std::function<void()>> WithDeadline(SteadyTime deadline) const;
  std::pair<Context, std::function<void()>> WithTimeout(std::chrono::nanoseconds timeout) const;
  // A child carrying one more value under key.
  Context WithValue(std::string key, std::any value) const;

  bool Done() const;
  // ok while not done; otherwise ContextCanceled() or ContextDeadlineExceeded().
  Error Err() const;
  std::optional<SteadyTime> Deadline() const;

  // Blocks until the context is done or timeout passes; true when done.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

  // The value stored under key by this context or an ancestor, or nullptr.
  const std::any* Value(std::string_view key) const;
  template <class T>
  const T* ValueAs(std::string_view key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Runs fn once when the context is cancelled (at once if it already is).
  // Deadlines do not trigger it: code that must react to a deadline waits on
  // it or polls Done(). The returned handle removes fn when destroyed.
  class Subscription;
  [[nodiscard]] Subscription OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::pair<Context, std::function<void()>> Child(std::optional<SteadyTime> deadline) const;

  std::shared_ptr<State> state_;
};

class Context::Subscription {
 public:
  Subscription() = default;
  Subscription(std::weak_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  Subscription(Subscription&& o) noexcept : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  Subscription& operator=(Subscription&& o) noexcept;
  ~Subscription();

 private:
  // Removes the callback, if it is still registered.
  void Remove();

  std::weak_ptr<State> state_;
  uint64_t id_ = 0;
};

}  // namespace kopa
