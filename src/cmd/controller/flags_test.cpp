// The application's flag table: every flag's name, listing tag, default
// text, environment variable and usage text as operators know them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "cmd/controller/controller.h"
#include "platform/http/file_tree.h"
#include "utils/tls_names.h"

namespace kopa::cmd::controller {
namespace {

namespace flag = utils::flag;

// Five strings in a fixed order, filled by position in ExpectedTable, so two swapped columns still
// compile and show up only as failed comparisons. The tag keeps its trailing space, as in "(int)
// ", and is empty for true/false flags. It also serves as the key by which
// EveryFlagIsReadFromItsVariable picks a value to set.
struct Row {
  std::string name, tag, defaultText, env, usage;
};

// The separator goes in only once some text has been gathered, so {"A", "B"} gives "A, B", a
// single name stands alone and an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// Builds the whole table anew on each call and returns it by value. The tests find flags by name,
// so the order of the rows carries no meaning. A flag added to DeclareFlags needs a row here too,
// because the number of flags is compared with the number of rows.
std::vector<Row> ExpectedTable() {
  // The suite names come from the same utils call at run time, so this text follows the list that
  // utils offers, in the order it returns them. What the row pins down is the sentence around the
  // names and the ", " between them.
  const std::string kCipherUsage =
      "A list of cipher suites to use for HTTPS/TLS. Supported Options: " + Joined(utils::GetTLSCipherSuitesNames());
  // Unlike the cipher suites, the version names are written out here, so a change to the names in
  // the flag's usage text has to be repeated in this string and in the one for the maximum.
  const std::string kMinTlsUsage =
      "The min tls version to use with HTTPS/TLS. Supported Options: tls_1.0, tls_1.1, tls_1.2, tls_1.3";
  // Differs from the minimum's text in one word only; keep the two option lists the same when
  // either changes.
  const std::string kMaxTlsUsage =
      "The max tls version to use with HTTPS/TLS. Supported Options: tls_1.0, tls_1.1, tls_1.2, tls_1.3";
  // The variable names are spelled out, not computed, so that they check FlagToEnv. The prefix is
  // added even to a name that already starts with it (kopa-registry becomes KOPA_KOPA_REGISTRY),
  // and a capital inside a name starts no new word (vramThreshold becomes KOPA_VRAMTHRESHOLD).
  // Default texts of duration flags are in the long form, such as 1m0s, while
  // auto-compaction-retention is a string flag and keeps its 30m as written.
  return {
      {"version", "", "false", "KOPA_VERSION", "Prints controller version and exits."},
      {"standalone", "", "false", "KOPA_STANDALONE",
       "Run controller service with built etcd database in a single binary/service."},
      {"listen_addr", "(string) ", ":80", "KOPA_LISTEN_ADDR",
       "The address and port to listen on (format: \"[address]:port\")."},
      {"kopa-registry", "(string) ", "", "KOPA_KOPA_REGISTRY",
       "Kopa Registry address that will be used by Nodes to pull/download VM Templates and Tags. This is not used by "
       "the Controller to communicate with the Registry. (format: \"http[s]://address:[port]\")."},
      {"local-kopa-registry", "(string) ", "", "KOPA_LOCAL_KOPA_REGISTRY",
       "Do not set unless KOPA_KOPA_REGISTRY is set to a URL/IP the controller does not have access to. The Controller "
       "uses this to communicate with the Registry and is separate from the KOPA_KOPA_REGISTRY, which is used by "
       "external services like Kopa Nodes. This is for situations where the Controller and Registry are on the same "
       "network and you want to use localhost/local DNS for communication between them (format: "
       "\"http[s]://address:[port]\")."},
      {"num-workers", "(int) ", "2", "KOPA_NUM_WORKERS", "The number of concurrent workers processing node tasks."},
      {"etcd-endpoints", "(value) ", "127.0.0.1:2379", "KOPA_ETCD_ENDPOINTS",
       "\t"
       "Comma separated list of etcd addresses. These endpoints are used for the Application DB (instance, group, node "
       "information) and the Queue DB (if not defined separately with KOPA_QUEUE_ETCD_ENDPOINTS)."},
      {"defrag-db-interval", "(duration) ", "0s", "KOPA_DEFRAG_DB_INTERVAL",
       "The interval for defragging ETCD (0 is disable)."},
      {"queue-etcd-endpoints", "(value) ", "", "KOPA_QUEUE_ETCD_ENDPOINTS",
       "Comma seperated list of ETCD endpoints to use for queue data (only available in standalone mode)."},
      {"push-registry", "(value) ", "", "KOPA_PUSH_REGISTRY",
       "Comma separated list of Registry addresses to use for push operations (saveImage/CI cache building)."},
      {"instance-time-out", "(duration) ", "1m0s", "KOPA_INSTANCE_TIME_OUT",
       "The time that instances stay in 'Terminated' or 'Terminating' state."},
      {"manage-mac-addresses", "", "false", "KOPA_MANAGE_MAC_ADDRESSES",
       "Enables the controller to manage mac addresses of VMs. Check our docs for more info and caveats."},
      {"clean-mac-address-interval", "(duration) ", "1h0m0s", "KOPA_CLEAN_MAC_ADDRESS_INTERVAL",
       "Delay between cleaning mac addresses."},
      {"mac-addr-range", "(string) ", "", "KOPA_MAC_ADDR_RANGE",
       "Pass the range of mac addresses to use. manage-mac-addresses must be set to true to use this option. format is "
       "<FROM>-<TO> (example: 00:00:00:00:00:00-FF:FF:FF:FF:FF:FF)."},
      {"mac-addr-range-max-retries", "(int) ", "100", "KOPA_MAC_ADDR_RANGE_MAX_RETRIES",
       "Times to retry to get mac address from the database before giving up and returning an error."},
      {"fill-mac-address-range-interval", "(duration) ", "3h0m0s", "KOPA_FILL_MAC_ADDRESS_RANGE_INTERVAL",
       "Interval to execute the mac address range validation."},
      {"enable-central-logging", "", "false", "KOPA_ENABLE_CENTRAL_LOGGING",
       "Enables central logging. This will forward all logs available to the service into the registry's data "
       "directory using the REST API of the Registry."},
      {"enable-event-logging", "", "false", "KOPA_ENABLE_EVENT_LOGGING",
       "Enables event logging. **They will show under the Controller's Logs section after the first instance is "
       "created.**"},
      {"event-log-url", "(string) ", "", "KOPA_EVENT_LOG_URL", "The url to post events to in json format."},
      {"log-max-days", "(int) ", "7", "KOPA_LOG_MAX_DAYS",
       "Number of days to keep logs for all log types unless otherwise defined."},
      {"log-max-mb", "(int) ", "700", "KOPA_LOG_MAX_MB",
       "MB limit for log files, for all log types unless otherwise defined."},
      {"info-log-max-days", "(int) ", "0", "KOPA_INFO_LOG_MAX_DAYS",
       "Number of days to keep info logs (0 will use the value in log-max-days)."},
      {"info-log-max-mb", "(int) ", "0", "KOPA_INFO_LOG_MAX_MB",
       "MB limit for info log files  (0 will use the value in log-max-mb)."},
      {"error-log-max-days", "(int) ", "3", "KOPA_ERROR_LOG_MAX_DAYS",
       "Number of days to keep error logs (0 will use the value in log-max-days)."},
      {"error-log-max-mb", "(int) ", "200", "KOPA_ERROR_LOG_MAX_MB",
       "MB limit for error log files (0 will use the value in log-max-mb)."},
      {"cmd-log-max-days", "(int) ", "7", "KOPA_CMD_LOG_MAX_DAYS",
       "Number of days to keep cmd logs (0 will use the value in log-max-days)."},
      {"cmd-log-max-mb", "(int) ", "1024", "KOPA_CMD_LOG_MAX_MB",
       "MB limit for cmd log files (0 will use the value in log-max-mb)."},
      {"use-https", "", "false", "KOPA_USE_HTTPS",
       "Enable HTTPS/TLS protocol for the controller UI and API (requires server-cert & server-key)."},
      {"server-cert", "(string) ", "", "KOPA_SERVER_CERT", "The path to a HTTPS/TLS certificate file in PEM format."},
      {"server-key", "(string) ", "", "KOPA_SERVER_KEY",
       "The path to a HTTPS/TLS certificate private key file in PEM format."},
      {"skip-tls-verification", "", "false", "KOPA_SKIP_TLS_VERIFICATION",
       "Disable the verification of the HTTPS/TLS certificates when making outbound requests to services (for "
       "self-signed certs)."},
      {"cipher-suites", "(value) ", "", "KOPA_CIPHER_SUITES", kCipherUsage},
      {"min-tls-version", "(string) ", "", "KOPA_MIN_TLS_VERSION", kMinTlsUsage},
      {"max-tls-version", "(string) ", "", "KOPA_MAX_TLS_VERSION", kMaxTlsUsage},
      {"name", "(string) ", "kopa-etcd", "KOPA_NAME",
       "The name for your ETCD server (only available in standalone mode)"},
      {"data-dir", "(string) ", "/tmp/etcd-data", "KOPA_DATA_DIR",
       "The ETCD data directory location (only available in standalone mode)"},
      {"listen-client-urls", "(string) ", "http://127.0.0.1:2379", "KOPA_LISTEN_CLIENT_URLS",
       "Comma separated list client urls for ETCD to use (only available in standalone mode)"},
      {"advertise-client-urls", "(string) ", "http://127.0.0.1:2379", "KOPA_ADVERTISE_CLIENT_URLS",
       "Comma separated list of client urls for ETCD to advertise (only available in standalone mode)"},
      {"listen-peer-urls", "(string) ", "http://0.0.0.0:2380", "KOPA_LISTEN_PEER_URLS",
       "Comma separated list of peer urls for ETCD to use (only available in standalone mode)"},
      {"initial-advertise-peer-urls", "(string) ", "http://0.0.0.0:2380", "KOPA_INITIAL_ADVERTISE_PEER_URLS",
       "Comma separated list of peer urls for ETCD to advertise (only available in standalone mode)"},
      {"initial-cluster", "(string) ", "kopa-etcd=http://0.0.0.0:2380", "KOPA_INITIAL_CLUSTER",
       "The initial ETCD cluster configuration for bootstrapping (only available in standalone mode)"},
      {"initial-cluster-token", "(string) ", "kopa-quorum", "KOPA_INITIAL_CLUSTER_TOKEN",
       "The cluster token used in ETCD during bootstrap (only available in standalone mode)"},
      {"initial-cluster-state", "(string) ", "new", "KOPA_INITIAL_CLUSTER_STATE",
       "The initial cluster state for ETCD ('new' or 'existing') (only available in standalone mode)"},
      {"auto-compaction-retention", "(string) ", "30m", "KOPA_AUTO_COMPACTION_RETENTION",
       "The ETCD auto compaction retention length (0 is disabled) (only available in standalone mode)"},
      {"auto-compaction-mode", "(string) ", "periodic", "KOPA_AUTO_COMPACTION_MODE",
       "The ETCD auto compaction mode, ('periodic' or 'revision') (only available in standalone mode)"},
      {"enable-auth", "", "false", "KOPA_ENABLE_AUTH",
       "Enable Authentication (Root Token, Certificate, SSO/OpenID Connect or API Keys) (Not to be confused with "
       "Authorization)."},
      {"enable-controller-authorization", "", "false", "KOPA_ENABLE_CONTROLLER_AUTHORIZATION",
       "Enable Authorization (Users, groups, permission control for specific certificates) in the Controller."},
      {"enable-resource-management", "", "false", "KOPA_ENABLE_RESOURCE_MANAGEMENT",
       "Enable resource management for the controller (requires enable-controller-authorization)"},
      {"root-token", "(string) ", "", "KOPA_ROOT_TOKEN",
       "Sets the basic auth token that will be used for accessing the Controller UI and API (username is 'root')."},
      {"ca-cert", "(string) ", "", "KOPA_CA_CERT",
       "(Certificate Authentication) The CA/root cert used to authenticate incoming requests/certs."},
      {"crl", "(string) ", "", "KOPA_CRL",
       "(Certificate Authentication) File containing certificate revocation list (CRL) used to authenticate incoming "
       "requests/certs."},
      {"root-cert", "(string) ", "", "KOPA_ROOT_CERT", "(Certificate Authentication) Alias of ca-cert"},
      {"oidc-provider-url", "(string) ", "", "KOPA_OIDC_PROVIDER_URL", "(OpenID Connect/SSO) Provider URL"},
      {"oidc-client-id", "(string) ", "", "KOPA_OIDC_CLIENT_ID", "(OpenID Connect/SSO) Client id"},
      {"oidc-client-secret", "(string) ", "", "KOPA_OIDC_CLIENT_SECRET", "(OpenID Connect/SSO) Client secret"},
      {"oidc-username-claim", "(string) ", "", "KOPA_OIDC_USERNAME_CLAIM",
       "(OpenID Connect/SSO) Claim key to use for user name, defaults to name"},
      {"oidc-groups-claim", "(string) ", "groups", "KOPA_OIDC_GROUPS_CLAIM",
       "(OpenID Connect/SSO) Claim key to use for groups, defaults to groups"},
      {"oidc-display-name", "(string) ", "", "KOPA_OIDC_DISPLAY_NAME",
       "(OpenID Connect/SSO) Name to display on login page"},
      {"oidc-scopes", "(value) ", "", "KOPA_OIDC_SCOPES",
       "(OpenID Connect/SSO) Comma separated list of scopes, overrides default scopes used"},
      {"oidc-user-info", "", "false", "KOPA_OIDC_USER_INFO", "(OpenID Connect/SSO) Get claims from user info endpoint"},
      {"enable-api-keys", "", "false", "KOPA_ENABLE_API_KEYS", "Enable API Key Authentication."},
      {"enable-ingress-nginx", "", "false", "KOPA_ENABLE_INGRESS_NGINX",
       "Enable Authentication based on headers set by Ingress Nginx"},
      {"api-keys-cleaning-interval", "(duration) ", "4h0m0s", "KOPA_API_KEYS_CLEANING_INTERVAL",
       "The interval for cleaning of expired api keys."},
      {"api-keys-session-ttl", "(duration) ", "5m0s", "KOPA_API_KEYS_SESSION_TTL",
       "The API Keys session TTL (used for automatic expiration)."},
      {"etcd-cert", "(string) ", "", "KOPA_ETCD_CERT",
       "(ETCD Certificate Authentication) The ETCD client will use this when connecting to the cluster."},
      {"etcd-cert-key", "(string) ", "", "KOPA_ETCD_CERT_KEY",
       "(ETCD Certificate Authentication) The ETCD client will use this when connecting to the cluster."},
      {"skip-etcd-tls-verification", "", "false", "KOPA_SKIP_ETCD_TLS_VERIFICATION",
       "(ETCD Certificate Authentication) Don't verify ETCD TLS certificates (for self signed certificates)."},
      {"use-etcd-tls", "", "false", "KOPA_USE_ETCD_TLS",
       "(ETCD Certificate Authentication) Use TLS certificates for authentication with ETCD cluster."},
      {"etcd-ca-cert", "(string) ", "", "KOPA_ETCD_CA_CERT",
       "(ETCD Certificate Authentication) The Etcd client will use this when connecting to the cluster."},
      {"use-etcd-login", "", "false", "KOPA_USE_ETCD_LOGIN",
       "(ETCD Certificate Authentication) Enable ETCD client login with username and password."},
      {"etcd-username", "(string) ", "", "KOPA_ETCD_USERNAME",
       "(ETCD Certificate Authentication) ETCD Username to use for login."},
      {"etcd-password", "(string) ", "", "KOPA_ETCD_PASSWORD",
       "(ETCD Certificate Authentication) ETCD Password to use for login."},
      {"queue-addr", "(string) ", "", "KOPA_QUEUE_ADDR",
       "The address to use for the queue (format: \"0.0.0.0:[port]\")"},
      {"use-queue-tls", "", "false", "KOPA_USE_QUEUE_TLS", "Enable queue HTTPS/TLS"},
      {"enable-queue-auth", "", "false", "KOPA_ENABLE_QUEUE_AUTH", "Enable queue Authentication"},
      {"queue-ca-cert", "(string) ", "", "KOPA_QUEUE_CA_CERT", "The HTTPS/TLS CA cert for the queue"},
      {"queue-server-cert", "(string) ", "", "KOPA_QUEUE_SERVER_CERT",
       "The HTTPS/TLS certificate file in PEM format for the queue"},
      {"queue-server-key", "(string) ", "", "KOPA_QUEUE_SERVER_KEY",
       "The HTTPS/TLS private key in PEM format for the queue"},
      {"queue-crl", "(string) ", "", "KOPA_QUEUE_CRL", "The HTTPS/TLS certificate revocation list (CRL) for the queue"},
      {"clean-queues-interval", "(duration) ", "1h0m0s", "KOPA_CLEAN_QUEUES_INTERVAL",
       "The interval to clean the queues (delete any tasks older than 24 hours), 0 to disable"},
      {"batch-task-count", "(int) ", "2", "KOPA_BATCH_TASK_COUNT",
       "The number of tasks to get from the queue in one request (max 40)"},
      {"reserve-task-timeout", "(duration) ", "10s", "KOPA_RESERVE_TASK_TIMEOUT",
       "Seconds queue clients wait to reserve a task if queue is empty"},
      {"query-task-timeout", "(duration) ", "10s", "KOPA_QUERY_TASK_TIMEOUT",
       "Seconds nodes wait to reserve a start vm task if queue is empty"},
      {"scheduler-interval", "(duration) ", "30m0s", "KOPA_SCHEDULER_INTERVAL",
       "The interval for checking scheduled tasks"},
      {"instance-active-timeout", "(duration) ", "2m0s", "KOPA_INSTANCE_ACTIVE_TIMEOUT",
       "How long before an instance is declared as 'not communicating'"},
      {"node-active-timeout", "(duration) ", "2m0s", "KOPA_NODE_ACTIVE_TIMEOUT",
       "How long before a node is declared as 'offline'"},
      {"etcd-request-timeout", "(duration) ", "20s", "KOPA_ETCD_REQUEST_TIMEOUT",
       "Client side timeout for ETCD requests"},
      {"tls-handshake-timeout", "(duration) ", "5s", "KOPA_TLS_HANDSHAKE_TIMEOUT", "set tls handshake timeout"},
      {"request-timeout", "(duration) ", "15s", "KOPA_REQUEST_TIMEOUT", "set http request timeout"},
      {"dial-timeout", "(duration) ", "5s", "KOPA_DIAL_TIMEOUT", "set http dial timeout"},
      {"max-idle-connection-per-host", "(int) ", "50", "KOPA_MAX_IDLE_CONNECTION_PER_HOST",
       "set mac idle connections per host"},
      {"num-http-retries", "(int) ", "5", "KOPA_NUM_HTTP_RETRIES", "Number of times to retry on http error > 400"},
      {"unknown-vm-threshold", "(int) ", "30", "KOPA_UNKNOWN_VM_THRESHOLD",
       "Number of reports allowed for an unknown VM before terminating it"},
      {"enable_metrics", "", "false", "KOPA_ENABLE_METRICS",
       "Enables Prometheus metrics. By default available on *:2112/metrics"},
      {"metrics-port", "(uint) ", "2112", "KOPA_METRICS_PORT", "Port to expose Prometheus metrics."},
      {"metrics-path", "(string) ", "/metrics", "KOPA_METRICS_PATH", "Path to expose Prometheus metrics."},
      {"allow-cors", "", "false", "KOPA_ALLOW_CORS", "Add Access-Control-Allow-Origin to all routes"},
      {"vramThreshold", "(float) ", "0", "KOPA_VRAMTHRESHOLD",
       "The minimum RAM percentage threshold to use for the UI graph"},
      {"no-node-upgrades", "", "false", "KOPA_NO_NODE_UPGRADES",
       "Set this flag to true to turn off automatic node upgrade"},
      {"allow-empty-registry", "", "false", "KOPA_ALLOW_EMPTY_REGISTRY",
       "Allow controller to start without an external registry address (not recommended)"},
      // Beyond the original table: the listeners' connection cap and the
      // ingress that may forward client certificates.
      {"max-connections", "(int) ", "50000", "KOPA_MAX_CONNECTIONS",
       "The most connections each listener (API, queue, metrics) keeps open at once, at most an equal share of the "
       "open-file limit; connections waiting for a request give way to new clients, otherwise further clients wait."},
      // The store's upkeep, on unless an operator keeps the store.
      {"etcd-upkeep", "", "true", "KOPA_ETCD_UPKEEP",
       "Watch the ETCD database size: above 60% of the quota compact its history, on a full database compact, "
       "defragment and disarm its alarm (turn off when an operator keeps the ETCD cluster)."},
      {"etcd-quota-bytes", "(int) ", "2147483648", "KOPA_ETCD_QUOTA_BYTES",
       "The ETCD backend quota in bytes (its --quota-backend-bytes), the measure of the upkeep's 60% mark."},
      {"ingress-nginx-trusted-peers", "(string) ", "", "KOPA_INGRESS_NGINX_TRUSTED_PEERS",
       "Comma separated addresses or networks (10.1.0.0/16) of the ingress whose client certificate headers are "
       "trusted with enable-ingress-nginx (empty trusts every peer)."},
  };
}

// Compares the declared flags with the table in both directions: the sizes reveal a flag that has
// no row, and the loop reveals a row that has no flag or differs in one of its columns. Nothing is
// parsed here, so only what DeclareFlags registered is looked at.
TEST(FlagTableTest, EveryFlagAsTheTableHasIt) {
  flag::FlagSet set("kopa-controller", flag::ContinueOnError);
  Flags f;
  DeclareFlags(set, f);
  // Holds pointers to the flags the set hands to the visitor, not copies, so the set has to
  // outlive this map. Being declared earlier in the same scope, it does.
  std::map<std::string, const flag::Flag*> declared;
  set.VisitAll([&](const flag::Flag& flag) { declared[flag.Name] = &flag; });

  const std::vector<Row> table = ExpectedTable();
  // The loop below walks the table only, so an extra declared flag would pass unnoticed without
  // this count. A row entered twice fails here as well, since the map holds each name once. It is
  // an EXPECT so that the loop still runs and can name a missing flag.
  EXPECT_EQ(declared.size(), table.size());
  for (const Row& row : table) {
    // Adds the flag's name to the failures below, which would otherwise show two differing texts
    // without saying which row they belong to.
    SCOPED_TRACE(row.name);
    auto it = declared.find(row.name);
    // This has to be an ASSERT, because the next step dereferences the iterator. It ends the test
    // at the first missing flag, so the rows after it are not compared in that run.
    ASSERT_NE(it, declared.end());
    // The variable has the same name as the namespace alias. The calls below still compile because
    // a name in front of :: is looked up among namespaces and types only, so flag:: means the
    // namespace and a plain flag means this variable.
    const flag::Flag& flag = *it->second;
    // The first half of the pair is the type tag shown in a listing, here with its brackets and
    // trailing space, and it is empty for a true/false flag.
    EXPECT_EQ(flag::UnquoteUsage(flag).first, row.tag);
    // A text comparison, so the spelling counts: a default of one minute must read "1m0s", and
    // neither "60s" nor "1m" would match.
    EXPECT_EQ(flag.DefValue, row.defaultText);
    // The prefix is passed without an underscore and FlagToEnv adds it, turning dashes into
    // underscores and letters into capitals: "log-max-mb" becomes "KOPA_LOG_MAX_MB".
    EXPECT_EQ(flag::FlagToEnv("KOPA", flag.Name), row.env);
    // The raw usage text is compared, including the tab that opens the one for etcd-endpoints and
    // the double space in the one for info-log-max-mb. Tidying such characters on one side only
    // fails the test.
    EXPECT_EQ(flag.Usage, row.usage);
  }
}

// Sets (and later removes) environment variables.
class EnvVars {
 public:
  // The last argument of setenv makes it replace a value that is already there, so the test does
  // not depend on the environment it was started in. setenv copies both strings, so the arguments
  // need not outlive the call.
  void Set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    // Recorded so that the destructor knows what to remove. A name set twice is listed twice,
    // which does no harm, since unsetting an absent variable succeeds.
    names_.push_back(name);
  }
  // Runs also when a failed ASSERT leaves the test early, so the variables do not reach tests that
  // run later in the same process. A variable that existed before Set is removed too; its earlier
  // value is not put back.
  ~EnvVars() {
    for (const std::string& name : names_) ::unsetenv(name.c_str());
  }

