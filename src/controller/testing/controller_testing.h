// Fixtures for the controller's tests against a real etcd: a controller
// "process" (its own store client, queue manager, settings, cache and
// statistics, sharing the test's clock), a store and queues that fail on
// demand, and readers of what the controllers left in the store.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "controller/controller.h"
#include "db/etcd_client.h"
#include "db/testing/store_testing.h"
#include "klog/testing.h"
#include "kopaqueue/manager.h"
#include "support/etcd_server.h"

namespace kopa::controller::testing {

using namespace std::chrono_literals;

// A store that fails every operation touching a key under one of the given
// prefixes, and works as the real one otherwise.
class FailingStore final : public db::DAO {
 public:
  // Holds a reference, so the real store must outlive this one; ControllerProcess sees to that by
  // declaring the real store first.
  explicit FailingStore(db::DAO& real) : real_(real) {}

  // Prefixes add up until Heal, and naming one twice changes nothing. A prefix is compared as
  // plain text from the start of the key: "nodes/" fails "nodes/n1" but leaves "/nodeConfig/n1"
  // working, and an empty prefix would fail every checked key.
  void FailUnder(std::string prefix) {
    std::lock_guard lock(mu_);
    failing_.insert(std::move(prefix));
  }
  // Streams under prefix hand over kept entries, then end as a store failure
  // on a later page ends them.
  void CutStreamsUnder(std::string prefix, size_t kept) {
    std::lock_guard lock(mu_);
    // Assignment, so a second call for the same prefix replaces the count instead of adding to it.
    cut_[std::move(prefix)] = kept;
  }
  // Ends failures and cuts for the operations that follow. The hook set by BeforeEach stays in
  // place, so a test that also wants it gone has to set an empty one.
  void Heal() {
    std::lock_guard lock(mu_);
    failing_.clear();
    cut_.clear();
  }
  // Runs before every operation, with the key or prefix it touches.
  void BeforeEach(std::function<void(const std::string& key)> hook) {
    std::lock_guard lock(mu_);
    // One hook at a time: a new one replaces the old, and an empty function switches it off. It
    // runs on whichever thread calls the store, so what it captures needs its own locking and must
    // live as long as operations may run.
    before_ = std::move(hook);
  }

