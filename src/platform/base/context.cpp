/*
 * Carries cancellation, deadlines and values down a tree of shared State nodes. A child points to
 * its parent, which keeps its ancestors alive, while a parent reaches its children only through
 * callbacks that hold them weakly. Cancelling a node wakes its waiters and runs its callbacks,
 * which cancel the nodes below. Deadlines have no timer: they are compared with the steady clock
 * when Err or WaitFor is called.
 */
#include "platform/base/context.h"

#include <algorithm>
#include <thread>

namespace kopa {

const Error& ContextCanceled() {
  static const Error err = NewError("context canceled");
  return err;
}

const Error& ContextDeadlineExceeded() {
  static const Error err = NewError("context deadline exceeded");
  return err;
}

// Shared by a context and its children. Values and the deadline are fixed at
// creation; cancellation flows from parents to children.
struct Context::State {
  std::shared_ptr<State> parent;
  std::string key;
  std::any value;
  bool has_value = false;
  std::optional<SteadyTime> deadline;
  bool cancellable = false;

  // Guards cancelled, next_id and callbacks; the fields above are set before the node is shared.
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  uint64_t next_id = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  Subscription parent_subscription;

  // Nearest ancestor (or self) that can be cancelled; nullptr when none can.
  State* CancelScope() {
    for (State* s = this; s != nullptr; s = s->parent.get()) {
      if (s->cancellable) return s;
    }
    return nullptr;
  }

  // Takes effect once; later calls return early. The callbacks are moved out and run after the
  // lock is released, because they may lock this mutex again, for instance through Err or by
  // dropping a subscription.
  void Cancel() {
    std::vector<std::pair<uint64_t, std::function<void()>>> to_run;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      to_run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : to_run) fn();
  }
};

Context Context::Background() {
  static const auto root = std::make_shared<State>();
  return Context(root);
}

std::pair<Context, std::function<void()>> Context::Child(std::optional<SteadyTime> deadline) const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  child->cancellable = true;
  auto parent_deadline = Deadline();
  // The earlier deadline wins: under a parent with 2 s left, a child asking for 5 s gets 2 s.
  if (parent_deadline && (!deadline || *parent_deadline < *deadline)) deadline = parent_deadline;
  child->deadline = deadline;

  // Propagate the parent's cancellation. The callback holds the child weakly,
  // and the child's subscription removes it again, so that short-lived children
  // leave nothing behind on a long-lived parent.
  std::weak_ptr<State> weak_child = child;
  // If the parent is already cancelled, this runs the callback at once and the child starts out
  // cancelled.
  child->parent_subscription = OnCancel([weak_child] {
    if (auto c = weak_child.lock()) c->Cancel();
  });
  std::weak_ptr<State> weak = child;
  return {Context(child), [weak] {
            if (auto c = weak.lock()) c->Cancel();
          }};
}

std::pair<Context, std::function<void()>> Context::WithCancel() const { return Child(std::nullopt); }

std::pair<Context, std::function<void()>> Context::WithDeadline(SteadyTime deadline) const { return Child(deadline); }

std::pair<Context, std::function<void()>> Context::WithTimeout(std::chrono::nanoseconds timeout) const {
  return Child(std::chrono::steady_clock::now() + timeout);
}

// A value node is not cancellable itself; it copies the deadline and leaves cancellation to the
// nearest cancellable ancestor.
Context Context::WithValue(std::string key, std::any value) const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  child->key = std::move(key);
  child->value = std::move(value);
  child->has_value = true;
  child->deadline = state_->deadline;
  return Context(child);
}

std::optional<Context::SteadyTime> Context::Deadline() const { return state_->deadline; }

Error Context::Err() const {
  // Cancellation is checked before the deadline, so a context that is both cancelled and expired
  // reports "context canceled".
  if (State* scope = state_->CancelScope()) {
    std::lock_guard lock(scope->mu);
    if (scope->cancelled) return ContextCanceled();
  }
  if (state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline) return ContextDeadlineExceeded();
  return Error();
}

bool Context::Done() const { return !Err().ok(); }

// Returns early on cancellation or at the deadline: with 2 s left, a timeout of 5 s waits 2 s and
// returns true. The lock's block has to end before Done, which locks the same mutex.
bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  State* scope = state_->CancelScope();
  if (scope == nullptr) {
    std::this_thread::sleep_until(until);
  } else {
    std::unique_lock lock(scope->mu);
    scope->cv.wait_until(lock, until, [scope] { return scope->cancelled; });
  }
  return Done();
}

// The nearest node with the key wins, so a child can shadow its parent's value. The pointer refers
// into that node and is valid only while the node lives.
const std::any* Context::Value(std::string_view key) const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->has_value && s->key == key) return &s->value;
  }
  return nullptr;
}

Context::Subscription Context::OnCancel(std::function<void()> fn) const {
  State* scope = state_->CancelScope();
  if (scope == nullptr) return Subscription();
  std::unique_lock lock(scope->mu);
  if (scope->cancelled) {
    // Unlocked first, so that fn can use this context without deadlocking.
    lock.unlock();
    fn();
    return Subscription();
  }
  uint64_t id = scope->next_id++;
  scope->callbacks.emplace_back(id, std::move(fn));
  // Keep the scope alive through the subscription's weak handle: find the owning
  // shared_ptr among this context's ancestors.
  std::shared_ptr<State> owner = state_;
  while (owner.get() != scope) owner = owner->parent;
  return Subscription(owner, id);
}

Context::Subscription& Context::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    // The callback held so far is removed before the other one is taken over; zeroing the source's
    // id keeps it from removing the moved callback.
    Remove();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::Subscription::~Subscription() { Remove(); }

void Context::Subscription::Remove() {
  // Ids start at 1, so 0 stands for no subscription, and a second Remove does nothing.
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::lock_guard lock(s->mu);
    std::erase_if(s->callbacks, [this](const auto& entry) { return entry.first == id_; });
  }
  id_ = 0;
}

}  // namespace kopa
