// The scheduler's store side: the job records and the run locks that make a
// due job run on one controller only. ETCDBackend keeps them in etcd through
// a copy of the store client's BaseClient, so it shares that client's
// connection, request deadline and retry.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "db/etcd/base_client.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "schedule/records.h"

namespace kopa::schedule {

inline constexpr std::string_view kJobsPrefix = "/schedule/jobs";
inline constexpr std::string_view kRunsPrefix = "/schedule/runs";

class Backend {
 public:
  virtual ~Backend() = default;

  // Every job record that decodes; the others are logged and skipped.
  virtual Result<std::vector<Job>> GetAll() = 0;
  // The run lock of the job, or nullopt when none is held.
  virtual Result<std::optional<Run>> GetRun(const std::string& name) = 0;
  virtual Result<std::vector<Run>> GetRuns() = 0;
  // Writes the job record.
  virtual Error Set(const Job& job) = 0;
  // Takes the run lock if nobody holds it, under a lease a margin longer than
  // interval (the keep-alive period); whether it was taken.
  virtual Result<bool> SetRun(const Run& run, std::chrono::nanoseconds interval) = 0;
  // Renews the run lock's lease.
  virtual Error Touch(const Run& run) = 0;
};

// The BaseClient with the two writes the run locks need.
class ETCDClient {
 public:
  explicit ETCDClient(db::etcd::BaseClient base) : base_(std::move(base)) {}

  const db::etcd::BaseClient& base() const { return base_; }

  // Grants a lease of ttl's whole seconds, then writes value under it in one
  // transaction only if key does not exist; whether it wrote. A lease granted
  // for a write that did not happen is left to lapse.
  Result<bool> PutIfNotExist(const std::string& key, const std::string& value, std::chrono::nanoseconds ttl) const;
  // Renews the lease of key once, when key exists.
  Error PutAndTouch(const std::string& key) const;

 private:
  db::etcd::BaseClient base_;
};

class ETCDBackend final : public Backend {
 public:
  // The run lock's lease outlives the keep-alive period by lease_margin.
  explicit ETCDBackend(ETCDClient client, std::chrono::nanoseconds lease_margin = std::chrono::seconds(15))
      : client_(std::move(client)), lease_margin_(lease_margin) {}

  Result<std::vector<Job>> GetAll() override;
  Result<std::optional<Run>> GetRun(const std::string& name) override;
  Result<std::vector<Run>> GetRuns() override;
  Error Set(const Job& job) override;
  Result<bool> SetRun(const Run& run, std::chrono::nanoseconds interval) override;
  Error Touch(const Run& run) override;

 private:
  ETCDClient client_;
  std::chrono::nanoseconds lease_margin_;
};

std::string JobKey(std::string_view name);
std::string RunKey(std::string_view name);

}  // namespace kopa::schedule