  // Calls bound to a request pass by the failures set here: they go to the
  // real store, under the request's store deadline.
  std::shared_ptr<db::DAO> ForRequest(const Context& ctx) override {
    // What the real store returns here knows nothing of this wrapper, so the hook does not see
    // those calls either.
    if (!db::etcd::StoreContext(ctx)) return DAO::ForRequest(ctx);
    return real_.ForRequest(ctx);
  }
  // Decode and Encode touch no key, so there is nothing to match against the failing prefixes and
  // they go straight through.
  Error Decode(std::string_view value, db::Target target) override { return real_.Decode(value, target); }
  Result<std::string> Encode(db::Value value) override { return real_.Encode(std::move(value)); }
  Result<bool> Get(const std::string& key, db::Target target) override {
    // The pattern of the operations below: Check runs the hook and then looks for a failure, and
    // on a failure the call returns before the real store is asked. Nothing is read or written,
    // and target is left as the caller passed it.
    if (Error e = Check(key); !e.ok()) return e;
    return real_.Get(key, target);
  }
  Result<std::vector<std::string>> GetKeysWithPrefix(const std::string& prefix) override {
    // A listing is matched by the prefix it asks for, not by the keys it would find. With
    // "nodes/n1" failing, a listing of "nodes/" still works, while one of "nodes/n1/" fails.
    if (Error e = Check(prefix); !e.ok()) return e;
    return real_.GetKeysWithPrefix(prefix);
  }
  Result<db::etcd::Page> GetManyByPrefix(const std::string& prefix, int64_t limit) override {
    if (Error e = Check(prefix); !e.ok()) return e;
    return real_.GetManyByPrefix(prefix, limit);
  }
  Result<db::etcd::Page> GetMoreFromPrefix(const std::string& prefix, const std::string& from, int64_t limit) override {
    // Matched by prefix and not by from, so a later page fails under the same rule as the first
    // one.
    if (Error e = Check(prefix); !e.ok()) return e;
    return real_.GetMoreFromPrefix(prefix, from, limit);
  }
  Result<db::Versioned> GetWithVersion(const std::string& key, db::Target target) override {
    if (Error e = Check(key); !e.ok()) return e;
    return real_.GetWithVersion(key, target);
  }
  Error Remove(const std::string& key) override {
    if (Error e = Check(key); !e.ok()) return e;
    return real_.Remove(key);
  }
  Error RemoveFromPrefix(const std::string& prefix) override {
    if (Error e = Check(prefix); !e.ok()) return e;
    return real_.RemoveFromPrefix(prefix);
  }
  Result<bool> RemoveIfExists(const std::string& key) override {
    if (Error e = Check(key); !e.ok()) return e;
    return real_.RemoveIfExists(key);
  }
  Result<bool> RemoveIfValue(const std::string& key, const std::string& value) override {
    if (Error e = Check(key); !e.ok()) return e;
    return real_.RemoveIfValue(key, value);
  }
  Error Set(const std::string& key, db::Value value) override {
    if (Error e = Check(key); !e.ok()) return e;
    return real_.Set(key, std::move(value));
  }
  Error SetWhileExists(const std::string& key, db::Value value, const std::string& guard_key) override {
    // Matched by the key to be written; a failing prefix that covers just guard_key lets the call
    // through.
    if (Error e = Check(key); !e.ok()) return e;
    return real_.SetWhileExists(key, std::move(value), guard_key);
  }
  Result<bool> SetIfNotExists(const std::string& key, const std::string& value) override {
    if (Error e = Check(key); !e.ok()) return e;
    return real_.SetIfNotExists(key, value);
  }
  Result<bool> SetIfNotExistsTxnTTL(const std::string& key, const std::string& value, int64_t ttl) override {
    if (Error e = Check(key); !e.ok()) return e;
    return real_.SetIfNotExistsTxnTTL(key, value, ttl);
  }
  Error SetIfVersion(const std::string& key, int64_t version, db::Value value, std::chrono::nanoseconds ttl) override {
    if (Error e = Check(key); !e.ok()) return e;
    return real_.SetIfVersion(key, version, std::move(value), ttl);
  }
  Result<bool> CreateIfPrefixEmpty(const std::string& prefix, const std::string& key, db::Value value,
                                   std::chrono::nanoseconds ttl) override {
    // Matched by the key to be created, not by the prefix that has to be empty.
    if (Error e = Check(key); !e.ok()) return e;
    return real_.CreateIfPrefixEmpty(prefix, key, std::move(value), ttl);
  }
  Error SetWithTTL(const std::string& key, db::Value value, std::chrono::nanoseconds ttl) override {
    if (Error e = Check(key); !e.ok()) return e;
    return real_.SetWithTTL(key, std::move(value), ttl);
  }
  Error SetWithTTLOrExtend(const std::string& key, db::Value value, std::chrono::nanoseconds ttl) override {
    if (Error e = Check(key); !e.ok()) return e;
    return real_.SetWithTTLOrExtend(key, std::move(value), ttl);
  }
  Result<db::etcd::ObjectStream> StreamObjects(const std::string& prefix, int64_t batch) override {
    // A failing prefix wins over a cut: the stream is then refused outright and hands over no
    // entries.
    if (Error e = Check(prefix); !e.ok()) return e;
    std::optional<size_t> kept;
    {
      std::lock_guard lock(mu_);
      for (const auto& [cutPrefix, count] : cut_) {
        // Cut prefixes that match the same stream are prefixes of one another, and the map visits
        // the shorter first, so the longest match decides. With "nodes/" cut at 5 and "nodes/n1"
        // at 2, a stream under "nodes/n1" keeps 2.
        if (prefix.rfind(cutPrefix, 0) == 0) kept = count;
      }
    }
    // The optional tells "no cut" from "cut after 0 entries", which is a valid setting. The lock
    // is already released here, so opening the stream does not hold up other store calls.
    if (kept) return db::testing::CutShort(real_.StreamObjects(prefix, batch), *kept);
    return real_.StreamObjects(prefix, batch);
  }
  db::TxnResult<cent_common::Instance> UpdateInstanceInTransaction(const std::string& id,
                                                                   const db::InstanceEditFunc& edit,
                                                                   std::chrono::nanoseconds ttl) override {
    // The caller gives a bare id, so the key is rebuilt for the check: id "i1" is tested as
    // "instances/i1" and fails under "instances/". On a failure edit is not called and the result
    // carries no instance.
    if (Error e = Check("instances/" + id); !e.ok()) return {std::nullopt, e};
    return real_.UpdateInstanceInTransaction(id, edit, ttl);
  }
  db::TxnResult<cent_common::Instance> UpdateInstanceAndKeysInTransaction(
      const std::string& id, const db::InstanceKeysEditFunc& edit, std::chrono::nanoseconds ttl,
      const std::vector<std::string>& prefetch) override {
    // Matched by the instance's own key; the keys in prefetch are not compared with the failing
    // prefixes.
    if (Error e = Check("instances/" + id); !e.ok()) return {std::nullopt, e};
    return real_.UpdateInstanceAndKeysInTransaction(id, edit, ttl, prefetch);
  }
  Error SetWithSharedLease(const std::string& key, db::Value value, std::chrono::nanoseconds ttl) override {
    if (Error e = Check(key); !e.ok()) return e;
    return real_.SetWithSharedLease(key, std::move(value), ttl);
  }
  Error UpdateInstanceInTransactionByVmUUID(const std::string& key, const db::InstanceEditFunc& edit) override {
    // The key is tested as the caller passes it, without "instances/" put in front as the two
    // id-based updates do.
    if (Error e = Check(key); !e.ok()) return e;
    return real_.UpdateInstanceInTransactionByVmUUID(key, edit);
  }
  db::TxnResult<cent_common::Node> UpdateNodeInTransaction(const std::string& id, const db::NodeEditFunc& edit,
                                                           std::chrono::nanoseconds ttl) override {
    // Id "n1" is tested as "nodes/n1", so FailUnder("nodes/") makes node updates fail without
    // calling edit.
    if (Error e = Check("nodes/" + id); !e.ok()) return {std::nullopt, e};
    return real_.UpdateNodeInTransaction(id, edit, ttl);
  }
  // Watches skip Check: neither the hook nor a failing prefix affects them.
  db::WatchQueue Watch(const std::string& prefix) override { return real_.Watch(prefix); }

