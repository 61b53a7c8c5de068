// The application's flags, in the order of its configuration table, and the
// settings made from them.
#include <chrono>
#include <string>

#include "cmd/controller/controller.h"
#include "klog/klog.h"
#include "platform/http/server.h"
#include "utils/tls_names.h"

namespace kopa::cmd::controller {

namespace flag = utils::flag;
using namespace std::chrono_literals;

// The controller's settings are gathered here from the command line and the environment into one
// global object. DeclareFlags ties each flag name to a field, DoInit fills those fields, and
// FillSettings then builds the TLS, endpoint and store settings from them. The order matters:
// flags must be declared before parsing, and the derived settings must be built after the last
// source has been read.
Flags flags;
// Process-wide health state, shared like flags; DoInit marks it live.
health::Health healthchecks;

namespace {

// The separator goes in front of a part once something has been written, so {"a", "b"} gives "a,
// b" and an empty list gives an empty string. The test looks at the text and not at an index, so
// empty parts at the front add no separator.
std::string Join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& part : parts) joined += (joined.empty() ? "" : ", ") + part;
  return joined;
}

}  // namespace

// Each call binds a flag to the address of a field in f, and the fields are written later, when
// the set is parsed, so f has to outlive the parsing. Nothing is checked here: conditions named in
// the usage texts, such as use-https needing a certificate and a key, are not enforced by this
// function or by FillSettings.
void DeclareFlags(flag::FlagSet& set, Flags& f) {
  // This must stay a reference. The addresses of its members are given to the flag set below, and
  // those of a local copy would dangle after the return.
  etcdrunner::ServerConfig& server = f.etcdServerConfig.Config;
  // The supported names are fetched at run time, so the help text follows the lists in utils
  // without being edited here.
  const std::string cipherSuitesUsage =
      "A list of cipher suites to use for HTTPS/TLS. Supported Options: " + Join(utils::GetTLSCipherSuitesNames());
  const std::string minTLSUsage =
      "The min tls version to use with HTTPS/TLS. Supported Options: " + Join(utils::GetTLSVersions());
  const std::string maxTLSUsage =
      "The max tls version to use with HTTPS/TLS. Supported Options: " + Join(utils::GetTLSVersions());

  set.BoolVar(&f.printVersion, "version", false, "Prints controller version and exits.");
  set.BoolVar(&f.standAloneMode, "standalone", false,
              "Run controller service with built etcd database in a single binary/service.");
  // Flag names are the command-line interface, so their spelling has to stay: listen_addr and
  // enable_metrics have underscores and vramThreshold has capitals where others use dashes. Under
  // a changed name, an old command line would still start the controller, but the argument would
  // be logged as unknown and the setting would keep its default.
  set.StringVar(&f.listenAddr, "listen_addr", ":80", "The address and port to listen on (format: \"[address]:port\").");
  // The environment name follows from the flag name, with the KOPA prefix, capitals and
  // underscores for dashes: kopa-registry is read from KOPA_KOPA_REGISTRY, which explains the
  // doubled word. Renaming a flag therefore renames its variable too.
  set.StringVar(&f.remoteRegistryAddress, "kopa-registry", "",
                "Kopa Registry address that will be used by Nodes to pull/download VM Templates and Tags. This is not "
                "used by the Controller to communicate with the Registry. (format: \"http[s]://address:[port]\").");
  set.StringVar(&f.localRegistryAddress, "local-kopa-registry", "",
                "Do not set unless KOPA_KOPA_REGISTRY is set to a URL/IP the controller does not have access to. The "
                "Controller uses this to communicate with the Registry and is separate from the KOPA_KOPA_REGISTRY, "
                "which is used by external services like Kopa Nodes. This is for situations where the Controller and "
                "Registry are on the same network and you want to use localhost/local DNS for communication between "
                "them (format: \"http[s]://address:[port]\").");
  set.IntVar(&f.numWorkers, "num-workers", 2, "The number of concurrent workers processing node tasks.");
  // The default is written as one comma-separated string, in the form a user would type. The field
  // holds the list as it was read, and FillSettings passes it on to etcdEndpoints.
  set.StringListVar(
      &f.etcdEndpointsInput, "etcd-endpoints", "127.0.0.1:2379",
      "\t"
      "Comma separated list of etcd addresses. These endpoints are used for the Application DB (instance, group, node "
      "information) and the Queue DB (if not defined separately with KOPA_QUEUE_ETCD_ENDPOINTS).");
  set.DurationVar(&f.defragDBInterval, "defrag-db-interval", 0s, "The interval for defragging ETCD (0 is disable).");
  // An empty default means that no separate queue store was named. FillSettings hands the empty
  // list on as it is.
  set.StringListVar(
      &f.queueEtcdEndpointsInput, "queue-etcd-endpoints", "",
      "Comma seperated list of ETCD endpoints to use for queue data (only available in standalone mode).");
  set.StringListVar(
      &f.pushRegistry, "push-registry", "",
      "Comma separated list of Registry addresses to use for push operations (saveImage/CI cache building).");
  // The duration defaults are chrono literals with their own units, so 1min, 1h and 0s convert to
  // the field's type without a factor that could be mistaken.
  set.DurationVar(&f.instanceTimeout, "instance-time-out", 1min,
                  "The time that instances stay in 'Terminated' or 'Terminating' state.");
  set.BoolVar(&f.manageMacAddresses, "manage-mac-addresses", false,
              "Enables the controller to manage mac addresses of VMs. Check our docs for more info and caveats.");
  set.DurationVar(&f.cleanMacAddressesInterval, "clean-mac-address-interval", 1h,
                  "Delay between cleaning mac addresses.");
  set.StringVar(&f.macAddressRange, "mac-addr-range", "",
                "Pass the range of mac addresses to use. manage-mac-addresses must be set to true to use this option. "
                "format is <FROM>-<TO> (example: 00:00:00:00:00:00-FF:FF:FF:FF:FF:FF).");
  set.IntVar(&f.macAddressRequestMaxRetries, "mac-addr-range-max-retries", 100,
             "Times to retry to get mac address from the database before giving up and returning an error.");
  set.DurationVar(&f.macAddressRangeFillInterval, "fill-mac-address-range-interval", 3h,
                  "Interval to execute the mac address range validation.");
  set.BoolVar(&f.enableCentralLogging, "enable-central-logging", false,
              "Enables central logging. This will forward all logs available to the service into the registry's data "
              "directory using the REST API of the Registry.");
  set.BoolVar(&f.enableEventLogging, "enable-event-logging", false,
              "Enables event logging. **They will show under the Controller's Logs section after the first instance is "
              "created.**");
  set.StringVar(&f.eventLogUrl, "event-log-url", "", "The url to post events to in json format.");
  set.IntVar(&f.LogParams.LogMaxDays, "log-max-days", 7,
             "Number of days to keep logs for all log types unless otherwise defined.");
  set.IntVar(&f.LogParams.LogMaxMB, "log-max-mb", 700,
             "MB limit for log files, for all log types unless otherwise defined.");
  // By the usage texts, 0 falls back to the general limit, so with the defaults info logs get 7
  // days and 700 MB. The error and cmd limits have nonzero defaults of their own: raising
  // log-max-days to 30 changes info logs but leaves error logs at 3 days and cmd logs at 7.
  set.IntVar(&f.LogParams.InfoLogMaxDays, "info-log-max-days", 0,
             "Number of days to keep info logs (0 will use the value in log-max-days).");
  set.IntVar(&f.LogParams.InfoLogMaxMB, "info-log-max-mb", 0,
             "MB limit for info log files  (0 will use the value in log-max-mb).");
  set.IntVar(&f.LogParams.ErrorLogMaxDays, "error-log-max-days", 3,
             "Number of days to keep error logs (0 will use the value in log-max-days).");
  set.IntVar(&f.LogParams.ErrorLogMaxMB, "error-log-max-mb", 200,
             "MB limit for error log files (0 will use the value in log-max-mb).");
  set.IntVar(&f.LogParams.CMDLogMaxDays, "cmd-log-max-days", 7,
             "Number of days to keep cmd logs (0 will use the value in log-max-days).");
  set.IntVar(&f.LogParams.CMDLogMaxMB, "cmd-log-max-mb", 1024,
             "MB limit for cmd log files (0 will use the value in log-max-mb).");
  set.BoolVar(&f.useHttps, "use-https", false,
              "Enable HTTPS/TLS protocol for the controller UI and API (requires server-cert & server-key).");
  set.StringVar(&f.serverCert, "server-cert", "", "The path to a HTTPS/TLS certificate file in PEM format.");
  set.StringVar(&f.serverKey, "server-key", "", "The path to a HTTPS/TLS certificate private key file in PEM format.");
  set.BoolVar(&f.skipTlsVerification, "skip-tls-verification", false,
              "Disable the verification of the HTTPS/TLS certificates when making outbound requests to services (for "
              "self-signed certs).");
  // The cipher suites and the two TLS version limits are declared once but serve two listeners, as
  // FillSettings copies them into both the server and the queue configuration.
  set.StringListVar(&f.cipherSuites, "cipher-suites", "", cipherSuitesUsage);
  set.StringVar(&f.minTLSVersion, "min-tls-version", "", minTLSUsage);
  set.StringVar(&f.maxTLSVersion, "max-tls-version", "", maxTLSUsage);
  // Plain store settings such as the name and the data directory are written straight into the
  // nested store configuration, so they need no further step in FillSettings.
  set.StringVar(&server.Name, "name", std::string(etcdrunner::kDefaultName),
                "The name for your ETCD server (only available in standalone mode)");
  set.StringVar(&server.Dir, "data-dir", std::string(etcdrunner::kDefaultDataDir),
                "The ETCD data directory location (only available in standalone mode)");
  // The four URL lists are first kept as text in the Input fields, because they have to be parsed.
  // FillSettings does that, so the URL members of the store configuration are not filled from
  // these flags before it has run.
  set.StringVar(&f.etcdServerConfigLCUrlsInput, "listen-client-urls", std::string(etcdrunner::kDefaultClientURLs),
                "Comma separated list client urls for ETCD to use (only available in standalone mode)");
  set.StringVar(&f.etcdServerConfigACUrlsInput, "advertise-client-urls", std::string(etcdrunner::kDefaultClientURLs),
                "Comma separated list of client urls for ETCD to advertise (only available in standalone mode)");
  set.StringVar(&f.etcdServerConfigLPUrlsInput, "listen-peer-urls", std::string(etcdrunner::kDefaultPeerURLs),
                "Comma separated list of peer urls for ETCD to use (only available in standalone mode)");
  set.StringVar(&f.etcdServerConfigAPUrlsInput, "initial-advertise-peer-urls",
                std::string(etcdrunner::kDefaultPeerURLs),
                "Comma separated list of peer urls for ETCD to advertise (only available in standalone mode)");
  // etcd expects its own name in this list, with the peer URL it advertises. Whoever changes name
  // or initial-advertise-peer-urls has to change this value to match, for example name "a" with
  // "a=" followed by that peer URL, or the store will refuse to start.
  set.StringVar(&server.InitialCluster, "initial-cluster", std::string(etcdrunner::kDefaultInitialCluster),
                "The initial ETCD cluster configuration for bootstrapping (only available in standalone mode)");
  set.StringVar(&server.InitialClusterToken, "initial-cluster-token",
                std::string(etcdrunner::kDefaultInitialClusterToken),
                "The cluster token used in ETCD during bootstrap (only available in standalone mode)");
  // etcd forms a fresh cluster with new and joins a running one with existing. A member being
  // added to a running cluster needs the second value.
  set.StringVar(&server.ClusterState, "initial-cluster-state", std::string(etcdrunner::kDefaultInitialClusterState),
                "The initial cluster state for ETCD ('new' or 'existing') (only available in standalone mode)");
  set.StringVar(&server.AutoCompactionRetention, "auto-compaction-retention",
                std::string(etcdrunner::kDefaultAutoCompactionRetention),
                "The ETCD auto compaction retention length (0 is disabled) (only available in standalone mode)");
  set.StringVar(&server.AutoCompactionMode, "auto-compaction-mode", std::string(etcdrunner::kDefaultAutoCompactionMode),
                "The ETCD auto compaction mode, ('periodic' or 'revision') (only available in standalone mode)");
  // Besides switching on authentication, this value becomes AuthenticateClients in the server's
  // TLS configuration. The queue listener is not affected, as it has enable-queue-auth.
  set.BoolVar(&f.enableAuth, "enable-auth", false,
              "Enable Authentication (Root Token, Certificate, SSO/OpenID Connect or API Keys) (Not to be confused "
              "with Authorization).");
  set.BoolVar(&f.enableControllerAuthorization, "enable-controller-authorization", false,
              "Enable Authorization (Users, groups, permission control for specific certificates) in the Controller.");
  set.BoolVar(&f.enableResourceManagement, "enable-resource-management", false,
              "Enable resource management for the controller (requires enable-controller-authorization)");
  set.StringVar(
      &f.rootToken, "root-token", "",
      "Sets the basic auth token that will be used for accessing the Controller UI and API (username is 'root').");
  // The file is used in two directions: FillSettings puts it into the settings for outbound
  // requests and into the server configuration that checks incoming certificates. A change of this
  // flag therefore touches both.
  set.StringVar(&f.caFile, "ca-cert", "",
                "(Certificate Authentication) The CA/root cert used to authenticate incoming requests/certs.");
  set.StringVar(&f.crlFile, "crl", "",
                "(Certificate Authentication) File containing certificate revocation list (CRL) used to authenticate "
                "incoming requests/certs.");
  set.StringVar(&f.rootCert, "root-cert", "", "(Certificate Authentication) Alias of ca-cert");
  set.StringVar(&f.oidcProviderUrl, "oidc-provider-url", "", "(OpenID Connect/SSO) Provider URL");
  set.StringVar(&f.oidcClientId, "oidc-client-id", "", "(OpenID Connect/SSO) Client id");
  set.StringVar(&f.oidcClientSecret, "oidc-client-secret", "", "(OpenID Connect/SSO) Client secret");
  set.StringVar(&f.oidcUserNameClaim, "oidc-username-claim", "",
                "(OpenID Connect/SSO) Claim key to use for user name, defaults to name");
  set.StringVar(&f.oidcGroupsClaim, "oidc-groups-claim", "groups",
                "(OpenID Connect/SSO) Claim key to use for groups, defaults to groups");
  set.StringVar(&f.oidcDisplayName, "oidc-display-name", "", "(OpenID Connect/SSO) Name to display on login page");
  set.StringListVar(&f.oidcScopes, "oidc-scopes", "",
                    "(OpenID Connect/SSO) Comma separated list of scopes, overrides default scopes used");
  set.BoolVar(&f.oidcUserInfo, "oidc-user-info", false, "(OpenID Connect/SSO) Get claims from user info endpoint");
  set.BoolVar(&f.enableApiKeyAuth, "enable-api-keys", false, "Enable API Key Authentication.");
  set.BoolVar(&f.enableIngressNginxAuth, "enable-ingress-nginx", false,
              "Enable Authentication based on headers set by Ingress Nginx");
  set.DurationVar(&f.apiKeysCleanInterval, "api-keys-cleaning-interval", 4h,
                  "The interval for cleaning of expired api keys.");
  set.DurationVar(&f.apiKeysSessionTTL, "api-keys-session-ttl", 5min,
                  "The API Keys session TTL (used for automatic expiration).");
  set.StringVar(&f.etcdClientCert, "etcd-cert", "",
                "(ETCD Certificate Authentication) The ETCD client will use this when connecting to the cluster.");
  set.StringVar(&f.etcdClientCertKey, "etcd-cert-key", "",
                "(ETCD Certificate Authentication) The ETCD client will use this when connecting to the cluster.");
  // This covers the connection to etcd alone. Outbound requests to other services follow
  // skip-tls-verification, and neither flag implies the other.
  set.BoolVar(&f.skipEtcdTlsVerification, "skip-etcd-tls-verification", false,
              "(ETCD Certificate Authentication) Don't verify ETCD TLS certificates (for self signed certificates).");
  set.BoolVar(&f.useEtcdTLS, "use-etcd-tls", false,
              "(ETCD Certificate Authentication) Use TLS certificates for authentication with ETCD cluster.");
  set.StringVar(&f.etcdCaFile, "etcd-ca-cert", "",
                "(ETCD Certificate Authentication) The Etcd client will use this when connecting to the cluster.");
  set.BoolVar(&f.useEtcdLogin, "use-etcd-login", false,
              "(ETCD Certificate Authentication) Enable ETCD client login with username and password.");
  set.StringVar(&f.etcdUserName, "etcd-username", "",
                "(ETCD Certificate Authentication) ETCD Username to use for login.");
  set.StringVar(&f.etcdPassword, "etcd-password", "",
                "(ETCD Certificate Authentication) ETCD Password to use for login.");
  // The queue flags mirror those of the main listener, with their own certificate, key, CA,
  // revocation list and authentication switch. None of them falls back to the main listener's
  // value in FillSettings, so a queue with TLS needs its own files named.
  set.StringVar(&f.queueAddr, "queue-addr", "", "The address to use for the queue (format: \"0.0.0.0:[port]\")");
  set.BoolVar(&f.useQueueTLS, "use-queue-tls", false, "Enable queue HTTPS/TLS");
  set.BoolVar(&f.queueEnableAuth, "enable-queue-auth", false, "Enable queue Authentication");
  set.StringVar(&f.queueCAFile, "queue-ca-cert", "", "The HTTPS/TLS CA cert for the queue");
  set.StringVar(&f.queueServerCert, "queue-server-cert", "",
                "The HTTPS/TLS certificate file in PEM format for the queue");
  set.StringVar(&f.queueServerKey, "queue-server-key", "", "The HTTPS/TLS private key in PEM format for the queue");
  set.StringVar(&f.queueCrlFile, "queue-crl", "", "The HTTPS/TLS certificate revocation list (CRL) for the queue");
  set.DurationVar(&f.cleanQueuesInterval, "clean-queues-interval", 1h,
                  "The interval to clean the queues (delete any tasks older than 24 hours), 0 to disable");
  set.IntVar(&f.batchTaskCount, "batch-task-count", 2,
             "The number of tasks to get from the queue in one request (max 40)");
  // The value is a duration and carries its unit, as in 500ms or 2s, although the usage text
  // speaks of seconds. The process tests shorten it so that a request on an empty queue returns
  // soon.
  set.DurationVar(&f.reserveTaskTimeout, "reserve-task-timeout", 10s,
                  "Seconds queue clients wait to reserve a task if queue is empty");
  set.DurationVar(&f.queryTaskTimeout, "query-task-timeout", 10s,
                  "Seconds nodes wait to reserve a start vm task if queue is empty");
  set.DurationVar(&f.schedulerInterval, "scheduler-interval", 30min, "The interval for checking scheduled tasks");
  set.DurationVar(&f.instanceActiveTimeout, "instance-active-timeout", 2min,
                  "How long before an instance is declared as 'not communicating'");
  set.DurationVar(&f.nodeActiveTimeout, "node-active-timeout", 2min, "How long before a node is declared as 'offline'");
  set.DurationVar(&f.etcdRequestTimeout, "etcd-request-timeout", 20s, "Client side timeout for ETCD requests");
  set.DurationVar(&f.tlsHandshakeTimeout, "tls-handshake-timeout", 5s, "set tls handshake timeout");
  set.DurationVar(&f.httpRequestTimeout, "request-timeout", 15s, "set http request timeout");
  set.DurationVar(&f.dialTimeout, "dial-timeout", 5s, "set http dial timeout");
  set.IntVar(&f.maxIdleConnectionsPerHost, "max-idle-connection-per-host", 50, "set mac idle connections per host");
  set.IntVar(&f.numHTTPRetries, "num-http-retries", 5, "Number of times to retry on http error > 400");
  set.IntVar(&f.unknownVmThreshold, "unknown-vm-threshold", 30,
             "Number of reports allowed for an unknown VM before terminating it");
  set.BoolVar(&f.enableMetrics, "enable_metrics", false,
              "Enables Prometheus metrics. By default available on *:2112/metrics");
  set.UintVar(&f.metricsPort, "metrics-port", 2112, "Port to expose Prometheus metrics.");
  set.StringVar(&f.metricsPath, "metrics-path", "/metrics", "Path to expose Prometheus metrics.");
  set.BoolVar(&f.allowCors, "allow-cors", false, "Add Access-Control-Allow-Origin to all routes");
  set.Float64Var(&f.vramThreshold, "vramThreshold", 0, "The minimum RAM percentage threshold to use for the UI graph");
  set.BoolVar(&f.noNodeUpgrades, "no-node-upgrades", false, "Set this flag to true to turn off automatic node upgrade");
  set.BoolVar(&f.allowEmptyRegistry, "allow-empty-registry", false,
              "Allow controller to start without an external registry address (not recommended)");
  // The default is taken from a default-constructed server configuration, so it stays in step with
  // the HTTP server's own limit. The cast gives it the 64-bit type of the integer flags.
  set.IntVar(
      &f.maxConnections, "max-connections", static_cast<int64_t>(platform::http::ServerConfig().max_connections),
      "The most connections each listener (API, queue, metrics) keeps open at once, at most an equal share of the "
      "open-file limit; connections waiting for a request give way to new clients, otherwise further clients wait.");
  // The one switch here that starts on. Leaving it out keeps the upkeep running, so turning it off
  // takes an explicit false value.
  set.BoolVar(&f.etcdUpkeep, "etcd-upkeep", true,
              "Watch the ETCD database size: above 60% of the quota compact its history, on a full database compact, "
              "defragment and disarm its alarm (turn off when an operator keeps the ETCD cluster).");
  // The default is 2 GiB, or 2147483648 bytes, which puts the 60% mark at about 1288 million. The
  // shift is done in 64 bits because that value is one more than a 32-bit int can hold. By the
  // usage text, the number has to agree with the quota given to etcd itself, or the mark is
  // measured against the wrong size.
  set.IntVar(&f.etcdQuotaBytes, "etcd-quota-bytes", int64_t{2} << 30,
             "The ETCD backend quota in bytes (its --quota-backend-bytes), the measure of the upkeep's 60% mark.");
  set.StringVar(&f.ingressNginxTrustedPeers, "ingress-nginx-trusted-peers", "",
                "Comma separated addresses or networks (10.1.0.0/16) of the ingress whose client certificate headers "
                "are trusted with enable-ingress-nginx (empty trusts every peer).");
}

