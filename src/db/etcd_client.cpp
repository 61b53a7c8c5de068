/*
 * Typed store access on top of BaseClient: values are encoded before a write and decoded after a
 * read, and records live at a prefix plus an id. Blind writes are plain requests or transactions,
 * conditional ones put their check and the write into one etcd transaction, and record edits run
 * as read-modify-write bodies that the store may run again on a conflict. Writes with a ttl attach
 * a lease, and a lease that a write no longer needs is revoked in the background, after the write
 * where the key still depends on it. Watch feeds changes to a queue from its own thread, and the
 * functions at the end build and connect the client.
 */
#include "db/etcd_client.h"

#include <thread>

#include "cent_common/errors.h"
#include "cent_common/store.h"
#include "internal/controller/metrics/metrics.h"
#include "klog/klog.h"
#include "platform/etcd/stm.h"
#include "platform/gotext/print.h"
#include "utils/panic.h"
#include "utils/worker_pool.h"

namespace kopa::db {
namespace {

namespace etcdv3 = platform::etcd;
using Clock = std::chrono::steady_clock;
using cent_common::Instance;
using cent_common::Node;

// The trailing slash belongs to the prefix and ids are appended as they are: node "n1" is stored
// at "nodes/n1".
constexpr std::string_view kNodesPrefix = "nodes/";
constexpr std::string_view kInstancesPrefix = "instances/";
// Repeats after the first try, so a transaction that keeps failing is run eleven times in all.
constexpr int kServerErrorRetries = 10;

// Only travels inside SetIfNotExists.
class AlreadyExistsError final : public ErrorNode {
 public:
  std::string Message() const override { return "Already Exists"; }
  std::string TypeName() const override { return "*db.AlreadyExistsError"; }
};

// Cuts off the fraction, as etcd counts lease time in whole seconds: 2500ms becomes 2.
int64_t WholeSeconds(std::chrono::nanoseconds ttl) { return std::chrono::duration_cast<std::chrono::seconds>(ttl).count(); }

// Times a whole transaction, every run included.
class TransactionTimer {
 public:
  // Keeps only a view of the operation name, so the text must outlive the timer; the callers here
  // pass literals.
  explicit TransactionTimer(std::string_view operation) : operation_(operation), start_(Clock::now()) {}
  // Recording in the destructor means that failed transactions and early returns are timed as
  // well.
  ~TransactionTimer() {
    metrics::EtcdTransactionDurationHist.WithLabelValues({operation_})
        .Observe(std::chrono::duration<double>(Clock::now() - start_).count());
  }

 private:
  std::string_view operation_;
  Clock::time_point start_;
};

// Lease revocations that Remove leaves to the background.
utils::WorkerPool& RevokePool() {
  // Made at the first use and not destroyed, so no destructor has to wait for revocations when the
  // process exits.
  static auto* pool = new utils::WorkerPool(2);  // lives as long as the process
  return *pool;
}

// Revokes, in the background, a lease that no key of a write holds any more
// (0 and kept are left alone).
void RevokeUnused(const etcd::BaseClient& base, int64_t lease, int64_t kept = 0) {
  if (lease == 0 || lease == kept) return;
  // Captures a copy of the client, as the task may run after the caller's object is gone. A failed
  // revocation is only logged; the lease then ends when its time runs out.
  RevokePool().Submit([base, lease] {
    if (auto revoked = base.Revoke(lease); !revoked.ok()) {
      klog::Errorf("failed to revoke lease %d: %s", lease, revoked.error());
    }
  });
}

// The lease the key held before a put that asked for its previous value.
int64_t ReplacedLease(const etcdv3::OpResponse& response) {
  // Expects the answer to a put and throws on any other kind of response. A key that did not exist
  // before has no prev_kv and gives 0, which RevokeUnused ignores.
  const auto& put = std::get<etcdv3::PutResponse>(response);
  return put.prev_kv ? put.prev_kv->lease : 0;
}

// A lease granted inside a transaction's body, under ctx: no retry.
Result<int64_t> GrantDirect(etcdv3::Client& client, const Context& ctx, std::chrono::nanoseconds ttl) {
  auto lease = client.Grant(ctx, WholeSeconds(ttl));
  if (!lease.ok()) return lease.error();
  return lease->id;
}

// The leases of one read-modify-write transaction. With a ttl, every run of
// the edit that writes gets a lease of its own; once the transaction is over,
// the leases that no key holds (those of runs that did not commit, and the one
// the committed write replaced) are revoked. Without a ttl the write keeps the
// lease the key has.
class TxnLeases {
 public:
  // Leases are granted under ctx, the transaction's own.
  TxnLeases(const etcd::BaseClient& client, const Context& ctx, std::chrono::nanoseconds ttl)
      : client_(client), ctx_(ctx), ttl_(ttl) {}

