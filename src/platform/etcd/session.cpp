/*
 * Ties a lease to a background keep-alive: New obtains both, and Close or the destructor ends
 * them.
 */
#include "platform/etcd/session.h"

namespace kopa::platform::etcd {

Result<std::shared_ptr<Session>> Session::New(std::shared_ptr<Client> client, const Context& ctx,
                                              SessionOptions options) {
  int64_t lease_id = options.lease_id;
  std::chrono::seconds ttl = options.ttl;
  if (lease_id == 0) {
    auto granted = client->Grant(ctx, ttl.count());
    if (!granted.ok()) return granted.error();
    lease_id = granted->id;
    // The server decides the TTL, so its answer replaces the requested one.
    ttl = std::chrono::seconds(granted->ttl);
  }
  auto keep_alive = client->KeepAlive(lease_id, ttl);
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<Session>(new Session(std::move(client), std::move(keep_alive), ttl));
}

Session::~Session() { keep_alive_->Stop(); }

Error Session::Close() {
  // Stopping first keeps a renewal from running into the lease revoked below.
  keep_alive_->Stop();
  auto [ctx, cancel] = Context::Background().WithTimeout(ttl_);
  Error err = client_->Revoke(ctx, lease()).error();
  cancel();
  return err;
}

}  // namespace kopa::platform::etcd
