// The store as the application sees it: records kept as typed streams under
// keys, with versions, leases, compare-and-swap and create-if-absent writes,
// read-modify-write transactions over nodes and instances, and prefix
// watches. EtcdClient (etcd_client.h) implements it over etcd; tests of later
// packages put a double in its place.
//
//   cent_common::Node node;
//   auto found = dao.Get("nodes/n1", node);        // decodes into node
//   Error err = dao.Set("nodes/n1", node);           // encodes node
//   auto done = dao.UpdateNodeInTransaction("n1", [&](std::optional<cent_common::Node>& node) -> Result<bool> {
//     if (!node) node.emplace();
//     node->State = "Active";
//     return true;                                   // store it
//   }, std::chrono::seconds(0));
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "cent_common/instance.h"
#include "cent_common/node.h"
#include "cent_common/store.h"
#include "db/etcd/base_client.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/gob/gob.h"

namespace kopa::db {

// "key changed since last read": SetIfVersion found another version.
const Error& ErrKeyChanged();
// "key not found": UpdateInstanceInTransaction found no record; edit
// functions return it too. Compare with err.Is(ErrKeyNotFound()).
const Error& ErrKeyNotFound();

// Refuses an identifier that is to become one element of a store key (a node
// or instance id): empty, ".", "..", containing "/", or too long. kind names it in the
// error ("node id"), a cent_common::ValidationError.
Error CheckKeyElement(std::string_view kind, std::string_view id);

// A value to store, encoded as one typed stream of its own type. Lives only
// for the call it is passed to (and the calls it is handed on to).
class Value {
 public:
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, Value>)
  Value(const T& value)  // NOLINT: any encodable value converts
      : object_(&value), encode_([](const void* object, std::string& out) {
          return gob::EncodeTo(out, *static_cast<const T*>(object));
        }) {}
  // Text literals are stored as Go strings.
  Value(const char* text) : text_(text), object_(&text_), encode_([](const void* object, std::string& out) {
                              return gob::EncodeTo(out, *static_cast<const std::string*>(object));
                            }) {}
  // Moves keep a text literal's copy with the value, so that a decorating
  // store can hand a value on.
  Value(Value&& other) noexcept
      : text_(std::move(other.text_)),
        object_(other.object_ == &other.text_ ? &text_ : other.object_),
        encode_(other.encode_) {}
  Value(const Value& other) = delete;
  Value& operator=(const Value&) = delete;

  Result<std::string> Encode() const {
    std::string out;
    if (Error err = encode_(object_, out); !err.ok()) return err;
    return out;
  }

 private:
  std::string text_;
  const void* object_;
  Error (*encode_)(const void*, std::string&);
};

// Where a stored value is decoded to: a variable of a type the typed stream
// can decode, or none (Target()).
class Target {
 public:
  Target() = default;
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, Target> && !std::is_const_v<T>)
  Target(T& target)  // NOLINT: any decodable variable converts
      : object_(&target), decode_([](void* object, std::string_view data) {
          return gob::Decode(data, *static_cast<T*>(object));
        }) {}

  bool none() const { return object_ == nullptr; }
  // Decodes the first value of data into the target; with none, reads and
  // discards it.
  Error Decode(std::string_view data) const { return none() ? gob::Skip(data) : decode_(object_, data); }

 private:
  void* object_ = nullptr;
  Error (*decode_)(void*, std::string_view) = nullptr;
};

struct Versioned {
  bool found = false;
  int64_t version = 0;  // writes since the key was created; 0 without a target
};

// The outcome of a read-modify-write transaction: the record as written, else
// as read (as far as known when it failed), and the error. It committed
// exactly when error is ok.
template <class T>
struct TxnResult {
  std::optional<T> record;
  Error error;
  bool committed() const { return error.ok(); }
};

// Edits a node record inside a transaction. node is the stored record, freshly
// decoded for every run (nullopt when absent); the function may change it,
// create it or reset it, and returns true to store it as it left it, false to
// store nothing. It may run several times for one call, each time on a newer
// record: state it captures must be reset at its start.
using NodeEditFunc = std::function<Result<bool>(std::optional<cent_common::Node>& node)>;

// Edits an instance record inside a transaction. instance is a copy of the
// stored record, freshly decoded for every run; the function returns true to
// store it as it left it, false to store nothing (its changes are dropped).
// Runs like NodeEditFunc.
using InstanceEditFunc = std::function<Result<bool>(cent_common::Instance& instance)>;

// Other keys an instance edit reads and writes inside the transaction of its
// record, so that they change exactly when the record's change commits. Reads
// see the transaction's snapshot and take part in its conflict test.
class TxnKeys {
 public:
  virtual ~TxnKeys() = default;
  virtual Result<bool> Exists(const std::string& key) = 0;
  // Decodes the key's value into target; found is false for an absent key.
  virtual Result<bool> Get(const std::string& key, Target target) = 0;
  // Writes value without a lease.
  virtual Error Put(const std::string& key, Value value) = 0;
  virtual void Delete(const std::string& key) = 0;
};

// An instance edit that also writes other keys: returns true to store the
// record as it left it; the puts and deletes it made through keys are written
// whichever it returns. Runs like InstanceEditFunc: every run starts with no
// key writes.
using InstanceKeysEditFunc = std::function<Result<bool>(cent_common::Instance& instance, TxnKeys& keys)>;

using WatchQueue = std::shared_ptr<platform::etcd::HandoverQueue<cent_common::DBEvent>>;

class DAO {
 public:
  virtual ~DAO() = default;

  // This store with its calls bound to ctx's store context
  // (etcd::WithStoreDeadline): they end with it, however many a caller
  // makes. Without a store context, and for a store that cannot bind its
  // calls, this store itself (not owned).
  virtual std::shared_ptr<DAO> ForRequest(const Context& /*ctx*/) {
    return std::shared_ptr<DAO>(std::shared_ptr<DAO>(), this);
  }