 private:
  // Copies the hook under the lock but calls it with the lock released. A hook may therefore
  // block, as a test does to hold a handler in place, or call FailUnder and Heal, without
  // deadlocking on mu_ or stopping other threads. The failing prefixes are read after the hook
  // returns, so a change it makes already applies to this operation.
  Error Check(const std::string& key) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mu_);
      hook = before_;
    }
    if (hook) hook(key);
    std::lock_guard lock(mu_);
    for (const std::string& prefix : failing_) {
      // rfind with position 0 can match just at the start, which makes it a starts-with test.
      // Tests look for this message text in the log, so changing it breaks them.
      if (key.rfind(prefix, 0) == 0) return NewError("etcdserver: request timed out");
    }
    return Error();
  }

  db::DAO& real_;
  std::mutex mu_;
  std::set<std::string> failing_;
  std::map<std::string, size_t> cut_;  // prefix to entries kept
  std::function<void(const std::string&)> before_;
};

// A queue manager whose queues refuse every reservation on the queues named
// to fail, counting the refusals, and work as the real ones otherwise.
class FailingQueues final : public kopaqueue::KopaQueueManager {
 public:
  explicit FailingQueues(kopaqueue::KopaQueueManager& real) : real_(real) {}

  void FailReservationsOn(std::string queue) {
    std::lock_guard lock(mu_);
    // try_emplace keeps the count of a queue that is already listed, so naming it again does not
    // reset Refused.
    refused_.try_emplace(std::move(queue), 0);
  }
  // Reservations refused on the queue so far.
  int64_t Refused(const std::string& queue) {
    std::lock_guard lock(mu_);
    auto found = refused_.find(queue);
    // 0 stands both for a queue that was not named to fail and for one that has not refused
    // anything yet.
    return found == refused_.end() ? 0 : found->second;
  }

