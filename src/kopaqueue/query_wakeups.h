// How the waiting start-request queries of one queue are woken.
//
// Many nodes hold a query on the queue "cmd" at once. If every put woke every
// waiting query, each would read the ready tasks, and all but one would find
// them taken, so a put would cost a wake-up per waiting node. Instead a put
// wakes one query, the one that has waited longest, and that query holds the
// look: once it has claimed its task (or found none for itself) it passes the
// look on to the next waiting one, and one that finds nothing ready ends it:
// at that moment every other waiting query would find nothing too. Each query
// thus sees what it would see if the waiting queries had looked one after the
// other, and a put costs about two wake-ups however many nodes wait.
//
// A put while a query holds the look wakes nobody new: the holder, or the one
// it passes to, still sees it. As if every query had looked at every put,
// each put also starts every waiting query's wait anew.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "platform/base/result.h"

namespace kopa::kopaqueue {

class HTTPQueue;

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
  bool Wait(uint64_t& seen, std::chrono::nanoseconds timeout, bool holding);

  // How many queries wait now.
  size_t waiting();

 private:
  struct Waiter {
    uint64_t seen = 0;
    bool woken = false;
    std::condition_variable cv;
  };
  // With mu_ held.
  void WakeNext();

  std::mutex mu_;
  uint64_t generation_ = 0;
  std::chrono::steady_clock::time_point last_fire_{};
  std::list<Waiter*> waiting_;  // longest waiting first
  int holders_ = 0;              // queries holding a look
};

// The queue's wake-ups, fed by one listener on its query event, made on
// first use. Queues are told apart by their ownership, so a queue never gets
// the wake-ups of an earlier one that lived at the same address.
Result<std::shared_ptr<QueryWakeups>> QueryWakeupsOf(HTTPQueue& queue);

}  // namespace kopa::kopaqueue
