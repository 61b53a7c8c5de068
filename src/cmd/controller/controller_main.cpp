// The start-up sequence: every long-lived object of the process is made here,
// in a fixed order, and kept until the process ends.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "cmd/controller/controller.h"
#include "cronjob/cronjob.h"
#include "db/etcd_client.h"
#include "klog/klog.h"
#include "kopaqueue/backend.h"
#include "schedule/backend.h"
#include "schedule/schedule.h"
#include "utils/flag/flags.h"
#include "utils/panic.h"

namespace kopa::cmd::controller {
namespace {

// Logs message at ERROR, flushes the logs and ends the process.
[[noreturn]] void ExitWithError(int status, const std::string& message) {
  klog::Error(message);
  klog::Flush();
  _exit(status);
}

// mkdir -p with mode 0755.
Error MakeDirectories(const std::string& dir) {
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    std::string part = dir.substr(0, slash);
    if (!part.empty() && mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      return NewError("mkdir " + part + ": " + std::strerror(errno));
    }
    if (slash == std::string::npos) return Error();
  }
}

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string joined;
  for (const std::string& arg : args) joined += (joined.empty() ? "" : ", ") + arg;
  return joined;
}

std::shared_ptr<db::EtcdClient> getETCDClient() {
  if (etcdEndpoints.empty()) klog::Fatal("no etcd endpoints specified");
  klog::Infof("etcd endpoints: %v", etcdEndpoints);
  return db::NewEtcdClient(etcdEndpoints, etcdRequestTimeout, false, db::etcd::Config{});
}

[[noreturn]] void RunStartUp(std::string_view version) {
  if (printVersion) {
    std::printf("Controller version:  %s\n", std::string(version).c_str());
    std::fflush(stdout);
    _exit(0);
  }

  std::string logDir = getLogDir();
  struct stat info;
  if (stat(logDir.c_str(), &info) != 0 && errno == ENOENT) {
    if (Error err = MakeDirectories(logDir); !err.ok()) {
      ExitWithError(1, gotext::Sprintf("failed to create log directory %s: %s", logDir, err));
    }
  }

  // Before any store connection exists: the store is a child process.
  std::shared_ptr<etcdrunner::EmbeddedServer> embedded;
  if (standAloneMode) {
    auto started = etcdrunner::EmbeddedETCD(etcdServerConfig);
    if (!started.ok()) ExitWithError(1, gotext::Sprintf("Failed to start embedded ETCD server: %s", started.error()));
    embedded = *started;
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }

  if (auto unknown = utils::flag::GetUnknownArgs(); !unknown.empty()) {
    klog::Warningf("Unknown arguments used: %s\n", JoinArgs(unknown));
  }

  std::shared_ptr<db::EtcdClient> etcdClient = getETCDClient();
  const db::etcd::BaseClient& store = *etcdClient;

  kopaqueue::HTTPQueueManager queueManager(Context::Background(), kopaqueue::QueueEtcdBackend(store),
                                           reserveTaskTimeout, queryTaskTimeout);

  schedule::InitScheduler(std::make_shared<schedule::ETCDBackend>(schedule::ETCDClient(store)), schedulerInterval);
  if (Error err = cronjob::RegisterCleanQueuesTask(
          schedule::Instance(), [&queueManager] { return queueManager.CleanQueues(); }, cleanQueuesInterval);
      !err.ok()) {
    ExitWithError(1, err.Message());
  }

  auto made = kopa::controller::NewController(queueManager, *etcdClient, controllerConfig(version));
  if (!made.ok()) ExitWithError(1, gotext::Sprintf("Failed initializating controller: %s", made.error()));
  // Kept, like every long-lived object here, until the process ends.
  std::unique_ptr<kopa::controller::Controller> core = std::move(*made);
  core->Listen(Context::Background());

  startHTTPServer(queueManager);
}

}  // namespace

std::string getLogDir() {
  const utils::flag::Flag* logDir = utils::flag::Lookup("log_dir");
  std::string dir = logDir ? logDir->Value->String() : "";
  return dir.empty() ? "." : dir;
}

void Main(std::string_view version) {
  utils::OutputPanicAndExit([&] { RunStartUp(version); });
  // The start-up ends only in the server, which never returns.
  _exit(1);
}

}  // namespace kopa::cmd::controller