  Result<std::shared_ptr<kopaqueue::KopaQueue>> GetQueue(const std::string& name) override {
    auto queue = real_.GetQueue(name);
    if (!queue.ok()) return queue.error();
    // Every call makes a new wrapper, but the list and the counts live in the manager. A queue
    // obtained before FailReservationsOn is refused from then on too, and the wrappers must not
    // outlive the manager they refer to.
    return std::shared_ptr<kopaqueue::KopaQueue>(std::make_shared<Queue>(*this, std::move(*queue)));
  }

 private:
  class Queue final : public kopaqueue::KopaQueue {
   public:
    Queue(FailingQueues& owner, std::shared_ptr<kopaqueue::KopaQueue> real)
        : owner_(owner), real_(std::move(real)) {}

    Error AddTimeout(const cent_common::TimoutExtensionRequst& request) override { return real_->AddTimeout(request); }
    // Posting, completing, releasing and extending still work on a queue whose reservations fail,
    // so tests can fill it and finish what is already held.
    Result<bool> Done(const std::string& id) override { return real_->Done(id); }
    Result<kopaqueue::QueuedTask> Get() override { return real_->Get(); }
    Result<std::map<std::string, std::shared_ptr<cent_common::Task>>> GetAll() override { return real_->GetAll(); }
    const std::string& Name() const override { return real_->Name(); }
    Result<std::string> Post(const cent_common::PostRequest& request) override { return real_->Post(request); }
    Error Purge() override { return real_->Purge(); }
    Error Release(const std::string& id) override { return real_->Release(id); }
    Result<kopaqueue::QueuedTask> Reserve(const cent_common::ReserveRequest& request) override {
      // The name is the one the real queue reports, so FailReservationsOn has to be given exactly
      // that name.
      if (Error e = owner_.Refuse(Name()); !e.ok()) return e;
      return real_->Reserve(request);
    }
    Result<std::map<std::string, std::shared_ptr<cent_common::Task>>> ReserveMany(
        const cent_common::ReserveManyRequest& request) override {
      // Counts one refusal per call, however many tasks the request asks for, so Refused equals
      // the tries a reserving loop has made.
      if (Error e = owner_.Refuse(Name()); !e.ok()) return e;
      return real_->ReserveMany(request);
    }
    Result<std::map<std::string, std::shared_ptr<cent_common::Task>>> ReserveMany(
        const cent_common::ReserveManyRequest& request, const kopaqueue::TakenForGood& forGood) override {
      // Refused before the real queue sees the call, so no task can be taken for good and then
      // lost to the error.
      if (Error e = owner_.Refuse(Name()); !e.ok()) return e;
      return real_->ReserveMany(request, forGood);
    }
    Result<kopaqueue::QueuedTask> Query(const Context& ctx, const cent_common::QueueQuery& query) override {
      return real_->Query(ctx, query);
    }

   private:
    FailingQueues& owner_;
    std::shared_ptr<kopaqueue::KopaQueue> real_;
  };

  // Looks up and counts under one lock, so refusals from several threads are all counted. A queue
  // that is not listed gets the empty Error, which lets the caller go on to the real queue.
  Error Refuse(const std::string& queue) {
    std::lock_guard lock(mu_);
    auto found = refused_.find(queue);
    if (found == refused_.end()) return Error();
    ++found->second;
    return NewError("etcdserver: request timed out");
  }

  kopaqueue::KopaQueueManager& real_;
  std::mutex mu_;
  std::map<std::string, int64_t> refused_;  // by failing queue
};