 private:
  std::vector<std::string> names_;
};

// Sets the variable of every row to a text that suits the flag's type, lets SetFlagsFromEnv read
// them all, and then checks both the flags' own text and a few of the settings that FillSettings
// leaves in the struct.
TEST(FlagTableTest, EveryFlagIsReadFromItsVariable) {
  // The texts to set and to read back differ where parsing changes the form: "0x10" shows that an
  // int flag takes a hexadecimal prefix and prints 16, and "90s" is printed as "1m30s". The
  // lookups use at(), which throws for a tag that has no entry, so a flag of a new type needs a
  // line here.
  const std::map<std::string, std::pair<std::string, std::string>> byTag = {
      // listing tag -> value set, value read back
      {"", {"true", "true"}},         {"(string) ", {"text", "text"}}, {"(int) ", {"0x10", "16"}},
      {"(uint) ", {"7", "7"}},        {"(float) ", {"0.5", "0.5"}},    {"(duration) ", {"90s", "1m30s"}},
      {"(value) ", {"a, b", "a, b"}},
  };
  flag::FlagSet set("kopa-controller", flag::ContinueOnError);
  Flags f;
  // Ties the set to f: SetFlagsFromEnv below is given only the set, yet the values it reads turn
  // up in the fields of f. Both must therefore stay alive together, and each set gets a Flags of
  // its own.
  DeclareFlags(set, f);
  // Lives until the end of the test, so the variables are still set when SetFlagsFromEnv reads
  // them.
  EnvVars env;
  // The variables are written under the names in the table, not under names from FlagToEnv. If
  // SetFlagsFromEnv looked for another name, the flag would keep its default and the comparison
  // below would fail.
  for (const Row& row : ExpectedTable()) env.Set(row.env, byTag.at(row.tag).first);
  // A single refused value would make the later comparisons misleading, so the test stops here if
  // an error comes back.
  ASSERT_TRUE(flag::SetFlagsFromEnv("KOPA", set).ok());
  for (const Row& row : ExpectedTable()) {
    // Reads the flag's current value, not DefValue. The texts were chosen to differ from the
    // defaults, for example "true" for flags that mostly start as false; etcd-upkeep already
    // defaults to true, so for that one the comparison holds either way.
    EXPECT_EQ(set.Lookup(row.name)->Value->String(), byTag.at(row.tag).second) << row.env;
  }
  // Has to come after the flags have their values, because the endpoint lists checked next are
  // made from the flag values at the moment of this call.
  FillSettings(f);
  // The value "a, b" is cut at the comma alone, so the second element keeps its leading space.
  EXPECT_EQ(f.etcdEndpoints, (std::vector<std::string>{"a", " b"})) << "a list set later is not trimmed";
  // Every "(int) " flag was given "0x10", so both this field and the log limit below are 16, where
  // their defaults are 2 and 0.
  EXPECT_EQ(f.numWorkers, 16);
  EXPECT_EQ(f.LogParams.InfoLogMaxMB, 16);
  // Exact comparison is sound here because 0.5 has an exact binary form; a value such as 0.1 could
  // differ between float and double.
  EXPECT_EQ(f.vramThreshold, 0.5);
}

// Runs FillSettings twice on separate flag sets: first on untouched defaults, then on parsed
// arguments that hold an empty list, a broken URL list and a list of two.
TEST(FlagTableTest, SettingsMadeFromTheFlags) {
  flag::FlagSet set("kopa-controller", flag::ContinueOnError);
  Flags f;
  DeclareFlags(set, f);
  // Called without any parsing, so what follows shows that the declared defaults alone are enough
  // to fill the settings.
  FillSettings(f);
  EXPECT_EQ(f.etcdEndpoints, std::vector<std::string>{"127.0.0.1:2379"});
  // An empty default gives a list with no elements, not a list holding one empty string, and the
  // etcd endpoints are not copied in at this stage.
  EXPECT_TRUE(f.queueEtcdEndpoints.empty());
  // Comes from the default of listen-client-urls, which here has gone through URL parsing and back
  // to text unchanged.
  EXPECT_EQ(f.etcdServerConfig.LCUrls.String(), "http://127.0.0.1:2379");
  // Comes from initial-advertise-peer-urls, not from advertise-client-urls, whose default has port
  // 2379 on 127.0.0.1.
  EXPECT_EQ(f.etcdServerConfig.APUrls.String(), "http://0.0.0.0:2380");
  EXPECT_EQ(f.LogParams.LogMaxDays, 7);
  // The cmd log has a limit of its own, 1024, so the general log-max-mb of 700 does not apply to
  // it.
  EXPECT_EQ(f.LogParams.CMDLogMaxMB, 1024);

  // A fresh struct and set, so nothing that the first FillSettings produced can be mistaken for a
  // result of the parsed arguments.
  Flags g;
  flag::FlagSet other("kopa-controller", flag::ContinueOnError);
  DeclareFlags(other, g);
  // The first argument gives an empty value on purpose, to replace the default endpoint. In the
  // second, "%zz" is not a valid percent escape, since z is no hexadecimal digit, while the URL
  // before the comma is well formed.
  ASSERT_TRUE(other
                  .Parse({"-etcd-endpoints=", "-listen-client-urls=http://127.0.0.1:1,%zz",
                          "-initial-advertise-peer-urls=http://10.0.0.1:2380,http://10.0.0.2:2380"})
                  .ok());
  FillSettings(g);
  EXPECT_TRUE(g.etcdEndpoints.empty()) << "an empty value is an empty list";
  EXPECT_TRUE(g.etcdServerConfig.LCUrls.urls().empty()) << "a list with a part that is no URL stays empty";
  // Both addresses survive the split at the comma, so a value with several URLs is not cut down to
  // its first.
  EXPECT_EQ(g.etcdServerConfig.APUrls.urls().size(), 2u);
}

// Each EXPECT_EXIT runs its call in a child process, because SetEmbeddedFileSystems ends the
// process when a tree has no index.html. The name ends in DeathTest, which makes googletest run it
// ahead of the ordinary tests.
TEST(EmbeddedFilesDeathTest, ATreeWithoutItsIndexEndsStartUp) {
  // In this style the child starts the test binary afresh and runs just this test up to the
  // statement, so it does not depend on threads that the parent may have running when it forks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Holds just the one file the check looks for, so when this tree is passed the failure must come
  // from the other argument.
  const platform::http::FileTree withIndex = platform::http::FileTree::FromCopies({{"index.html", "{}"}});
  const platform::http::FileTree empty;
  // The UI tree is the first argument. The child must exit normally with code 1, and its standard
  // error must match the text, which is read as a regular expression.
  EXPECT_EXIT(SetEmbeddedFileSystems(empty, withIndex), ::testing::ExitedWithCode(1),
              "failed to load UI client files: open index.html: file does not exist");
  // With the arguments swapped the UI tree passes its check, so the message has to name the pkg
  // files instead; this shows that both trees are checked.
  EXPECT_EXIT(SetEmbeddedFileSystems(withIndex, empty), ::testing::ExitedWithCode(1),
              "failed to load pkg files: open index.html: file does not exist");
}

}  // namespace
}  // namespace kopa::cmd::controller
