/*
 * Stores job records and run locks in etcd as JSON, one key per job name under each of two
 * prefixes. A run lock is a key bound to a lease: SetRun creates it only when absent, Touch renews
 * the lease, and etcd removes the key once the lease lapses. The backend converts records and
 * builds keys, while ETCDClient adds the conditional write and the renewal.
 */
#include "schedule/backend.h"

#include "klog/klog.h"
#include "platform/gotext/json.h"
#include "platform/gotext/print.h"

namespace kopa::schedule {
namespace {

namespace etcdv3 = platform::etcd;

template <class T>
Result<std::vector<T>> ReadAll(const db::etcd::BaseClient& base, std::string_view prefix) {
  // The slash keeps out keys that merely start alike, such as /schedule/jobsold.
  auto page = base.GetManyByPrefix(std::string(prefix) + "/", 0);
  if (!page.ok()) return page.error();
  std::vector<T> records;
  records.reserve(page->values.size());
  for (const auto& [key, value] : page->values) {
    T record;
    if (Error err = gotext::UnmarshalJson(value, record); !err.ok()) {
      klog::Errorf("Error decoding %s . %T : %s ", value, err, err);
      continue;
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

std::string JobKey(std::string_view name) { return gotext::Sprintf("%s/%s", kJobsPrefix, name); }
std::string RunKey(std::string_view name) { return gotext::Sprintf("%s/%s", kRunsPrefix, name); }

Result<bool> ETCDClient::PutIfNotExist(const std::string& key, const std::string& value,
                                       std::chrono::nanoseconds ttl) const {
  // The cast drops fractions: 20 s plus a 15 s margin asks for 35, 1999 ms for 1, and anything
  // under a second for 0.
  auto lease = base_.Grant(std::chrono::duration_cast<std::chrono::seconds>(ttl).count());
  if (!lease.ok()) return lease.error();
  etcdv3::TxnRequest txn;
  // In etcd version 0 means that the key does not exist. Check and write share one transaction, so
  // of several controllers racing for a lock one gets it and the others get false, which is no
  // error.
  txn.compare.push_back(etcdv3::Compare::Version(key, etcdv3::CompareResult::kEqual, 0));
  txn.success.push_back(etcdv3::PutRequest{.key = key, .value = value, .lease = lease->id});
  auto committed = base_.client()->Txn(Context::Background(), txn);
  if (!committed.ok()) return committed.error();
  return committed->succeeded;
}

// Writes no value: only the lease is renewed. An absent key counts as success, so an ok result
// does not prove that the lock is still held.
Error ETCDClient::PutAndTouch(const std::string& key) const {
  auto read = base_.Get(key);
  if (!read.ok()) return read.error();
  if (read->kvs.empty()) return Error();
  auto renewed = base_.KeepAliveOnce(read->kvs.front().lease);
  if (!renewed.ok()) return renewed.error();
  klog::V(5).Info("lease for key ", key, " extended by :", renewed->ttl);
  return Error();
}

Result<std::vector<Job>> ETCDBackend::GetAll() { return ReadAll<Job>(client_.base(), kJobsPrefix); }

Result<std::vector<Run>> ETCDBackend::GetRuns() { return ReadAll<Run>(client_.base(), kRunsPrefix); }

Result<std::optional<Run>> ETCDBackend::GetRun(const std::string& name) {
  auto read = client_.base().Get(RunKey(name));
  if (!read.ok()) return read.error();
  if (read->kvs.empty()) return std::optional<Run>();
  Run run;
  // Unlike the bulk reads, a record that does not decode is returned as an error here.
  if (Error err = gotext::UnmarshalJson(read->kvs.front().value, run); !err.ok()) return err;
  return std::optional<Run>(std::move(run));
}

Error ETCDBackend::Set(const Job& job) {
  auto text = gotext::EncodeJson(job);
  if (!text.ok()) return text.error();
  return client_.base().Put(JobKey(job.Function), *text);
}

Result<bool> ETCDBackend::SetRun(const Run& run, std::chrono::nanoseconds interval) {
  auto text = gotext::EncodeJson(run);
  if (!text.ok()) return text.error();
  return client_.PutIfNotExist(RunKey(run.Function), *text, interval + lease_margin_);
}

Error ETCDBackend::Touch(const Run& run) { return client_.PutAndTouch(RunKey(run.Function)); }

}  // namespace kopa::schedule
