// Software transactional memory over the store with serializable snapshot
// isolation, in the manner of Go's concurrency.NewSTM:
//   - every read of a run sees one snapshot, the revision of the run's first
//     read; writes are buffered (and read back by later reads of the run);
//   - the buffered writes commit in one transaction, on condition that every
//     key read still has the mod revision it was read with and no key written
//     changed after the snapshot's revision;
//   - on a conflict the apply function runs again from the start, with fresh
//     reads, without limit and without pause. The failed commit fetches the
//     keys read so the next run starts without a round trip.
//
//   auto committed = RunStm(*client, ctx, [&](Stm& stm) -> Error {
//     auto value = stm.Get("counter");
//     if (!value.ok()) return value.error();
//     stm.Put("counter", std::to_string(std::stoi(value->empty() ? "0" : *value) + 1));
//     return Error();
//   });
//
// An error returned by apply ends the transaction at once with that error and
// nothing written; a store failure ends it with the store's error. apply may
// run several times: anything it does besides reads and writes happens once
// per run.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/etcd/client.h"

namespace kopa::platform::etcd {

class Stm {
 public:
  // The key's value ("" when absent), from the run's snapshot.
  Result<std::string> Get(const std::string& key);
  // The key's mod revision (0 when absent), from the run's snapshot.
  Result<int64_t> Rev(const std::string& key);
  // The key's lease (0 when absent or without one), from the run's snapshot.
  Result<int64_t> Lease(const std::string& key);
  // Buffers a write, attached to lease when not 0.
  void Put(const std::string& key, std::string value, int64_t lease = 0);
  // Buffers a deletion.
  void Del(const std::string& key);

 private:
  friend Result<TxnResponse> RunStm(Client&, const Context&, const std::function<Error(Stm&)>&,
                                    const std::vector<std::string>&);
  struct Read {
    std::optional<KeyValue> kv;
    int64_t revision = 0;  // the store's revision when the read was served
  };
  struct Write {
    std::string value;
    int64_t lease = 0;
    bool deleted = false;
  };

  Stm(Client& client, const Context& ctx) : client_(client), ctx_(ctx) {}
  // Forgets the run's reads and writes; keeps what the last failed commit fetched.
  void Reset();
  Result<const Read*> Fetch(const std::string& key);
  // Reads keys at one revision into the cache of the next run.
  Error Prefetch(const std::vector<std::string>& keys);
  // Commits; true when committed, false on a conflict.
  Result<std::optional<TxnResponse>> Commit();

  Client& client_;
  const Context& ctx_;
  std::map<std::string, Read> reads_;
  std::map<std::string, Write> writes_;
  std::map<std::string, Read> prefetched_;
  int64_t snapshot_revision_ = 0;  // 0 until the run's first read
};

// Runs apply as a transaction (see above) under ctx. prefetch names keys read
// together, at one revision, before each run.
Result<TxnResponse> RunStm(Client& client, const Context& ctx, const std::function<Error(Stm&)>& apply,
                           const std::vector<std::string>& prefetch = {});

}  // namespace kopa::platform::etcd
