/*
 * Puts the process-wide logger that logging() returns into known states for tests, so what one
 * test sets stays until a later call changes it.
 */
#include "klog/testing.h"

#include <stdexcept>
#include <string>

#include "klog/internal.h"
#include "klog/klog.h"
#include "utils/flag/flags.h"

namespace kopa::klog::testing {

void SetClock(Clock* clock) { logging().SetClock(clock); }

void Reset() {
  loggingT& l = logging();
  std::lock_guard lock(l.mu);
  // Flushing comes before the resets below, so buffered lines go out while their files are still
  // open.
  l.flushAll();
  for (auto& f : l.file) f.reset();
  l.resetLogDirs();
  l.toStderr = false;
  l.alsoToStderr = true;
  l.stderrThreshold.store(errorLog);
  l.logDir.clear();
  l.logFile.clear();
  l.logFileMaxSizeMB = 200;
  l.logFileDays = 1;
  l.skipHeaders = false;
  l.skipLogHeaders = false;
  l.addDirHeader = false;
  l.oneOutput = false;
  l.compressOnRotate = false;
  l.trace.file.clear();
  l.trace.line = 0;
  l.traceSet.store(false);
  l.exitHook = nullptr;
  // Needs l.mu, which is still held here.
  setVState(0, {}, true);
}

void LogToStderr(int verbosity) {
  Reset();
  // The set may be local because its flags write straight into the logger.
  utils::flag::FlagSet set("test", utils::flag::ContinueOnError);
  InitFlags(&set);
  if (kopa::Error err = set.Parse({"-logtostderr", "-skip_headers", "-v=" + std::to_string(verbosity)}); !err.ok()) {
    throw std::logic_error(err.Message());
  }
}

void SetFlushPeriod(std::chrono::nanoseconds period) { logging().setFlushPeriod(period); }

}  // namespace kopa::klog::testing
