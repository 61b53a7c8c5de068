// All watches of a client share one Watch stream. Each watch has a
// client-chosen id; after the stream breaks, every watch is created again on
// the new stream from the revision after the last one it delivered, so the
// reader sees neither a gap nor a repeat.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "platform/etcd/client.h"
#include "platform/etcd/core.h"
#include "platform/etcd/stream_runner.h"
#include "platform/etcd/wait.h"

namespace kopa::platform::etcd {

struct WatcherState {
  WatcherState(int64_t id_in, WatchRequest request_in)
      : id(id_in), request(std::move(request_in)), next_revision(request.start_revision) {}

  const int64_t id;
  const WatchRequest request;
  // Guarded by the hub's mutex.
  int64_t next_revision;  // where a re-created watch starts; 0 until known
  bool auth_retried = false;

  // Delivery to the reader, guarded by signal->mu.
  std::shared_ptr<Signal> signal = std::make_shared<Signal>();
  std::deque<WatchResponse> pending;
  bool registered = false;  // the server created it (or it ended)
  bool ended = false;
  Error end;
};

class WatchHub {
 public:
  explicit WatchHub(Core* core);
  ~WatchHub() { Close(); }

  // Registers a watch and sends its create request (now, or when the stream
  // opens).
  std::shared_ptr<WatcherState> Add(const WatchRequest& request);
  // Ends a watch with reason kCanceled and tells the server.
  void Cancel(const std::shared_ptr<WatcherState>& watcher);
  // Ends the stream and every watch.
  void Close();

 private:
  void OnOpen(uint64_t generation);
  void OnResponse(pb::WatchResponse& response);
  // Sends watcher's create request on the current stream; with mu_ held.
  void SendCreate(const WatcherState& watcher);
  static void End(const std::shared_ptr<WatcherState>& watcher, Error end);

  Core* core_;
  std::mutex mu_;
  std::map<int64_t, std::shared_ptr<WatcherState>> watchers_;
  int64_t next_id_ = 1;      // 0 would ask the server to choose
  uint64_t generation_ = 0;  // of the stream the watches were last sent on
  // Ids of the creates sent on that stream and not yet answered, in order.
  // The server answers creates in order, and a refused create (auth) comes
  // back without its id.
  std::deque<int64_t> unanswered_creates_;
  bool closed_ = false;
  StreamRunner<pb::WatchRequest, pb::WatchResponse> runner_;
};

}  // namespace kopa::platform::etcd