  // At the start of every run.
  void NewRun() { written_ = replaced_ = 0; }
  // The lease to write key with in this run; key was read by this run.
  Result<int64_t> ForWrite(etcdv3::Stm& stm, const std::string& key) {
    auto held = stm.Lease(key);
    if (!held.ok()) return held.error();
    // The held lease has to be passed on with the put, as etcd detaches a key from its lease when
    // it is written without one. Nothing enters granted_ here, so Finish has nothing to revoke.
    if (ttl_.count() <= 0) return written_ = *held;
    auto granted = GrantDirect(*client_.client(), ctx_, ttl_);
    if (!granted.ok()) return granted.error();
    // Noted as soon as it is granted, so that Finish finds the lease even when this run does not
    // commit.
    granted_.push_back(*granted);
    // The old lease is only remembered here. It may be revoked once the commit is known, because
    // until then the stored key still depends on it.
    replaced_ = *held;
    return written_ = *granted;
  }
  // A failed transaction may still have committed its last run (a store
  // error after the commit was sent): that run's lease is kept.
  void Finish(bool committed) const {
    // Revokes the leases of abandoned runs whether or not the transaction succeeded; the last
    // run's lease is passed as kept.
    for (int64_t lease : granted_) RevokeUnused(client_, lease, written_);
    // After a failure the key may still be on its old lease, so that one is revoked only after a
    // commit.
    if (committed) RevokeUnused(client_, replaced_, written_);
  }

 private:
  const etcd::BaseClient& client_;
  const Context& ctx_;
  const std::chrono::nanoseconds ttl_;
  std::vector<int64_t> granted_;
  int64_t written_ = 0;
  int64_t replaced_ = 0;
};

// The keys an instance edit writes besides its record, in the record's
// transaction.
class StmKeys final : public TxnKeys {
 public:
  // Holds the run's transaction by reference and is therefore valid only while that run lasts.
  explicit StmKeys(etcdv3::Stm& stm) : stm_(stm) {}

  Result<bool> Exists(const std::string& key) override {
    // A missing key reads as an empty value, which is why empty can stand for "not there".
    auto value = stm_.Get(key);  // typed streams are never empty
    if (!value.ok()) return value.error();
    return !value->empty();
  }
  Result<bool> Get(const std::string& key, Target target) override {
    auto value = stm_.Get(key);
    if (!value.ok()) return value.error();
    // The target stays untouched when the key is missing.
    if (value->empty()) return false;
    if (Error err = target.Decode(*value); !err.ok()) return err;
    return true;
  }
  Error Put(const std::string& key, Value value) override {
    // Encoding comes first, so a value that cannot be encoded leaves the transaction unchanged.
    auto encoded = value.Encode();
    if (!encoded.ok()) return encoded.error();
    stm_.Put(key, std::move(*encoded));
    return Error();
  }
  void Delete(const std::string& key) override { stm_.Del(key); }

 private:
  etcdv3::Stm& stm_;
};

// Anything other than a put is reported as DELETE.
std::string KeyInfo(const etcdv3::Event& event) { return event.type == etcdv3::EventType::kPut ? "PUT" : "DELETE"; }

// A readable form of a watch response for the detail log.
std::string Describe(const etcdv3::WatchResponse& response) {
  std::string out = gotext::Sprintf("{Header:{revision:%d} Events:[", response.header.revision);
  for (size_t i = 0; i < response.events.size(); ++i) {
    const etcdv3::Event& event = response.events[i];
    if (i > 0) out += " ";
    out += gotext::Sprintf("{Type:%s Key:%q ModRevision:%d}", KeyInfo(event), event.kv.key, event.kv.mod_revision);
  }
  return out + "]}";
}

}  // namespace

// Tells a lost race from a failed call: SetIfVersion returns it when the stored version is not the
// expected one. The object is built once, at the first call.
const Error& ErrKeyChanged() {
  static const Error err = NewError("key changed since last read");
  return err;
}

// Also used as the inner error of more detailed messages, so look for it in the chain and not only
// at the top.
const Error& ErrKeyNotFound() {
  static const Error err = NewError("key not found");
  return err;
}

// An id must stay one element of a key path. "a/b" would name a key below "a", and an empty id
// would leave the bare prefix as the key. The length is checked first and has its own error.
Error CheckKeyElement(std::string_view kind, std::string_view id) {
  if (Error err = cent_common::CheckIdLength(kind, id); !err.ok()) return err;
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos) {
    return MakeError<cent_common::ValidationError>(
        gotext::Sprintf("invalid %s %q: must not be empty, \".\" or \"..\", or contain \"/\"", kind, id));
  }
  return Error();
}

Error EtcdClient::Decode(std::string_view value, Target target) { return target.Decode(value); }

Result<std::string> EtcdClient::Encode(Value value) { return value.Encode(); }

// Returns false for a missing key, which is not an error; the target is then left as it was.
Result<bool> EtcdClient::Get(const std::string& key, Target target) {
  klog::V(6).Info("EtcdClient.Get: key: ", key);
  auto response = BaseClient::Get(key);
  if (!response.ok()) return response.error();
  if (response->kvs.empty()) return false;
  // Without a target only existence was asked, so the value is not decoded and a broken record
  // still counts as present.
  if (target.none()) return true;
  if (Error err = target.Decode(response->kvs.front().value); !err.ok()) return err;
  return true;
}

