// The start-up sequence: every long-lived object of the process is made here,
// in a fixed order, and kept until the process ends.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "api/controller_core.h"
#include "centralLogging/centralLogging.h"
#include "cmd/controller/controller.h"
#include "cmd/controller/server.h"
#include "controller/controller.h"
#include "cronjob/cronjob.h"
#include "db/etcd_client.h"
#include "db/store_upkeep.h"
#include "db_migrations/db_migrations.h"
#include "eventLog/eventLog.h"
#include "feature/feature.h"
#include "http_clients/http_clients.h"
#include "klog/klog.h"
#include "kopaqueue/backend.h"
#include "logrotate/logrotate.h"
#include "macAddressManager/macAddressManager.h"
#include "macaddressprovider/macaddressprovider.h"
#include "platform/etcd/client.h"
#include "schedule/backend.h"
#include "schedule/schedule.h"
#include "utils/panic.h"

namespace kopa::cmd::controller {

// Turns the parsed flags into a running controller. RunStartUp does the work on the calling
// thread: log directory, store, outbound client settings, migrations, scheduler, MAC address pool,
// controller, background agents and at last the HTTP server. Each step uses what earlier ones
// made, so the order matters. Most long-lived objects are locals of RunStartUp which callbacks and
// threads hold by reference; that works because the function never returns and the process ends
// only through _exit. Mandatory steps that fail go to ExitWithError, while optional ones only log.
platform::http::FileTree dashboardFS;
platform::http::FileTree agentPackagesFS;

namespace {

namespace http = platform::http;

// How often the log cleaner runs after its first pass at start.
constexpr std::chrono::minutes kLogCleaningInterval{30};

// mkdir -p with mode 0755.
Error MakeDirectories(const std::string& dir) {
  // Makes each prefix that ends before a slash, then the whole path: "/var/log/kopa" gives "/var",
  // "/var/log" and "/var/log/kopa". The search starts at index 1 so that the leading slash does
  // not yield an empty first part.
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    std::string part = dir.substr(0, slash);
    // EEXIST is the normal case for the upper directories. An empty dir makes nothing and counts
    // as success.
    if (!part.empty() && mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      return NewError("mkdir " + part + ": " + std::strerror(errno));
    }
    // This has to be tested before the loop's step, since npos + 1 wraps to 0 and the search would
    // start over.
    if (slash == std::string::npos) return Error();
  }
}

// What the command line held that no flag took, joined by ", ": undefined
// flags by their names; any other argument, which may be a secret given
// after a misspelt flag, only as "<redacted>".
std::string UnknownArgsText() {
  const utils::flag::FlagSet& set = utils::flag::CommandLine();
  // Stays empty when every argument was taken, which the caller uses to leave out its warning.
  std::string joined;
  for (size_t i = 0; i < set.UnknownArgs().size(); ++i) {
    joined += (i > 0 ? ", " : "") + (set.UnknownIsFlag(i) ? set.UnknownArgs()[i] : std::string("<redacted>"));
  }
  return joined;
}

// A WARNING for every security setting that the others leave without effect,
// so that nobody believes in a protection that is not there.
void WarnAboutIneffectiveSecurityFlags(const Flags& f) {
  struct Ineffective {
    // True when the warning applies, not merely when the flag was given.
    bool given;
    const char* text;
  };
  const bool auth = f.enableAuth;
  // The rows are independent and several may fire at once: enable-queue-auth with neither
  // enable-auth nor queue-addr gives two warnings. In the OpenID Connect row != binds tighter than
  // &&, so it fires when exactly one of the two settings is present.
  const Ineffective checks[] = {
      {!auth && f.enableControllerAuthorization, "enable-controller-authorization has no effect without enable-auth"},
      {!auth && f.enableResourceManagement, "enable-resource-management has no effect without enable-auth"},
      {!auth && f.queueEnableAuth, "enable-queue-auth has no effect without enable-auth"},
      {!auth && !f.rootToken.empty(), "root-token has no effect without enable-auth"},
      {!auth && f.enableApiKeyAuth, "enable-api-keys has no effect without enable-auth"},
      {!auth && f.enableIngressNginxAuth, "enable-ingress-nginx has no effect without enable-auth"},
      {!auth && !f.oidcProviderUrl.empty(), "oidc-provider-url has no effect without enable-auth"},
      {auth && f.oidcProviderUrl.empty() != f.oidcClientId.empty(),
       "OpenID Connect needs both oidc-provider-url and oidc-client-id: it is off"},
      {auth && f.enableResourceManagement && !f.enableControllerAuthorization,
       "enable-resource-management without enable-controller-authorization: only the super user may administer "
       "permission groups and resources"},
      {f.queueAddr.empty() && f.queueEnableAuth,
       "enable-queue-auth has no effect without queue-addr: the queue routes of the main listener follow enable-auth"},
      {f.queueAddr.empty() && f.useQueueTLS, "use-queue-tls has no effect without queue-addr"},
      {!f.crlFile.empty() && (f.caFile.empty() || !auth), "crl has no effect without ca-cert and enable-auth"},
      {!f.queueCrlFile.empty() && (f.queueCAFile.empty() || !f.queueEnableAuth),
       "queue-crl has no effect without queue-ca-cert and enable-queue-auth"},
  };
  for (const Ineffective& check : checks) {
    if (check.given) klog::Warning(check.text);
  }
}

// The store client: TLS and login outside standalone mode; in standalone
// mode the embedded server is plain, but the login and its credentials are
// still handed over.
std::shared_ptr<db::EtcdClient> getETCDClient(const Flags& f) {
  // Fatal ends the process, so the code below can count on at least one endpoint.
  if (f.etcdEndpoints.empty()) klog::Fatal("no etcd endpoints specified");
  klog::Infof("etcd endpoints: %v", f.etcdEndpoints);
  db::etcd::Config settings;
  if (!f.standAloneMode && f.useEtcdTLS) {
    klog::Info("Loading Etcd TLS certificates");
    settings.tls = platform::etcd::TlsConfig{.ca_file = f.etcdTLSCerts.RootCert,
                                             .cert_file = f.etcdTLSCerts.ClientCert,
                                             .key_file = f.etcdTLSCerts.ClientCertKey,
                                             .insecure_skip_verify = f.etcdTLSCerts.SkipTLSVerification};
    // Making a client loads its TLS files and calls nothing yet. Store TLS
    // that cannot be loaded is never traded for plaintext.
    platform::etcd::Config probe = settings;
    // Only the copy gets the endpoints; settings goes to NewEtcdClient, which takes them as an
    // argument of its own.
    probe.endpoints = f.etcdEndpoints;
    auto loaded = platform::etcd::Client::New(probe);
    // Ending here keeps a wrong certificate path from showing up later as a connection error in
    // the middle of start-up.
    if (!loaded.ok()) {
      klog::Error("Could not load Etcd TLS certificates");
      ExitWithError(1, loaded.error().Message());
    }
    (*loaded)->Close();
    klog::Info("Etcd TLS certificates loaded");
  }
  if (f.useEtcdLogin) {
    settings.username = f.etcdUserName;
    settings.password = f.etcdPassword;
  }
  return db::NewEtcdClient(f.etcdEndpoints, f.etcdRequestTimeout, f.useEtcdLogin, settings);
}

// One cleaning pass at once, then one every 30 minutes, of the directory the
// logger writes to.
void initCleanLogs(const Flags& f) {
  // The directory is looked up once, on the calling thread. The thread is detached, so it owns its
  // cleaner by value, and the lambda is mutable because a captured copy would otherwise be const.
  std::thread([cleaner = logrotate::NewCleaner(klog::LogDirectory(), f.LogParams)]() mutable {
    utils::OutputPanicAndExit([&] {
      while (true) {
        // A failed pass is only logged; the next one tries again after the usual interval.
        if (Error err = cleaner.Clean(); !err.ok()) klog::Error("Error cleaning logs: ", err.Message());
        std::this_thread::sleep_for(kLogCleaningInterval);
      }
    });
  }).detach();
}

// Serves the metric exposition at metrics-path, and nothing else, on every
// interface at metrics-port.
void startMetricsListener(const Flags& f, const ListenerLimits& limits) {
  // Checked on the calling thread, so a bad path stops start-up before a thread exists. The empty
  // test must come first because the second one reads the first character.
  if (f.metricsPath.empty() || f.metricsPath[0] != '/') {
    ExitWithError(1, gotext::Sprintf("invalid metrics-path %q", f.metricsPath));
  }
  std::string address = ":" + std::to_string(f.metricsPort);
  // Address, path and limits are copied because the thread outlives this call.
  std::thread([address, path = f.metricsPath, limits] {
    utils::OutputPanicAndExit([&] {
      auto router = std::make_shared<http::Router>();
      router->Handle(path, MetricsExposition);
      // ListenAndServe blocks while it serves. Its return, even without an error, ends the whole
      // process, so a controller with metrics enabled does not go on without them.
      Error err = NewListener(address, router->AsHandler(), limits)->ListenAndServe();
      ExitWithError(1, gotext::Sprintf("failed to start metrics server on port %q and path %q: %s", address, path,
                                       err.ok() ? std::string("server stopped") : err.Message()));
    });
  }).detach();
}

// The controller's configuration: the flags, the build's version, the local
// registry address after its fall-back, and whether the MAC pool exists.
kopa::controller::Config controllerConfig(const Flags& f, std::string_view version,
                                          const std::string& localRegistryAddress, bool maddrRangeValid) {
  kopa::controller::Config config;
  config.NumWorkers = f.numWorkers;
  // Taken from the parameter and not from f, whose own field may still be empty where the remote
  // address was used instead.
  config.LocalRegistryAddress = localRegistryAddress;
  config.RemoteRegistryAddress = f.remoteRegistryAddress;
  config.Version = version;
  config.AgentPaths = kopa::controller::DefaultAgentPaths();
  config.InstanceExpirationTimeout = f.instanceTimeout;
  config.PushRegistries = f.pushRegistry;
  config.InstanceActiveTimeout = f.instanceActiveTimeout;
  config.NodeActiveTimeout = f.nodeActiveTimeout;
  config.UnknownVmThreshold = f.unknownVmThreshold;
  config.ManageMacAddresses = f.manageMacAddresses;
  // The start-up tests this field again before it fills the range, so both conditions are decided
  // here once.
  config.UseMacAddrRange = f.manageMacAddresses && maddrRangeValid;
  config.NoNodeUpgrades = f.noNodeUpgrades;
  config.BatchTaskCount = f.batchTaskCount;
  return config;
}

// The log shipper posts to the controller's local registry address as it
// stands at each post. It lives as long as the returned agent.
std::shared_ptr<centralLogging::LogAgent> initCentralLogging(kopa::controller::Controller& core) {
  // The agent keeps a reference to core and asks it for the address later on, so core must outlive
  // the agent.
  std::shared_ptr<centralLogging::LogAgent> agent = centralLogging::NewLogAgentWithDynamicUrl(
      [&core] { return core.LocalRegAddr(); }, klog::LogDirectory(), "controller", {});
  // The thread holds its own shared pointer, so the agent stays alive during Run whatever the
  // caller does with the returned one. An error from Run is logged and the controller carries on.
  std::thread([agent] {
    utils::OutputPanicAndExit([&] {
      if (Error err = agent->Run(); !err.ok()) klog::Errorf("failed to start log agent: %s", err);
    });
  }).detach();
  return agent;
}

// Runs every step on the calling thread and ends in startHTTPServer. Because it never returns, the
// callbacks below may capture its locals by reference; a return added here would leave the
// scheduler and the threads with dangling references.
[[noreturn]] void RunStartUp(std::string_view version) {
  const Flags& f = flags;
  if (f.printVersion) {
    std::printf("Controller version:  %s\n", std::string(version).c_str());
    // _exit does not flush stdio buffers, so without this the version could be lost when the
    // output is a pipe.
    std::fflush(stdout);
    _exit(0);
  }

  std::string logDir = getLogDir();
  struct stat info;
  // Only a missing directory is created; an existing one keeps its mode and contents.
  if (stat(logDir.c_str(), &info) != 0 && errno == ENOENT) {
    if (Error err = MakeDirectories(logDir); !err.ok()) {
      ExitWithError(1, gotext::Sprintf("failed to create log directory %s: %s", logDir, err));
    }
  }
  WarnAboutIneffectiveSecurityFlags(f);

  // Before any store connection exists: the store is a child process.
  if (f.standAloneMode) {
    auto started = etcdrunner::EmbeddedETCD(f.etcdServerConfig);
    if (!started.ok()) ExitWithError(1, gotext::Sprintf("Failed to start embedded ETCD server: %s", started.error()));
    // A fixed pause that gives the child process time to come up before the first store connection
    // is made.
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }

  auto clientTLS = appUtils::TLSClientConfiguration(f.clientTLSCerts);
  if (!clientTLS.ok()) ExitWithError(1, gotext::Sprintf("Could not build tls configuration: %s", clientTLS.error()));
  http_clients::KopaHTTPClientConfig clientConfig;
  clientConfig.TLSClientConfig = std::make_shared<const http::ClientTlsConfig>(*clientTLS);
  clientConfig.DialTimeout = f.dialTimeout;
  clientConfig.TlsHandshakeTimeout = f.tlsHandshakeTimeout;
  clientConfig.RequestTimeout = f.httpRequestTimeout;
  clientConfig.MaxIdleConnsPerHost = f.maxIdleConnectionsPerHost;
  clientConfig.NumRetries = f.numHTTPRetries;
  // The token is attached only when authentication is on; a root token given without it has
  // already caused a warning above.
  if (f.enableAuth && !f.rootToken.empty()) {
    clientConfig.UseRootTokenAuthentication = true;
    clientConfig.RootToken = f.rootToken;
  }
  // Installed before the controller, the event sender and the log shipper are made, so they start
  // with these timeouts, TLS settings and credentials.
  http_clients::SetClientConfiguration(clientConfig);

  std::string remoteRegistryAddress = f.remoteRegistryAddress;
  std::string localRegistryAddress = f.localRegistryAddress;
  // With allow-empty-registry the check is skipped, and both addresses may then stay empty from
  // here on.
  if (!f.allowEmptyRegistry) {
    klog::Info("Remote Registry address: ", remoteRegistryAddress);
    if (remoteRegistryAddress.empty()) ExitWithError(255, "kopa-registry param is mandatory");
  }
  if (localRegistryAddress.empty()) localRegistryAddress = remoteRegistryAddress;

  if (std::string unknown = UnknownArgsText(); !unknown.empty()) {
    klog::Warningf("Unknown arguments used: %s\n", unknown);
  }
  initCleanLogs(f);
  if (!f.queueEtcdEndpoints.empty()) klog::Infof("queue etcd endpoints: %v", f.queueEtcdEndpoints);
  if (f.useEtcdLogin) klog::Infof("Attempting login using user: %s", f.etcdUserName);

  std::shared_ptr<db::EtcdClient> etcdClient = getETCDClient(f);
  // Never destroyed: its thread runs for the life of the process.
  auto* storeUpkeep = new db::StoreUpkeep(*etcdClient, {.quota_bytes = f.etcdQuotaBytes});
  // Called whether or not upkeep is enabled, and ahead of the migrations, which are the first step
  // here that may need to write.
  storeUpkeep->WaitUntilWritable(f.etcdUpkeep);
  if (f.etcdUpkeep) storeUpkeep->Start();
  // Runs before the queues, the scheduler and the controller are made, so that none of them works
  // on data in an older layout.
  if (Error err = db_migrations::RunMigrations(*etcdClient); !err.ok()) ExitWithError(255, err.Message());

  const db::etcd::BaseClient& store = *etcdClient;
  // A local that the cleaning task and the HTTP server refer to by address; it must not move or go
  // out of scope.
  kopaqueue::HTTPQueueManager queueManager(Context::Background(), kopaqueue::QueueEtcdBackend(store),
                                           f.reserveTaskTimeout, f.queryTaskTimeout);
  // InitScheduler has to come before Instance, whose result every registration below uses.
  schedule::InitScheduler(std::make_shared<schedule::ETCDBackend>(schedule::ETCDClient(store)), f.schedulerInterval);
  schedule::Scheduler& scheduler = schedule::Instance();
  // This callback shares ownership of the store client, whereas the queue cleaning below only
  // borrows its manager.
  if (Error err = cronjob::RegisterDefragTask(
          scheduler, [etcdClient] { return etcdClient->Defrag(); }, f.defragDBInterval);
      !err.ok()) {
    ExitWithError(1, err.Message());
  }
  if (Error err = cronjob::RegisterCleanQueuesTask(
          scheduler, [&queueManager] { return queueManager.CleanQueues(); }, f.cleanQueuesInterval);
      !err.ok()) {
    ExitWithError(1, err.Message());
  }

  // Stays false unless addresses are managed and a range was given and accepted; the controller's
  // configuration is built from it.
  bool maddrRangeValid = false;
  if (f.manageMacAddresses) {
    klog::Infof("Controller is set to manage VM's MAC addresses. Cleaning will be done every %s\n",
                f.cleanMacAddressesInterval);
    // The manager is set up even without a range, since stale addresses are cleaned in either
    // case.
    macAddressManager::Initialize(macAddressManager::CreateEtcdMacAddressManager(etcdClient));
    if (!f.macAddressRange.empty()) {
      klog::Info("Mac address range given, validating input...");
      auto range = macaddressprovider::ValidateInput(f.macAddressRange);
      // A malformed range ends start-up instead of leaving the controller running without the pool
      // that was asked for.
      if (!range.ok()) ExitWithError(1, range.error().Message());
      maddrRangeValid = true;
      klog::Info("Mac address range validated ", f.macAddressRange, " initializing mac address provider");
      macaddressprovider::Init(
          macaddressprovider::NewProvider(std::make_shared<macaddressprovider::EtcdDataProvider>(
                                              macaddressprovider::EtcdMacAddrProviderClient(*etcdClient),
                                              static_cast<int>(f.macAddressRequestMaxRetries)),
                                          range->from, range->to));
    }
  }

  auto featureFlags = feature::NewFlagSet();
  // Everything is switched on first and the groups feature is blocked afterwards, when resource
  // management replaces it.
  featureFlags->Set({std::string(feature::kAll)});
  if (f.enableAuth && f.enableResourceManagement) {
    klog::Infof("Disabling %s feature since resource management is enabled", feature::kGroups);
    featureFlags->Block(std::string(feature::kGroups));
  }

  // Can be built only now, since it needs the local address after its fall-back and the outcome of
  // the range check.
  kopa::controller::Config config = controllerConfig(f, version, localRegistryAddress, maddrRangeValid);
  auto made = kopa::controller::NewController(queueManager, *etcdClient, config);
  if (!made.ok()) ExitWithError(1, gotext::Sprintf("Failed initializating controller: %s", made.error()));
  std::unique_ptr<kopa::controller::Controller> core = std::move(*made);
  // The cleaning gives what it removes back to the range: so it runs through
  // the controller, which holds the pool.
  if (f.manageMacAddresses) {
    // The callback refers to the unique_ptr itself, so core must be neither moved from nor reset
    // after this point.
    if (Error err = cronjob::RegisterMacAddressCleaningTask(
            scheduler, [&core] { return core->CleanStaleMacAddresses(); }, f.cleanMacAddressesInterval);
        !err.ok()) {
      ExitWithError(1, err.Message());
    }
  }

  // Has to follow the making of the controller, which holds the event-log URL that this may set.
  initEventLogging(f, *featureFlags, *core, localRegistryAddress);
  std::shared_ptr<centralLogging::LogAgent> logAgent;
  if (f.enableCentralLogging) logAgent = initCentralLogging(*core);
  // The first fill happens at once, so the pool need not wait for the first interval. Its failure
  // is only a warning because the periodic task tries again, but failing to register that task
  // ends start-up.
  if (config.UseMacAddrRange) {
    if (Error err = core->FillMacAddressRangeIfDefined(); !err.ok()) {
      klog::Warningf("failed filling mac address range: %s", err);
    }
    if (Error err = cronjob::RegisterMacAddressRangeFiller(
            scheduler, [&core] { return core->FillMacAddressRangeIfDefined(); }, f.macAddressRangeFillInterval);
        !err.ok()) {
      ExitWithError(1, gotext::Sprintf("failed to register mac address range filler: %s", err));
    }
  }
  // Worked out once and given to the metrics listener and the HTTP server alike.
  const ListenerLimits listenerLimits = ListenerLimitsFor(f, http::FileLimit());
  if (f.enableMetrics) startMetricsListener(f, listenerLimits);
  // The controller begins listening before the HTTP server starts, because the call after this one
  // does not come back.
  core->Listen(Context::Background());

  startHTTPServer(
      f,
      {.controller = std::make_shared<api::ControllerAdapter>(*core),
       .version = std::string(version),
       .store = etcdClient,
       .queueManager = &queueManager,
       .featureFlags = featureFlags,
       .queryTaken = [&core](const std::string& queue, const std::string& nodeID,
                             const cent_common::Task& task) { core->NoteTakenByQuery(queue, nodeID, task); }},
      listenerLimits);
}

}  // namespace

