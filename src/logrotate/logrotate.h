// The log cleaner: keeps the log directory within bounds by deleting, for
// each log type, files older than its age limit and then the oldest files
// while the type's total size exceeds its size limit. The severity and the
// date are read from the logger's file names
// (program.host.user.log.SEVERITY.YYYYMMDD-HHMMSS.pid, with or without ".gz").
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/base/time.h"

namespace kopa::logrotate {

// Log type name to the severity names in its files: INFO, ERROR (WARNING,
// ERROR, FATAL), CMD, and OTHER for every other severity text.
const std::map<std::string, std::vector<std::string>>& LogTypes();

// The retention of one log type; a limit of 0 or less is off.
struct LogTypeConfig {
  std::vector<std::string> Levels;
  std::chrono::nanoseconds TimeToKeep{0};
  int64_t MaxSize = 0;  // bytes
};

// The retention flags: whole days and whole MiB. 0 for INFO, ERROR or CMD
// takes the general value; a negative value switches that limit off.
struct LogRotateParams {
  int64_t LogMaxDays = 0;
  int64_t LogMaxMB = 0;
  int64_t InfoLogMaxDays = 0;
  int64_t InfoLogMaxMB = 0;
  int64_t ErrorLogMaxDays = 0;
  int64_t ErrorLogMaxMB = 0;
  int64_t CMDLogMaxDays = 0;
  int64_t CMDLogMaxMB = 0;
};

std::map<std::string, LogTypeConfig> ParamsToLogTypeConfig(const LogRotateParams& params);

// One file of the directory.
struct DirEntry {
  std::string name;
  int64_t size = 0;
  Time date;  // the date in its name, 00:00 local time
};

// The working record of one log type during a pass.
struct LogFilesCollection {
  std::string LogType;
  int64_t TotalSize = 0;
  int64_t SizeAfterDeletion = 0;
  std::vector<DirEntry> Files;        // kept, oldest first
  std::vector<DirEntry> ForDeletion;  // in the order chosen
};

// The severity text of a log file name; "unexpected filename: %q" otherwise.
Result<std::string> getLevel(const std::string& name);
// The date of a log file name at 00:00 local time.
Result<Time> timeFromLogName(const std::string& name);
// The log type of a file name, OTHER when its severity belongs to no type.
Result<std::string> determineLogType(const std::string& name);

class Cleaner {
 public:
  Cleaner(std::string logDir, std::map<std::string, LogTypeConfig> config, const Clock& clock)
      : logDir_(std::move(logDir)), config_(std::move(config)), clock_(clock) {}

  // One pass: reads the directory afresh, chooses files by age and then by
  // size, and removes them. A name that is no log file name (or whose date
  // cannot be read) is skipped with a WARNING. The error joins the failed
  // removals, one per line; a directory that cannot be read ends the pass.
  kopa::Error Clean();

  const std::string& logDir() const { return logDir_; }
  const std::map<std::string, LogTypeConfig>& config() const { return config_; }

 private:
  std::vector<LogFilesCollection> processFiles(const std::vector<DirEntry>& entries) const;
  void calculateFilesToDelete(std::vector<LogFilesCollection>& collections) const;

  std::string logDir_;
  std::map<std::string, LogTypeConfig> config_;
  const Clock& clock_;
};

// A cleaner of logDir (the directory the logger writes to) with the retention
// of params.
Cleaner NewCleaner(std::string logDir, const LogRotateParams& params, const Clock& clock = SystemClock());

}  // namespace kopa::logrotate