Result<Versioned> EtcdClient::GetWithVersion(const std::string& key, Target target) {
  klog::V(6).Info("EtcdClient.Get with version: key: ", key);
  auto response = BaseClient::Get(key);
  if (!response.ok()) return response.error();
  if (response->kvs.empty()) {
    klog::Infof("EtcdClient.Get: key: %s not found", key);
    return Versioned{};
  }
  // Without a target the version stays 0 and is not the stored one, so only the existence flag
  // means anything here.
  if (target.none()) return Versioned{true, 0};
  const etcdv3::KeyValue& kv = response->kvs.front();
  if (Error err = target.Decode(kv.value); !err.ok()) return err;
  // etcd counts the writes since the key was created, starting at 1, and this is the number
  // SetIfVersion compares with.
  return Versioned{true, kv.version};
}

// Reads all keys in one request without paging, so the whole list is held in memory; values are
// not transferred.
Result<std::vector<std::string>> EtcdClient::GetKeysWithPrefix(const std::string& prefix) {
  etcdv3::RangeRequest request = etcdv3::RangeRequest::Prefix(prefix);
  request.keys_only = true;
  auto response = BaseClient::Get(request);
  if (!response.ok()) return response.error();
  std::vector<std::string> keys;
  keys.reserve(response->kvs.size());
  for (etcdv3::KeyValue& kv : response->kvs) keys.push_back(std::move(kv.key));
  klog::V(6).Infof("EtcdClient.GetKeysWithPrefix: returned %d keys for %s", keys.size(), prefix);
  return keys;
}

Error EtcdClient::Set(const std::string& key, Value value) {
  klog::V(6).Info("EtcdClient.Set: key: ", key);
  auto encoded = value.Encode();
  // Encoded once, outside the transaction body: the body may run again, so it copies the bytes and
  // does not move them.
  if (!encoded.ok()) return encoded.error();
  Error err;
  {
    TransactionTimer timer("set");
    const etcd::ScopedContext call = OneCall();
    err = etcdv3::RunStm(*client(), call.ctx(), [&](etcdv3::Stm& stm) {
            stm.Put(key, *encoded);
            return Error();
          }).error();
  }
  if (!err.ok()) klog::Errorf("Error putting into etcd: %s", err);
  return err;
}

// Gives a client whose calls end with the request. It is a full copy in which only the BaseClient
// part is replaced by the bound one, so the other members keep their values. Without a store
// context the base class decides.
std::shared_ptr<DAO> EtcdClient::ForRequest(const Context& ctx) {
  if (!etcd::StoreContext(ctx)) return DAO::ForRequest(ctx);
  auto bound = std::make_shared<EtcdClient>(*this);
  static_cast<etcd::BaseClient&>(*bound) = BaseClient::Within(ctx);
  return bound;
}

Result<int64_t> EtcdClient::LeaseForWrite(std::chrono::nanoseconds ttl) {
  // Lease 0 means "no lease" to etcd, so callers can put the result into their request without a
  // special case.
  if (ttl.count() <= 0) return int64_t{0};
  // The grant has a deadline of its own, and the transaction that follows in the caller gets
  // another.
  const etcd::ScopedContext call = OneCall();
  auto granted = GrantDirect(*client(), call.ctx(), ttl);
  if (!granted.ok()) return gotext::Errorf("failed to create new lease: %w", granted.error());
  return *granted;
}

// Writes only if the key still has the version the caller read. If version 3 was read and someone
// has since written version 4, the comparison fails, the new lease is revoked and ErrKeyChanged
// comes back. Version 0 stands for a key that does not exist, so it means "create only".
Error EtcdClient::SetIfVersion(const std::string& key, int64_t version, Value value, std::chrono::nanoseconds ttl) {
  klog::V(6).Info("EtcdClient.Set: key: ", key);
  auto encoded = value.Encode();
  if (!encoded.ok()) return encoded.error();
  auto lease = LeaseForWrite(ttl);
  if (!lease.ok()) return lease.error();
  etcdv3::TxnRequest txn;
  txn.compare.push_back(etcdv3::Compare::Version(key, etcdv3::CompareResult::kEqual, version));
  // Asks for the previous value because that is where the replaced lease is found.
  txn.success.emplace_back(
      etcdv3::PutRequest{.key = key, .value = std::move(*encoded), .lease = *lease, .prev_kv = true});
  const etcd::ScopedContext call = OneCall();
  auto response = client()->Txn(call.ctx(), txn);
  // After a failed call it is not known whether the write was committed, so the new lease is not
  // revoked; the key may already depend on it.
  if (!response.ok()) return gotext::Errorf("failed to process transaction: %w", response.error());
  if (!response->succeeded) {
    RevokeUnused(*this, *lease);
    return ErrKeyChanged();
  }
  // The transaction has a single operation, so the first response belongs to the put.
  RevokeUnused(*this, ReplacedLease(response->responses.front()), *lease);
  return Error();
}