// Call this once the flags and the environment have been read, since it works from the values
// present at that moment. Each TLS group is assigned as a whole, so a second call replaces it and
// members not named go back to their defaults. The designated initializers must follow the order
// in which the members are declared, or the code does not compile.
void FillSettings(Flags& f) {
  f.clientTLSCerts = {.RootCert = f.rootCert, .CACert = f.caFile, .SkipTLSVerification = f.skipTlsVerification};
  // The etcd client has its own set of files, and the CA from etcd-ca-cert goes into the RootCert
  // member. The general ca-cert and root-cert flags do not reach this connection.
  f.etcdTLSCerts = {.RootCert = f.etcdCaFile,
                    .ClientCert = f.etcdClientCert,
                    .ClientCertKey = f.etcdClientCertKey,
                    .SkipTLSVerification = f.skipEtcdTlsVerification};
  f.serverTLSConfig = {.CertPath = f.serverCert,
                       .CertKeyPath = f.serverKey,
                       .CAFilePath = f.caFile,
                       .CRLFile = f.crlFile,
                       .AuthenticateClients = f.enableAuth,
                       .MinTLSVersion = f.minTLSVersion,
                       .MaxTLSVersion = f.maxTLSVersion,
                       .CipherSuitNames = f.cipherSuites};
  // Certificates and client authentication come from the queue flags, but the version limits and
  // cipher suites are the main listener's. Raising min-tls-version therefore also shuts out older
  // queue clients.
  f.queueTLSConfig = {.CertPath = f.queueServerCert,
                      .CertKeyPath = f.queueServerKey,
                      .CAFilePath = f.queueCAFile,
                      .CRLFile = f.queueCrlFile,
                      .AuthenticateClients = f.queueEnableAuth,
                      .MinTLSVersion = f.minTLSVersion,
                      .MaxTLSVersion = f.maxTLSVersion,
                      .CipherSuitNames = f.cipherSuites};
  // The endpoint lists need no parsing and are passed on as read, unlike the store's URL lists
  // below, which go through Set.
  f.etcdEndpoints = f.etcdEndpointsInput;
  f.queueEtcdEndpoints = f.queueEtcdEndpointsInput;
  // A list with a part that is not a URL stays empty.
  etcdrunner::ETCDServerConfig& server = f.etcdServerConfig;
  (void)server.ACUrls.Set(f.etcdServerConfigACUrlsInput);
  (void)server.LCUrls.Set(f.etcdServerConfigLCUrlsInput);
  (void)server.LPUrls.Set(f.etcdServerConfigLPUrlsInput);
  (void)server.APUrls.Set(f.etcdServerConfigAPUrlsInput);
}

// Runs the start-up steps in their required order. The program name is skipped with min(argc, 1):
// for argc 3 the arguments are argv[1] and argv[2], and for argc 0 the range is empty instead of
// starting past its end. Results of the parsing are discarded, so a caller gets no sign of a
// refused value from this function.
void DoInit(int argc, const char* const* argv) {
  // Liveness is set before any argument is read, so it does not depend on how the parsing goes.
  healthchecks.SetLivez(true);
  flag::FlagSet& set = flag::CommandLine();
  // The logger's flags join the same set before it is parsed. Added later, arguments such as
  // -log_dir, which DeclareFlags does not declare, would count as unknown.
  klog::InitFlags(&set);
  DeclareFlags(set, flags);
  // Refusals are written with the usage listing by the flag set; start-up
  // goes on with what was read, the arguments after a refused one included,
  // so that one bad value cannot drop a security flag given after it.
  (void)set.ParseAll(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  (void)flag::SetFlagsFromEnv("KOPA", set);
  // This has to stay last: a value that comes only from the environment would otherwise be missing
  // from the TLS, endpoint and store settings.
  FillSettings(flags);
}

}  // namespace kopa::cmd::controller
