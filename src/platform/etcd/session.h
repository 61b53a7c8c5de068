// A session: a lease kept alive in the background for as long as the session
// is open, in the manner of Go's concurrency.Session. Keys written with the
// session's lease vanish when the process holding it dies.
#pragma once

#include <chrono>
#include <memory>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/etcd/client.h"

namespace kopa::platform::etcd {

struct SessionOptions {
  std::chrono::seconds ttl{60};  // of the lease granted when lease_id is 0
  int64_t lease_id = 0;          // use this lease (of TTL ttl) instead of granting one
};

class Session {
 public:
  // Grants a lease under ctx (unless options name one) and starts keeping it
  // alive, a renewal every TTL/3.
  static Result<std::shared_ptr<Session>> New(std::shared_ptr<Client> client, const Context& ctx,
                                              SessionOptions options = {});
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Stops the keep-alive without revoking: the lease runs out by itself.
  ~Session();

  Client& client() const { return *client_; }
  int64_t lease() const { return keep_alive_->lease_id(); }
  std::chrono::seconds ttl() const { return ttl_; }

  // True once the lease is no longer kept alive: revoked or expired (Err() is
  // ErrLeaseNotFound()), not renewed within its TTL, the client closed, or
  // the session closed.
  bool Done() const { return keep_alive_->Done(); }
  // Waits until Done() or ctx ends; returns Done().
  bool WaitDone(const Context& ctx) const { return keep_alive_->WaitDone(ctx); }
  Error Err() const { return keep_alive_->Err(); }

  // Stops the keep-alive and revokes the lease (deleting its keys), waiting at
  // most the TTL.
  Error Close();

 private:
  Session(std::shared_ptr<Client> client, std::shared_ptr<LeaseKeepAlive> keep_alive, std::chrono::seconds ttl)
      : client_(std::move(client)), keep_alive_(std::move(keep_alive)), ttl_(ttl) {}

  std::shared_ptr<Client> client_;
  std::shared_ptr<LeaseKeepAlive> keep_alive_;
  std::chrono::seconds ttl_;
};

}  // namespace kopa::platform::etcd