// Returns true if this call created the key and false if something already existed under prefix.
// Two callers exclude each other only when key itself lies under prefix; this is not checked here.
Result<bool> EtcdClient::CreateIfPrefixEmpty(const std::string& prefix, const std::string& key, Value value,
                                             std::chrono::nanoseconds ttl) {
  klog::V(6).Info("EtcdClient.CreateIfPrefixEmpty: prefix: ", prefix, " key: ", key);
  auto encoded = value.Encode();
  if (!encoded.ok()) return encoded.error();
  auto lease = LeaseForWrite(ttl);
  if (!lease.ok()) return lease.error();
  etcdv3::TxnRequest txn;
  etcdv3::Compare empty = etcdv3::Compare::CreateRevision(prefix, etcdv3::CompareResult::kEqual, 0);
  // With a range end the comparison covers all keys of the range. An existing key has a creation
  // revision above 0, so a single one makes it fail, while an empty range passes.
  empty.range_end = etcdv3::PrefixRangeEnd(prefix);
  txn.compare.push_back(std::move(empty));
  txn.success.emplace_back(etcdv3::PutRequest{.key = key, .value = std::move(*encoded), .lease = *lease});
  const etcd::ScopedContext call = OneCall();
  auto response = client()->Txn(call.ctx(), txn);
  if (!response.ok()) return gotext::Errorf("failed to process transaction: %w", response.error());
  // Nothing was written, so the lease has no key and would otherwise linger until its time ran
  // out.
  if (!response->succeeded) RevokeUnused(*this, *lease);
  return response->succeeded;
}

// Ties a write to the existence of another key. Check and put are one transaction, so the guard
// cannot disappear between them; a missing guard gives ErrKeyNotFound and leaves key as it was.
Error EtcdClient::SetWhileExists(const std::string& key, Value value, const std::string& guard_key) {
  klog::V(6).Info("EtcdClient.Set: key: ", key);
  auto encoded = value.Encode();
  if (!encoded.ok()) return encoded.error();
  etcdv3::TxnRequest txn;
  txn.compare.push_back(etcdv3::Compare::CreateRevision(guard_key, etcdv3::CompareResult::kGreater, 0));
  txn.success.emplace_back(etcdv3::PutRequest{.key = key, .value = std::move(*encoded)});
  const etcd::ScopedContext call = OneCall();
  auto response = client()->Txn(call.ctx(), txn);
  if (!response.ok()) return gotext::Errorf("failed to process transaction: %w", response.error());
  if (!response->succeeded) return ErrKeyNotFound();
  return Error();
}

// Each write gets a lease of its own, so its time starts afresh. Both requests go through
// BaseClient and have its deadline and retry.
Error EtcdClient::WriteWithNewLease(const std::string& key, const Value& value, std::chrono::nanoseconds ttl) {
  auto lease = Grant(WholeSeconds(ttl));
  if (!lease.ok()) {
    klog::Errorf("Error creating new lease: %s", lease.error());
    return lease.error();
  }
  auto encoded = value.Encode();
  if (!encoded.ok()) return encoded.error();
  auto put = Put(etcdv3::PutRequest{.key = key, .value = std::move(*encoded), .lease = lease->id, .prev_kv = true});
  if (!put.ok()) {
    klog::Errorf("failed to put to etcd: %s", put.error());
    return put.error();
  }
  // Comes after the put on purpose: until the key has moved to the new lease, revoking the old one
  // would delete it. A key that moves from lease 5 to 9 leaves 5 to be revoked.
  RevokeUnused(*this, put->prev_kv ? put->prev_kv->lease : 0, lease->id);
  return Error();
}

Error EtcdClient::SetWithTTL(const std::string& key, Value value, std::chrono::nanoseconds ttl) {
  klog::V(6).Infof("EtcdClient.SetWithTtl: key: %s, ttl %v", key, ttl);
  return WriteWithNewLease(key, value, ttl);
}

// The given ttl counts only when the key is missing or has no lease. Otherwise the existing lease
// is renewed for the time it was granted with, and the value is written under it: a lease of 60
// seconds starts again at 60, even if ttl says 300.
Error EtcdClient::SetWithTTLOrExtend(const std::string& key, Value value, std::chrono::nanoseconds ttl) {
  auto current = BaseClient::Get(key);
  if (!current.ok()) return current.error();
  if (current->kvs.empty() || current->kvs.front().lease == 0) {
    klog::V(6).Infof("EtcdClient.SetWithTtl: key: %s, ttl %v", key, ttl);
    return WriteWithNewLease(key, value, ttl);
  }
  const int64_t lease = current->kvs.front().lease;
  if (auto renewed = KeepAliveOnce(lease); !renewed.ok()) {
    klog::Error("Error extending lease: ", renewed.error());
    return renewed.error();
  }
  auto encoded = value.Encode();
  if (!encoded.ok()) return encoded.error();
  // The lease is named again in the put, since a put without one would detach the key and make it
  // permanent.
  return Put(key, *encoded, lease);
}

