/*
 * Decides which V call sites log, and parses and prints the flag values that steer this. VSlow
 * answers for one source file from a lock-free cache; on a miss it takes the logging lock,
 * computes the level with setV and stores it. The flag setters check their text before they change
 * anything, so a refused value leaves the old one in force. Those for verbosity and vmodule then
 * publish through setVState, which swaps in an empty cache when the pattern list is replaced.
 * InitFlags ties the settings to a flag set, with the logger's own fields as storage.
 */
#include "klog/verbosity.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include "klog/internal.h"
#include "platform/filepath/match.h"
#include "platform/gotext/strconv.h"

namespace kopa::klog {
namespace detail {

std::atomic<int32_t> verbosity{0};
std::atomic<int32_t> filterLength{0};

}  // namespace detail
namespace {

Level verbosityFlag;

// The per-call-site cache of V: source file (as the call site names it) to
// level. Lookups take no lock: every slot is written once, its level before
// its key. A new vmodule list gets a fresh table; the old ones are kept, since
// a reader may still be inside one (vmodule changes only with its flag).
class vmapTable {
 public:
  static constexpr size_t kSlots = 1024;
  static constexpr size_t kProbes = 32;

  // Keys are compared by address, not by text, so a name must stay in memory as long as the table,
  // as a string literal does. The same name at two addresses takes two slots.
  bool find(const char* file, int32_t& level) const {
    for (size_t i = 0, h = hash(file); i < kProbes; ++i) {
      const Slot& slot = slots_[(h + i) % kSlots];
      const char* key = slot.file.load(std::memory_order_acquire);
      // Slots are never emptied and insert takes the first free one, so a free slot proves that
      // the key is absent.
      if (key == nullptr) return false;
      if (key == file) {
        level = slot.level.load(std::memory_order_relaxed);
        return true;
      }
    }
    return false;
  }

  // Under the logging lock. A full neighbourhood leaves the site uncached.
  void insert(const char* file, int32_t level) {
    for (size_t i = 0, h = hash(file); i < kProbes; ++i) {
      Slot& slot = slots_[(h + i) % kSlots];
      if (slot.file.load(std::memory_order_relaxed) == nullptr) {
        slot.level.store(level, std::memory_order_relaxed);
        // The release store pairs with the acquire load in find: a reader that sees the key also
        // sees its level.
        slot.file.store(file, std::memory_order_release);
        return;
      }
    }
  }

