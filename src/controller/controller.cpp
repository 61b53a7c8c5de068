// The controller object, its construction and its runtime settings: the two
// registry addresses and the event-log URL live in the settings store under
// "config/" keys, persisted ones in the store under the same keys.
#include "controller/controller.h"

#include "controller/addresses.h"
#include "controller/task_loop.h"
#include "klog/bounded.h"
#include "klog/klog.h"
#include "platform/gotext/print.h"
#include "utils/panic.h"

namespace kopa::controller {
namespace {

constexpr std::string_view kConfigPrefix = config::kConfigPrefix;

std::string FullKey(const std::string& key) { return std::string(kConfigPrefix) + key; }

// Brings a count the configuration gives into [1, maximum], with a warning
// when it was outside.
int64_t Bounded(std::string_view flag, int64_t value, int64_t maximum) {
  // With a maximum of 40, 41 becomes 40, while 0 and -3 become 1.
  if (value > maximum) {
    klog::Warning(flag, " is bigger than the maximum (", maximum, "). Maximum is used");
    return maximum;
  }
  if (value < 1) {
    klog::Warning(flag, " is smaller than the minimum (", 1, "). Minimum is used");
    return 1;
  }
  return value;
}

}  // namespace

std::map<std::string, std::string> DefaultAgentPaths() {
  return {{"amd64", "/pkg/KopaAgent.pkg"}, {"arm64", "/pkg/KopaAgentArm.pkg"}};
}

void NodeWork::Merge(NodeWork&& newer) {
  // Workers may hand over their records out of order: the one applied last
  // (by this controller's clock) wins; a stale report's record is the one
  // stored before it.
  if (newer.reported && (!reported || !newer.reported->Timestamp.Before(reported->Timestamp))) {
    // Equal timestamps also let the newer record in. The version moves only together with the
    // record that carried it, so the listeners never see one report's node with another's version.
    reported = std::move(newer.reported);
    configVersion = newer.configVersion;
  }
  // Once asked for, an evaluation survives every later merge, even with work that does not ask for
  // it.
  evaluateState = evaluateState || newer.evaluateState;
}

Controller::Controller(kopaqueue::KopaQueueManager& queueManager, db::DAO& dao, Config config, Options options)
    : Version(config.Version),
      AgentPaths(config.AgentPaths),
      PushRegistries(config.PushRegistries),
      queueManager(queueManager),
      dao(dao),
      numWorkers(Bounded("num-workers", config.NumWorkers, std::numeric_limits<int64_t>::max())),
      instanceExpirationTimeout(config.InstanceExpirationTimeout),
      options_(std::move(options)) {
  // This context must exist before any thread is started: cancelling it is how the destructor gets
  // the settings watch to return.
  std::tie(lifetime_, endLifetime_) = Context::Background().WithCancel();
  // Each address is kept twice: the start-up value, which restoreSetting falls back to, and the
  // current one, which a stored setting may overwrite during the import.
  setInitialLocalRegAddr(config.LocalRegistryAddress);
  setLocalRegAddr(config.LocalRegistryAddress);
  setInitialRemoteRegAddr(config.RemoteRegistryAddress);
  setRemoteRegAddr(config.RemoteRegistryAddress);
  // The bounded counts are written back before the move, so that config_ holds the values in force
  // and not those the flags gave.
  config.NumWorkers = numWorkers;
  config.BatchTaskCount = Bounded("batch-task-count", config.BatchTaskCount, kMaxBatchTaskCount);
  config_ = std::move(config);
  // The process's own manager is fetched only when the feature is on and the options brought none,
  // so one put in place by a test is kept.
  if (config_.ManageMacAddresses && options_.macManager == nullptr) {
    options_.macManager = &macAddressManager::GetInstance();
  }
  if (config_.UseMacAddrRange && options_.macPool == nullptr) options_.macPool = macaddressprovider::GetProvider();
}

// Cancelling comes first, since the joins below wait for threads that run until the lifetime ends.
// The joinable checks cover a controller that never started those threads, such as one whose
// import failed.
Controller::~Controller() {
  endLifetime_();
  loop_.reset();
  if (strandedStartSweep_.joinable()) strandedStartSweep_.join();
  nodeScheduler_.reset();
  if (settingsWatch_.joinable()) settingsWatch_.join();
}

Result<std::unique_ptr<Controller>> NewController(kopaqueue::KopaQueueManager& queueManager, db::DAO& dao,
                                                  Config config, Options options) {
  std::unique_ptr<Controller> c(new Controller(queueManager, dao, std::move(config), std::move(options)));
  // Watching before the import: a change made meanwhile is not missed.
  db::WatchQueue settingsEvents = dao.Watch(std::string(kConfigPrefix));
  // On failure no watch thread exists yet to close the queue, so it is closed here; returning then
  // destroys the half-made controller.
  if (Error err = c->ImportPersistedConfig(); !err.ok()) {
    settingsEvents->Close();
    return err;
  }
  // The thread holds a plain pointer, which stays valid because the destructor joins it before the
  // members go.
  c->settingsWatch_ = std::thread([c = c.get(), settingsEvents] {
    utils::OutputPanicAndExit([&] { c->watchSettings(settingsEvents); });
  });
  c->nodeScheduler_ = std::make_unique<utils::CoalescingScheduler<NodeWork>>(
      kNodeListenerThreads, [c = c.get()](const std::string& node, NodeWork work) {
        c->runNodeListeners(node, std::move(work));
      });
  c->registerNodeStatusEvents();
  c->registerTaskHandlers();
  return c;
}

// An empty local address counts as not set, so storing an empty string also selects the remote
// one.
std::string Controller::LocalRegAddr() const {
  std::string address = options_.settings->GetString(config::kLocalRegistryAddress);
  return address.empty() ? RemoteRegAddr() : address;
}

std::string Controller::RemoteRegAddr() const { return options_.settings->GetString(config::kRemoteRegistryAddress); }

std::string Controller::EventLogUrl() const { return options_.settings->GetString(config::kEventLogUrl); }

void Controller::SetEventLogUrl(const std::string& url) {
  options_.settings->Set(std::string(config::kEventLogUrl), url);
}

void Controller::setLocalRegAddr(const std::string& address) {
  options_.settings->Set(std::string(config::kLocalRegistryAddress), address);
}

void Controller::setRemoteRegAddr(const std::string& address) {
  options_.settings->Set(std::string(config::kRemoteRegistryAddress), address);
}

void Controller::setInitialLocalRegAddr(const std::string& value) {
  initialConfigValues[std::string(config::kLocalRegistryAddress)] = value;
}

void Controller::setInitialRemoteRegAddr(const std::string& value) {
  initialConfigValues[std::string(config::kRemoteRegistryAddress)] = value;
}

// Only the two registry addresses have start-up values; another key, such as the event-log URL, is
// removed from the settings.
void Controller::restoreSetting(const std::string& fullKey) {
  if (auto initial = initialConfigValues.find(fullKey); initial != initialConfigValues.end()) {
    options_.settings->Set(fullKey, initial->second);
  } else {
    options_.settings->Unet(fullKey);
  }
}

Error Controller::ImportPersistedConfig() {
  klog::Info("Importing persisted config");
  return reloadSettings();
}

Error Controller::reloadSettings() {
  auto stored = dao.GetManyByPrefix(std::string(kConfigPrefix), 0);
  // Nothing has been changed at this point, so a failed read leaves all settings as they were.
  if (!stored.ok()) return stored.error();
  std::set<std::string> keys;
  for (const auto& [key, raw] : stored->values) {
    std::string value;
    if (Error err = dao.Decode(raw, value); !err.ok()) {
      klog::Warningf("failed to import config value for key %q: %s", key, err);
      // The key is left out of the set, so one remembered from an earlier read returns to its
      // start-up value below, as if it had been removed.
      continue;
    }
    klog::Infof("Imported persistent config key %q: %q", key, klog::Bounded(Redacted(value)));
    options_.settings->Set(key, value);
    keys.insert(key);
  }
  std::lock_guard lock(storedSettingsMu_);
  // If a and b were remembered and the store now holds b and c, a is restored, and b and c are
  // remembered.
  for (const std::string& gone : storedSettings_) {
    if (!keys.contains(gone)) restoreSetting(gone);
  }
  storedSettings_ = std::move(keys);
  return Error();
}

void Controller::applySettingChange(const cent_common::DBEvent& event) {
  std::lock_guard lock(storedSettingsMu_);
  if (event.Type == "DELETE") {
    klog::V(1).Infof("persistent config %q removed", event.Key);
    // Forgetting the key keeps the next reload from restoring it a second time.
    storedSettings_.erase(event.Key);
    restoreSetting(event.Key);
    return;
  }
  std::string value;
  // The value is read from the store and not taken from the event, so an event handled late still
  // applies the newest value.
  auto found = dao.Get(event.Key, value);
  if (!found.ok()) {
    klog::Warningf("failed to import config value for key %q: %s", event.Key, found.error());
    return;
  }
  if (!*found) return;  // removed since: its DELETE follows
  klog::V(1).Infof("persistent config %q changed: %q", event.Key, klog::Bounded(Redacted(value)));
  options_.settings->Set(event.Key, value);
  storedSettings_.insert(event.Key);
}

void Controller::watchSettings(db::WatchQueue events) {
  for (;;) {
    while (auto event = events->Pop(lifetime_)) applySettingChange(*event);
    events->Close();
    // Pop comes back empty both when the lifetime ends and when the store ends the watch; only the
    // second goes on to a new watch.
    if (lifetime_.Done()) return;
    // The store ended the watch: changes made since may be missed, so the
    // settings are read whole once the new watch stands.
    events = dao.Watch(std::string(kConfigPrefix));
    // A failed reload is only logged: the present settings stay, and the new watch still applies
    // later changes.
    if (Error err = reloadSettings(); !err.ok()) klog::Errorf("failed to reload persisted config: %s", err);
  }
}

Error Controller::PersistConfigParam(const std::string& key, const std::string& value, const Context& ctx) {
  const std::string fullKey = FullKey(key);
  // The store is written first, so a failed save leaves this process's setting unchanged.
  if (Error err = dao.ForRequest(ctx)->Set(fullKey, value); !err.ok()) return gotext::Errorf("failed to save config: %w", err);
  klog::Infof("setting persistent config %q: %s", key, klog::Bounded(Redacted(value)));
  // Applied at once, so that the caller sees the new value without waiting for the watch, whose
  // event sets it again and records the key as stored.
  options_.settings->Set(fullKey, value);
  return Error();
}

Error Controller::UnsetConfigParam(const std::string& key, const Context& ctx) {
  const std::string fullKey = FullKey(key);
  if (Error err = dao.ForRequest(ctx)->Remove(fullKey); !err.ok()) return gotext::Errorf("failed to unset config %q: %w", key, err);
  klog::Infof("unsetting persistent config %q", key);
  // The DELETE event repeats this restore when it arrives, with the same result.
  restoreSetting(fullKey);
  return Error();
}

Result<std::map<std::string, std::string>> Controller::GetConfig(const Context& ctx) {
  auto stored = dao.ForRequest(ctx)->GetManyByPrefix(std::string(kConfigPrefix), 0);
  if (!stored.ok()) return gotext::Errorf("failed getting config from db: %w", stored.error());
  std::map<std::string, std::string> settings;
  for (const auto& [key, raw] : stored->values) {
    std::string value;
    if (Error err = dao.Decode(raw, value); !err.ok()) {
      // One undecodable value fails the whole call, whereas reloadSettings skips it and goes on,
      // so callers never get a listing that silently lacks a key.
      return gotext::Errorf("failed to decode config value for key %q: %w", key, err);
    }
    // Names are returned without the prefix, in the form PersistConfigParam and UnsetConfigParam
    // take: "config/abc" becomes "abc".
    settings[key.substr(kConfigPrefix.size())] = std::move(value);
  }
  return settings;
}

}  // namespace kopa::controller
