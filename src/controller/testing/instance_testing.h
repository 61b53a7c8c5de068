// Fixtures for the instance side of the controller: a registry of templates
// in memory, two controllers sharing a store, a clock, the registry and one
// source of ids (so that one course of events gives the same ids every time
// it is run), and nodes played by the test: they take their requests from the
// queues and answer them as agents do.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controller/keys.h"
#include "controller/testing/fleet_testing.h"
#include "macAddressManager/macAddressManager.h"
#include "macaddressprovider/macaddressprovider.h"
#include "platform/etcd/errors.h"
#include "registry/records.h"
#include "utils/mac.h"
#include "utils/testing/random_testing.h"

namespace kopa::controller::testing {

// Versions keep the order given; nothing sorts them. Each one also carries the template's own
// arch.
inline registry::Template MakeTemplate(const std::string& id, const std::string& arch,
                                       const std::vector<std::pair<int64_t, std::string>>& versions) {
  registry::Template t;
  t.Id = id;
  t.Name = "template " + id;
  t.Arch = arch;
  for (const auto& [number, tag] : versions) {
    registry_logic::VmVersion version;
    version.Number = number;
    version.Tag = tag;
    version.Arch = arch;
    t.Versions.push_back(version);
  }
  return t;
}

// The registry's templates by id; a template can be made to fail.
class FakeRegistry {
 public:
  // An id added twice keeps the later template. The map copies its key from t.Id before the
  // assignment moves t, so the id is still intact when it is read.
  void Add(registry::Template t) {
    std::lock_guard lock(mu_);
    templates_[t.Id] = std::move(t);
  }
  // The failure stays for the registry's life and wins over a template of the same id, added
  // before or after. The id need not have been added at all.
  void Fail(const std::string& id, Error err) {
    std::lock_guard lock(mu_);
    failures_[id] = std::move(err);
  }
  // Failures are looked up first, then templates. The template is returned by value, so a later
  // Add does not change what a caller already holds.
  Result<registry::Template> Get(std::string_view id) const {
    std::lock_guard lock(mu_);
    if (auto failed = failures_.find(std::string(id)); failed != failures_.end()) return failed->second;
    auto found = templates_.find(std::string(id));
    if (found == templates_.end()) return NewError("registry returned error response: FAIL: no such template");
    return found->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, registry::Template> templates_;
  std::map<std::string, Error> failures_;
};

// The settings of the controllers a test makes.
// Makes the MAC reservations or the address pool refuse every write as a
// store out of space does; deletes and reads still pass.
struct FullStoreSwitch {
  // Each write reads its flag anew, so a test can fill or free the store in mid-course without
  // remaking the controllers.
  std::atomic<bool> reservationsFull{false};
  std::atomic<bool> poolFull{false};
  // A default Error is ok, which the wrappers below take as leave to pass the write on.
  static Error Refusal(bool full) { return full ? platform::etcd::ErrNoSpace() : Error(); }
};

// Keeps only a reference to the switch, which must therefore outlive it.
class RefusingReservations final : public ForwardingReservations {
 public:
  RefusingReservations(std::shared_ptr<MacAddressesDataManager> inner, const FullStoreSwitch& store)
      : ForwardingReservations(std::move(inner)), store_(store) {}
  // The refusal comes before the inner call, so a refused reservation leaves no trace in the
  // store.
  Error SetIfNotExists(const std::string& address, const std::string& instance) override {
    if (Error refused = FullStoreSwitch::Refusal(store_.reservationsFull); !refused.ok()) return refused;
    return ForwardingReservations::SetIfNotExists(address, instance);
  }

 private:
  const FullStoreSwitch& store_;
};

// Only Set consults the switch: with poolFull on, addresses can still be popped, listed and
// purged, but none can be put in.
class RefusingPool final : public macaddressprovider::DataProvider {
 public:
  RefusingPool(std::shared_ptr<macaddressprovider::DataProvider> inner, const FullStoreSwitch& store)
      : inner_(std::move(inner)), store_(store) {}
  int64_t Count() override { return inner_->Count(); }
  Result<std::vector<std::string>> List(int64_t limit, const std::string& last) override {
    return inner_->List(limit, last);
  }
  Result<std::string> Pop() override { return inner_->Pop(); }
  Error Purge() override { return inner_->Purge(); }
  Result<bool> Set(const std::string& address, const Context& ctx) override {
    if (Error refused = FullStoreSwitch::Refusal(store_.poolFull); !refused.ok()) return refused;
    return inner_->Set(address, ctx);
  }
  Result<db::etcd::StreamQueue<std::string>> Stream() override { return inner_->Stream(); }

