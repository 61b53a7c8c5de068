// The queue's store watch: it keeps the ready index current and fires the
// reserve and query events on every put under the ready prefix. One watch
// feeds both events.
#include "klog/klog.h"
#include "kopaqueue/queue.h"
#include "platform/etcd/errors.h"

namespace kopa::kopaqueue {
namespace {

// Keys per page when reading the ready tasks into the index.
constexpr int64_t kIndexPage = 1000;

}  // namespace

Result<int64_t> HTTPQueue::readIndex() {
  std::vector<etcdv3::KeyValue> kvs;
  etcdv3::RangeRequest request = etcdv3::RangeRequest::Prefix(prefix());
  request.limit = kIndexPage;
  int64_t revision = 0;
  for (;;) {
    auto page = backend_.Get(request);
    if (!page.ok()) return page.error();
    // Every page at the first page's revision: one consistent picture.
    if (revision == 0) revision = page->header.revision;
    for (etcdv3::KeyValue& kv : page->kvs) kvs.push_back(std::move(kv));
    if (!page->more || kvs.empty()) break;
    request.key = kvs.back().key + std::string(1, '\0');
    request.revision = revision;
  }
  index_.Reset(kvs, revision);
  return revision;
}

void HTTPQueue::fireEvents() {
  dbEvents_.Fire(reserveEventKey_);
  dbEvents_.Fire(queryEventKey_);
}

void HTTPQueue::applyWatch(const etcdv3::WatchResponse& response) {
  // A put this process noted itself has fired already: one fire per put.
  for (size_t news = index_.ApplyWatch(response.events); news > 0; --news) fireEvents();
}

void HTTPQueue::runWatcher() {
  int ends = 0;
  while (!ctx_.Done()) {
    auto revision = readIndex();
    if (!revision.ok()) {
      if (ctx_.Done()) break;
      klog::Errorf("queue %s: reading the ready tasks failed: %s", name_, revision.error());
      ctx_.WaitFor(settings_.rereadPause);
      continue;
    }
    // Waiters may have missed puts while the index was being read.
    fireEvents();
    Error end = backend_.RunWatcherForPrefix(ctx_, prefix(), *revision + 1,
                                             [this](const etcdv3::WatchResponse& response) { applyWatch(response); });
    if (ctx_.Done()) break;
    index_.MarkUnsynced();
    if (!end.ok()) klog::Error(end.Message());
    // The one watch stands for the reserve and the query watcher.
    klog::Info("RunWatcherForPrefix returned ");
    klog::Info("RunWatcherForPrefix query returned ");
    if (++ends >= settings_.watchEndLimit) {
      settings_.giveUp("Can't watch reserve requests");
      return;
    }
  }
}

}  // namespace kopa::kopaqueue
