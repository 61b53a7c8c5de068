// The fixture of the queue tests that run against a private etcd: a backend
// on it, more backends as other controller processes would have, and what
// the store holds under a prefix or a key.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cent_common/task.h"
#include "db/testing/store_testing.h"
#include "klog/klog.h"
#include "kopaqueue/backend.h"
#include "kopaqueue/queue.h"
#include "kopaqueue/values.h"
#include "support/etcd_server.h"
#include "support/subprocess.h"

namespace kopa::kopaqueue::testing {

// The request ID of a handed-out task; "" for none.
inline std::string RequestID(const QueuedTask& taken) { return taken.task ? taken.task->GetRequestId() : ""; }

class QueueStoreTest : public kopa::testing::EtcdTest {
 protected:
  void SetUp() override {
    EtcdTest::SetUp();
    backend_ = Backend();
  }
  void TearDown() override { klog::testing::Reset(); }

  // A backend with a client of its own.
  QueueEtcdBackend Backend(std::chrono::milliseconds requestTimeout = std::chrono::seconds(5)) {
    return BackendAt(etcd().endpoint(), requestTimeout);
  }
  static QueueEtcdBackend BackendAt(const std::string& endpoint,
                                    std::chrono::milliseconds requestTimeout = std::chrono::seconds(5)) {
    return QueueEtcdBackend(db::testing::MakeBaseClient({endpoint}, requestTimeout));
  }

  // The keys under prefix, in order.
  std::vector<std::string> Keys(const std::string& prefix) {
    auto entries = backend_.GetByPrefixWithLimit(prefix, 0);
    EXPECT_TRUE(entries.ok());
    std::vector<std::string> keys;
    if (entries.ok()) {
      for (const ReadyEntry& e : *entries) keys.push_back(e.key);
    }
    return keys;
  }

  // The task stored under key; null when there is none or it does not decode.
  std::shared_ptr<cent_common::Task> Stored(const std::string& key) {
    std::string value;
    auto found = backend_.GetToString(key, value);
    if (!found.ok() || !*found) return nullptr;
    auto task = Decode(value);
    return task.ok() ? *task : nullptr;
  }

  // The sum of etcd's own counter name over the lines whose labels hold label.
  static double EtcdCounter(const std::string& name, const std::string& label) {
    auto run = kopa::testing::RunProgram(
        {"curl", "-s", "--noproxy", "*", "--max-time", "10", etcd().client_url() + "/metrics"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    double sum = 0;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(name + "{", 0) == 0 && line.find(label) != std::string::npos) {
        sum += std::stod(line.substr(line.rfind(' ') + 1));
      }
    }
    return sum;
  }

  QueueEtcdBackend backend_;
};

}  // namespace kopa::kopaqueue::testing