 private:
  std::shared_ptr<macaddressprovider::DataProvider> inner_;
  const FullStoreSwitch& store_;
};

struct FleetSettings {
  Config config = ControllerProcess::TestConfig();
  // With config.UseMacAddrRange: the pool's first and last address.
  std::string rangeFrom = "00:50:56:00:00:00";
  // With both ends counted, 00 to 03 makes a pool of four addresses.
  std::string rangeTo = "00:50:56:00:00:03";
  kopaqueue::QueueManagerOptions queues;
  // How long an empty queue keeps a reservation waiting; the task loop ends
  // within about twice that.
  std::chrono::nanoseconds queueWait = 50ms;
};

// A usual course is Register, Start, TakeStart to play the node, Answer given to
// processStartVMResponse, then Stored or State to see the outcome. StartRunning does all of it but
// the registering and the reading. The helpers act through a_; a test calls b_ itself where it
// wants the second controller to handle something.
class InstanceFleetTest : public kopa::testing::EtcdTest {
 public:
  static constexpr const char* kTemplate = "t-arm";
  static constexpr const char* kNode = "n1";

  void SetUp() override {
    EtcdTest::SetUp();
    klog::testing::LogToStderr(0);
    // Version 3 stands in the middle, so neither the first nor the last entry has the highest
    // number. The registry is filled here only: Make and Reset leave its templates and failures in
    // place.
    registry_.Add(MakeTemplate(kTemplate, "arm64", {{1, "v1"}, {3, "v3"}, {2, "v2"}}));
    registry_.Add(MakeTemplate("t-intel", "amd64", {{1, "latest"}}));
    Make(FleetSettings{});
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    klog::testing::Reset();
  }

  // Makes both controllers anew, with a fresh source of ids; the store keeps
  // what it holds.
  void Make(FleetSettings settings) {
    // The old controllers must go before ids_ is replaced below, because they hold a raw pointer
    // to it.
    a_.reset();
    b_.reset();
    settings_ = settings;
    ids_ = std::make_unique<utils::testing::CountingRandom>();
    reports_ = 0;
    store_ = std::make_shared<db::EtcdClient>(db::testing::MakeBaseClient({etcd().endpoint()}));
    const Config& config = settings.config;
    if (config.ManageMacAddresses) {
      // One manager serves both controllers. Its reservations pass through the switch, so
      // macStore_.reservationsFull acts on both at once.
      macManager_ = std::make_unique<macAddressManager::MacAddressManager>(
          std::make_shared<RefusingReservations>(macAddressManager::CreateEtcdMacAddressManager(store_), macStore_),
          utils::SecureRandom(), macAddressManager::kStaleGrace, clock_);
    }
    if (config.UseMacAddrRange) {
      pool_ = macaddressprovider::NewProvider(
          std::make_shared<RefusingPool>(std::make_shared<macaddressprovider::EtcdDataProvider>(
                                             macaddressprovider::EtcdMacAddrProviderClient(*store_), 5),
                                         macStore_),
          *utils::ParseMAC(settings.rangeFrom), *utils::ParseMAC(settings.rangeTo));
    }
    // Run for both controllers, giving them the same ids, registry, manager and pool. The template
    // lookup captures the fixture and reads registry_ at each call, so an Add or Fail made after
    // Make still takes effect.
    auto adjust = [this](Options& options) {
      options.random = ids_.get();
      options.getTemplate = [this](const Context&, std::string_view, std::string_view id) { return registry_.Get(id); };
      options.macManager = macManager_.get();
      options.macPool = pool_;
    };
    a_ = std::make_unique<ControllerProcess>(etcd().endpoint(), clock_, config, adjust, settings.queues,
                                             settings.queueWait);
    b_ = std::make_unique<ControllerProcess>(etcd().endpoint(), clock_, config, adjust, settings.queues,
                                             settings.queueWait);
    // Fleet keeps a reference to the client, so it has to be remade whenever store_ is.
    fleet_ = std::make_unique<Fleet>(*store_);
    if (config.UseMacAddrRange) {
      // Filled through a_ alone, since both controllers draw on the same pool_.
      ASSERT_TRUE((*a_)->FillMacAddressRangeIfDefined().ok());
    }
  }
  // An empty store, the clock at its start and new controllers: one course
  // of events gives the same records every time.
  void Reset(FleetSettings settings) {
    // The controllers go before the store is emptied, so that neither can write a record back into
    // it afterwards.
    a_.reset();
    b_.reset();
    ASSERT_TRUE(store_->RemoveFromPrefix("").ok());
    // Set before Make, so the new controllers already start on the rewound clock.
    clock_.Set(TestStart());
    Make(std::move(settings));
  }

