// The process's leveled logger. Every line gets a header (severity letter,
// month and day, time with microseconds, process id, source file:line) and goes
// to standard error, to one log file per severity in the log directory, or to
// both. Files rotate by size and by calendar day and are gzipped when rotated.
// A FATAL line ends the process with status 255 after dumping every thread's
// stack; a log file that cannot be created or written ends it with status 2.
//
//   klog::Info("reserved ", n, " tasks");          // print form
//   klog::Errorf("failed to update node %s: %s", id, err);
//   if (klog::V(2).Enabled()) ...; klog::V(2).Info("detail");
//
// Lines logged before the flags are parsed use the defaults.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/gotext/print.h"

namespace kopa::utils::flag {
class FlagSet;
}

namespace kopa::klog {

// Severities index every per-severity table.
using severity = int32_t;
inline constexpr severity infoLog = 0;
inline constexpr severity warningLog = 1;
inline constexpr severity errorLog = 2;
inline constexpr severity fatalLog = 3;
inline constexpr severity cmdLog = 4;
inline constexpr int numSeverity = 5;

// "INFO", "WARNING", "ERROR", "FATAL", "CMD": file names, link names and the
// stderrthreshold flag use them.
inline constexpr std::array<std::string_view, numSeverity> severityName = {"INFO", "WARNING", "ERROR", "FATAL",
                                                                             "CMD"};

// The size limit used when log_file_max_size is 0: 1800 MiB.
inline constexpr uint64_t MaxSize = 1024ULL * 1024 * 1800;

// Text the program itself lays out over several lines (a stack dump, a
// summary of its own). Every other text of a line, which may come from a
// request, an agent or an outside service, has its line breaks and other
// control characters escaped as %q writes them, so that a line stays one
// line; as the last value of a line, this text keeps its line breaks. Never
// wrap outside text in it.
struct Multiline {
  static constexpr std::string_view kGoName = "Multiline";
  std::string text;
  std::string String() const { return text; }
};

namespace detail {

// The first value of a print-form call; it carries the caller's position.
struct FirstValue {
  template <class T>
  FirstValue(const T& value, std::source_location where = std::source_location::current())
      : arg(gotext::detail::MakeArg(value)), loc(where) {}
  gotext::detail::Arg arg;
  std::source_location loc;
};

// The format of a format-form call, with the caller's position.
struct Format {
  template <class T>
    requires std::convertible_to<const T&, std::string_view>
  Format(const T& text, std::source_location where = std::source_location::current())
      : format(text), loc(where) {}
  std::string_view format;
  std::source_location loc;
};

enum class Form { kPrint, kPrintln, kPrintf };

// Builds the line (header, text, newline) and routes it.
void Log(severity s, const std::source_location& loc, Form form, std::string_view format,
         std::span<const gotext::detail::Arg> args);
[[noreturn]] void LogFatal(const std::source_location& loc, Form form, std::string_view format,
                           std::span<const gotext::detail::Arg> args);

template <class... Rest>
std::array<gotext::detail::Arg, 1 + sizeof...(Rest)> Args(const FirstValue& first, const Rest&... rest) {
  return {first.arg, gotext::detail::MakeArg(rest)...};
}

template <class... A>
std::array<gotext::detail::Arg, sizeof...(A)> Args(const A&... args) {
  return {gotext::detail::MakeArg(args)...};
}

}  // namespace detail

// Info, Warning, Error: the values in the print form (a blank only between
// two neighbours that are both not strings), closed by a newline.
struct PrintFunc {
  severity sev;
  template <class... Rest>
  void operator()(const detail::FirstValue& first, const Rest&... rest) const {
    detail::Log(sev, first.loc, detail::Form::kPrint, {}, detail::Args(first, rest...));
  }
  void operator()(std::source_location loc = std::source_location::current()) const {
    detail::Log(sev, loc, detail::Form::kPrint, {}, {});
  }
};

namespace detail {

// Infoln, Errorln: the values separated by blanks, closed by a newline.
struct PrintlnFn {
  severity sev;
  template <class... Rest>
  void operator()(const FirstValue& first, const Rest&... rest) const {
    Log(sev, first.loc, Form::kPrintln, {}, Args(first, rest...));
  }
  void operator()(std::source_location loc = std::source_location::current()) const {
    Log(sev, loc, Form::kPrintln, {}, {});
  }
};

// Infof, Warningf, Errorf: Go's format verbs, a newline added when missing.
struct PrintfFn {
  severity sev;
  template <class... A>
  void operator()(const Format& format, const A&... args) const {
    Log(sev, format.loc, Form::kPrintf, format.format, Args(args...));
  }
};

struct FatalFn {
  template <class... Rest>
  [[noreturn]] void operator()(const FirstValue& first, const Rest&... rest) const {
    LogFatal(first.loc, Form::kPrint, {}, Args(first, rest...));
  }
  [[noreturn]] void operator()(std::source_location loc = std::source_location::current()) const {
    LogFatal(loc, Form::kPrint, {}, {});
  }
};

struct FatallnFn {
  template <class... Rest>
  [[noreturn]] void operator()(const FirstValue& first, const Rest&... rest) const {
    LogFatal(first.loc, Form::kPrintln, {}, Args(first, rest...));
  }
};

struct FatalfFn {
  template <class... A>
  [[noreturn]] void operator()(const Format& format, const A&... args) const {
    LogFatal(format.loc, Form::kPrintf, format.format, Args(args...));
  }
};

}  // namespace detail

inline constexpr PrintFunc Info{infoLog};
inline constexpr PrintFunc Warning{warningLog};
inline constexpr PrintFunc Error{errorLog};
inline constexpr detail::FatalFn Fatal{};
inline constexpr detail::PrintfFn Infof{infoLog};
inline constexpr detail::PrintfFn Warningf{warningLog};
inline constexpr detail::PrintfFn Errorf{errorLog};
inline constexpr detail::FatalfFn Fatalf{};
inline constexpr detail::PrintlnFn Infoln{infoLog};
inline constexpr detail::PrintlnFn Errorln{errorLog};
inline constexpr detail::FatallnFn Fatalln{};

// The result of V(level): Info and Infof log at INFO only when it is enabled.
class Verbose {
 public:
  explicit constexpr Verbose(bool enabled) : enabled_(enabled) {}
  bool Enabled() const { return enabled_; }