// The bytes are stored as given, without typed encoding. A stored empty value reads like a missing
// key and is overwritten.
Result<bool> EtcdClient::SetIfNotExists(const std::string& key, const std::string& value) {
  TransactionTimer timer("set-if-not-exists");
  const etcd::ScopedContext call = OneCall();
  auto committed = etcdv3::RunStm(*client(), call.ctx(), [&](etcdv3::Stm& stm) {
    auto current = stm.Get(key);
    if (!current.ok()) return current.error();
    // An error is the way to leave the transaction without a commit; it is turned into a plain
    // false below.
    if (!current->empty()) return MakeError<AlreadyExistsError>();
    stm.Put(key, value);
    return Error();
  });
  if (committed.ok()) return true;
  if (committed.error().As<AlreadyExistsError>() != nullptr) return false;
  return committed.error();
}

// Like SetIfNotExists, but the check is a version comparison in a single transaction, and the key
// gets a lease in whole seconds. False means that the key was there already.
Result<bool> EtcdClient::SetIfNotExistsTxnTTL(const std::string& key, const std::string& value, int64_t ttl_seconds) {
  auto lease = Grant(ttl_seconds);
  if (!lease.ok()) return lease.error();
  etcdv3::TxnRequest txn;
  txn.compare.push_back(etcdv3::Compare::Version(key, etcdv3::CompareResult::kEqual, 0));
  txn.success.emplace_back(etcdv3::PutRequest{.key = key, .value = value, .lease = lease->id});
  const etcd::ScopedContext call = OneCall();
  auto response = client()->Txn(call.ctx(), txn);
  if (!response.ok()) {
    // Not "already there": the caller must not take a failed write for one.
    klog::Error("Error communicating with database");
    return response.error();
  }
  return response->succeeded;
}

// Removing a missing key succeeds. The read is needed because the lease can be learned only while
// the key still exists.
Error EtcdClient::Remove(const std::string& key) {
  klog::V(6).Info("EtcdClient.Remove: key: ", key);
  auto current = BaseClient::Get(key);
  if (!current.ok()) {
    klog::Error("Error removing from etcd: ", current.error());
    return current.error();
  }
  if (current->kvs.empty()) return Error();
  RevokeUnused(*this, current->kvs.front().lease);
  // The key is deleted here as well, so the result does not wait for the background revocation.
  // Whichever comes first, the other finds the key gone, which is no error for a delete.
  Error err = Delete(etcdv3::DeleteRequest::Key(key)).error();
  if (!err.ok()) klog::Error("Error removing from etcd: ", err);
  return err;
}

Error EtcdClient::RemoveFromPrefix(const std::string& prefix) {
  Error err = DeleteFromPrefix(prefix);
  if (!err.ok()) klog::Error("Error deleting by prefix from etcd: ", err);
  return err;
}

// Deletes the key only if it still holds exactly these stored bytes, compared undecoded. False
// means another value or no key.
Result<bool> EtcdClient::RemoveIfValue(const std::string& key, const std::string& value) {
  etcdv3::TxnRequest txn;
  txn.compare.push_back(etcdv3::Compare::Value(key, etcdv3::CompareResult::kEqual, value));
  txn.success.emplace_back(etcdv3::DeleteRequest::Key(key));
  const etcd::ScopedContext call = OneCall();
  auto response = client()->Txn(call.ctx(), txn);
  if (!response.ok()) return response.error();
  return response->succeeded;
}

// True tells the caller that this very call deleted the key: of two concurrent calls one gets true
// and the other false.
Result<bool> EtcdClient::RemoveIfExists(const std::string& key) {
  etcdv3::TxnRequest txn;
  txn.compare.push_back(etcdv3::Compare::Version(key, etcdv3::CompareResult::kGreater, 0));
  txn.success.emplace_back(etcdv3::DeleteRequest::Key(key));
  const etcd::ScopedContext call = OneCall();
  auto response = client()->Txn(call.ctx(), txn);
  if (!response.ok()) return response.error();
  return response->succeeded;
}

// The edit sees an empty optional when no record exists and may fill it to create one. It can run
// several times, so it should change nothing but the node it is given. The node comes back as the
// last run left it, even when that run stored nothing.
TxnResult<Node> EtcdClient::UpdateNodeInTransaction(const std::string& node_id, const NodeEditFunc& edit,
                                                    std::chrono::nanoseconds ttl) {
  if (Error err = CheckKeyElement("node id", node_id); !err.ok()) return {std::nullopt, err};
  const std::string key = std::string(kNodesPrefix) + node_id;
  TransactionTimer timer("update-node");
  std::optional<Node> node;
  // Declared before the leases, which refer to its context. One deadline covers all runs together.
  const etcd::ScopedContext call = OneCall();
  TxnLeases leases(*this, call.ctx(), ttl);
  auto committed = etcdv3::RunStm(
      *client(), call.ctx(),
      [&](etcdv3::Stm& stm) -> Error {
        node.reset();  // every run starts from the stored record alone
        leases.NewRun();
        auto stored = stm.Get(key);
        if (!stored.ok()) return stored.error();
        if (!stored->empty()) {
          node.emplace();
          if (Error err = gob::Decode(*stored, *node); !err.ok()) {
            return gotext::Errorf("failed to decode node %s: %w", node_id, err);
          }
        }
        auto store = edit(node);
        if (!store.ok()) return gotext::Errorf("failed to edit node %s: %w", node_id, store.error());
        // Nothing is written when the edit says no, or when it leaves no node to write.
        if (!*store || !node) return Error();
        auto encoded = gob::Encode(*node);
        if (!encoded.ok()) return gotext::Errorf("failed to encode node %s: %w", node_id, encoded.error());
        // Asked for last, so a run that declines or fails to encode does not cost a lease.
        auto lease = leases.ForWrite(stm, key);
        if (!lease.ok()) return gotext::Errorf("error creating new lease: %w", lease.error());
        stm.Put(key, std::move(*encoded), *lease);
        return Error();
      },
      {key});
  leases.Finish(committed.ok());
  return {std::move(node), committed.error()};
}

