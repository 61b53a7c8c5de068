// How the callers waiting on one queue are woken when tasks become ready.
// Waiters park (platform/http/park.h): a queue API request that waits holds
// no thread; a caller on a thread of its own blocks.
//
// Reservations: each new ready task wakes one waiting reservation, the one
// that has waited longest; a put wakes nobody else. A woken reservation that
// finds nothing (another took the task) waits on until its own deadline.
//
// Start-request queries: many nodes hold a query on the queue "cmd" at once.
// If every put woke every waiting query, each would look at the ready tasks,
// and all but one would find them taken, so a put would cost a wake-up per
// waiting node. Instead a put wakes one query, the one that has waited
// longest, and that query holds the look: once it has claimed its task (or
// found none for itself) it passes the look on to the next waiting one, and
// one that finds nothing ready ends it: at that moment every other waiting
// query would find nothing too. Each query thus sees what it would see if the
// waiting queries had looked one after the other, and a put costs about two
// wake-ups however many nodes wait. A put while a query holds the look wakes
// nobody new: the holder, or the one it passes to, still sees it. As if every
// query had looked at every put, each put also starts every waiting query's
// wait anew.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "platform/base/context.h"
#include "platform/http/park.h"

namespace kopa::kopaqueue {

class ReserveWaiters {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // The ready tasks announced so far; a reservation notes it before it
  // first looks.
  uint64_t generation();
  // count tasks became ready: as many of the waiting reservations wake,
  // longest waiting first, that have not been woken already.
  void Wake(uint64_t count);
  // Waits until this reservation is woken, or returns at once when tasks
  // were announced after seen; true then, and seen becomes the newest
  // announcement. False at the deadline.
  bool Wait(uint64_t& seen, Deadline deadline);

  // How many reservations wait now.
  size_t waiting();

 private:
  struct Waiter {
    platform::http::ParkingSpot spot;
    bool woken = false;
  };

  std::mutex mu_;
  uint64_t generation_ = 0;
  std::list<Waiter*> waiting_;  // longest waiting first
};

class QueryWakeups {
 public:
  // The puts so far; a query notes it before its first look.
  uint64_t generation();
  // A task was put: unless a query holds the look, the longest-waiting one
  // that has not looked since wakes.
  void Fire();
  // The holder found ready tasks: the next waiting one takes the look.
  void PassOn();
  // Waits until this query is woken (true; seen becomes the newest put and
  // the query holds the look) or until timeout has passed since the later of
  // the call and the last put (false). True at once when a put came after
  // seen. A holder that waits found nothing ready, which ends the look.
  // Once ctx ends (the node has hung up) the wait ends too (false): a task
  // taken for a node that is gone would stay reserved for nobody until its
  // reservation lapsed; the look it held, or a wake that came for it, passes
  // on to the next waiting query.
  bool Wait(uint64_t& seen, std::chrono::nanoseconds timeout, bool holding, const Context& ctx);

  // How many queries wait now.
  size_t waiting();

 private:
  struct Waiter {
    uint64_t seen = 0;
    bool woken = false;
    platform::http::ParkingSpot spot;
  };
  // With mu_ held.
  void WakeNext();

  std::mutex mu_;
  uint64_t generation_ = 0;
  std::chrono::steady_clock::time_point last_fire_{};
  std::list<Waiter*> waiting_;  // longest waiting first
  int holders_ = 0;              // queries holding a look
};

}  // namespace kopa::kopaqueue
