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
#include <memory>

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

  // For the server's own waits on its connections, which are short and many:
  // as Park without a deadline, and the stack is not trimmed.
  void ParkBriefly();

 private:
  bool Wait(Deadline deadline, bool trim);

  std::shared_ptr<State> state_;
};

// True when the calling code runs as a server handler, whose waits park.
bool RunsAsHandler();

}  // namespace kopa::platform::http