TxnResult<Instance> EtcdClient::UpdateInstanceInTransaction(const std::string& instance_id,
                                                            const InstanceEditFunc& edit,
                                                            std::chrono::nanoseconds ttl) {
  // The plain edit has no use for further keys, so the keys argument is dropped and nothing extra
  // is read beforehand.
  return UpdateInstanceAndKeysInTransaction(
      instance_id, [&](Instance& instance, TxnKeys&) { return edit(instance); }, ttl, {});
}

// Edits an existing instance and may change other keys in the same transaction. Unlike the node
// edit it does not create records: a missing one gives ErrKeyNotFound.
TxnResult<Instance> EtcdClient::UpdateInstanceAndKeysInTransaction(const std::string& instance_id,
                                                                   const InstanceKeysEditFunc& edit,
                                                                   std::chrono::nanoseconds ttl,
                                                                   const std::vector<std::string>& prefetch) {
  // No record can have such an id: the answer for it is "not found".
  if (!CheckKeyElement("instance id", instance_id).ok()) return {std::nullopt, ErrKeyNotFound()};
  const std::string key = std::string(kInstancesPrefix) + instance_id;
  // The caller names the other keys it expects to need, so that they can be read together with the
  // record.
  std::vector<std::string> read_at_once = {key};
  read_at_once.insert(read_at_once.end(), prefetch.begin(), prefetch.end());
  TransactionTimer timer("update-instance");
  std::optional<Instance> instance;
  const etcd::ScopedContext call = OneCall();
  TxnLeases leases(*this, call.ctx(), ttl);
  auto committed = etcdv3::RunStm(
      *client(), call.ctx(),
      [&](etcdv3::Stm& stm) -> Error {
        instance.reset();
        leases.NewRun();
        auto stored = stm.Get(key);
        if (!stored.ok()) return stored.error();
        if (stored->empty()) return ErrKeyNotFound();
        instance.emplace();
        if (Error err = gob::Decode(*stored, *instance); !err.ok()) {
          klog::Error("Failed to decode instance data, ", instance_id);
          return err;
        }
        // The edit works on a copy, so when it declines or fails the caller gets the record as
        // stored and not a half-changed one.
        Instance edited = *instance;
        StmKeys keys(stm);
        auto store = edit(edited, keys);
        if (!store.ok()) return gotext::Errorf("edit instance func returned error: %w", store.error());
        // Only the record is skipped here. What the edit wrote or deleted through keys is still
        // committed with this run.
        if (!*store) return Error();
        instance = std::move(edited);
        auto encoded = gob::Encode(*instance);
        if (!encoded.ok()) {
          klog::Error("Failed to encode instance data, ", instance_id);
          return encoded.error();
        }
        auto lease = leases.ForWrite(stm, key);
        if (!lease.ok()) return gotext::Errorf("failed to create new lease: %w", lease.error());
        stm.Put(key, std::move(*encoded), *lease);
        return Error();
      },
      read_at_once);
  leases.Finish(committed.ok());
  return {std::move(instance), committed.error()};
}

// Returns one lease for many writes with the same ttl and grants a new one when the held lease is
// older than ttl / 24. For 24 hours the window is 1 hour and the lease is granted for 25, so a key
// written 59 minutes in still lives a little over 24 hours.
Result<int64_t> SharedLeases::For(std::chrono::nanoseconds ttl,
                                  const std::function<Result<int64_t>(std::chrono::nanoseconds)>& grant,
                                  int64_t stale) {
  const auto window = ttl / 24;
  // Held during the grant as well, so writers arriving together wait for one lease and do not each
  // ask for their own.
  std::lock_guard lock(mu_);
  Lease& held = by_ttl_[WholeSeconds(ttl)];
  const auto now = std::chrono::steady_clock::now();
  // A lease the caller found dead is not handed out again. If another writer has replaced it in
  // the meantime, the ids differ and the new one is used without a further grant.
  if (held.id != 0 && held.id != stale && now - held.granted < window) return held.id;
  // Granted for the window beyond ttl: the last write it serves still lives ttl.
  auto granted = grant(ttl + window);
  if (!granted.ok()) return granted.error();
  // The time was taken before the grant, so the lease counts as slightly older than it is. A
  // failed grant returns earlier and leaves the held entry as it was.
  held = Lease{*granted, now};
  return *granted;
}