  static FleetSettings ManagingMacs(bool range) {
    FleetSettings settings;
    settings.config.ManageMacAddresses = true;
    settings.config.UseMacAddrRange = range;
    return settings;
  }

  // ---- nodes ----

  cent_common::NodeStatusUpdate NodeReport(const std::string& node, const std::string& arch = "arm64") {
    // The counter keeps reports apart while the clock stands still: at time T the first three are
    // stamped T, T+1 and T+2. Report builds RequestId from the node and that time, so the request
    // ids differ too.
    cent_common::NodeStatusUpdate report = Report(node, clock_.Now().Unix() + reports_++);
    report.HostArch = arch;
    return report;
  }
  void Register(const std::string& node, const std::string& arch = "arm64") {
    ASSERT_TRUE((*a_)->processNodeUpdate(NodeReport(node, arch)).ok());
    // Without this wait the listeners' work could still be running when the test goes on.
    ASSERT_TRUE((*a_)->WaitForNodeListeners(10s));
  }

  // ---- starting ----

  StartVMRequest Request(const std::string& templateId = kTemplate) {
    StartVMRequest request;
    request.VmID = templateId;
    return request;
  }
  // A refused start fails the test but does not stop it; the caller then gets an empty id.
  std::string Start(const StartVMRequest& request) {
    auto started = (*a_)->StartVM(Context::Background(), request);
    EXPECT_TRUE(started.ok()) << started.error().Message();
    return started.value_or("");
  }
  std::string Start() { return Start(Request()); }

  // The start request a node takes from "cmd"; none when nothing waits.
  std::optional<cent_common::StartVmRequest> TakeStart() {
    auto queue = a_->queues().GetQueue(std::string(keys::kStartQueue));
    auto taken = (*queue)->Reserve(cent_common::ReserveRequest{.Timeout = 60s});
    EXPECT_TRUE(taken.ok());
    if (!taken.ok() || !taken->task) return std::nullopt;
    // Marked done at once, so the request is not handed out again while the test plays the node.
    EXPECT_TRUE((*queue)->Done(taken->id).ok());
    // The cast is unchecked and relies on this queue holding start requests only. The result is a
    // copy, so it outlives the reserved task.
    return static_cast<const cent_common::StartVmRequest&>(*taken->task);
  }
  // The requests queued for a node, oldest first, taken and marked done.
  std::vector<std::shared_ptr<cent_common::Task>> TakeAll(const std::string& queueName) {
    auto queue = a_->queues().GetQueue(queueName);
    std::vector<std::shared_ptr<cent_common::Task>> tasks;
    // Reads the queue's keys directly instead of reserving, so tasks already reserved are taken
    // too. One that cannot be decoded comes back as a null pointer.
    for (const Queued& queued : fleet_->Tasks(queueName)) {
      tasks.push_back(queued.task);
      EXPECT_TRUE(store_->RemoveIfExists(queued.key).ok());
    }
    return tasks;
  }

