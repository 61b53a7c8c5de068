/*
 * Deletes old log files from one directory, judging them by the severity and date in their names
 * and by their sizes. A pass lists the directory, drops subdirectories and symbolic links, groups
 * the rest by log type, marks files in each group and unlinks the marked ones. Marking runs by age
 * first and by total size second; the size step needs the age step's ForDeletion list and needs
 * Files sorted oldest first. The groups travel between the steps as LogFilesCollection records,
 * and a pass keeps nothing for the next one.
 */
#include "logrotate/logrotate.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "klog/klog.h"
#include "platform/base/errno_text.h"
#include "platform/filepath/path.h"
#include "platform/gotext/strconv.h"
#include "platform/gotext/time_quote.h"

namespace kopa::logrotate {
namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr std::chrono::hours kDay(24);

// Empty parts are kept, so the result has at least one element: "x.INFO..1" gives "x", "INFO", ""
// and "1".
std::vector<std::string> SplitDots(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    parts.push_back(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

// The dot-separated parts of a log file name without a final "gz".
Result<std::vector<std::string>> NameParts(const std::string& name) {
  std::vector<std::string> parts = SplitDots(name);
  // The count is taken before a final "gz" is dropped, so "a.b.gz" passes and leaves two parts.
  // Callers can rely on two parts, not on three.
  if (parts.size() <= 2) return NewError("unexpected filename: " + gotext::Quote(name));
  if (parts.back() == "gz") parts.pop_back();
  return parts;
}

// An index past the end counts as no digit, which lets ParseDate probe short texts without
// checking their length first.
bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// The month must be 1 to 12, because it indexes the table; ParseDate checks it before calling.
// February has 29 days in 2024 and 2000, but 28 in 1900.
int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads text with Go's layout "20060102" at 00:00 local time; the errors are
// the texts of Go's time.ParseInLocation.
Result<Time> ParseDate(std::string_view text) {
  const std::string quoted = gotext::detail::TimeQuote(text);
  auto cannotParse = [&](std::string_view rest, std::string_view elem) {
    return NewError("parsing time " + quoted + " as \"20060102\": cannot parse " + gotext::detail::TimeQuote(rest) +
                    " as \"" + std::string(elem) + "\"");
  };
  std::string_view value = text;
  // A short text or a bad first character reports the whole text as the rest. A later bad
  // character reports what follows the first four: "2o240314" names "0314".
  if (value.size() < 4 || !IsDigit(value, 0)) return cannotParse(value, "2006");
  // Go takes the four characters before checking them.
  if (!IsDigit(value, 1) || !IsDigit(value, 2) || !IsDigit(value, 3)) return cannotParse(value.substr(4), "2006");
  const int year = std::stoi(std::string(value.substr(0, 4)));
  value.remove_prefix(4);
  int fields[2];
  const char* elems[2] = {"01", "02"};
  for (int i = 0; i < 2; ++i) {
    if (!IsDigit(value, 0) || !IsDigit(value, 1)) return cannotParse(value, elems[i]);
    fields[i] = (value[0] - '0') * 10 + (value[1] - '0');
    value.remove_prefix(2);
    // The month is checked before the day is read, so "20241300" fails on its month and not on its
    // day.
    if (i == 0 && (fields[0] < 1 || fields[0] > 12)) return NewError("parsing time " + quoted + ": month out of range");
  }
  // Left-over text is reported ahead of a bad day: "202402301" fails on the extra "1", although
  // February 30 does not exist either.
  if (!value.empty()) return NewError("parsing time " + quoted + ": extra text: " + gotext::detail::TimeQuote(value));
  if (fields[1] < 1 || fields[1] > DaysIn(fields[0], year)) {
    return NewError("parsing time " + quoted + ": day out of range");
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = fields[0] - 1;
  tm.tm_mday = fields[1];
  // -1 lets mktime work out whether daylight saving time applies on that date. With 0, a summer
  // date would come out an hour away from local midnight.
  tm.tm_isdst = -1;
  return Time::FromUnix(std::mktime(&tm)).InLocal();
}

// The date in entry stays at its default here; processFiles fills it in from the name.
struct Listed {
  DirEntry entry;
  bool logFileKind = false;  // neither a directory nor a symbolic link
};

// The directory's entries in name order, with lstat details.
Result<std::vector<Listed>> readDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return PathError("open", dir, errno);
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::vector<Listed> listed;
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st;
    // lstat describes a link itself rather than its target, which the S_ISLNK test below depends
    // on. One failure ends the listing, so Clean() returns before removing anything; the directory
    // handle is already closed by then.
    if (::lstat(path.c_str(), &st) != 0) return PathError("lstat", path, errno);
    Listed l;
    l.entry.name = name;
    l.entry.size = static_cast<int64_t>(st.st_size);
    l.logFileKind = !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
    listed.push_back(std::move(l));
  }
  return listed;
}

}  // namespace

// The map is built on the first call and shared afterwards. OTHER has no severities, so the search
// in determineLogType cannot match it; it is the fallback there.
const std::map<std::string, std::vector<std::string>>& LogTypes() {
  static const std::map<std::string, std::vector<std::string>> types = {
      {"INFO", {"INFO"}},
      {"ERROR", {"WARNING", "ERROR", "FATAL"}},
      {"CMD", {"CMD"}},
      {"OTHER", {}},
  };
  return types;
}

std::map<std::string, LogTypeConfig> ParamsToLogTypeConfig(const LogRotateParams& p) {
  auto config = [](const std::string& type, int64_t days, int64_t mb) {
    return LogTypeConfig{LogTypes().at(type), days * kDay, mb * kMiB};
  };
  std::map<std::string, LogTypeConfig> out = {
      {"INFO", config("INFO", p.InfoLogMaxDays, p.InfoLogMaxMB)},
      {"ERROR", config("ERROR", p.ErrorLogMaxDays, p.ErrorLogMaxMB)},
      {"CMD", config("CMD", p.CMDLogMaxDays, p.CMDLogMaxMB)},
      {"OTHER", config("OTHER", p.LogMaxDays, p.LogMaxMB)},
  };
  // A product is 0 here when the flag was 0, while negative values pass through unchanged. With
  // LogMaxDays 7 and InfoLogMaxDays 0, INFO gets 168 hours. For OTHER a 0 is replaced by the same
  // 0, which leaves that limit off.
  for (auto& [type, c] : out) {
    if (c.TimeToKeep.count() == 0) c.TimeToKeep = p.LogMaxDays * kDay;
    if (c.MaxSize == 0) c.MaxSize = p.LogMaxMB * kMiB;
  }
  return out;
}

// Counts from the end, so dots in the program or host part do no harm:
// "controller.mac01.admin.log.INFO.20240314-090503.812" has seven parts and the severity is at
// index 4. The second size check catches names such as "a.b.gz".
Result<std::string> getLevel(const std::string& name) {
  Result<std::vector<std::string>> parts = NameParts(name);
  if (!parts.ok()) return parts.error();
  if (parts->size() < 3) return NewError("unexpected filename: " + gotext::Quote(name));
  return (*parts)[parts->size() - 3];
}

// Takes the second part from the end, which NameParts guarantees to exist, and cuts it at the
// first dash: "20240314-090503" becomes "20240314". A part without a dash is parsed whole.
Result<Time> timeFromLogName(const std::string& name) {
  Result<std::vector<std::string>> parts = NameParts(name);
  if (!parts.ok()) return parts.error();
  std::string date = (*parts)[parts->size() - 2];
  if (size_t dash = date.find('-'); dash != std::string::npos) date.resize(dash);
  return ParseDate(date);
}

// The comparison is exact and case-sensitive, so "info" is OTHER and not INFO.
Result<std::string> determineLogType(const std::string& name) {
  Result<std::string> level = getLevel(name);
  if (!level.ok()) return level.error();
  for (const auto& [type, levels] : LogTypes()) {
    if (std::find(levels.begin(), levels.end(), *level) != levels.end()) return type;
  }
  return std::string("OTHER");
}

std::vector<LogFilesCollection> Cleaner::processFiles(const std::vector<DirEntry>& entries) const {
  std::map<std::string, LogFilesCollection> byType;
  // Every type gets a record up front, so types without files still appear in the result with
  // LogType set, as the config lookup needs.
  for (const auto& [type, levels] : LogTypes()) byType[type].LogType = type;
  for (DirEntry entry : entries) {
    Result<std::string> type = determineLogType(entry.name);
    // A failed type hands its error on as the date's error, so the single check below covers both
    // steps.
    Result<Time> date = type.ok() ? timeFromLogName(entry.name) : Result<Time>(type.error());
    if (!date.ok()) {
      // Such a name stays out of the pass rather than stopping it.
      klog::Warningf("log cleaner: failed to process file %s. error: %s", entry.name, date.error().Message());
      continue;
    }
    entry.date = *date;
    LogFilesCollection& c = byType[*type];
    c.TotalSize += entry.size;
    c.Files.push_back(std::move(entry));
  }
  std::vector<LogFilesCollection> out;
  for (auto& [type, c] : byType) {
    // Same-day files keep their name order.
    std::stable_sort(c.Files.begin(), c.Files.end(),
                     [](const DirEntry& a, const DirEntry& b) { return a.date.Before(b.date); });
    out.push_back(std::move(c));
  }
  return out;
}

void Cleaner::calculateFilesToDelete(std::vector<LogFilesCollection>& collections) const {
  const Time now = clock_.Now();
  for (LogFilesCollection& c : collections) {
    const LogTypeConfig& config = config_.at(c.LogType);
    if (config.TimeToKeep.count() > 0) {
      // Dates stand for midnight, so the time of day matters: at 2024-03-14 10:30 with 7 days the
      // cutoff is 2024-03-07 10:30. A file dated March 7 goes, one dated March 8 stays.
      const Time cutoff = now.Add(-config.TimeToKeep);
      const double days = std::chrono::duration<double, std::ratio<3600>>(config.TimeToKeep).count() / 24;
      std::vector<DirEntry> kept;
      for (DirEntry& f : c.Files) {
        if (f.date.Before(cutoff)) {
          klog::Info("Log file ", f.name, " is up for deletion because it's older than ", days, " days");
          c.ForDeletion.push_back(std::move(f));
        } else {
          kept.push_back(std::move(f));
        }
      }
      c.Files = std::move(kept);
    }
    // TotalSize still includes the files marked by age, so this is just a first gate; the loop
    // compares the reduced size. With 1000 MiB in all, 100 marked by age and a limit of 500, it
    // starts at 900, and dropping a 400 MiB file gives 500, which is within the limit.
    if (config.MaxSize > 0 && c.TotalSize > config.MaxSize) {
      c.SizeAfterDeletion = c.TotalSize;
      for (const DirEntry& f : c.ForDeletion) c.SizeAfterDeletion -= f.size;
      // The newest file of a type stays, whatever its size.
      while (c.Files.size() > 1 && c.SizeAfterDeletion > config.MaxSize) {
        // The entry is moved out before erase destroys its slot, since its size and name are still
        // needed below.
        DirEntry f = std::move(c.Files.front());
        c.Files.erase(c.Files.begin());
        c.SizeAfterDeletion -= f.size;
        klog::Info("Log file ", f.name, " is up for deletion because of size limitation. File size ", f.size / kMiB,
                   "MB Size after deletion: ", c.SizeAfterDeletion / kMiB, " MB");
        c.ForDeletion.push_back(std::move(f));
      }
    }
  }
}

kopa::Error Cleaner::Clean() {
  klog::Info("Starting log cleaning process for log dir ", logDir_);
  klog::V(2).Info("Reading files in log dir");
  Result<std::vector<Listed>> listed = readDir(logDir_);
  if (!listed.ok()) return listed.error();
  std::vector<DirEntry> files;
  for (Listed& l : *listed) {
    if (l.logFileKind) files.push_back(std::move(l.entry));
  }
  klog::V(2).Info("Processing files read from log dir");
  std::vector<LogFilesCollection> collections = processFiles(files);
  klog::V(2).Info("Calculating deletion for processed files");
  calculateFilesToDelete(collections);
  std::string failures;
  for (const LogFilesCollection& c : collections) {
    for (const DirEntry& f : c.ForDeletion) {
      // Join cleans the path, so a log directory given as "logs/./" is still reported as
      // "logs/name". A failed removal is collected and the loop carries on with the remaining
      // files.
      const std::string path = platform::filepath::Join(logDir_, f.name);
      if (::unlink(path.c_str()) == 0) {
        klog::Info("Deleted ", path);
      } else {
        if (!failures.empty()) failures += "\n";
        failures += "failed deleting file " + path + ": " + PathError("remove", path, errno).Message();
      }
    }
  }
  return failures.empty() ? kopa::Error() : NewError(failures);
}

// The Cleaner stores a reference to the clock, so a clock passed in must outlive it.
Cleaner NewCleaner(std::string logDir, const LogRotateParams& params, const Clock& clock) {
  return Cleaner(std::move(logDir), ParamsToLogTypeConfig(params), clock);
}

}  // namespace kopa::logrotate
