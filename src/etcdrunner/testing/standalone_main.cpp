// A stand-in for the controller's start-up in standalone mode, for the tests:
// starts the embedded store with the defaults except for the data directory
// and the loopback ports given, prints "ready <etcd pid>" and waits until it
// is killed (at most 120 s). A start failure ends it as start-up ends:
// "Failed to start embedded ETCD server: ..." and status 1; the store's end
// later ends it at FATAL.
//
// Usage: etcdrunner_standalone <data-dir> <client-port> <peer-port>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "etcdrunner/etcdrunner.h"
#include "klog/klog.h"
#include "utils/flag/flags.h"

int main(int argc, char** argv) {
  using namespace kopa;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <data-dir> <client-port> <peer-port>\n", argv[0]);
    return 2;
  }
  utils::flag::FlagSet set("standalone", utils::flag::ContinueOnError);
  klog::InitFlags(&set);
  (void)set.Parse({"-logtostderr"});

  const std::string client = std::string("http://127.0.0.1:") + argv[2];
  const std::string peer = std::string("http://127.0.0.1:") + argv[3];
  etcdrunner::ETCDServerConfig config = etcdrunner::DefaultETCDServerConfig();
  config.Config.Dir = argv[1];
  config.Config.InitialCluster = std::string(etcdrunner::kDefaultName) + "=" + peer;
  if (!config.LCUrls.Set(client).ok() || !config.ACUrls.Set(client).ok() || !config.LPUrls.Set(peer).ok() ||
      !config.APUrls.Set(peer).ok()) {
    return 2;
  }
  auto server = etcdrunner::EmbeddedETCD(config);
  if (!server.ok()) {
    klog::Errorf("Failed to start embedded ETCD server: %s", server.error());
    klog::Flush();
    _exit(1);
  }
  std::printf("ready %d\n", static_cast<int>((*server)->pid()));
  std::fflush(stdout);
  // Not sleep(3): a signal (the logger's stack dump on its way to a FATAL
  // end) would cut it short and end the process with 0.
  std::this_thread::sleep_for(std::chrono::seconds(120));
  return 0;
}