// Logs, flushes and leaves through _exit. The flush is needed because _exit runs no destructors or
// atexit handlers that could write buffered lines; skipping those also keeps statics alive under
// the detached threads, from which this is called too.
[[noreturn]] void ExitWithError(int status, const std::string& message) {
  klog::Error(message);
  klog::Flush();
  _exit(status);
}

// Checks both trees before storing either, so the handlers' trees are assigned only when both have
// an index page. The globals are plain variables without a lock, so this belongs before Main,
// which starts threads.
void SetEmbeddedFileSystems(const http::FileTree& clientFS, const http::FileTree& pkgsFS) {
  // A tree without its index page was built from the wrong folder.
  auto opened = [](const http::FileTree& tree) -> Error {
    if (tree.Open("index.html") == nullptr) return NewError("open index.html: file does not exist");
    return Error();
  };
  if (Error err = opened(clientFS); !err.ok())
    ExitWithError(1, gotext::Sprintf("failed to load UI client files: %s", err));
  if (Error err = opened(pkgsFS); !err.ok()) ExitWithError(1, gotext::Sprintf("failed to load pkg files: %s", err));
  dashboardFS = clientFS;
  agentPackagesFS = pkgsFS;
}

void initEventLogging(const Flags& f, const feature::Flags& features, kopa::controller::Controller& core,
                      const std::string& localRegistryAddress) {
  if (!f.enableEventLogging || !features.IsEnabled(feature::kEventLogging)) return;
  if (core.EventLogUrl().empty()) {
    core.SetEventLogUrl(!f.eventLogUrl.empty() ? f.eventLogUrl : localRegistryAddress + "/log/event");
  }
  eventLog::MakeAgent([&core] { return core.EventLogUrl(); });
}

std::string getLogDir() {
  const utils::flag::Flag* logDir = utils::flag::Lookup("log_dir");
  // Lookup gives null when the logger's flags were not declared; that case ends up as "." just
  // like an empty value.
  std::string dir = logDir ? logDir->Value->String() : "";
  return dir.empty() ? "." : dir;
}

// Runs the start-up inside the panic wrapper on the calling thread. The closing _exit keeps the
// noreturn promise should the wrapper ever come back.
void Main(std::string_view version) {
  utils::OutputPanicAndExit([&] { RunStartUp(version); });
  // The start-up ends only in the server, which never returns.
  _exit(1);
}

}  // namespace kopa::cmd::controller
