// The program kopa-controller: its configuration, read once from the command
// line and the KOPA_ environment variables, and its start-up, which makes
// every long-lived object of the process and ends in the HTTP server.
//
//   main:  DoInit(argc, argv); Main(version);
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "controller/controller.h"
#include "etcdrunner/etcdrunner.h"
#include "internal/health/health.h"
#include "kopaqueue/manager.h"

namespace kopa::cmd::controller {

// --- configuration (flags.cpp), filled by DoInit ---
extern bool printVersion;
extern bool standAloneMode;
extern std::string listenAddr;
extern std::vector<std::string> etcdEndpoints;
extern etcdrunner::ETCDServerConfig etcdServerConfig;
extern std::chrono::nanoseconds cleanQueuesInterval;
extern std::chrono::nanoseconds reserveTaskTimeout;
extern std::chrono::nanoseconds queryTaskTimeout;
extern std::chrono::nanoseconds schedulerInterval;
extern std::chrono::nanoseconds etcdRequestTimeout;
extern int64_t numWorkers;
extern int64_t batchTaskCount;

// The controller's configuration from the flags, with the build's version.
kopa::controller::Config controllerConfig(std::string_view version);

// The process's liveness and readiness, served at /livez and /readyz.
extern health::Health healthchecks;

// Marks the process alive, declares the flags (the logger's first) on the
// process flag set, parses the arguments after the program name and then the
// KOPA_ variables, and fills the settings above. Parse errors are reported
// with the usage listing and otherwise ignored; start-up goes on.
void DoInit(int argc, const char* const* argv);

// --- start-up (controller_main.cpp) ---
// Runs the start-up sequence and serves until the listener fails; never
// returns. A failure ends the process.
[[noreturn]] void Main(std::string_view version);

// The logger's log_dir, or "." when it is empty.
std::string getLogDir();

// Builds the routes of the main listener and serves them (http_server.cpp);
// never returns: a listener that stops ends the process at FATAL.
[[noreturn]] void startHTTPServer(kopaqueue::HTTPQueueManager& queueManager);

}  // namespace kopa::cmd::controller