  virtual Error Decode(std::string_view value, Target target) = 0;
  virtual Result<std::string> Encode(Value value) = 0;
  // found is false, without error, for an absent key (target untouched).
  virtual Result<bool> Get(const std::string& key, Target target) = 0;
  // Every key under prefix, in key order.
  virtual Result<std::vector<std::string>> GetKeysWithPrefix(const std::string& prefix) = 0;
  virtual Result<etcd::Page> GetManyByPrefix(const std::string& prefix, int64_t limit) = 0;
  virtual Result<etcd::Page> GetMoreFromPrefix(const std::string& prefix, const std::string& from_key,
                                               int64_t limit) = 0;
  virtual Result<Versioned> GetWithVersion(const std::string& key, Target target) = 0;
  // Deletes key (absent is no error) and revokes its lease in the background.
  virtual Error Remove(const std::string& key) = 0;
  virtual Error RemoveFromPrefix(const std::string& prefix) = 0;
  // Whether the key existed and was deleted.
  virtual Result<bool> RemoveIfExists(const std::string& key) = 0;
  // Deletes key only while it holds exactly the raw text value (an owner's
  // id, say); whether it did.
  virtual Result<bool> RemoveIfValue(const std::string& key, const std::string& value) = 0;
  // Writes value without a lease.
  virtual Error Set(const std::string& key, Value value) = 0;
  // Writes value without a lease, in one transaction with the test that
  // guard_key exists; ErrKeyNotFound when it does not.
  virtual Error SetWhileExists(const std::string& key, Value value, const std::string& guard_key) = 0;
  // Writes the raw text when the key is absent or empty; whether it did.
  virtual Result<bool> SetIfNotExists(const std::string& key, const std::string& value) = 0;
  // Writes the raw text under a lease of ttl_seconds when the key is absent.
  virtual Result<bool> SetIfNotExistsTxnTTL(const std::string& key, const std::string& value,
                                            int64_t ttl_seconds) = 0;
  // Writes value (under a new lease when ttl > 0) only while the key's
  // version is still version (0: absent); ErrKeyChanged otherwise. The lease
  // the key held before is revoked, and so is a new one that went unused.
  virtual Error SetIfVersion(const std::string& key, int64_t version, Value value, std::chrono::nanoseconds ttl) = 0;
  // Writes value under key (under a new lease when ttl > 0) only while no key
  // at all starts with prefix; whether it did. One transaction: of several
  // writers racing for an empty prefix, one wins.
  virtual Result<bool> CreateIfPrefixEmpty(const std::string& prefix, const std::string& key, Value value,
                                           std::chrono::nanoseconds ttl) = 0;
  // Writes value under a new lease of ttl's whole seconds; the lease the key
  // held before is revoked.
  virtual Error SetWithTTL(const std::string& key, Value value, std::chrono::nanoseconds ttl) = 0;
  // Renews the key's lease and writes value under it; a key without a lease
  // is written as SetWithTTL.
  virtual Error SetWithTTLOrExtend(const std::string& key, Value value, std::chrono::nanoseconds ttl) = 0;
  virtual Result<etcd::ObjectStream> StreamObjects(const std::string& prefix, int64_t batch_size) = 0;
  // Read-modify-write of "instances/<id>"; ErrKeyNotFound when absent,
  // also for an id that cannot name a record ("" or "a/b"). With ttl > 0
  // the written record lives under a new lease of ttl (the one it replaces is
  // revoked); with 0 it keeps the lease it has, so a record on its way out
  // still expires.
  virtual TxnResult<cent_common::Instance> UpdateInstanceInTransaction(const std::string& instance_id,
                                                                       const InstanceEditFunc& edit,
                                                                       std::chrono::nanoseconds ttl) = 0;
  // As UpdateInstanceInTransaction; the edit may also read, put and delete
  // other keys in the same commit. prefetch names keys besides the record
  // that the edit reads: they are read with it, at once.
  virtual TxnResult<cent_common::Instance> UpdateInstanceAndKeysInTransaction(
      const std::string& instance_id, const InstanceKeysEditFunc& edit, std::chrono::nanoseconds ttl,
      const std::vector<std::string>& prefetch) = 0;
  // Writes value under a lease that lives at least ttl. The leases of such
  // writes are shared: writes made within a twenty-fourth of ttl of each
  // other share one, so that many long-lived records cost few leases. A key
  // so written must be removed with RemoveIfExists or in a transaction, never
  // with Remove, which would end the lease of every key that shares it.
  virtual Error SetWithSharedLease(const std::string& key, Value value, std::chrono::nanoseconds ttl) = 0;
  // Read-modify-write of the instance named by the VM uuid record at
  // uuid_key ("uuid/<uuid>"), keeping the instance's lease; server-side
  // store errors are retried. A missing binding or instance is
  // ErrKeyNotFound, under a text that names it.
  virtual Error UpdateInstanceInTransactionByVmUUID(const std::string& uuid_key, const InstanceEditFunc& edit) = 0;
  // Read-modify-write of "nodes/<id>"; leases as UpdateInstanceInTransaction.
  virtual TxnResult<cent_common::Node> UpdateNodeInTransaction(const std::string& node_id, const NodeEditFunc& edit,
                                                               std::chrono::nanoseconds ttl) = 0;
  // PUT and DELETE events under prefix from now on, resumed across connection
  // losses; the queue closes only when the store ends the watch (compaction,
  // cancellation, refused permission). A reader that leaves closes the queue.
  virtual WatchQueue Watch(const std::string& prefix) = 0;
};

}  // namespace kopa::db
