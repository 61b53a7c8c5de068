// Reports as node agents send them, and readers of what the controllers keep
// of the fleet in the store: node records, configurations, pushes, and the
// requests queued for nodes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cent_common/messages.h"
#include "controller/testing/controller_testing.h"
#include "kopaqueue/keys.h"
#include "kopaqueue/task_forms.h"
#include "kopaqueue/values.h"
#include "macAddressManager/macAddressManager.h"
#include "support/etcd_server.h"

namespace kopa::controller::testing {

// Passes every call on to the real MAC reservations; tests override the
// calls they change.
class ForwardingReservations : public macAddressManager::MacAddressesDataManager {
 public:
  explicit ForwardingReservations(std::shared_ptr<MacAddressesDataManager> inner) : inner_(std::move(inner)) {}
  Error Delete(const std::string& address) override { return inner_->Delete(address); }
  Result<bool> DeleteIfOwner(const std::string& address, const std::string& instance, const Context& ctx) override {
    return inner_->DeleteIfOwner(address, instance, ctx);
  }
  Result<std::vector<macAddressManager::Reservation>> DeleteList(
      const std::vector<macAddressManager::Reservation>& stale) override {
    return inner_->DeleteList(stale);
  }
  Result<bool> Exists(const std::string& address) override { return inner_->Exists(address); }
  Result<macAddressManager::InstanceIds> GetAllInstanceIds() override { return inner_->GetAllInstanceIds(); }
  Result<std::map<std::string, macAddressManager::Reservation>> GetAllMacAddresses() override {
    return inner_->GetAllMacAddresses();
  }
  Error SetIfNotExists(const std::string& address, const std::string& instance) override {
    return inner_->SetIfNotExists(address, instance);
  }

 private:
  std::shared_ptr<MacAddressesDataManager> inner_;
};

// A report of a node running the controller's agent version with its
// configuration of version 1, made at `at` (Unix seconds).
inline cent_common::NodeStatusUpdate Report(const std::string& node, int64_t at) {
  cent_common::NodeStatusUpdate report;
  report.RequestId = "report-" + node + "-" + std::to_string(at);
  report.Timestamp = at;
  report.NodeId = node;
  report.NodeName = "mac-" + node;
  report.IpAddress = "10.0.0.7";
  report.CpuCount = 10;
  report.Ram = 64;
  report.VmLimit = 2;
  report.HostArch = "arm64";
  report.AgentVersion = ControllerProcess::TestConfig().Version;
  report.ConfigVersion = 1;
  return report;
}

inline cent_common::FullVmInfo Vm(const std::string& uuid, const std::string& status) {
  cent_common::FullVmInfo vm;
  vm.Brief.Id = uuid;
  vm.Brief.Status = status;
  return vm;
}

// One request queued for a node, as a node agent would reserve it.
struct Queued {
  std::string key;
  std::shared_ptr<cent_common::Task> task;
  std::string type() const { return task ? kopaqueue::TaskTypeName(*task) : "<undecodable>"; }
};

// Readers of the store that every controller shares.
class Fleet {
 public:
  explicit Fleet(db::EtcdClient& store) : store_(store) {}

  std::optional<cent_common::Node> Node(const std::string& id) {
    cent_common::Node node;
    auto found = store_.Get("nodes/" + id, node);
    EXPECT_TRUE(found.ok());
    if (!found.ok() || !*found) return std::nullopt;
    return node;
  }
  std::optional<cent_common::NodeConfig> Config(const std::string& id) {
    cent_common::NodeConfig config;
    auto found = store_.Get("/nodeConfiguration/" + id, config);
    EXPECT_TRUE(found.ok());
    if (!found.ok() || !*found) return std::nullopt;
    return config;
  }
  // Writes of the configuration record since it was created.
  int64_t ConfigWrites(const std::string& id) {
    cent_common::NodeConfig config;
    auto read = store_.GetWithVersion("/nodeConfiguration/" + id, config);
    return read.ok() ? read->version : -1;
  }
  std::vector<std::string> Pending(const std::string& id) {
    return store_.GetKeysWithPrefix("/nodeConfig/" + id + "/").value_or(std::vector<std::string>{"<error>"});
  }
  // Every task of the queue, ready or reserved, in key order.
  std::vector<Queued> Tasks(const std::string& queue) {
    auto read = store_.GetManyByPrefix(kopaqueue::QueuePrefix(queue), 0);
    EXPECT_TRUE(read.ok());
    std::vector<Queued> tasks;
    for (const auto& [key, value] : read.value_or(db::etcd::Page{}).values) {
      auto task = kopaqueue::Decode(value);
      tasks.push_back(Queued{key, task.ok() ? *task : nullptr});
    }
    return tasks;
  }
  std::vector<std::string> TaskTypes(const std::string& queue) {
    std::vector<std::string> types;
    for (const Queued& q : Tasks(queue)) types.push_back(q.type());
    return types;
  }
  // Every key and value outside the queues: what two handlings must leave
  // alike.
  std::map<std::string, std::string> Records() {
    auto read = store_.GetManyByPrefix("", 0);
    EXPECT_TRUE(read.ok());
    std::map<std::string, std::string> records;
    for (auto& [key, value] : read.value_or(db::etcd::Page{}).values) {
      if (key.rfind("queue", 0) != 0) records[key] = value;
    }
    return records;
  }

 private:
  db::EtcdClient& store_;
};

// Two controllers sharing the test's store and clock.
class FleetTest : public kopa::testing::EtcdTest {
 public:
  void SetUp() override {
    EtcdTest::SetUp();
    klog::testing::LogToStderr(0);
    a_ = std::make_unique<ControllerProcess>(etcd().endpoint(), clock_);
    b_ = std::make_unique<ControllerProcess>(etcd().endpoint(), clock_);
    fleet_ = std::make_unique<Fleet>(a_->store());
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    klog::testing::Reset();
  }

  int64_t Now() const { return clock_.Now().Unix(); }
  // A report made now, handled by controller c, its listeners run.
  void Handle(ControllerProcess& c, const cent_common::NodeStatusUpdate& report) {
    ASSERT_TRUE(c->processNodeUpdate(report).ok());
    ASSERT_TRUE(c->WaitForNodeListeners(10s));
  }
  void Settle() {
    ASSERT_TRUE((*a_)->WaitForNodeListeners(10s));
    ASSERT_TRUE((*b_)->WaitForNodeListeners(10s));
  }
  Error Store(const cent_common::Node& node) { return a_->store().Set("nodes/" + node.NodeID, node); }
  cent_common::NodeGroup Group(const std::string& name, std::optional<std::string> fallback = std::nullopt) {
    cent_common::NodeGroup group;
    group.GroupName = name;
    group.FallbackGroupId = std::move(fallback);
    auto made = (*a_)->CreateNodeGroup(group);
    EXPECT_TRUE(made.ok());
    return made.value_or(cent_common::NodeGroup{});
  }
  size_t Count(const std::string& queue, const std::string& type) {
    auto types = fleet_->TaskTypes(queue);
    return static_cast<size_t>(std::count(types.begin(), types.end(), type));
  }

  FakeClock clock_{TestStart()};
  std::unique_ptr<ControllerProcess> a_;
  std::unique_ptr<ControllerProcess> b_;
  std::unique_ptr<Fleet> fleet_;
};

}  // namespace kopa::controller::testing
