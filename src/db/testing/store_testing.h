// Helpers for the store's tests against a real etcd: clients on the test
// server, readings of the store metrics, and captured log lines.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "db/etcd/base_client.h"
#include "internal/controller/metrics/metrics.h"
#include "klog/klog.h"
#include "klog/testing.h"
#include "platform/base/context.h"

namespace kopa::db::testing {

inline etcd::BaseClient MakeBaseClient(std::vector<std::string> endpoints,
                                       std::chrono::nanoseconds request_timeout = std::chrono::seconds(5)) {
  etcd::Config config;
  config.endpoints = std::move(endpoints);
  config.RequestTimeout = request_timeout;
  auto client = platform::etcd::Client::New(config);
  if (!client.ok()) ADD_FAILURE() << "Client::New: " << client.error().Message();
  return etcd::BaseClient(config, client.ok() ? *client : nullptr);
}

using klog::testing::LogToStderr;

inline std::string Logged(const std::function<void()>& fn) {
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}

// How often text occurs in logged.
inline int Count(const std::string& logged, const std::string& text) {
  int n = 0;
  for (size_t at = logged.find(text); at != std::string::npos; at = logged.find(text, at + text.size())) ++n;
  return n;
}

// The store metrics at one moment, to compare before and after.
struct StoreMetrics {
  uint64_t attempts = 0;  // observations of etcd_request_duration
  double deadlines = 0;

  static StoreMetrics Now() {
    platform::prometheus::Metric m;
    metrics::EtcdRequestDurationHist.Snapshot(m);
    return {m.count, metrics::EtcdRequestDeadlinesCnt.Value()};
  }
  static double Errors(const std::string& label) {
    return metrics::EtcdRequestErrorsCnt.WithLabelValues({label}).Value();
  }
  static uint64_t Transactions(const std::string& operation) {
    platform::prometheus::Metric m;
    metrics::EtcdTransactionDurationHist.WithLabelValues({operation}).Snapshot(m);
    return m.count;
  }
};

// The first kept entries of stream, then the end a store failure on a later
// page gives: the failure set, the queue closed.
inline Result<etcd::ObjectStream> CutShort(Result<etcd::ObjectStream> stream, size_t kept) {
  if (!stream.ok()) return stream;
  etcd::ObjectStream cut{std::make_shared<platform::etcd::HandoverQueue<cent_common::KVPair>>(std::max<size_t>(kept, 1)),
                         stream->total};
  for (size_t i = 0; i < kept; ++i) {
    auto entry = stream->queue->Pop();
    if (!entry) break;
    cut.queue->Push(std::move(*entry));
  }
  stream->queue->Close();
  *cut.failure = NewError("etcdserver: request timed out");
  cut.queue->Close();
  return cut;
}

// Thaws a paused etcd however the test ends.
template <class Server>
struct Thaw {
  Server& server;
  ~Thaw() { server.Resume(); }
};

}  // namespace kopa::db::testing