// Saves a grant per write by sharing leases between keys. The lease the key held before is not
// revoked, unlike in WriteWithNewLease, because other keys may be attached to it.
Error EtcdClient::SetWithSharedLease(const std::string& key, Value value, std::chrono::nanoseconds ttl) {
  klog::V(6).Infof("EtcdClient.SetWithSharedLease: key: %s, ttl %v", key, ttl);
  auto encoded = value.Encode();
  if (!encoded.ok()) return encoded.error();
  // Grants through BaseClient and so with its retry; SharedLeases passes the longer time, ttl plus
  // window.
  auto grant = [&](std::chrono::nanoseconds length) -> Result<int64_t> {
    auto lease = Grant(WholeSeconds(length));
    if (!lease.ok()) return lease.error();
    return lease->id;
  };
  int64_t stale = 0;
  for (int attempt = 0;; ++attempt) {
    auto lease = shared_leases_->For(ttl, grant, stale);
    if (!lease.ok()) {
      klog::Errorf("Error creating new lease: %s", lease.error());
      return lease.error();
    }
    // The value is copied and not moved, as a second attempt may need it.
    auto put = Put(etcdv3::PutRequest{.key = key, .value = *encoded, .lease = *lease});
    if (put.ok()) return Error();
    // The lease was revoked (say by another process's Remove): once more
    // under a new one.
    if (attempt == 0 && put.error().Message().find("lease not found") != std::string::npos) {
      stale = *lease;
      continue;
    }
    klog::Errorf("failed to put to etcd: %s", put.error());
    return put.error();
  }
}

// Follows the stored binding from a VM key to an instance id and edits that instance. Both reads
// belong to one transaction, so a binding that changes before the commit cannot lead to an edit of
// the wrong record.
Error EtcdClient::UpdateInstanceByVmUUIDOnce(const std::string& uuid_key, const InstanceEditFunc& edit) {
  TransactionTimer timer("update-instance-by-vm-uuid");
  std::string instance_id;
  bool written = false;
  const etcd::ScopedContext call = OneCall();
  auto committed = etcdv3::RunStm(
      *client(), call.ctx(),
      [&](etcdv3::Stm& stm) -> Error {
        // Reset on each run, so that the log line after the commit describes the run that was
        // committed.
        instance_id.clear();
        written = false;
        auto binding = stm.Get(uuid_key);
        if (!binding.ok()) return binding.error();
        if (binding->empty()) {
          return WrapError(gotext::Sprintf("instance for vm %s not found", uuid_key), ErrKeyNotFound());
        }
        if (Error err = gob::Decode(*binding, instance_id); !err.ok()) {
          return gotext::Errorf("failed to decode instance id for vm %s: %w", uuid_key, err);
        }
        // The id comes from the store and becomes part of a key, so it is checked like one given
        // by a caller.
        if (Error err = CheckKeyElement("instance id", instance_id); !err.ok()) return err;
        const std::string key = std::string(kInstancesPrefix) + instance_id;
        auto stored = stm.Get(key);
        if (!stored.ok()) return stored.error();
        if (stored->empty()) return WrapError(gotext::Sprintf("instance %s not found", instance_id), ErrKeyNotFound());
        Instance instance;
        if (Error err = gob::Decode(*stored, instance); !err.ok()) {
          return gotext::Errorf("failed to decode instance %s data: %w", instance_id, err);
        }
        auto store = edit(instance);
        if (!store.ok()) return store.error();
        if (!*store) return Error();
        auto encoded = gob::Encode(instance);
        if (!encoded.ok()) return gotext::Errorf("failed to encode instance %s data: %w", instance_id, encoded.error());
        // The put carries the lease the record already has, so the edit neither extends its life
        // nor makes it permanent.
        auto lease = stm.Lease(key);
        if (!lease.ok()) return lease.error();
        stm.Put(key, std::move(*encoded), *lease);
        written = true;
        return Error();
      },
      {uuid_key});
  if (committed.ok() && written) {
    klog::V(1).Info("Instance for VM id ", uuid_key, " is ", instance_id, " Was saved successfully");
  }
  return committed.error();
}

// Repeats the whole transaction after a server error, with a pause between tries. Other failures,
// such as a missing record or an error from the edit, are returned at once. The edit may therefore
// run many times, through conflicts as well as through these repeats.
Error EtcdClient::UpdateInstanceInTransactionByVmUUID(const std::string& uuid_key, const InstanceEditFunc& edit) {
  for (int retries = 0;; ++retries) {
    Error err = UpdateInstanceByVmUUIDOnce(uuid_key, edit);
    if (err.ok() || !etcdv3::IsServerError(err)) return err;
    // Retries count from 0, so this stops after the eleventh failure, and there is no pause before
    // giving up.
    if (retries == kServerErrorRetries) {
      klog::Error("Got error ", err, " Type ", err.TypeName(), " giving up after ", kServerErrorRetries, " retries");
      return err;
    }
    klog::Error("Got error ", err, " Type ", err.TypeName(), " retrying number ", retries);
    std::this_thread::sleep_for(server_error_pause_);
  }
}