// The event records a controller sent.
class Events {
 public:
  // Reached through the controller's sendEvent option, possibly from several threads at once,
  // hence the lock.
  void Send(eventLog::EventData data) {
    std::lock_guard lock(mu_);
    sent_.push_back(std::move(data));
  }
  std::vector<eventLog::EventData> Sent() const {
    std::lock_guard lock(mu_);
    // Returns a copy, so a test can walk through it while the controller keeps sending.
    return sent_;
  }
  // How many were sent under that name.
  size_t Count(const std::string& name) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& e : sent_) n += e.at("name") == name;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<eventLog::EventData> sent_;
};

// One controller process: its own store client and queue manager over the
// test's etcd, its own settings, cache, statistics and event records.
class ControllerProcess {
 public:
  // Stacks the layers: the controller sees the store through failing_ and the queues through
  // failingQueues_. The queue manager itself sits on the real store, so FailUnder and the hook do
  // not disturb queue traffic; queue failures are set on failingQueues_ instead.
  ControllerProcess(const std::string& endpoint, const Clock& clock, Config config = TestConfig(),
                    std::function<void(Options&)> adjust = {}, kopaqueue::QueueManagerOptions queueOptions = {},
                    std::chrono::nanoseconds queueWait = 300ms)
      : store_(std::make_shared<db::EtcdClient>(db::testing::MakeBaseClient({endpoint}))),
        failing_(*store_),
        queues_(Context::Background(), kopaqueue::QueueEtcdBackend(*store_), queueWait, queueWait,
                std::move(queueOptions)),
        failingQueues_(queues_) {
    Options options;
    // Kept by address, so the clock must outlive the process. Processes given the same clock see
    // time move together when the test advances it.
    options.clock = &clock;
    options.settings = &settings_;
    options.cache = &cache_;
    options.statistics = &statistics_;
    options.sendEvent = [this](eventLog::EventData data) { events_.Send(std::move(data)); };
    // Runs after the defaults are filled in, so a test can override any of them, for instance to
    // shorten taskReservation to 2 s.
    if (adjust) adjust(options);
    auto made = NewController(failingQueues_, failing_, std::move(config), std::move(options));
    if (!made.ok()) {
      // A constructor cannot return an error, so the failure is recorded with the test and
      // controller_ stays null. made() then gives false, and the * and -> operators must not be
      // used.
      ADD_FAILURE() << "NewController: " << made.error().Message();
      return;
    }
    controller_ = std::move(*made);
  }

  // Static because it supplies the constructor's default argument. Returns a fresh Config each
  // time, so a test can change a few fields and pass the result on.
  static Config TestConfig() {
    Config config;
    config.Version = "2.0.0-100";
    config.AgentPaths = DefaultAgentPaths();
    config.RemoteRegistryAddress = "http://registry.example:8080";
    return config;
  }

  Controller& operator*() { return *controller_; }
  Controller* operator->() { return controller_.get(); }
  bool made() const { return controller_ != nullptr; }
  // The real store, past the failures and the hook, so a test can read and prepare records while
  // the controller's own calls fail.
  db::EtcdClient& store() { return *store_; }
  // Shares ownership, so the client stays alive for a holder that outlasts this process.
  std::shared_ptr<db::EtcdClient> sharedStore() { return store_; }
  FailingStore& failing() { return failing_; }
  // The real queues, where reservations are not refused and not counted.
  kopaqueue::HTTPQueueManager& queues() { return queues_; }
  FailingQueues& failingQueues() { return failingQueues_; }
  config::Manager& settings() { return settings_; }
  QueueCounter& statistics() { return statistics_; }
  Events& events() { return events_; }

 private:
  // Members are built in this order and destroyed in reverse. The store comes first because
  // failing_ and queues_ are built on it, and queues_ has to precede failingQueues_, which refers
  // to it.
  std::shared_ptr<db::EtcdClient> store_;
  FailingStore failing_;
  kopaqueue::HTTPQueueManager queues_;
  FailingQueues failingQueues_;
  config::Manager settings_;
  InMemoryCache cache_;
  QueueCounter statistics_;
  Events events_;
  std::unique_ptr<Controller> controller_;  // last: it goes first
};

// A fixed start for the test clocks: 2024-03-01 12:00:00 UTC.
inline Time TestStart() { return Time::FromUnix(1709294400); }

}  // namespace kopa::controller::testing
