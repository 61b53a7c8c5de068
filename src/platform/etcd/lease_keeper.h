// All background lease keep-alives of a client share one LeaseKeepAlive
// stream. Each lease is renewed TTL/3 after its last renewal, and every
// 500 ms while a renewal goes unanswered.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/etcd/client.h"
#include "platform/etcd/core.h"
#include "platform/etcd/stream_runner.h"
#include "platform/etcd/wait.h"

namespace kopa::platform::etcd {

struct KeepAliveState {
  explicit KeepAliveState(int64_t id) : lease_id(id) {}

  const int64_t lease_id;
  // Guarded by signal->mu.
  std::shared_ptr<Signal> signal = std::make_shared<Signal>();
  int64_t ttl = 0;
  bool done = false;
  Error err;
};

class LeaseKeeper {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  explicit LeaseKeeper(Core* core);
  ~LeaseKeeper() { Close(); }

  std::shared_ptr<KeepAliveState> Add(int64_t lease_id, std::chrono::seconds ttl);
  void Stop(const std::shared_ptr<KeepAliveState>& state);
  void Close();

 private:
  struct Lease {
    std::vector<std::shared_ptr<KeepAliveState>> holders;
    SteadyTime next_send;
    std::optional<SteadyTime> deadline;  // gone if not renewed by then
  };

  void OnOpen(uint64_t generation);
  void OnResponse(pb::LeaseKeepAliveResponse& response);
  SteadyTime OnTick();
  static void Finish(const std::shared_ptr<KeepAliveState>& state, Error err);

  std::mutex mu_;
  std::map<int64_t, Lease> leases_;
  bool closed_ = false;
  StreamRunner<pb::LeaseKeepAliveRequest, pb::LeaseKeepAliveResponse> runner_;
};

}  // namespace kopa::platform::etcd
