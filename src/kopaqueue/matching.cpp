#include "kopaqueue/matching.h"

#include <algorithm>
#include <chrono>
#include <functional>

#include "auth/user.h"
#include "klog/klog.h"
#include "kopaqueue/queue.h"
#include "utils/random.h"

namespace kopa::kopaqueue {
namespace {

using cent_common::StartVmRequest;

bool Contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// One page of ready entries and where it came from: the queue's ready index
// (then the candidates are claimed before they are moved) or the store.
struct QueryPage {
  std::vector<ReadyEntry> entries;
  bool indexed = false;
};

// The page after the key `after` ("" from the first ready key). While the
// ready index follows the store the page comes from it, so the queries woken
// by one post share the one watch that brought the post instead of each
// reading the store.
Result<QueryPage> ReadQueryPage(HTTPQueue& queue, const std::string& after) {
  if (queue.readyIndex().synced()) return QueryPage{queue.readyIndex().Unclaimed(after, kQueryPageSize), true};
  etcdv3::RangeRequest request = etcdv3::RangeRequest::Prefix(queue.prefix());
  if (!after.empty()) request.key = after + std::string(1, '\0');
  request.limit = static_cast<int64_t>(kQueryPageSize);
  auto read = queue.backend().Get(request);
  if (!read.ok()) return read.error();
  QueryPage page;
  for (etcdv3::KeyValue& kv : read->kvs) {
    page.entries.push_back(ReadyEntry{std::move(kv.key), std::move(kv.value), kv.mod_revision});
  }
  return page;
}

}  // namespace

std::vector<ScoredTask> scoreTasks(const Context& ctx, const std::vector<ReadyEntry>& page,
                                   const cent_common::QueueQuery& query) {
  std::shared_ptr<const auth::User> user = auth::UserFromContext(ctx);
  std::vector<ScoredTask> scored;
  for (const ReadyEntry& entry : page) {
    if (!entry.key.starts_with("queue")) continue;
    // Entries from the ready index come decoded; those read from the store
    // are decoded here.
    const std::shared_ptr<const DecodedTask> decoded = entry.decoded ? entry.decoded : DecodeValue(entry.value);
    if (!decoded->error.ok()) {
      klog::Error(decoded->error.Message());
      continue;
    }
    if (!decoded->task) continue;
    auto task = std::dynamic_pointer_cast<const StartVmRequest>(decoded->task);
    if (!task) {
      klog::Error("A task that is not a startVMTask in query ", decoded->task->GetRequestId(), " ", entry.key);
      continue;
    }
    if (task->Group && user && !user->HasAccessToGroup(*task->Group)) {
      klog::V(2).Infof("skipping task not in group scope: instance id %q, instance group %q, user groups %v",
                       task->InstanceId, *task->Group, user->Groups);
      continue;
    }
    int64_t score = 0;
    if (task->NodeId) {
      if (*task->NodeId != query.NodeID) continue;
      score += 10;
    }
    if (task->Arch != query.Arch) continue;
    if (!task->VLANTag.empty()) {
      if (!Contains(query.VLANs, task->VLANTag)) continue;
      score += 10;
    }
    if (task->USBDevice) {
      if (!Contains(query.USBDevices, *task->USBDevice)) continue;
      score += 2;
    }
    if (task->GroupID) {
      if (!Contains(query.Groups, *task->GroupID)) continue;
      score += 2;
    }
    score += std::count(query.Prefer.begin(), query.Prefer.end(), task->SourceVmId);
    scored.push_back(ScoredTask{score, entry, std::move(task)});
  }
  return scored;
}

Result<QueuedTask> HTTPQueue::Query(const Context& ctx, const cent_common::QueueQuery& query) {
  auto procID = utils::MakeUUID();
  if (!procID.ok()) return procID.error();
  const std::string& id = *procID;
  klog::V(9).Infof("(%s)Starting query", id);
  // The puts are counted from before the first read, so a put in between
  // ends the wait.
  QueryWakeups& wakeups = slot_->queries;
  uint64_t seen = wakeups.generation();
  // Whether this query was woken and owes the next waiting query a look
  // (wakeups.h): paid once it has claimed its task or has none, and on every
  // way out.
  bool woken = false;
  auto passOn = [&] {
    if (woken) wakeups.PassOn();
    woken = false;
  };
  struct PassOnAtExit {
    std::function<void()> passOn;
    ~PassOnAtExit() { passOn(); }
  } passOnAtExit{passOn};

  auto page = ReadQueryPage(*this, "");
  // Whether the page follows a full page of tasks this node cannot serve.
  bool laterPage = false;
  std::vector<ScoredTask> candidates;
  bool indexed = false;
  for (;;) {
    if (!page.ok()) return page.error();
    const std::vector<ReadyEntry>& entries = page->entries;
    klog::V(9).Infof("(%s)query last key: %s", id, entries.empty() ? std::string() : entries.back().key);
    if (entries.empty()) {
      // Nothing ready at all, which every waiting query would find too: no
      // look is owed to the next. After tasks this node passed over, the
      // next may fit one of them.
      if (laterPage) passOn();
      klog::V(9).Infof("(%s)no task for query", id);
      woken = wakeups.Wait(seen, settings_.queryTimeout, woken, ctx);
      if (!woken) {
        klog::V(9).Infof("(%s)query timeout passed", id);
        return QueuedTask{};
      }
      klog::V(9).Infof("(%s)query task is there, breaking", id);
      page = ReadQueryPage(*this, "");
      laterPage = false;
      continue;
    }
    candidates = scoreTasks(ctx, entries, query);
    if (!candidates.empty()) {
      indexed = page->indexed;
      klog::V(9).Infof("(%s)query got scored tasks", id);
      break;
    }
    if (entries.size() < kQueryPageSize) break;
    klog::V(9).Infof("(%s)getting more tasks...", id);
    page = ReadQueryPage(*this, entries.back().key);
    laterPage = true;
  }

  std::sort(candidates.begin(), candidates.end(),
            [](const ScoredTask& a, const ScoredTask& b) { return a.score < b.score; });
  klog::V(9).Infof("(%s)Scored tasks: %v", id, candidates);
  for (auto candidate = candidates.rbegin(); candidate != candidates.rend(); ++candidate) {
    const ReadyEntry& entry = candidate->entry;
    auto key = queueKeyfromString(entry.key);
    if (!key.ok()) return key.error();
    // Of the queries of this process only the one that claims a task tries
    // to move it; the others pass on as if they had lost the race. The claim
    // gives the stored text, which an index page leaves out.
    ReadyEntry claimed = entry;
    if (indexed) {
      auto value = index_.ClaimKey(entry.key, entry.mod_revision);
      if (!value) continue;
      claimed.value = std::move(*value);
    }
    passOn();
    QueuedTask taken;
    auto outcome = tryTake(id, claimed, query.ReserveTimeout, indexed, taken);
    if (!outcome.ok()) {
      // The claim is given back: the queries that passed this task over
      // look again.
      if (indexed) wakeups.Fire();
      continue;
    }
    if (*outcome == TakeOutcome::kTaken) {
      klog::V(9).Infof("(%s)returning task", id);
      return taken;
    }
  }
  return QueuedTask{};
}

}  // namespace kopa::kopaqueue