  template <class... Rest>
  void Info(const detail::FirstValue& first, const Rest&... rest) const {
    if (enabled_) detail::Log(infoLog, first.loc, detail::Form::kPrint, {}, detail::Args(first, rest...));
  }
  template <class... A>
  void Infof(const detail::Format& format, const A&... args) const {
    if (enabled_) detail::Log(infoLog, format.loc, detail::Form::kPrintf, format.format, detail::Args(args...));
  }

 private:
  bool enabled_;
};

namespace detail {
// The state V reads without a lock: verbosity and the number of vmodule patterns.
extern std::atomic<int32_t> verbosity;
extern std::atomic<int32_t> filterLength;
Verbose VSlow(int32_t level, const char* file);
}  // namespace detail

// The verbosity gate: open when the v flag is at least level, or when the
// calling source file matches a vmodule pattern with a level of at least level.
inline Verbose V(int32_t level, std::source_location loc = std::source_location::current()) {
  if (detail::verbosity.load(std::memory_order_relaxed) >= level) return Verbose(true);
  if (detail::filterLength.load(std::memory_order_relaxed) <= 0) return Verbose(false);
  return detail::VSlow(level, loc.file_name());
}

// Writes every buffered line of every open log file to disk.
void Flush();

// The calling thread's stack as the trace point writes it: a "thread <tid>
// [<name>, running]:" line, then one frame per line.
std::string Stack();

// Registers the logger's 15 flags on set, or on the process-wide
// flag::CommandLine() when set is null. Compression on rotation is switched on
// first, so that flag's default is true.
void InitFlags(utils::flag::FlagSet* set = nullptr);

// The file name and link name of a severity's log file opened at t:
// program.host.user.log.TAG.YYYYMMDD-HHMMSS.pid and program.TAG.
std::pair<std::string, std::string> LogName(std::string_view tag, const Time& t);

// Gzips path into path + ".gz" and removes path.
kopa::Error CompressAndReplace(const std::string& path);

// log_file_max_size in bytes, or MaxSize when it is 0.
uint64_t CalculateMaxSize();

// The directory the log files are written to: that of the files already
// created, else the first usable candidate (log_dir, then TMPDIR or /tmp);
// with log_file set, that file's directory.
std::string LogDirectory();

}  // namespace kopa::klog
