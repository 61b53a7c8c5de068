/*
 * Brings a store's schema forward by turning records into writes, cutting those into transactions
 * and committing them in order. RunMigrations reads the stored version and walks the list in
 * migrations(); a step gathers its operations and hands them to Migrate. Migrate encodes the
 * values first, lets Batches group the writes and adds the version write to the last group. The
 * stored version is the state that concurrent processes share, so RunMigrations reads it again
 * after a step instead of assuming the result.
 */
#include "db_migrations/db_migrations.h"

#include <algorithm>
#include <thread>

#include "cent_common/node.h"
#include "klog/klog.h"
#include "platform/gotext/print.h"

namespace kopa::db_migrations {
namespace {

namespace etcdv3 = platform::etcd;

struct migration {
  int64_t version;
  std::function<Error(db::EtcdClient&, const TxnLimits&)> run;
};

Error migrateToV0(db::EtcdClient& client, const TxnLimits& limits) {
  return Migrate(client, Context::Background(), {}, -1, SCHEMA_VERSION_0, limits);
}

// Writes the Config of a node under the id inside its record, not under its store key: NodeID
// "node-007" goes to "/nodeConfiguration/node-007". A record that fails to decode returns before
// Migrate is called, so nothing has been written by then.
Error migrateToV1(db::EtcdClient& client, const TxnLimits& limits) {
  auto nodes = client.GetManyByPrefix("nodes/", 0);
  if (!nodes.ok()) return gotext::Errorf("failed to get nodes: %w", nodes.error());
  std::vector<DBOperation> operations;
  operations.reserve(nodes->values.size());
  for (const auto& [key, value] : nodes->values) {
    cent_common::Node node;
    if (Error err = client.Decode(value, node); !err.ok()) {
      return gotext::Errorf("failed decoding node object: %w", err);
    }
    operations.push_back(PutOperation(std::string(kNodeConfigurationPrefix) + node.NodeID, node.Config));
  }
  return Migrate(client, Context::Background(), operations, SCHEMA_VERSION_0, SCHEMA_VERSION_1, limits);
}

// Keep the entries in ascending order and add new ones at the end: RunMigrations runs them front
// to back and takes the last as the newest version.
const std::vector<migration>& migrations() {
  static const std::vector<migration> list = {
      {SCHEMA_VERSION_0, migrateToV0},
      {SCHEMA_VERSION_1, migrateToV1},
  };
  return list;
}

size_t OpBytes(const etcdv3::Op& op) {
  if (const auto* put = std::get_if<etcdv3::PutRequest>(&op)) return put->key.size() + put->value.size();
  return std::get<etcdv3::DeleteRequest>(op).key.size();
}

// Splits writes into groups that each fit one transaction beside the guard,
// the last with room for the version write.
std::vector<std::vector<etcdv3::Op>> Batches(std::vector<etcdv3::Op> writes, const TxnLimits& limits) {
  // One place is kept for the version write: a limit of 128 gives groups of 127, so 300 small
  // writes become 127, 127 and 46. The floor of 2 keeps a limit of 0 from wrapping around and a
  // limit of 1 from giving a group size of 0.
  const size_t max_ops = std::max<size_t>(limits.max_ops, 2) - 1;
  std::vector<std::vector<etcdv3::Op>> batches(1);
  size_t bytes = 0;
  for (etcdv3::Op& op : writes) {
    const size_t size = OpBytes(op);
    // An operation larger than max_bytes still goes in, alone, since an empty group takes whatever
    // comes. With no writes at all, the one empty group remains and gives the version write its
    // transaction.
    if (!batches.back().empty() && (batches.back().size() == max_ops || bytes + size > limits.max_bytes)) {
      batches.emplace_back();
      bytes = 0;
    }
    batches.back().push_back(std::move(op));
    bytes += size;
  }
  return batches;
}

}  // namespace

const Error& ErrSchemaChanged() {
  static const Error err = NewError("schema version changed since last read");
  return err;
}

Result<int64_t> GetCurrentSchemaVersion(db::EtcdClient& client) {
  int64_t version = -1;
  auto found = client.Get(std::string(kSchemaVersionKey), version);
  if (!found.ok()) return gotext::Errorf("failed getting schema ver: %w", found.error());
  if (!*found) return int64_t{-1};
  return version;
}

Error Migrate(db::EtcdClient& client, const Context& ctx, const std::vector<DBOperation>& operations,
              int64_t current, int64_t target, const TxnLimits& limits) {
  auto new_version = client.Encode(target);
  if (!new_version.ok()) {
    return gotext::Errorf("could not encode new schema version %d: %w", target, new_version.error());
  }
  std::vector<etcdv3::Op> writes;
  writes.reserve(operations.size());
  for (const DBOperation& operation : operations) {
    if (operation.Type == DBOperation::kPut) {
      auto value = operation.Val();
      // Values are encoded before the first transaction is sent, so an encoding failure leaves the
      // store untouched.
      if (!value.ok()) return gotext::Errorf("failed encoding value of key %s: %w", operation.Key, value.error());
      writes.push_back(etcdv3::PutRequest{.key = operation.Key, .value = std::move(*value)});
    } else if (operation.Type == DBOperation::kDelete) {
      writes.push_back(etcdv3::DeleteRequest::Key(operation.Key));
    }
  }

  const std::string version_key(kSchemaVersionKey);
  etcdv3::Compare guard;
  if (current == -1) {
    // etcd reports version 0 for a key that does not exist, so this guard holds while no schema
    // version is stored.
    guard = etcdv3::Compare::Version(version_key, etcdv3::CompareResult::kEqual, 0);
  } else {
    auto old_version = client.Encode(current);
    if (!old_version.ok()) {
      return gotext::Errorf("failed encoding old scehma version %d: %w", current, old_version.error());
    }
    guard = etcdv3::Compare::Value(version_key, etcdv3::CompareResult::kEqual, *old_version);
  }

  std::vector<std::vector<etcdv3::Op>> batches = Batches(std::move(writes), limits);
  batches.back().insert(batches.back().begin(), etcdv3::PutRequest{.key = version_key, .value = *new_version});
  for (std::vector<etcdv3::Op>& batch : batches) {
    etcdv3::TxnRequest txn;
    // The stored version stays at current until the last group commits, so the same guard can hold
    // for the groups before it.
    txn.compare.push_back(guard);
    txn.success = std::move(batch);
    auto committed = client.client()->Txn(ctx, txn);
    if (!committed.ok()) return gotext::Errorf("failed to process transaction: %w", committed.error());
    if (!committed->succeeded) return ErrSchemaChanged();
  }
  return Error();
}

Error RunMigrations(db::EtcdClient& client, const MigrationOptions& options) {
  auto current = GetCurrentSchemaVersion(client);
  if (!current.ok()) return current.error();
  klog::Info("Performing DB migrations");
  for (const migration& m : migrations()) {
    // An empty store starts at -1 and runs 0, then 1. After a lost step the version read below may
    // already be 1, and the next step is then skipped here.
    if (m.version <= *current) continue;
    klog::Infof("Migrating to schema version %d", m.version);
    if (Error err = m.run(client, options.limits); !err.ok()) {
      if (!err.Is(ErrSchemaChanged())) return gotext::Errorf("failed migrating to version %d: %w", m.version, err);
      klog::Infof("Migration schema version %d has already been applied", m.version);
      std::this_thread::sleep_for(options.already_applied_pause);
    }
    klog::Infof("Migration to version %d success", m.version);
    current = GetCurrentSchemaVersion(client);
    if (!current.ok()) return current.error();
  }
  const int64_t last = migrations().back().version;
  if (*current == last) return Error();
  return gotext::Errorf("migration process failure. Version is %d while expecting %d", *current, last);
}

}  // namespace kopa::db_migrations