  cent_common::FullVmInfo VmInfo(const std::string& uuid, const std::string& node = kNode,
                                 const std::string& status = "running") {
    cent_common::FullVmInfo vm = Vm(uuid, status);
    vm.NodeId = node;
    vm.Tag = "v3";
    vm.VncPassword = "secret";
    // Stamped with the clock's time, which matters when a VM is reported repeatedly:
    // countUnknownVm skips a report whose timestamp equals the last one counted. Two reports of an
    // unbound VM at time T count once; move clock_ between them to count twice.
    vm.Timestamp = clock_.Now();
    return vm;
  }
  cent_common::StartVmResponse Answer(const cent_common::StartVmRequest& request, const std::string& node,
                                      std::optional<std::string> vm) {
    cent_common::StartVmResponse answer;
    answer.RequestId = request.RequestId;
    answer.Timestamp = clock_.Now().Unix();
    answer.InstanceId = request.InstanceId;
    answer.TemplateID = request.SourceVmId;
    answer.NodeID = node;
    // Without a vm the answer carries no VmInfo at all.
    if (vm) answer.VmInfo = VmInfo(*vm, node);
    return answer;
  }
  // A started instance running VM vm on node n1, and its start request.
  struct Running {
    std::string id;
    cent_common::StartVmRequest request;
  };
  // A request with an empty VmID is replaced whole by the default one, so other fields set on it
  // are lost. TakeStart does not pick by id: take any earlier start off the queue first, or its
  // request may be answered instead of this one.
  Running StartRunning(const std::string& vm = "vm-1", StartVMRequest request = {}) {
    if (request.VmID.empty()) request = Request();
    const std::string id = Start(request);
    auto taken = TakeStart();
    EXPECT_TRUE(taken);
    if (!taken) return {id, {}};
    EXPECT_TRUE((*a_)->processStartVMResponse(Answer(*taken, kNode, vm)).ok());
    return {id, *taken};
  }

  // ---- reading ----

  std::optional<cent_common::Instance> Stored(const std::string& id) {
    cent_common::Instance instance;
    auto found = store_->Get(std::string(keys::kInstances) + id, instance);
    EXPECT_TRUE(found.ok());
    if (!found.ok() || !*found) return std::nullopt;
    return instance;
  }
  std::string State(const std::string& id) {
    auto instance = Stored(id);
    return instance ? instance->State : "<none>";
  }
  // The lease a key lives under; 0 without one, -1 when absent.
  int64_t Lease(const std::string& key) {
    auto got = store_->BaseClient::Get(key);
    EXPECT_TRUE(got.ok());
    // A failed read also ends as -1, after the expectation above has failed.
    return got.ok() && !got->kvs.empty() ? got->kvs.front().lease : -1;
  }
  std::vector<std::string> Keys(const std::string& prefix) {
    // The marker keeps a failed read from passing for an empty prefix.
    return store_->GetKeysWithPrefix(prefix).value_or(std::vector<std::string>{"<error>"});
  }
  std::map<std::string, std::string> Reservations() {
    std::map<std::string, std::string> owners;
    auto read = store_->BaseClient::Get(platform::etcd::RangeRequest::Prefix(macAddressManager::kReservationPrefix));
    // Keys lose the reservation prefix, leaving the part that tells reservations apart; values are
    // as stored.
    for (const auto& kv : read->kvs) owners[kv.key.substr(macAddressManager::kReservationPrefix.size())] = kv.value;
    return owners;
  }
  // Lists at most 100 addresses; without a pool the list is empty.
  std::vector<std::string> Pool() { return pool_ ? pool_->List(100, "").value_or({"<error>"}) : std::vector<std::string>{}; }
  // Summed over both controllers, so a test need not know which of them raised the event.
  size_t Events(const std::string& name) { return a_->events().Count(name) + b_->events().Count(name); }

  FakeClock clock_{TestStart()};
  FakeRegistry registry_;
  FleetSettings settings_;
  std::unique_ptr<utils::testing::CountingRandom> ids_;
  std::shared_ptr<db::EtcdClient> store_;
  // Members are destroyed in reverse order, so the switch has to stay above macManager_ and pool_,
  // whose wrappers refer to it, and all of these above the controllers that use them.
  FullStoreSwitch macStore_;
  std::unique_ptr<macAddressManager::MacAddressManager> macManager_;
  std::shared_ptr<macaddressprovider::Provider> pool_;
  std::unique_ptr<ControllerProcess> a_;
  std::unique_ptr<ControllerProcess> b_;
  std::unique_ptr<Fleet> fleet_;
  int64_t reports_ = 0;
};

}  // namespace kopa::controller::testing
