/*
 * A single background thread alternates between a paged read of every task under the prefix and a
 * store watch that starts one revision after that read. Both sort keys by queue and state and feed
 * the ready and reserved indexes of each queue's slot; the ready index answers how many tasks were
 * new to it, and that count decides how many waiters are woken. mu_ guards the slot map and
 * synced_revision_. Where an index is locked under it, mu_ is taken first.
 */
#include "kopaqueue/queue_watch.h"

#include "klog/klog.h"
#include "kopaqueue/keys.h"
#include "kopaqueue/queue.h"
#include "kopaqueue/values.h"
#include "utils/panic.h"

namespace kopa::kopaqueue {
namespace {

// Keys per page when reading the tasks.
constexpr int64_t kReadPage = 1000;

// The queue and state a key under "queue/" belongs to; false for a key of no
// queue state ("queue/<name>/<state>/..." is all that is asked of it here).
bool QueueAndState(std::string_view key, std::string_view& queue, std::string_view& state) {
  // For "queue/cmd/ready/7" the slashes are at 5, 9 and 15, giving "cmd" and "ready". A missing
  // slash carries npos through to the check. The results are views into key and last no longer
  // than it does.
  size_t first = key.find('/');
  size_t second = first == std::string_view::npos ? first : key.find('/', first + 1);
  size_t third = second == std::string_view::npos ? second : key.find('/', second + 1);
  if (third == std::string_view::npos) return false;
  queue = key.substr(first + 1, second - first - 1);
  state = key.substr(second + 1, third - second - 1);
  return true;
}

// What one watch response or read brings to one queue.
struct SlotNews {
  std::shared_ptr<QueueSlot> slot;
  std::vector<etcdv3::Event> ready;
  std::vector<etcdv3::Event> reserved;
};

}  // namespace

void QueueSlot::Announce(size_t count) {
  if (count == 0) return;
  reservers.Wake(count);
  for (size_t i = 0; i < count; ++i) queries.Fire();
}

// The four counts are read one after another, not as one snapshot. Prune relies on mu_ and the use
// count to know that nobody else holds the slot meanwhile.
bool QueueSlot::Idle() {
  return ready.size() == 0 && reserved.size() == 0 && reservers.waiting() == 0 && queries.waiting() == 0;
}

QueueWatch::QueueWatch(const Context& ctx, QueueEtcdBackend backend, std::string prefix, const QueueSettings& settings)
    : backend_(std::move(backend)),
      prefix_(std::move(prefix)),
      watchEndLimit_(settings.watchEndLimit),
      giveUp_(settings.giveUp),
      rereadPause_(settings.rereadPause),
      ctx_(Context::Background()) {
  // The values read are decoded: every registered name must be known.
  registerGobTypes();
  auto [child, cancel] = ctx.WithCancel();
  // ctx_ held only a placeholder until here. The child context lets the destructor end the watch
  // without cancelling the caller's context.
  ctx_ = child;
  cancel_ = cancel;
  // Started last, because Run uses the members set above.
  thread_ = std::thread([this] { utils::OutputPanicAndExit([this] { Run(); }); });
}

QueueWatch::~QueueWatch() {
  // Cancel comes before join, since Run loops until its context is done, and the join keeps the
  // members alive until the thread has left them.
  cancel_();
  if (thread_.joinable()) thread_.join();
}

// The reference points into slots_, so callers copy the pointer before they release mu_.
std::shared_ptr<QueueSlot>& QueueWatch::SlotLocked(const std::string& name) {
  auto [it, made] = slots_.try_emplace(name);
  if (made) {
    it->second = std::make_shared<QueueSlot>(name);
    // A queue first heard of now has had no task since the watch followed
    // the store.
    if (synced_revision_ > 0) it->second->ready.Reset({}, synced_revision_);
  }
  return it->second;
}

std::shared_ptr<QueueSlot> QueueWatch::Slot(const std::string& name) {
  std::lock_guard<std::mutex> guard(mu_);
  return SlotLocked(name);
}

std::vector<std::string> QueueWatch::Lapsed(int64_t now) {
  std::vector<std::shared_ptr<QueueSlot>> slots;
  {
    std::lock_guard<std::mutex> guard(mu_);
    // Copying the pointers lets the reservations be scanned without mu_, and keeps Prune from
    // dropping a slot during the scan.
    for (const auto& [name, slot] : slots_) slots.push_back(slot);
  }
  std::vector<std::string> lapsed;
  for (const auto& slot : slots) {
    if (slot->reserved.AnyLapsed(now)) lapsed.push_back(slot->name);
  }
  return lapsed;
}

void QueueWatch::Prune() {
  std::lock_guard<std::mutex> guard(mu_);
  // A use count of 1 means only the map holds the slot, and with mu_ held Slot cannot hand out
  // another copy.
  std::erase_if(slots_, [](const auto& entry) { return entry.second.use_count() == 1 && entry.second->Idle(); });
}

size_t QueueWatch::queues() {
  std::lock_guard<std::mutex> guard(mu_);
  return slots_.size();
}

Result<int64_t> QueueWatch::ReadAll() {
  std::vector<etcdv3::KeyValue> kvs;
  etcdv3::RangeRequest request = etcdv3::RangeRequest::Prefix(prefix_);
  request.limit = kReadPage;
  int64_t revision = 0;
  for (;;) {
    auto page = backend_.Get(request);
    if (!page.ok()) return page.error();
    // Every page at the first page's revision: one consistent picture.
    if (revision == 0) revision = page->header.revision;
    for (etcdv3::KeyValue& kv : page->kvs) kvs.push_back(std::move(kv));
    // The empty check keeps back() valid if a page without keys still reports more.
    if (!page->more || kvs.empty()) break;
    // The last key plus a zero byte is the smallest key after it, so the next page neither repeats
    // nor skips one.
    request.key = kvs.back().key + std::string(1, '\0');
    request.revision = revision;
  }
  std::map<std::string, std::pair<std::vector<etcdv3::KeyValue>, std::vector<etcdv3::KeyValue>>> byQueue;
  for (etcdv3::KeyValue& kv : kvs) {
    std::string_view queue, state;
    if (!QueueAndState(kv.key, queue, state)) continue;
    // The name is copied into the map before kv is moved, because queue and state point into
    // kv.key.
    auto& [ready, reserved] = byQueue[std::string(queue)];
    if (state == kReady) {
      ready.push_back(std::move(kv));
    } else if (state == kReserved) {
      reserved.push_back(std::move(kv));
    }
  }
  std::vector<std::shared_ptr<QueueSlot>> slots;
  {
    std::lock_guard<std::mutex> guard(mu_);
    for (const auto& [name, tasks] : byQueue) SlotLocked(name);
    // Slots without tasks in this read are taken too: resetting them with empty lists drops
    // vanished tasks and marks them synced.
    for (const auto& [name, slot] : slots_) slots.push_back(slot);
  }
  for (const auto& slot : slots) {
    auto found = byQueue.find(slot->name);
    static const std::pair<std::vector<etcdv3::KeyValue>, std::vector<etcdv3::KeyValue>> kNone;
    const auto& [ready, reserved] = found == byQueue.end() ? kNone : found->second;
    // Tasks that came while nothing followed the store: waiters may have
    // missed them.
    slot->Announce(slot->ready.Reset(ready, revision));
    slot->reserved.Reset(reserved);
  }
  std::lock_guard<std::mutex> guard(mu_);
  synced_revision_ = revision;
  return revision;
}

void QueueWatch::Apply(const etcdv3::WatchResponse& response) {
  std::map<std::string, SlotNews, std::less<>> news;
  {
    std::lock_guard<std::mutex> guard(mu_);
    for (const etcdv3::Event& event : response.events) {
      std::string_view queue, state;
      if (!QueueAndState(event.kv.key, queue, state) || (state != kReady && state != kReserved)) continue;
      auto it = news.find(queue);
      if (it == news.end()) {
        it = news.emplace(std::string(queue), SlotNews{SlotLocked(std::string(queue)), {}, {}}).first;
      }
      (state == kReady ? it->second.ready : it->second.reserved).push_back(event);
    }
    // Raised after the loop, so a slot made in the loop starts from the revision before this
    // response and its events still count as newer.
    if (!response.events.empty()) synced_revision_ = std::max(synced_revision_, response.events.back().kv.mod_revision);
  }
  for (auto& [name, slot] : news) {
    // A put this process noted itself has woken its waiters already.
    if (!slot.ready.empty()) slot.slot->Announce(slot.slot->ready.ApplyWatch(slot.ready));
    if (!slot.reserved.empty()) slot.slot->reserved.ApplyWatch(slot.reserved);
  }
}

void QueueWatch::Run() {
  int ends = 0;
  while (!ctx_.Done()) {
    auto revision = ReadAll();
    if (!revision.ok()) {
      if (ctx_.Done()) break;
      klog::Errorf("reading the tasks under %s failed: %s", prefix_, revision.error());
      ctx_.WaitFor(rereadPause_);
      continue;
    }
    // A read at revision 500 is followed by a watch from 501, so no change is missed or delivered
    // twice.
    Error end = backend_.RunWatcherForPrefix(ctx_, prefix_, *revision + 1,
                                             [this](const etcdv3::WatchResponse& response) { Apply(response); });
    if (ctx_.Done()) break;
    {
      std::lock_guard<std::mutex> guard(mu_);
      // Cleared under the same lock as the marking below, so SlotLocked cannot make a slot that
      // counts as synced in between.
      synced_revision_ = 0;
      for (const auto& [name, slot] : slots_) slot->ready.MarkUnsynced();
    }
    if (!end.ok()) klog::Error(end.Message());
    // The one watch stands for the reserve and the query watcher of every
    // queue.
    klog::Info("RunWatcherForPrefix returned ");
    klog::Info("RunWatcherForPrefix query returned ");
    // Ends add up over the life of the thread; a successful read does not reset them, and failed
    // reads are not counted. With a limit of 3, two ends lead to a new read and the third gives
    // up, leaving the indexes unsynced.
    if (++ends >= watchEndLimit_) {
      giveUp_("Can't watch reserve requests");
      return;
    }
  }
}

}  // namespace kopa::kopaqueue