 private:
  struct Slot {
    std::atomic<const char*> file{nullptr};
    std::atomic<int32_t> level{0};
  };
  static size_t hash(const char* p) {
    auto v = reinterpret_cast<uintptr_t>(p);
    // The low three address bits are dropped, so 0x1000 and 0x1007 start at the same slot. After
    // the shift, % kSlots picks bits 40 to 49 of the product, which depend on many address bits.
    return static_cast<size_t>((v >> 3) * 0x9E3779B97F4A7C15ULL >> 40);
  }
  Slot slots_[kSlots];
};

struct vmapState {
  std::atomic<vmapTable*> current{new vmapTable()};
  std::vector<std::unique_ptr<vmapTable>> retired;
};

vmapState& vmap() {
  // Never destroyed, so a call site that logs during static destruction still finds a table.
  static vmapState* state = new vmapState();
  return *state;
}

bool isLiteral(std::string_view pattern) { return pattern.find_first_of("\\*?[]") == std::string_view::npos; }

const char kVmoduleSyntax[] = "syntax error: expect comma-separated list of filename=N";
const char kTraceSyntax[] = "syntax error: expect file.cpp:234";

// The parts are views into text, which must outlive them. Empty parts are kept: "a=1,,b=2," gives
// a=1, an empty part, b=2 and another empty part, and empty text gives one empty part.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

bool modulePat::match(std::string_view file) const {
  if (literal) return file == pattern;
  Result<bool> matched = platform::filepath::Match(pattern, file);
  return matched.ok() && *matched;  // a malformed pattern matches nothing
}

// When setFilter is false the filter argument is ignored and the installed list stays.
void setVState(int32_t verbosity, std::vector<modulePat> filter, bool setFilter) {
  loggingT& l = logging();
  // Off first, so that V never sees a verbosity with the wrong filter.
  detail::verbosity.store(0);
  detail::filterLength.store(0);
  if (setFilter) {
    l.vmodule.filter = std::move(filter);
    vmapState& state = vmap();
    // The old table keeps its memory for the life of the process, about 16 KiB on a 64-bit build,
    // so frequent vmodule changes add up.
    state.retired.emplace_back(state.current.exchange(new vmapTable()));
  }
  detail::filterLength.store(static_cast<int32_t>(l.vmodule.filter.size()));
  detail::verbosity.store(verbosity);
}

int32_t setV(std::string_view file) {
  // The directory goes first, so that a dot in it cannot cut the name: "/src/v1.2/store" gives
  // store. Only the last extension is removed: "a.b.cpp" gives a.b.
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  if (size_t dot = file.rfind('.'); dot != std::string_view::npos) file = file.substr(0, dot);
  for (const modulePat& pat : logging().vmodule.filter) {
    if (pat.match(file)) return pat.level;
  }
  return 0;
}

namespace detail {

Verbose VSlow(int32_t level, const char* file) {
  int32_t found = 0;
  if (vmap().current.load(std::memory_order_acquire)->find(file, found)) return Verbose(found >= level);
  loggingT& l = logging();
  std::lock_guard lock(l.mu);
  // Looked up again under the lock: another thread may have filled the slot meanwhile, or a new
  // list may have replaced the table. setVState runs under the same lock, so table and patterns
  // belong together here.
  vmapTable* table = vmap().current.load(std::memory_order_acquire);
  if (!table->find(file, found)) {
    found = setV(file);
    table->insert(file, found);
  }
  return Verbose(found >= level);
}

}  // namespace detail

kopa::Error Level::Set(const std::string& text) {
  Result<int64_t> v = gotext::ParseInt(text, 10, 32);
  if (!v.ok()) return v.error();
  loggingT& l = logging();
  std::lock_guard lock(l.mu);
  setVState(static_cast<int32_t>(*v), l.vmodule.filter, false);
  return kopa::Error();
}

std::string Level::String() const { return gotext::FormatInt(get()); }

kopa::Error moduleSpec::Set(const std::string& text) {
  std::vector<modulePat> parsed;
  for (std::string_view item : Split(text, ',')) {
    if (item.empty()) continue;
    std::vector<std::string_view> patLev = Split(item, '=');
    // "a=b=1" splits into three parts and "a" into one; both are refused, as is an empty name or
    // level.
    if (patLev.size() != 2 || patLev[0].empty() || patLev[1].empty()) return NewError(kVmoduleSyntax);
    Result<int64_t> v = gotext::ParseInt(patLev[1], 10, 32);
    if (!v.ok()) return NewError(kVmoduleSyntax);
    if (*v < 0) return NewError("negative value for vmodule level");
    if (*v == 0) continue;  // harmless, but not worth a pattern
    parsed.push_back({std::string(patLev[0]), isLiteral(patLev[0]), static_cast<int32_t>(*v)});
  }
  std::lock_guard lock(logging().mu);
  // The current verbosity is passed back in because setVState stores both; reading it under the
  // lock keeps a concurrent change from being lost.
  setVState(detail::verbosity.load(), std::move(parsed), true);
  return kopa::Error();
}

std::string moduleSpec::String() const {
  std::lock_guard lock(logging().mu);
  std::string out;
  for (size_t i = 0; i < filter.size(); ++i) {
    if (i > 0) out += ',';
    out += filter[i].pattern + "=" + gotext::FormatInt(filter[i].level);
  }
  return out;
}

bool traceLocation::match(std::string_view f, int64_t l) const {
  if (line != l) return false;
  if (size_t slash = f.rfind('/'); slash != std::string_view::npos) f.remove_prefix(slash + 1);
  return file == f;
}

kopa::Error traceLocation::Set(const std::string& text) {
  loggingT& l = logging();
  if (text.empty()) {
    std::lock_guard lock(l.mu);
    file.clear();
    line = 0;
    l.traceSet.store(false);
    return kopa::Error();
  }
  std::vector<std::string_view> fields = Split(text, ':');
  if (fields.size() != 2 || fields[0].find('.') == std::string_view::npos) return NewError(kTraceSyntax);
  Result<int64_t> v = gotext::Atoi(fields[1]);
  if (!v.ok()) return NewError(kTraceSyntax);
  if (*v <= 0) return NewError("negative or zero value for level");
  std::lock_guard lock(l.mu);
  file = std::string(fields[0]);
  line = *v;
  l.traceSet.store(true);
  return kopa::Error();
}

std::string traceLocation::String() const {
  std::lock_guard lock(logging().mu);
  return file + ":" + gotext::FormatInt(line);
}

int severityByName(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (size_t i = 0; i < severityName.size(); ++i) {
    if (severityName[i] == upper) return static_cast<int>(i);
  }
  return -1;
}

kopa::Error severityFlag::Set(const std::string& text) {
  severity threshold;
  // Names are tried first; other text must be a number, which need not belong to a named severity,
  // so 77 and -4 are accepted.
  if (int byName = severityByName(text); byName >= 0) {
    threshold = byName;
  } else {
    Result<int64_t> v = gotext::ParseInt(text, 10, 32);
    if (!v.ok()) return v.error();
    threshold = static_cast<severity>(*v);
  }
  threshold_->store(threshold);
  return kopa::Error();
}

std::string severityFlag::String() const { return gotext::FormatInt(threshold_->load()); }

void InitFlags(utils::flag::FlagSet* set) {
  namespace flag = utils::flag;
  flag::FlagSet& fs = set != nullptr ? *set : flag::CommandLine();
  loggingT& l = logging();
  // Static because the flag set refers to it when it parses, after this function has returned.
  static severityFlag threshold(&l.stderrThreshold);
  fs.StringVar(&l.logDir, "log_dir", l.logDir, "If non-empty, write log files in this directory");
  fs.StringVar(&l.logFile, "log_file", l.logFile, "If non-empty, use this log file");
  fs.Uint64Var(&l.logFileMaxSizeMB, "log_file_max_size", l.logFileMaxSizeMB,
               "Defines the maximum size a log file can grow to. Unit is megabytes. If the value is 0, the maximum "
               "file size is unlimited.");
  fs.Uint64Var(&l.logFileDays, "log_file_max_days", l.logFileDays,
               "Defines the maximum calendar days a log file can include. Minimum is 1.");
  fs.BoolVar(&l.toStderr, "logtostderr", l.toStderr, "log to standard error instead of files");
  fs.BoolVar(&l.alsoToStderr, "alsologtostderr", l.alsoToStderr, "log to standard error as well as files");
  fs.Var(&verbosityFlag, "v", "number for the log level verbosity");
  fs.BoolVar(&l.addDirHeader, "add_dir_header", l.addDirHeader,
             "If true, adds the file directory to the header of the log messages");
  fs.BoolVar(&l.skipHeaders, "skip_headers", l.skipHeaders, "If true, avoid header prefixes in the log messages");
  fs.BoolVar(&l.oneOutput, "one_output", l.oneOutput,
             "If true, only write logs to their native severity level (vs also writing to each lower severity "
             "level)");
  fs.BoolVar(&l.skipLogHeaders, "skip_log_headers", l.skipLogHeaders,
             "If true, avoid headers when opening log files");
  fs.Var(&threshold, "stderrthreshold", "logs at or above this threshold go to stderr");
  fs.Var(&l.vmodule, "vmodule", "comma-separated list of pattern=N settings for file-filtered logging");
  fs.Var(&l.trace, "log_backtrace_at", "when logging hits line file:N, emit a stack trace");
  // Assigned before the registration that passes it as the default; compression is thus on after
  // this call even if nothing is parsed.
  l.compressOnRotate = true;
  fs.BoolVar(&l.compressOnRotate, "klog_compress_on_rotate", l.compressOnRotate,
             "Set to true to compress each time a file rotates");
}

}  // namespace kopa::klog
