// The store server of standalone mode: Debian's etcd program, run as a child
// of the controller with the settings below as its flags.
//
// EmbeddedETCD must run before anything creates a gRPC channel (a process
// with gRPC's threads must not fork). It starts the child from a thread that
// lives as long as the child, so that the child is told to stop (parent-death
// signal) exactly when the controller process ends, however it ends, and
// returns once the server answers its health check on the child's own
// listening socket (another store on the same port is not the child). A
// child that exits before that is the start failure; etcd writes its own
// reasons to standard error. A child that exits later ends the process
// (FATAL), so that its supervisor starts both again.
//
//   etcdrunner::ETCDServerConfig config = etcdrunner::DefaultETCDServerConfig();
//   auto server = etcdrunner::EmbeddedETCD(config);
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/http/url.h"

namespace kopa::etcdrunner {

// The defaults of the standalone flags.
inline constexpr std::string_view kDefaultName = "kopa-etcd";
inline constexpr std::string_view kDefaultDataDir = "/tmp/etcd-data";
inline constexpr std::string_view kDefaultClientURLs = "http://127.0.0.1:2379";
inline constexpr std::string_view kDefaultPeerURLs = "http://0.0.0.0:2380";
inline constexpr std::string_view kDefaultInitialCluster = "kopa-etcd=http://0.0.0.0:2380";
inline constexpr std::string_view kDefaultInitialClusterToken = "kopa-quorum";
inline constexpr std::string_view kDefaultInitialClusterState = "new";
inline constexpr std::string_view kDefaultAutoCompactionRetention = "30m";
inline constexpr std::string_view kDefaultAutoCompactionMode = "periodic";

// A list of URLs given as one comma-separated text.
class URLs {
 public:
  // Parses every part (split at ",", not trimmed); on the first part that is
  // not a URL returns its parse error and keeps the list as it was.
  Error Set(const std::string& value);
  // The URLs, comma-separated.
  std::string String() const;
  const std::vector<platform::http::URL>& urls() const { return urls_; }

 private:
  std::vector<platform::http::URL> urls_;
};

// The server's own settings that the controller sets.
struct ServerConfig {
  std::string Name;
  std::string Dir;  // data directory
  std::string InitialCluster;
  std::string InitialClusterToken;
  std::string ClusterState;  // "new" or "existing"
  std::string AutoCompactionRetention;
  std::string AutoCompactionMode;  // "periodic" or "revision"
};

struct ETCDServerConfig {
  ServerConfig Config;
  URLs LPUrls;  // peer URLs to listen on
  URLs LCUrls;  // client URLs to listen on
  URLs APUrls;  // peer URLs to advertise
  URLs ACUrls;  // client URLs to advertise
};

// Every setting at its default.
ETCDServerConfig DefaultETCDServerConfig();

// The running server.
class EmbeddedServer {
 public:
  explicit EmbeddedServer(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// Starts the server and waits, without a time limit, until it answers on its
// first client URL; an error when it cannot be started or exits first.
Result<std::shared_ptr<EmbeddedServer>> EmbeddedETCD(const ETCDServerConfig& config);

}  // namespace kopa::etcdrunner
