// The logger's state shared by its source files, and the hooks tests use.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "klog/klog.h"
#include "klog/verbosity.h"
#include "platform/base/clock.h"

namespace kopa::klog {

class loggingT;

// A log file slot: Flush writes the buffered bytes, Sync forces them to disk.
class flushSyncWriter {
 public:
  virtual ~flushSyncWriter() = default;
  virtual kopa::Error Flush() = 0;
  virtual kopa::Error Sync() = 0;
  // Writes data at now, the clock's reading for this line.
  virtual void Write(std::string_view data, const Time& now) = 0;
};

// The writer of one severity's file: a 256 KiB buffer in front of the file,
// rotated by size and by calendar day.
class syncBuffer final : public flushSyncWriter {
 public:
  static constexpr size_t kBufferSize = 256 * 1024;

  syncBuffer(loggingT* logger, severity sev, uint64_t maxbytes) : logger_(logger), sev_(sev), maxbytes_(maxbytes) {}
  ~syncBuffer() override;

  kopa::Error Flush() override;
  kopa::Error Sync() override;
  // Rotates first when the day is over or the line would reach the size
  // limit; while the next file cannot be created, the current one goes on.
  void Write(std::string_view data, const Time& now) override;
  // Opens the next file and closes (and compresses) the current one.
  kopa::Error rotateFile(const Time& now, bool startup);
  const std::string& path() const { return path_; }

 private:
  loggingT* logger_;
  severity sev_;
  uint64_t nbytes_ = 0;
  uint64_t maxbytes_;
  Time lastTimestamp_;
  int64_t openedSecond_ = 0;  // the Unix second in the file's name
  int fd_ = -1;
  std::string path_;
  std::string buf_;
  void closeFile();
};

// The one logger of the process.
class loggingT {
 public:
  loggingT();

  // Settings, written by the flags.
  bool toStderr = false;
  bool alsoToStderr = true;
  std::atomic<severity> stderrThreshold{errorLog};
  std::string logDir;
  std::string logFile;
  uint64_t logFileMaxSizeMB = 200;
  uint64_t logFileDays = 1;
  bool skipHeaders = false;
  bool skipLogHeaders = false;
  bool addDirHeader = false;
  bool oneOutput = false;
  bool compressOnRotate = false;

  // The logging lock: routing, writing, rotation, flushing and the
  // verbosity and trace state below.
  std::mutex mu;
  std::unique_ptr<flushSyncWriter> file[numSeverity];
  moduleSpec vmodule;
  traceLocation trace;
  std::atomic<bool> traceSet{false};

  // The current local time through the clock hook.
  Time Now() const;
  void SetClock(Clock* clock);

  // Routes a finished line (header included) read from the clock at now;
  // the caller holds no lock.
  void output(severity s, std::string& line, std::string_view file, int line_no, bool alsoToStderrCall,
              const Time& now);
  kopa::Error createFiles(severity s);
  // Whether a file can be created (or rotated) now: after a failure, once a
  // second.
  bool mayCreate() const;
  // Notes a file that could not be created: reported once, until one is.
  void createFailed(const kopa::Error& err);
  void created();
  void flushAll();
  void lockAndFlushAll();
  // Reports err on standard error and, unless the exit hook is set, flushes
  // and ends the process with status 2. Called with mu held.
  void exit(const kopa::Error& err);

  // The candidate log directories, fixed on the first file creation.
  const std::vector<std::string>& logDirs();
  std::vector<std::string> candidateLogDirs() const;
  bool logDirsFixed() const { return logDirsBuilt_; }
  void resetLogDirs() { logDirsBuilt_ = false; }

  // Called instead of ending the process while set (the FATAL end's no-op).
  std::function<void(const kopa::Error&)> exitHook;

  // The flush thread's period; started with the first log file.
  void setFlushPeriod(std::chrono::nanoseconds period);

 private:
  void startFlushDaemon();
  [[noreturn]] void fatalEnd(bool alsoToStderrCall, std::unique_lock<std::mutex>& lock, const Time& now);

  std::atomic<Clock*> clock_{nullptr};
  std::chrono::steady_clock::time_point nextCreation_;
  bool creationFailing_ = false;
  std::vector<std::string> logDirs_;
  bool logDirsBuilt_ = false;
  std::mutex daemonMu_;
  std::condition_variable daemonCv_;
  std::chrono::nanoseconds flushPeriod_ = std::chrono::seconds(5);
  bool daemonStarted_ = false;
};

// The process-wide logger state; never destroyed, so threads that still log
// during exit find it intact.
loggingT& logging();

// Process values set at initialisation.
int pid();
const std::string& program();
const std::string& host();
const std::string& userName();

// Appends the header of a line: severity letter, mmdd hh:mm:ss.uuuuuu in local
// time, pid in seven columns, file:line and "] ", built digit by digit.
void formatHeader(std::string& buf, severity s, std::string_view file, int line, const Time& now, int pid);

// Dumps the calling thread's stack, or every thread's.
std::string stacks(bool all);

// Opens a log file for a tag at t: log_file itself, or the LogName file in the
// first log directory that works (with its link).
struct createdFile {
  int fd = -1;
  std::string path;
};
Result<createdFile> create(std::string_view tag, const Time& t, bool startup);

// The last instant of the current file's last calendar day.
Time calculateLastTimestamp();

// Runs lockAndFlushAll in a thread of its own and waits at most timeout.
void timeoutFlush(std::chrono::nanoseconds timeout);

}  // namespace kopa::klog
