/*
 * Runs optimistic transactions. RunStm repeats a cycle of Reset, optional Prefetch, the caller's
 * function and Commit until a commit succeeds or an error occurs. Fetch collects reads in reads_,
 * Put and Del collect writes in writes_, and Commit turns both into the conditions and operations
 * of a single store transaction. After a conflict the values it returns go into prefetched_, where
 * Fetch finds them in the next run.
 */
#include "platform/etcd/stm.h"

namespace kopa::platform::etcd {

void Stm::Reset() {
  reads_.clear();
  writes_.clear();
  // Zero lets the next read run without a pinned revision and choose a new snapshot.
  snapshot_revision_ = 0;
}

// Looks in the run's own reads first, then in the prefetched values, then in the store, so
// repeated reads of a key agree. The returned pointer stays valid until Reset, because inserting
// into a std::map does not move its entries.
Result<const Stm::Read*> Stm::Fetch(const std::string& key) {
  if (auto it = reads_.find(key); it != reads_.end()) return &it->second;
  Read read;
  if (auto it = prefetched_.find(key); it != prefetched_.end()) {
    read = std::move(it->second);
    // Each prefetched value is used once, so it cannot serve a later run as a stale read.
    prefetched_.erase(it);
  } else {
    RangeRequest request = RangeRequest::Key(key);
    if (snapshot_revision_ != 0) {
      // If the first read was served at revision 40, later ones ask for revision 40 even when the
      // store has reached 43. As the revision is fixed, a serializable read, which a member
      // answers from its own data, is enough.
      request.revision = snapshot_revision_;
      request.serializable = true;
    }
    auto response = client_.Range(ctx_, request);
    if (!response.ok()) return response.error();
    read.revision = response->header.revision;
    if (!response->kvs.empty()) read.kv = std::move(response->kvs.front());
  }
  // The first read of a run fixes its snapshot.
  if (snapshot_revision_ == 0) snapshot_revision_ = read.revision;
  return &reads_.emplace(key, std::move(read)).first->second;
}

Error Stm::Prefetch(const std::vector<std::string>& keys) {
  std::vector<std::string> missing;
  for (const std::string& key : keys) {
    // Keys fetched by the last failed commit are skipped, which usually saves the round trip on a
    // rerun.
    if (!prefetched_.count(key)) missing.push_back(key);
  }
  if (missing.empty()) return Error();
  // With no compares the success branch runs, and all its reads share one revision.
  TxnRequest txn;
  for (const std::string& key : missing) txn.success.emplace_back(RangeRequest::Key(key));
  auto response = client_.Txn(ctx_, txn);
  if (!response.ok()) return response.error();
  for (size_t i = 0; i < missing.size() && i < response->responses.size(); ++i) {
    auto& range = std::get<RangeResponse>(response->responses[i]);
    Read read;
    read.revision = response->header.revision;
    if (!range.kvs.empty()) read.kv = std::move(range.kvs.front());
    prefetched_[missing[i]] = std::move(read);
  }
  return Error();
}

Result<std::string> Stm::Get(const std::string& key) {
  // A buffered write answers without a store read, so the key does not join the read set. A
  // buffered deletion reads as an empty string.
  if (auto it = writes_.find(key); it != writes_.end()) return it->second.deleted ? std::string() : it->second.value;
  auto read = Fetch(key);
  if (!read.ok()) return read.error();
  return (*read)->kv ? (*read)->kv->value : std::string();
}

// Looks past buffered writes: after a Put in the same run, this still gives the revision from the
// snapshot, and Lease behaves alike.
Result<int64_t> Stm::Rev(const std::string& key) {
  auto read = Fetch(key);
  if (!read.ok()) return read.error();
  return (*read)->kv ? (*read)->kv->mod_revision : int64_t{0};
}

Result<int64_t> Stm::Lease(const std::string& key) {
  auto read = Fetch(key);
  if (!read.ok()) return read.error();
  return (*read)->kv ? (*read)->kv->lease : int64_t{0};
}

void Stm::Put(const std::string& key, std::string value, int64_t lease) {
  // Replaces any earlier Put or Del of the key, so a transaction holds at most one operation per
  // written key.
  writes_[key] = Write{std::move(value), lease, false};
}

void Stm::Del(const std::string& key) { writes_[key] = Write{std::string(), 0, true}; }

Result<std::optional<TxnResponse>> Stm::Commit() {
  TxnRequest txn;
  for (const auto& [key, read] : reads_) {
    // Unchanged since read: the same mod revision (0 for a key still absent).
    int64_t mod_revision = read.kv ? read.kv->mod_revision : 0;
    txn.compare.push_back(Compare::ModRevision(key, CompareResult::kEqual, mod_revision));
    txn.failure.emplace_back(RangeRequest::Key(key));
  }
  for (const auto& [key, write] : writes_) {
    // With snapshot 40 a written key must have a mod revision below 41; an absent key has 0 and
    // passes. A run that read nothing has no snapshot, so its writes commit unconditionally.
    if (snapshot_revision_ != 0) {
      txn.compare.push_back(Compare::ModRevision(key, CompareResult::kLess, snapshot_revision_ + 1));
    }
    if (write.deleted) {
      txn.success.emplace_back(DeleteRequest::Key(key));
    } else {
      txn.success.emplace_back(PutRequest{key, write.value, write.lease, false});
    }
  }
  auto response = client_.Txn(ctx_, txn);
  if (!response.ok()) return response.error();
  if (response->succeeded) return std::optional<TxnResponse>(std::move(*response));
  // The failure branch read every key of the read set at one revision: the
  // next run starts from there.
  prefetched_.clear();
  // Answers come in the order the requests were added. Only the loop over reads_ added any to the
  // failure branch, so walking the same map again pairs each answer with its key.
  size_t i = 0;
  for (const auto& [key, read] : reads_) {
    if (i >= response->responses.size()) break;
    auto& range = std::get<RangeResponse>(response->responses[i++]);
    Read fresh;
    fresh.revision = response->header.revision;
    if (!range.kvs.empty()) fresh.kv = std::move(range.kvs.front());
    prefetched_[key] = std::move(fresh);
  }
  // An empty optional signals a conflict, which RunStm retries, whereas an error ends the
  // transaction.
  return std::optional<TxnResponse>();
}

Result<TxnResponse> RunStm(Client& client, const Context& ctx, const std::function<Error(Stm&)>& apply,
                           const std::vector<std::string>& prefetch) {
  Stm stm(client, ctx);
  for (;;) {
    stm.Reset();
    if (!prefetch.empty()) {
      if (Error err = stm.Prefetch(prefetch); !err.ok()) return err;
      for (const std::string& key : prefetch) {
        // Fetching moves the keys into the read set, so they are checked at commit even if apply
        // never reads them. The first one also fixes the snapshot.
        if (auto read = stm.Fetch(key); !read.ok()) return read.error();
      }
    }
    if (Error err = apply(stm); !err.ok()) return err;
    auto committed = stm.Commit();
    if (!committed.ok()) return committed.error();
    if (*committed) return std::move(**committed);
  }
}

}  // namespace kopa::platform::etcd
