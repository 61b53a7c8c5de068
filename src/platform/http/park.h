// Waiting without holding a thread. A server handler that must wait for
// something (work for a long poll, the next piece of a streamed answer) parks
// on a ParkingSpot: its stack stays, its thread goes back to the server's
// handler pool, and it resumes, on any of the pool's threads, when it is woken
// or its deadline passes. Outside a server handler the same call blocks the
// calling thread, so code that waits this way serves both kinds of caller.
//
//   ParkingSpot spot;                       // the waiter's own
//   register spot.waker() where the news comes from
//   if (spot.Park(deadline)) ... woken ...  // else the deadline passed
//
//   waker.Wake();                           // from any thread
//
// A wake that comes while nobody is parked is kept: the next Park returns at
// once. A waiter must not park while it holds a lock or inside a catch
// block: it may resume on another thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>

namespace kopa::platform::http {

class ParkingSpot {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  struct State;

  // Wakes the spot it was taken from, also after the spot is gone (then it
  // wakes nobody).
  class Waker {
   public:
    void Wake() const;

   private:
    friend class ParkingSpot;
    explicit Waker(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  ParkingSpot();
  ParkingSpot(const ParkingSpot&) = delete;
  ParkingSpot& operator=(const ParkingSpot&) = delete;

  // Waits until woken (true) or until the deadline (false).
  bool Park(Deadline deadline);
  void Wake() const { waker().Wake(); }
  Waker waker() const { return Waker(state_); }

  // For waits that are short and many (a connection's reads and writes, a
  // store call): as Park without a deadline, and the stack is not trimmed.
  void ParkBriefly();

 private:
  bool Wait(Deadline deadline, bool trim);

  std::shared_ptr<State> state_;
};

// True when the calling code runs as a server handler, whose waits park.
bool RunsAsHandler();

// A condition variable over a std::mutex whose waiters park when they run as
// server handlers and block when they run on threads of their own, so that
// code shared by both kinds of caller waits the right way for each.
//
//   std::unique_lock lock(mu);
//   while (!ready) cv.Wait(lock, deadline);   // with mu held
//   ...
//   { std::lock_guard g(mu); ready = true; } cv.NotifyAll();
class ConditionVariable {
 public:
  // Wakes every waiter. Whoever changes what waiters wait for does so with
  // the mutex held, as with std::condition_variable.
  void NotifyAll();
  // Wakes at least one waiter, the one that has waited longest among those
  // that park; meant for waiters without a deadline (one that times out may
  // take the notification with it).
  void NotifyOne();
  // With lock held: waits until notified or until the deadline, then holds
  // lock again. May return without either; callers test their condition.
  void Wait(std::unique_lock<std::mutex>& lock, ParkingSpot::Deadline deadline = ParkingSpot::Deadline::max());

 private:
  struct Parked {
    ParkingSpot::Waker waker;
    bool listed = true;
  };

  std::condition_variable threads_;
  std::mutex parked_mu_;
  std::list<Parked*> parked_;  // fibers, longest waiting first
};

// A mutex for sections that wait on something slow (a store call): a handler
// that finds it held parks instead of holding its thread, and the holder may
// go on on another thread than it locked on. Meets BasicLockable.
class ParkingMutex {
 public:
  void lock();
  void unlock();

 private:
  std::mutex mu_;
  ConditionVariable released_;
  bool held_ = false;
};

}  // namespace kopa::platform::http
