/*
 * Renews leases over one shared stream and tells their holders when renewal ends. Add files a
 * holder under its lease and wakes the runner, which calls back into OnOpen, OnResponse and OnTick
 * to send requests, take in answers and plan the next send. The lease table is guarded by mu_ and
 * each holder's state by its own signal lock; the two are never held together, so holders are
 * finished after mu_ is released.
 */
#include "platform/etcd/lease_keeper.h"

#include <algorithm>

namespace kopa::platform::etcd {
namespace {

// Spacing of repeated requests while a lease has no answer yet; an answer replaces it with a third
// of the TTL.
constexpr auto kRetryInterval = std::chrono::milliseconds(500);

pb::LeaseKeepAliveRequest KeepAliveRequest(int64_t lease_id) {
  pb::LeaseKeepAliveRequest request;
  request.set_id(lease_id);
  return request;
}

}  // namespace

LeaseKeeper::LeaseKeeper(Core* core)
    : runner_(core, {
                        .open = [](Connection& connection,
                                   grpc::ClientContext* call) { return connection.lease->LeaseKeepAlive(call); },
                        .on_open = [this](uint64_t generation) { OnOpen(generation); },
                        .on_response = [this](pb::LeaseKeepAliveResponse& response) { OnResponse(response); },
                        .on_tick = [this] { return OnTick(); },
                    }) {}

std::shared_ptr<KeepAliveState> LeaseKeeper::Add(int64_t lease_id, std::chrono::seconds ttl) {
  auto state = std::make_shared<KeepAliveState>(lease_id);
  bool filed = false;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      filed = true;
      auto now = std::chrono::steady_clock::now();
      // Holders of the same lease share one entry. Only the first sets the schedule; the ttl
      // passed by a later one is not used.
      auto [it, inserted] = leases_.try_emplace(lease_id);
      Lease& lease = it->second;
      lease.holders.push_back(state);
      if (inserted) {
        lease.next_send = now;
        // Without a positive ttl there is no deadline until the first answer, so requests repeat
        // without timing out.
        if (ttl.count() > 0) lease.deadline = now + ttl;
      }
    }
  }
  if (!filed) {
    Finish(state, ErrClientClosed());
    return state;
  }
  runner_.Start();
  // The new lease is due now, while the runner may be waiting for a later time that OnTick gave it
  // before.
  runner_.Wake();
  return state;
}

void LeaseKeeper::Stop(const std::shared_ptr<KeepAliveState>& state) {
  {
    std::lock_guard lock(mu_);
    auto it = leases_.find(state->lease_id);
    // The lease may already be gone through expiry, an answer or Close.
    if (it != leases_.end()) {
      auto& holders = it->second.holders;
      holders.erase(std::remove(holders.begin(), holders.end(), state), holders.end());
      // The last holder to leave ends the renewals. Nothing is revoked here.
      if (holders.empty()) leases_.erase(it);
    }
  }
  Finish(state, Error());
}

void LeaseKeeper::Close() {
  std::map<int64_t, Lease> leases;
  {
    std::lock_guard lock(mu_);
    // Set in the same locked section as the swap, so a concurrent Add is either in the swapped
    // table and finished below, or sees closed_ and finishes its holder itself.
    closed_ = true;
    leases.swap(leases_);
  }
  runner_.Close();
  for (auto& [id, lease] : leases) {
    for (auto& holder : lease.holders) Finish(holder, ErrClientClosed());
  }
}

// Answers to requests on an earlier stream may never come, so a new stream asks for every lease at
// once, whatever its planned time.
void LeaseKeeper::OnOpen(uint64_t generation) {
  std::lock_guard lock(mu_);
  auto retry = std::chrono::steady_clock::now() + kRetryInterval;
  for (auto& [id, lease] : leases_) {
    runner_.Send(KeepAliveRequest(id), generation);
    lease.next_send = retry;
  }
}

