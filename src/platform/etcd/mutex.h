// A distributed mutex on a session, in the manner of Go's concurrency.Mutex:
// each contender writes the key <prefix>/<lease id in hex> with its session's
// lease; the contender whose key has the lowest create revision holds the
// lock, and each waiter waits for the deletion of the key just before its own.
// A holder that dies loses its key with its lease, so the lock passes on.
#pragma once

#include <memory>
#include <string>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/etcd/session.h"

namespace kopa::platform::etcd {

// "mutex: Locked by another session": TryLock found the lock held.
const Error& ErrLocked();
// "mutex: session is expired": the session's key vanished while waiting.
const Error& ErrSessionExpired();

class Mutex {
 public:
  // Contenders' keys live under prefix + "/".
  Mutex(std::shared_ptr<Session> session, const std::string& prefix);

  // Waits until the lock is held or ctx ends; on failure the contender's key
  // is removed again.
  Error Lock(const Context& ctx);
  // Takes the lock if it is free, else returns ErrLocked() at once.
  Error TryLock(const Context& ctx);
  // Deletes the contender's key.
  Error Unlock(const Context& ctx);

  // The contender's key ("" when not locked).
  const std::string& Key() const { return key_; }
  // The header of the response that granted the lock.
  const ResponseHeader& Header() const { return header_; }

 private:
  // Writes the contender key unless present. The response's second op lists
  // the current holder.
  Result<TxnResponse> TryAcquire(const Context& ctx);
  bool HoldsLock(const TxnResponse& response) const;
  // Waits until every key under the prefix created before max_revision is gone.
  Error WaitDeletes(const Context& ctx, int64_t max_revision);
  // Removes the contender key after a failed Lock, within the session's TTL.
  void Abandon();

  std::shared_ptr<Session> session_;
  std::string prefix_;
  std::string key_;
  int64_t revision_ = -1;  // create revision of key_
  ResponseHeader header_;
};

}  // namespace kopa::platform::etcd
