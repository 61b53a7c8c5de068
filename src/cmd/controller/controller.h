// The program kopa-controller: its configuration, read once from the command
// line and the KOPA_ environment variables, and its start-up, which makes
// every long-lived object of the process and ends in the HTTP server.
//
//   main:  first parse; DoInit(argc, argv); SetEmbeddedFileSystems(...); Main(version);
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "appUtils/tls.h"
#include "etcdrunner/etcdrunner.h"
#include "internal/health/health.h"
#include "logrotate/logrotate.h"
#include "platform/http/file_tree.h"
#include "utils/flag/flags.h"

namespace kopa::controller {
class Controller;
}  // namespace kopa::controller

namespace kopa::feature {
class Flags;
}  // namespace kopa::feature

namespace kopa::cmd::controller {

using std::chrono::nanoseconds;

// Every flag of the application, named after what it fills; DeclareFlags
// binds each member to its flag.
struct Flags {
  bool printVersion = false;
  bool standAloneMode = false;
  std::string listenAddr;
  std::string remoteRegistryAddress;
  std::string localRegistryAddress;
  int64_t numWorkers = 0;
  std::vector<std::string> etcdEndpointsInput;
  nanoseconds defragDBInterval{0};
  bool etcdUpkeep = true;
  int64_t etcdQuotaBytes = 0;
  std::vector<std::string> queueEtcdEndpointsInput;
  std::vector<std::string> pushRegistry;
  nanoseconds instanceTimeout{0};
  bool manageMacAddresses = false;
  nanoseconds cleanMacAddressesInterval{0};
  std::string macAddressRange;
  int64_t macAddressRequestMaxRetries = 0;
  nanoseconds macAddressRangeFillInterval{0};
  bool enableCentralLogging = false;
  bool enableEventLogging = false;
  std::string eventLogUrl;
  logrotate::LogRotateParams LogParams;
  bool useHttps = false;
  std::string serverCert;
  std::string serverKey;
  bool skipTlsVerification = false;
  std::vector<std::string> cipherSuites;
  std::string minTLSVersion;
  std::string maxTLSVersion;
  // The embedded store server's settings; its URL lists are parsed from the
  // four texts below after the flags are read.
  etcdrunner::ETCDServerConfig etcdServerConfig;
  std::string etcdServerConfigLCUrlsInput;
  std::string etcdServerConfigACUrlsInput;
  std::string etcdServerConfigLPUrlsInput;
  std::string etcdServerConfigAPUrlsInput;
  bool enableAuth = false;
  bool enableControllerAuthorization = false;
  bool enableResourceManagement = false;
  std::string rootToken;
  std::string caFile;
  std::string crlFile;
  std::string rootCert;
  std::string oidcProviderUrl;
  std::string oidcClientId;
  std::string oidcClientSecret;
  std::string oidcUserNameClaim;
  std::string oidcGroupsClaim;
  std::string oidcDisplayName;
  std::vector<std::string> oidcScopes;
  bool oidcUserInfo = false;
  bool enableApiKeyAuth = false;
  bool enableIngressNginxAuth = false;
  nanoseconds apiKeysCleanInterval{0};
  nanoseconds apiKeysSessionTTL{0};
  std::string etcdClientCert;
  std::string etcdClientCertKey;
  bool skipEtcdTlsVerification = false;
  bool useEtcdTLS = false;
  std::string etcdCaFile;
  bool useEtcdLogin = false;
  std::string etcdUserName;
  std::string etcdPassword;
  std::string queueAddr;
  bool useQueueTLS = false;
  bool queueEnableAuth = false;
  std::string queueCAFile;
  std::string queueServerCert;
  std::string queueServerKey;
  std::string queueCrlFile;
  nanoseconds cleanQueuesInterval{0};
  int64_t batchTaskCount = 0;
  nanoseconds reserveTaskTimeout{0};
  nanoseconds queryTaskTimeout{0};
  nanoseconds schedulerInterval{0};
  nanoseconds instanceActiveTimeout{0};
  nanoseconds nodeActiveTimeout{0};
  nanoseconds etcdRequestTimeout{0};
  nanoseconds tlsHandshakeTimeout{0};
  nanoseconds httpRequestTimeout{0};
  nanoseconds dialTimeout{0};
  int64_t maxIdleConnectionsPerHost = 0;
  int64_t numHTTPRetries = 0;
  int64_t unknownVmThreshold = 0;
  bool enableMetrics = false;
  uint64_t metricsPort = 0;
  std::string metricsPath;
  bool allowCors = false;
  double vramThreshold = 0;
  bool noNodeUpgrades = false;
  bool allowEmptyRegistry = false;
  // Not in the original table: how many connections each listener keeps
  // open at once, and the peers whose ingress headers count.
  int64_t maxConnections = 0;
  std::string ingressNginxTrustedPeers;

  // Filled from the flags above after parsing.
  std::vector<std::string> etcdEndpoints;
  std::vector<std::string> queueEtcdEndpoints;
  appUtils::TLSCerts clientTLSCerts;          // the outbound clients'
  appUtils::TLSCerts etcdTLSCerts;            // the store client's
  appUtils::ServerTLSConfig serverTLSConfig;  // the main listener's
  // The queue listener's; the main listener's cipher suites and versions
  // govern it too.
  appUtils::ServerTLSConfig queueTLSConfig;
};

// The process's configuration, filled by DoInit.
extern Flags flags;

// The process's liveness and readiness, served at /livez and /readyz.
extern health::Health healthchecks;

// Declares the application's flags on set, in the order of the
// configuration table, each bound to its member of f and set to its default.
void DeclareFlags(utils::flag::FlagSet& set, Flags& f);

// Fills what is made from the flags once they are read: the endpoint lists,
// the TLS settings and the embedded store server's URL lists (a list with a
// part that is not a URL stays empty).
void FillSettings(Flags& f);

// Marks the process alive, declares the logger's flags and then the
// application's on the process flag set, parses the arguments after the
// program name and then the KOPA_ variables, and fills the settings. A
// refused argument is reported with the usage listing and does not stop the
// parse; start-up goes on with what was read.
void DoInit(int argc, const char* const* argv);

// The embedded file trees: the web console's and the agent installers'.
extern platform::http::FileTree dashboardFS;
extern platform::http::FileTree agentPackagesFS;

// Keeps the two embedded trees for the handlers; ends the process with status
// 1 when one lacks its index page.
void SetEmbeddedFileSystems(const platform::http::FileTree& clientFS, const platform::http::FileTree& pkgsFS);

// Runs the start-up sequence and serves until the listener fails; never
// returns. A failure ends the process.
[[noreturn]] void Main(std::string_view version);

// The logger's log_dir, or "." when it is empty.
std::string getLogDir();

// With enable-event-logging and the feature switch "eventLogging" on, starts
// the process's event sender. It posts to the controller's event-log URL as
// it stands at each post; without one (none stored either) that URL becomes
// event-log-url, else the local registry's event receiver.
void initEventLogging(const Flags& f, const feature::Flags& features, kopa::controller::Controller& core,
                      const std::string& localRegistryAddress);

}  // namespace kopa::cmd::controller
