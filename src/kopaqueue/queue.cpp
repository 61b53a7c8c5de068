/*
 * Builds queues, posts tasks and reserves them singly or in batches. Both kinds of reservation
 * note the wake-up generation, try the candidates in one pass, and after an empty pass wait until
 * a task is announced or the deadline is reached. A pass claims entries from index_ when that is
 * synced and otherwise reads the store. Losing an entry to another process is an ordinary outcome,
 * not an error. What posts, moves and lost races show about the store is reported back to index_,
 * which lives in the same slot as the waiters.
 */
#include "kopaqueue/queue.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "klog/klog.h"
#include "kopaqueue/background.h"
#include "kopaqueue/values.h"
#include "platform/gotext/print.h"
#include "platform/gotext/strconv.h"
#include "platform/gotext/utf8.h"
#include "utils/random.h"

namespace kopa::kopaqueue {
namespace {

using Task = cent_common::Task;
using TaskMap = std::map<std::string, std::shared_ptr<Task>>;

// A reservation passes at most this many lost races before it waits: each
// lost race removes or refreshes a candidate, so the bound is only a guard.
constexpr int kMaxLostRaces = 64;

// What the log lines show of a stored value: its size only, for it may hold
// secrets nobody can redact.
std::string RedactedValue(const std::string& value) { return gotext::Sprint("(", value.size(), " bytes)"); }

}  // namespace

// _exit runs no atexit handlers and no static destructors, so threads still at work do not meet
// destroyed objects. It flushes nothing either, which is why the log is flushed first.
void ExitWithStatus2(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  klog::Flush();
  _exit(2);
}

// Length comes first, and its error gives only the size, so an overlong name is not copied into
// the message. An empty name passes the loop untouched and is judged by CheckKeyElement alone.
Error CheckQueueName(std::string_view name) {
  if (name.size() > kMaxQueueNameBytes) {
    return NewError(gotext::Sprintf("invalid queue name: %d bytes, more than the %d allowed", name.size(),
                                    kMaxQueueNameBytes));
  }
  // A name is also a metric label and a part of log lines.
  for (std::string_view rest = name; !rest.empty();) {
    const gotext::DecodedRune d = gotext::DecodeRune(rest);
    // Bytes that do not decode give kRuneError with width 1. A replacement character really
    // written in the name takes three bytes, so it is not mistaken for a decoding failure.
    if ((d.rune == gotext::kRuneError && d.width == 1) || !gotext::IsPrint(d.rune)) {
      return NewError(gotext::Sprintf("invalid queue name %q: it must be printable UTF-8", name));
    }
    rest.remove_prefix(d.width);
  }
  return CheckKeyElement("queue name", name);
}

// watch must not be null: the constructor asks it for the slot at once. The name is checked before
// that, so a refused name never reaches the watch.
Result<std::shared_ptr<HTTPQueue>> NewHTTPQueue(std::shared_ptr<QueueWatch> watch, std::string name,
                                                QueueEtcdBackend backend, QueueSettings settings) {
  if (Error err = CheckQueueName(name); !err.ok()) return err;
  klog::V(5).Infof("Starting reserve watcher for queue %q", name);
  klog::V(5).Infof("Starting query watcher for queue %q", name);
  return std::make_shared<HTTPQueue>(HTTPQueue::Made{}, std::move(name), std::move(backend), std::move(settings),
                                     std::move(watch));
}

Result<std::shared_ptr<HTTPQueue>> NewHTTPQueue(const Context& ctx, std::string name, QueueEtcdBackend backend,
                                                QueueSettings settings) {
  // The other overload checks the name too, but here the watch is built first, from a prefix made
  // of the name.
  if (Error err = CheckQueueName(name); !err.ok()) return err;
  auto watch = std::make_shared<QueueWatch>(ctx, backend, QueuePrefix(name), settings);
  return NewHTTPQueue(std::move(watch), std::move(name), std::move(backend), std::move(settings));
}

// The order of the members in the class matters: slot_ is made from watch_ and name_, and index_
// from slot_. index_ is a reference into the slot, which slot_ keeps alive as long as this queue.
HTTPQueue::HTTPQueue(Made, std::string name, QueueEtcdBackend backend, QueueSettings settings,
                     std::shared_ptr<QueueWatch> watch)
    : name_(std::move(name)),
      backend_(std::move(backend)),
      settings_(std::move(settings)),
      watch_(std::move(watch)),
      slot_(watch_->Slot(name_)),
      index_(slot_->ready) {}

// Only the backend is bound to ctx. The new object uses the same watch and asks it for the slot
// under the same name, and the name needs no second check.
std::shared_ptr<HTTPQueue> HTTPQueue::Within(const Context& ctx) const {
  return std::make_shared<HTTPQueue>(Made{}, name_, QueueEtcdBackend(backend_.Within(ctx)), settings_, watch_);
}

Result<std::string> HTTPQueue::createJobID() const {
  // Task IDs order tasks of equal priority by posting time: the time is
  // made to rise even when the clock stands still or steps back.
  static std::atomic<int64_t> last{0};
  int64_t nanos = settings_.clock->Now().UnixNano();
  int64_t prev = last.load();
  // With last at 500 and the clock at 480, the ID gets 501. A failed exchange reloads prev, so if
  // another thread stored 501 meanwhile, the next try stores 502. On success prev still holds the
  // value that was replaced, so the line after the loop works out the very number that was stored.
  // last is shared by all queues of the process.
  while (!last.compare_exchange_weak(prev, std::max(nanos, prev + 1))) {
  }
  nanos = std::max(nanos, prev + 1);
  auto requestID = cent_common::CreateRequestID();
  if (!requestID.ok()) return requestID.error();
  return gotext::Sprintf("%v_%s", nanos, *requestID);
}

// Each step that can fail returns before the next begins. The creation time is set before encoding
// so that it is part of the stored value, the lease is granted before the put that names it, and
// the cancelled tasks are deleted only once the new one is stored: a failed post cancels nothing.
Result<std::string> HTTPQueue::Post(const cent_common::PostRequest& request) {
  if (!request.Task) return NewError(gotext::Sprintf("queue %s: nothing to post: the request holds no task", name_));
  auto taskID = createJobID();
  if (!taskID.ok()) return taskID.error();
  uint64_t priority = request.Task->GetPriority();
  if (priority == 0) priority = kDefaultPriority;
  request.Task->CreateTimestamp(*settings_.clock);
  auto value = Encode(request.Task);
  if (!value.ok()) return value.error();
  QueueKey key = newQueueKey(name_, std::string(kReady), priority, *taskID);
  int64_t lease = 0;
  // A TTL of 1 ns or less asks for no lease. lease then stays 0, which in etcd binds the key to
  // none, so the task does not expire by itself.
  if (request.TTL > std::chrono::nanoseconds(1)) {
    auto granted = backend_.newLeaseOpt(request.TTL);
    if (!granted.ok()) return granted.error();
    lease = *granted;
  }
  auto revision = backend_.PutAtRevision(key.getKey(), *value, lease);
  if (!revision.ok()) return revision.error();
  notePut(ReadyEntry{key.getKey(), *value, *revision});
  if (!request.Cancels.empty()) {
    // The lambda holds a shared pointer to the queue and its own copy of the IDs, so neither
    // depends on the caller. Failed deletions are only logged and do not change the result of the
    // post.
    RunInBackground([self = shared_from_this(), ids = request.Cancels] { self->deleteCancelled(ids); });
  }
  return key.getQueueID();
}

void HTTPQueue::notePut(const ReadyEntry& entry) {
  // When the index answers false, nobody is woken for this entry here.
  if (index_.NotePut(entry)) slot_->Announce(1);
}

void HTTPQueue::deleteCancelled(const std::vector<std::string>& ids) {
  // The list comes from a caller and may be long: the first ID that does not
  // parse is logged, the others are counted.
  size_t unparsed = 0;
  for (const std::string& id : ids) {
    auto key = queueKeyFromQueueID(name_, id);
    if (!key.ok()) {
      // With three IDs that do not parse, the first is logged here with its error and the line
      // after the loop reports 2 more.
      if (unparsed++ == 0) klog::Errorf("failed parsing previous queue ID %s to queue key. error: %s", id, key.error());
      continue;
    }
    klog::V(9).Info("Deleting previous queue key ", key->getKey());
    auto deleted = backend_.Delete(etcdv3::DeleteRequest::Key(key->getKey()));
    if (!deleted.ok()) {
      klog::Error("Error deleting previous key", key->getKey(), ": ", deleted.error());
      continue;
    }
    // A count of 0 means the key was already gone. The index holds ready tasks only, so deleting a
    // reserved key is no news to it.
    if (deleted->deleted > 0 && key->State == kReady) {
      index_.NoteGone(key->getKey(), deleted->header.revision);
    }
  }
  if (unparsed > 1) klog::Errorf("failed parsing %d more previous queue IDs to queue keys", unparsed - 1);
}

// A task taken for good never gets a reserved key, so its ID is made from the ready key it had.
// Any other is known by its reserved key.
std::string HTTPQueue::Reservation::QueueID() const {
  if (!for_good) return reserved.getQueueID();
  QueueKey ready = reserved;
  ready.State = kReady;
  return ready.getQueueID();
}

// Works on the key and value alone and touches neither store nor index, so the caller must still
// make the move and settle the entry. new_value starts as the stored text and is replaced only
// when the expiry changes.
std::variant<HTTPQueue::Reservation, HTTPQueue::Unreservable> HTTPQueue::prepareReservation(
    const std::string& key, const std::string& taskBody, std::chrono::nanoseconds timeout,
    const TakenForGood* forGood) const {
  using Why = Unreservable::Why;
  auto parsed = queueKeyfromString(key);
  if (!parsed.ok()) return Unreservable{Why::kKey, parsed.error()};
  QueueKey reserved = *parsed;
  reserved.State = kReserved;
  auto task = Decode(taskBody);
  if (!task.ok() || !*task) return Unreservable{Why::kDecode, task.ok() ? Error() : task.error(), reserved};
  Reservation reservation{reserved, taskBody, *task};
  // Both the pointer and what it points to may be empty: tryTake passes no pointer, and the plain
  // ReserveMany passes an empty TakenForGood. The early return leaves the expiry alone, as the
  // value will not be written.
  if (forGood && *forGood && (*forGood)(**task)) {
    reservation.for_good = true;
    return reservation;
  }
  // A reservation never keeps the expiry of an earlier one: without a
  // timeout the task carries none, so the admin loop never hands it on.
  bool changed = true;
  // Three cases: a timeout above 0 stamps a new expiry; without one, an expiry left from before,
  // say 1700, is set to 0; and a task that has none keeps its stored text byte for byte, with no
  // second encoding.
  if (timeout.count() > 0) {
    (*task)->SetReserveExpiry(timeout, *settings_.clock);
  } else if (auto* common = dynamic_cast<cent_common::HasRequestId*>(task->get());
             common && common->ReserveExpiryTimestamp != 0) {
    common->ReserveExpiryTimestamp = 0;
  } else {
    changed = false;
  }
  if (changed) {
    auto encoded = Encode(*task);
    if (!encoded.ok()) return Unreservable{Why::kEncode, encoded.error(), reserved, (*task)->GetRequestId()};
    reservation.new_value = std::move(*encoded);
  }
  return reservation;
}

// Folds the reasons of prepareReservation into one Error for the batch paths. A key error passes
// through as it is, while the other two are given the queue's name.
std::variant<HTTPQueue::Reservation, Error> HTTPQueue::transformTask(const std::string& key,
                                                                     const std::string& taskBody,
                                                                     std::chrono::nanoseconds timeout,
                                                                     const TakenForGood* forGood) const {
  auto prepared = prepareReservation(key, taskBody, timeout, forGood);
  if (auto* reservation = std::get_if<Reservation>(&prepared)) return std::move(*reservation);
  const Unreservable& why = std::get<Unreservable>(prepared);
  switch (why.why) {
    case Unreservable::Why::kKey:
      return why.cause;
    case Unreservable::Why::kDecode:
      return gotext::Errorf("%s failed to deocde %v %s: %s", name_, why.reserved, RedactedValue(taskBody), why.cause);
    case Unreservable::Why::kEncode:
      break;
  }
  return gotext::Errorf("queue %s failed to encode task %s: %w", name_, why.requestId, why.cause);
}

void HTTPQueue::setAside(const std::string& procID, const ReadyEntry& entry, const std::string& why, bool indexed) {
  // Without the index nothing remembers an earlier failure, so such an entry is logged on every
  // pass that meets it.
  bool first = indexed ? index_.SetAside(entry.key, entry.mod_revision) : true;
  if (first) klog::Error(name_, " ", procID, why);
}

// An indexed entry arrives claimed, and each way out tells the index what became of it: set aside
// when it cannot be reserved, unclaimed when the store call fails, gone when it moved, observed
// anew when another was first.
Result<HTTPQueue::TakeOutcome> HTTPQueue::tryTake(const std::string& procID, const ReadyEntry& entry,
                                                  std::chrono::nanoseconds timeout, bool indexed, QueuedTask& taken) {
  auto prepared = prepareReservation(entry.key, entry.value, timeout);
  if (auto* why = std::get_if<Unreservable>(&prepared)) {
    switch (why->why) {
      case Unreservable::Why::kKey:
        setAside(procID, entry, " " + why->cause.Message(), indexed);
        break;
      case Unreservable::Why::kDecode: {
        QueueKey ready = why->reserved;
        ready.State = kReady;
        setAside(procID, entry,
                 gotext::Sprint(" failed to decode ", ready, " ", RedactedValue(entry.value), ": ",
                                why->cause.ok() ? NewError("no task") : why->cause),
                 indexed);
        break;
      }
      case Unreservable::Why::kEncode:
        setAside(procID, entry, " Failed to encode task " + why->requestId, indexed);
        break;
    }
    return TakeOutcome::kSetAside;
  }
  Reservation& reservation = std::get<Reservation>(prepared);
  std::string newKey = reservation.reserved.getKey();
  QueueKey ready = reservation.reserved;
  ready.State = kReady;
  klog::V(4).Info(name_, " ", procID, " got task with key ", ready);
  klog::V(4).Info(name_, " ", procID,
                  timeout.count() > 0 ? " Moving to reserve (with timeout) " : " Moving to reserve (no timeout) ",
                  entry.key, " ", newKey);
  auto outcome = backend_.MoveGuarded({MoveStep{entry.key, entry.mod_revision, newKey, reservation.new_value}});
  if (!outcome.ok()) {
    // The task may still be ready, so the claim is given back and a later pass can try it. An
    // entry read straight from the store was never claimed.
    if (indexed) index_.Unclaim(entry.key);
    klog::V(4).Info(name_, " ", procID, " Failed to move ", entry.key, " ", newKey, " err: ", outcome.error());
    return outcome.error();
  }
  if (outcome->moved) {
    index_.NoteGone(entry.key, outcome->revision);
    taken = QueuedTask{reservation.task, reservation.reserved.getQueueID()};
    return TakeOutcome::kTaken;
  }
  const MoveOutcome::Seen& seen = outcome->seen.front();
  // Tells a blocked move from a lost race. If the entry was claimed at revision 42 and is still at
  // 42 while the reserved key exists, another try would fail the same way, so it is set aside. If
  // it is gone or now at 45, someone else was first, and the index is given what the store holds.
  if (seen.new_key_exists && seen.current && seen.current->mod_revision == entry.mod_revision) {
    setAside(procID, entry, " reserved key already exists: " + newKey, indexed);
    return TakeOutcome::kSetAside;
  }
  klog::V(4).Info(name_, " ", procID, " Failed to move ", entry.key, " ", newKey, " err: ", "taken or changed");
  index_.Observe(entry.key, seen.current, outcome->revision);
  return TakeOutcome::kLost;
}

Result<std::optional<QueuedTask>> HTTPQueue::takeOne(const std::string& procID, std::chrono::nanoseconds timeout) {
  QueuedTask taken;
  if (index_.synced()) {
    // Only lost races count towards the bound. Entries set aside do not, so the loop relies on
    // SetAside to keep the index from offering the same one again.
    for (int trial = 0, lost = 0; lost < kMaxLostRaces; ++trial) {
      auto claimed = index_.Claim(1);
      if (claimed.empty()) break;
      klog::V(4).Info(name_, " ", procID, " trial number ", trial);
      auto outcome = tryTake(procID, claimed.front(), timeout, true, taken);
      if (!outcome.ok()) return outcome.error();
      if (*outcome == TakeOutcome::kTaken) return std::optional<QueuedTask>(std::move(taken));
      if (*outcome == TakeOutcome::kLost) ++lost;
    }
    // A synced index has the last word: no store read follows, and the caller goes on to wait.
    return std::optional<QueuedTask>();
  }
  // The read is limited to 10 entries, which bounds the pass, so lost races need no count here.
  auto candidates = backend_.GetByPrefixWithLimit(prefix(), 10);
  if (!candidates.ok()) return candidates.error();
  for (size_t trial = 0; trial < candidates->size(); ++trial) {
    klog::V(4).Info(name_, " ", procID, " trial number ", trial);
    auto outcome = tryTake(procID, (*candidates)[trial], timeout, false, taken);
    if (!outcome.ok()) return outcome.error();
    if (*outcome == TakeOutcome::kTaken) return std::optional<QueuedTask>(std::move(taken));
  }
  return std::optional<QueuedTask>();
}

// The deadline is a point in time, so repeated waits share one bound: woken after 9 s of 10, a
// caller has 1 s left. seen goes by reference, so the next wait starts from what this one left in
// it.
bool HTTPQueue::waitForTaskWithTimeout(uint64_t& seen, std::chrono::steady_clock::time_point deadline,
                                       const std::string& procID) {
  bool fired = slot_->reservers.Wait(seen, deadline);
  klog::V(4).Info(name_, " ", procID, fired ? " DB event fired" : " timed out waiting for DB event");
  return fired;
}

// Two timeouts meet here: request.Timeout sets the expiry of the reservation, while
// settings_.reserveTimeout bounds the wait for a task. At least one pass is made before any wait.
// Running out of time is no error and gives an empty QueuedTask.
Result<QueuedTask> HTTPQueue::Reserve(const cent_common::ReserveRequest& request) {
  auto procID = utils::MakeUUID();
  if (!procID.ok()) return procID.error();
  klog::V(4).Info(name_, " ", *procID, " Starting reserve");
  // Noted before the first look, so a task put in between ends the wait.
  uint64_t seen = slot_->reservers.generation();
  // Woken for a task that another took first, it waits on, within this one
  // bound.
  const auto deadline = std::chrono::steady_clock::now() + settings_.reserveTimeout;
  for (;;) {
    auto taken = takeOne(*procID, request.Timeout);
    if (!taken.ok()) return taken.error();
    if (*taken) return std::move(**taken);
    klog::V(4).Info(name_, " ", *procID, " No task in queue");
    if (!waitForTaskWithTimeout(seen, deadline, *procID)) return QueuedTask{};
  }
}

// One transaction takes the whole batch or nothing. When it is refused, every step is settled with
// the index by what the store showed, and the next round claims afresh. The result may hold fewer
// than count tasks.
Result<TaskMap> HTTPQueue::takeMany(const std::string& procID, size_t count, std::chrono::nanoseconds timeout,
                                    const TakenForGood& forGood) {
  TaskMap taken;
  if (count == 0) return taken;
  if (index_.synced()) {
    // Unlike in takeOne, every round counts here, also one in which all claimed entries were set
    // aside.
    for (int lost = 0; lost < kMaxLostRaces; ++lost) {
      auto claimed = index_.Claim(count, kMaxMoveBytes);
      if (claimed.empty()) break;
      std::vector<MoveStep> steps;
      std::vector<Reservation> reservations;
      for (const ReadyEntry& entry : claimed) {
        auto prepared = transformTask(entry.key, entry.value, timeout, &forGood);
        if (auto* why = std::get_if<Error>(&prepared)) {
          setAside(procID, entry, " " + why->Message(), true);
          continue;
        }
        // steps and reservations grow together, so steps[i] and reservations[i] belong to the same
        // entry; the loops below depend on it. An entry set aside goes into neither.
        auto& reservation = reservations.emplace_back(std::move(std::get<Reservation>(prepared)));
        steps.push_back(MoveStep{entry.key, entry.mod_revision, reservation.NewKey(), reservation.new_value});
      }
      if (steps.empty()) continue;
      auto outcome = backend_.MoveGuarded(steps);
      if (!outcome.ok()) {
        // Only the entries in steps still hold a claim; those set aside were settled above.
        for (const MoveStep& step : steps) index_.Unclaim(step.key);
        return gotext::Errorf("error running transaction in prefix %s: %w", prefix(), outcome.error());
      }
      if (outcome->moved) {
        for (size_t i = 0; i < steps.size(); ++i) {
          index_.NoteGone(steps[i].key, outcome->revision);
          taken[reservations[i].QueueID()] = reservations[i].task;
        }
        return taken;
      }
      // Say the second of three entries was taken elsewhere: none of the three moved. The first
      // and third are observed unchanged and the second gone, so the next round can go on without
      // it.
      for (size_t i = 0; i < steps.size(); ++i) {
        const MoveOutcome::Seen& seen = outcome->seen[i];
        // The value stays empty because setAside reads only the key and the revision.
        ReadyEntry entry{steps[i].key, "", steps[i].mod_revision};
        if (seen.new_key_exists && seen.current && seen.current->mod_revision == steps[i].mod_revision) {
          setAside(procID, entry, " reserved key already exists: " + steps[i].new_key, true);
        } else {
          index_.Observe(steps[i].key, seen.current, outcome->revision);
        }
      }
    }
    return taken;
  }
  std::map<std::string, Reservation> prepared;  // by ready key
  auto transform = [&](const std::string& key,
                       const std::string& value) -> Result<std::optional<std::pair<std::string, std::string>>> {
    auto reservation = transformTask(key, value, timeout, &forGood);
    if (auto* why = std::get_if<Error>(&reservation)) {
      // The callback is given no revision. 0 will do, as setAside does not read it when indexed is
      // false.
      setAside(procID, ReadyEntry{key, value, 0}, " " + why->Message(), false);
      return std::optional<std::pair<std::string, std::string>>();
    }
    Reservation& made = std::get<Reservation>(reservation);
    // Key and value are copied out before made is moved into prepared, which would leave them
    // unusable.
    std::string newKey = made.NewKey();
    std::string newValue = made.new_value;
    prepared.insert_or_assign(key, std::move(made));
    return std::optional(std::make_pair(std::move(newKey), std::move(newValue)));
  };
  auto batch = backend_.MoveManyInTransaction(prefix(), static_cast<int64_t>(count), 4 * static_cast<int64_t>(count),
                                              transform);
  if (!batch.ok()) return batch.error();
  for (const MoveStep& step : batch->moved) {
    index_.NoteGone(step.key, batch->revision);
    // Only the keys in batch->moved count; prepared may hold others that were transformed but not
    // moved. at() throws on a missing key, so this relies on each moved key having gone through
    // transform.
    const Reservation& reservation = prepared.at(step.key);
    taken[reservation.QueueID()] = reservation.task;
  }
  return taken;
}

Result<TaskMap> HTTPQueue::ReserveMany(const cent_common::ReserveManyRequest& request) {
  // An empty TakenForGood accepts no task, so each one taken moves to its reserved key.
  return ReserveMany(request, TakenForGood());
}

Result<TaskMap> HTTPQueue::ReserveMany(const cent_common::ReserveManyRequest& request, const TakenForGood& forGood) {
  auto procID = utils::MakeUUID();
  if (!procID.ok()) return procID.error();
  uint64_t seen = slot_->reservers.generation();
  // A batch on an empty queue answers after two waits, as it always has.
  const auto deadline = std::chrono::steady_clock::now() + 2 * settings_.reserveTimeout;
  // Within the store's limits for one transaction.
  size_t count = request.Count <= 0 ? 0 : std::min<size_t>(request.Count, kMaxMovesPerTransaction);
  for (;;) {
    auto taken = takeMany(*procID, count, request.Timeout, forGood);
    if (!taken.ok()) return gotext::Errorf("queue %s %s transaction failed: %w", name_, *procID, taken.error());
    // The first pass that yields anything ends the call: asked for 50 with 3 ready, it returns
    // those 3 and does not wait for more.
    if (!taken->empty()) {
      klog::V(5).Info(name_, " ", *procID, " Tasks reserved ", static_cast<int64_t>(taken->size()));
      return std::move(*taken);
    }
    klog::V(5).Info(name_, " ", *procID, " Transaction failed");
    bool more = waitForTaskWithTimeout(seen, deadline, *procID);
    klog::V(5).Info(name_, " ", *procID, " After timeout");
    if (!more) return TaskMap{};
  }
}

}  // namespace kopa::kopaqueue