// Returns a queue of changes under prefix. Events carry the kind and the key but no value, so a
// reader that needs the value must fetch it. A closed queue means that the watch could not be made
// or has ended, and the reader has to start a new one.
WatchQueue EtcdClient::Watch(const std::string& prefix) {
  klog::V(6).Info("Watching ", prefix);
  auto queue = std::make_shared<etcdv3::HandoverQueue<cent_common::DBEvent>>();
  // The watch is made on the background thread, which waits for the store as
  // long as it takes; the caller waits for it up to the request timeout, so
  // that changes made after Watch returns are normally seen.
  struct Registration {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the thread, because the caller may stop waiting and return before the watch has
  // been made.
  auto registration = std::make_shared<Registration>();
  // The thread is detached and outlives this call, so it captures the client handle, the queue and
  // the prefix by value and nothing of this object.
  std::thread([client = client(), queue, prefix, registration] {
    utils::OutputPanicAndExit([&] {
      auto watcher = client->Watch(Context::Background(), etcdv3::WatchRequest::Prefix(prefix));
      {
        std::lock_guard lock(registration->mu);
        // Set for a failed watch too, so that the caller does not sit out the full timeout.
        registration->done = true;
      }
      registration->cv.notify_all();
      if (!watcher.ok()) {
        queue->Close();
        return;
      }
      for (;;) {
        auto response = (*watcher)->Next();
        if (!response.ok()) break;  // the store ended the watch
        if (klog::V(6).Enabled()) klog::Info("Watch response: ", Describe(*response));
        bool taken = true;
        for (const etcdv3::Event& event : response->events) {
          // Push reports false once the reader has closed the queue. That is how the thread learns
          // that the reader left, so it notices with the next event.
          if (!(taken = queue->Push(cent_common::DBEvent{KeyInfo(event), event.kv.key}))) break;
        }
        if (!taken) break;  // the reader left
      }
      (*watcher)->Cancel();
      // Wakes a reader that is waiting in Pop and tells it that no more events will come.
      queue->Close();
    });
  }).detach();
  std::unique_lock lock(registration->mu);
  // Checks the flag under the lock, so a registration finished before the wait began is not
  // missed. After a timeout the queue is returned all the same and fills once the watch exists.
  registration->cv.wait_for(lock, config().RequestTimeout, [&] { return registration->done; });
  return queue;
}

Result<std::shared_ptr<EtcdClient>> ConnectEtcdClient(const std::vector<std::string>& endpoints,
                                                      std::chrono::nanoseconds request_timeout, bool login,
                                                      const etcd::Config& base,
                                                      std::chrono::nanoseconds probe_timeout) {
  // Credentials and the other settings come from base; endpoints and the two timeouts set here
  // replace what it holds.
  etcd::Config config = base;
  config.endpoints = endpoints;
  config.RequestTimeout = request_timeout;
  config.dial_timeout = std::chrono::seconds(2);
  auto client = etcdv3::Client::New(config);
  if (!client.ok()) {
    klog::Error(client.error().Message());
    return client.error();
  }
  bool loggedIn = false;
  if (login) {
    klog::Info("Attempting Login using user: ", config.username);
    auto [ctx, cancel] = Context::Background().WithTimeout(request_timeout);
    // A failure here is logged and does not end the start-up; whether the store can be used is
    // decided by Connect below.
    Error err = (*client)->AuthEnable(ctx);
    cancel();
    if (!err.ok()) klog::Error(err.Message());
    loggedIn = err.ok();
  }
  auto store = std::make_shared<EtcdClient>(config, *client);
  if (Error err = store->Connect(probe_timeout); !err.ok()) return err;
  klog::Info(" Connected to etcd");
  // Held back until an endpoint has answered, so the log does not report a login for a client that
  // is then given up.
  if (loggedIn) klog::Info("Login successful");
  return store;
}

std::shared_ptr<EtcdClient> NewEtcdClient(const std::vector<std::string>& endpoints,
                                          std::chrono::nanoseconds request_timeout, bool login,
                                          const etcd::Config& base) {
  auto store = ConnectEtcdClient(endpoints, request_timeout, login, base);
  // Println form: one more blank after the text's own.
  if (!store.ok()) klog::Fatalln("Failed to connect to etcd: ", endpoints);
  return *store;
}

// Replaces the earlier list and does not add to it. "h1:1,h2:2" is cut at position 4 into "h1:1",
// the search goes on from 5, and the rest, "h2:2", is added after the loop. Blanks are kept, and
// "a,,b" yields an empty element in the middle.
Error EtcdEndpoints::Set(const std::string& value) {
  endpoints_.clear();
  size_t start = 0;
  for (size_t comma = value.find(','); comma != std::string::npos; comma = value.find(',', start)) {
    endpoints_.push_back(value.substr(start, comma - start));
    start = comma + 1;
  }
  endpoints_.push_back(value.substr(start));
  return Error();
}

// Joins with the same separator Set splits at, so its result can be given back to Set and yields
// the same list, provided there was at least one element.
std::string EtcdEndpoints::String() const {
  std::string out;
  for (size_t i = 0; i < endpoints_.size(); ++i) out += (i > 0 ? "," : "") + endpoints_[i];
  return out;
}

}  // namespace kopa::db
