// Schema migrations of the store. The store's schema version lives at
// "/schema/ver" (absent: -1); RunMigrations brings it to the newest version
// this program knows, one migration after the other. Each migration writes
// its records and the new version under a guard that the version has not
// moved since it was read, so controllers starting together apply each
// migration once.
//
//   if (Error err = db_migrations::RunMigrations(*etcd_client); !err.ok()) ...;
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "db/etcd_client.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"

namespace kopa::db_migrations {

inline constexpr int64_t SCHEMA_VERSION_0 = 0;
inline constexpr int64_t SCHEMA_VERSION_1 = 1;
inline constexpr std::string_view kSchemaVersionKey = "/schema/ver";
inline constexpr std::string_view kNodeConfigurationPrefix = "/nodeConfiguration/";

// "schema version changed since last read": another controller moved the
// version first. Compare with err.Is(ErrSchemaChanged()).
const Error& ErrSchemaChanged();

// One step of a migration.
struct DBOperation {
  static constexpr int kPut = 0;
  static constexpr int kDelete = 1;

  int Type = kPut;  // other values are ignored
  std::string Key;
  // The value of a put in the store's encoding, made when the transaction is
  // built.
  std::function<Result<std::string>()> Val;
};

template <class T>
DBOperation PutOperation(std::string key, T value) {
  return {DBOperation::kPut, std::move(key), [value = std::move(value)] { return db::Value(value).Encode(); }};
}

// How much one store transaction may carry: the store's limit on operations
// (etcd's --max-txn-ops, 128 by default) and a bound on the bytes of keys and
// values, well below the request size limit.
struct TxnLimits {
  size_t max_ops = 128;
  size_t max_bytes = 1 << 20;
};

struct MigrationOptions {
  TxnLimits limits;
  // The pause after losing a migration to another controller.
  std::chrono::nanoseconds already_applied_pause = std::chrono::seconds(1);
};

// The stored schema version; -1 when none is stored.
Result<int64_t> GetCurrentSchemaVersion(db::EtcdClient& client);

// Applies operations and moves the version from current to target, only while
// the stored version is still current (compared byte for byte; -1: absent);
// ErrSchemaChanged otherwise. Operations that do not fit one transaction go
// in several, each under the same guard, the version write in the last; so a
// migration cut short by a crash or by another controller has written only
// what a rerun writes again.
Error Migrate(db::EtcdClient& client, const Context& ctx, const std::vector<DBOperation>& operations,
              int64_t current, int64_t target, const TxnLimits& limits = {});

// Brings the store to the last known schema version.
Error RunMigrations(db::EtcdClient& client, const MigrationOptions& options = {});

}  // namespace kopa::db_migrations
