// The flags the controller takes, in the order of its configuration table,
// and the settings made from them.
#include <chrono>
#include <string>

#include "cmd/controller/controller.h"
#include "klog/klog.h"
#include "utils/flag/flags.h"

namespace kopa::cmd::controller {

namespace flag = utils::flag;
using std::chrono::minutes;
using std::chrono::seconds;

bool printVersion = false;
bool standAloneMode = false;
std::string listenAddr;
std::vector<std::string> etcdEndpoints;
etcdrunner::ETCDServerConfig etcdServerConfig;
std::chrono::nanoseconds cleanQueuesInterval{0};
std::chrono::nanoseconds reserveTaskTimeout{0};
std::chrono::nanoseconds queryTaskTimeout{0};
std::chrono::nanoseconds schedulerInterval{0};
std::chrono::nanoseconds etcdRequestTimeout{0};
int64_t numWorkers = 0;
int64_t batchTaskCount = 0;

health::Health healthchecks;

namespace {

std::vector<std::string> etcdEndpointsInput;
std::string etcdServerConfigLCUrlsInput;
std::string etcdServerConfigACUrlsInput;
std::string etcdServerConfigLPUrlsInput;
std::string etcdServerConfigAPUrlsInput;

void DeclareFlags() {
  flag::BoolVar(&printVersion, "version", false, "Prints controller version and exits.");
  flag::BoolVar(&standAloneMode, "standalone", false,
                "Run controller service with built etcd database in a single binary/service.");
  flag::StringVar(&listenAddr, "listen_addr", ":80",
                  "The address and port to listen on (format: \"[address]:port\").");
  flag::StringListVar(&etcdEndpointsInput, "etcd-endpoints", "127.0.0.1:2379",
                      "\tComma separated list of etcd addresses. These endpoints are used for the Application DB "
                      "(instance, group, node information) and the Queue DB (if not defined separately with "
                      "KOPA_QUEUE_ETCD_ENDPOINTS).");

  etcdrunner::ServerConfig& server = etcdServerConfig.Config;
  flag::StringVar(&server.Name, "name", std::string(etcdrunner::kDefaultName),
                  "The name for your ETCD server (only available in standalone mode)");
  flag::StringVar(&server.Dir, "data-dir", std::string(etcdrunner::kDefaultDataDir),
                  "The ETCD data directory location (only available in standalone mode)");
  flag::StringVar(&etcdServerConfigLCUrlsInput, "listen-client-urls", std::string(etcdrunner::kDefaultClientURLs),
                  "Comma separated list client urls for ETCD to use (only available in standalone mode)");
  flag::StringVar(&etcdServerConfigACUrlsInput, "advertise-client-urls", std::string(etcdrunner::kDefaultClientURLs),
                  "Comma separated list of client urls for ETCD to advertise (only available in standalone mode)");
  flag::StringVar(&etcdServerConfigLPUrlsInput, "listen-peer-urls", std::string(etcdrunner::kDefaultPeerURLs),
                  "Comma separated list of peer urls for ETCD to use (only available in standalone mode)");
  flag::StringVar(&etcdServerConfigAPUrlsInput, "initial-advertise-peer-urls",
                  std::string(etcdrunner::kDefaultPeerURLs),
                  "Comma separated list of peer urls for ETCD to advertise (only available in standalone mode)");
  flag::StringVar(&server.InitialCluster, "initial-cluster", std::string(etcdrunner::kDefaultInitialCluster),
                  "The initial ETCD cluster configuration for bootstrapping (only available in standalone mode)");
  flag::StringVar(&server.InitialClusterToken, "initial-cluster-token",
                  std::string(etcdrunner::kDefaultInitialClusterToken),
                  "The cluster token used in ETCD during bootstrap (only available in standalone mode)");
  flag::StringVar(&server.ClusterState, "initial-cluster-state", std::string(etcdrunner::kDefaultInitialClusterState),
                  "The initial cluster state for ETCD ('new' or 'existing') (only available in standalone mode)");
  flag::StringVar(&server.AutoCompactionRetention, "auto-compaction-retention",
                  std::string(etcdrunner::kDefaultAutoCompactionRetention),
                  "The ETCD auto compaction retention length (0 is disabled) (only available in standalone mode)");
  flag::StringVar(&server.AutoCompactionMode, "auto-compaction-mode",
                  std::string(etcdrunner::kDefaultAutoCompactionMode),
                  "The ETCD auto compaction mode, ('periodic' or 'revision') (only available in standalone mode)");

  flag::DurationVar(&cleanQueuesInterval, "clean-queues-interval", std::chrono::hours(1),
                    "The interval to clean the queues (delete any tasks older than 24 hours), 0 to disable");
  flag::DurationVar(&reserveTaskTimeout, "reserve-task-timeout", seconds(10),
                    "Seconds queue clients wait to reserve a task if queue is empty");
  flag::DurationVar(&queryTaskTimeout, "query-task-timeout", seconds(10),
                    "Seconds nodes wait to reserve a start vm task if queue is empty");
  flag::DurationVar(&schedulerInterval, "scheduler-interval", minutes(30), "The interval for checking scheduled tasks");
  flag::DurationVar(&etcdRequestTimeout, "etcd-request-timeout", seconds(20), "Client side timeout for ETCD requests");
  flag::IntVar(&numWorkers, "num-workers", 2, "The number of concurrent workers processing node tasks.");
  flag::IntVar(&batchTaskCount, "batch-task-count", 2,
                 "The number of tasks to get from the queue in one request (max 40)");
}

}  // namespace

kopa::controller::Config controllerConfig(std::string_view version) {
  kopa::controller::Config config;
  config.NumWorkers = numWorkers;
  config.BatchTaskCount = batchTaskCount;
  config.Version = version;
  config.AgentPaths = kopa::controller::DefaultAgentPaths();
  return config;
}

void DoInit(int argc, const char* const* argv) {
  healthchecks.SetLivez(true);
  klog::InitFlags();
  DeclareFlags();
  // Errors are written with the usage listing by the flag set; start-up goes
  // on with what was parsed.
  flag::Parse(argc, argv);
  (void)flag::SetFlagsFromEnv("KOPA", flag::CommandLine());

  etcdEndpoints = etcdEndpointsInput;
  // A list with a part that is not a URL stays empty.
  (void)etcdServerConfig.ACUrls.Set(etcdServerConfigACUrlsInput);
  (void)etcdServerConfig.LCUrls.Set(etcdServerConfigLCUrlsInput);
  (void)etcdServerConfig.LPUrls.Set(etcdServerConfigLPUrlsInput);
  (void)etcdServerConfig.APUrls.Set(etcdServerConfigAPUrlsInput);
}

}  // namespace kopa::cmd::controller