void LeaseKeeper::OnResponse(pb::LeaseKeepAliveResponse& response) {
  std::vector<std::shared_ptr<KeepAliveState>> holders;
  // etcd answers a keep-alive for an expired or unknown lease with TTL 0, not with an error.
  bool gone = response.ttl() <= 0;
  {
    std::lock_guard lock(mu_);
    auto it = leases_.find(response.id());
    // A late answer for a lease that was stopped or expired meanwhile is dropped.
    if (it == leases_.end()) return;
    holders = it->second.holders;
    if (gone) {
      leases_.erase(it);
    } else {
      auto now = std::chrono::steady_clock::now();
      // A TTL of 60 gives the next request in 20 s and the deadline in 60 s. The division is in
      // whole seconds, so 10 gives 3 s, and a TTL below 3 makes the lease due at once.
      it->second.next_send = now + std::chrono::seconds(response.ttl()) / 3;
      it->second.deadline = now + std::chrono::seconds(response.ttl());
    }
  }
  runner_.Wake();
  for (auto& holder : holders) {
    if (gone) {
      Finish(holder, ErrLeaseNotFound());
      continue;
    }
    std::lock_guard lock(holder->signal->mu);
    holder->ttl = response.ttl();
  }
}

// Collects what is due or expired under the lock, acts on it afterwards, and returns the earliest
// time anything needs attention. With no leases that is the maximum time.
LeaseKeeper::SteadyTime LeaseKeeper::OnTick() {
  std::vector<int64_t> due;
  std::vector<std::shared_ptr<KeepAliveState>> expired;
  SteadyTime next = SteadyTime::max();
  {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    for (auto it = leases_.begin(); it != leases_.end();) {
      Lease& lease = it->second;
      // Checked before sending, so an expired lease is dropped and not renewed once more.
      if (lease.deadline && now >= *lease.deadline) {
        expired.insert(expired.end(), lease.holders.begin(), lease.holders.end());
        it = leases_.erase(it);
        continue;
      }
      if (lease.next_send <= now) {
        due.push_back(it->first);
        lease.next_send = now + kRetryInterval;
      }
      next = std::min(next, lease.next_send);
      if (lease.deadline) next = std::min(next, *lease.deadline);
      ++it;
    }
  }
  for (int64_t id : due) runner_.Send(KeepAliveRequest(id));
  static const Error timed_out = NewError("etcdclient: lease keep-alive timed out");
  for (auto& holder : expired) Finish(holder, timed_out);
  return next;
}

void LeaseKeeper::Finish(const std::shared_ptr<KeepAliveState>& state, Error err) {
  std::lock_guard lock(state->signal->mu);
  // The first outcome stays: a Stop after an expiry does not erase the error.
  if (state->done) return;
  state->done = true;
  state->err = std::move(err);
  state->signal->cv.NotifyAll();
}

LeaseKeepAlive::~LeaseKeepAlive() { Stop(); }

int64_t LeaseKeepAlive::lease_id() const { return state_->lease_id; }

int64_t LeaseKeepAlive::ttl() const {
  std::lock_guard lock(state_->signal->mu);
  return state_->ttl;
}

bool LeaseKeepAlive::Done() const {
  std::lock_guard lock(state_->signal->mu);
  return state_->done;
}

bool LeaseKeepAlive::WaitDone(const Context& ctx) const {
  std::unique_lock lock(state_->signal->mu);
  // False means that ctx ended first; the keep-alive itself goes on.
  return WaitUntil(state_->signal, lock, ctx, [&] { return state_->done; });
}

// Empty while renewal is running and also after a plain Stop, so Done() is needed to tell these
// apart.
Error LeaseKeepAlive::Err() const {
  std::lock_guard lock(state_->signal->mu);
  return state_->err;
}

void LeaseKeepAlive::Stop() {
  // Spares the table lookup once finished. If it finishes just after this check, Finish still
  // keeps the earlier outcome.
  if (Done()) return;
  core_->lease_keeper().Stop(state_);
}

}  // namespace kopa::platform::etcd
