/*
 * Turns a log call into one finished line and delivers it to standard error and the severity
 * files. Log formats the line in a per-thread buffer without holding the logging lock, then output
 * takes mu and picks the destinations. Each file slot is a syncBuffer that collects bytes in
 * memory, rotates by size or day and may gzip the file it leaves. A detached thread flushes all
 * slots periodically, and a FATAL line flushes them before it ends the process. Code that touches
 * the slots must hold mu, and daemonMu_ must not be held while waiting for mu.
 */
#include "klog/klog.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <thread>

#include "klog/internal.h"
#include "platform/base/errno_text.h"
#include "platform/gotext/duration.h"
#include "platform/gotext/strconv.h"

namespace kopa::klog {
namespace {

constexpr char kSeverityChar[] = "IWEFC";

// Writes all of data to fd; the errno of a failure, else 0.
int WriteAll(int fd, std::string_view data) {
  // A write may take fewer bytes than asked, so the loop drops what was taken and goes on with the
  // rest; an interrupted call is simply repeated.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

void WriteStderr(std::string_view data) { (void)WriteAll(STDERR_FILENO, data); }

// Log files never follow a symbolic link planted in their place.
Result<int> OpenOrCreate(const std::string& path, bool startup) {
  // At start-up an existing file is continued, which matters for a fixed log_file; on rotation it
  // is emptied instead.
  int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (startup ? O_APPEND : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return PathError("open", path, errno);
  return fd;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  // The root directory keeps its slash: "/" and "a.log" give "/a.log", while "logs//" has been
  // trimmed to "logs" and gives "logs/a.log".
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

struct civilTime {
  int year, month, day, hour, minute, second;
};

// Part of the key of every thread's cached local time. SetClock raises it, so that the next
// conversion is done again even when the second is the same.
std::atomic<uint32_t> zoneGeneration{0};

// The local wall clock at t. The conversion is cached per thread for the
// current second, so that a header costs no zone lookup.
civilTime LocalCivil(const Time& t) {
  struct Cache {
    // A second that no real time has, so a thread's first call does convert.
    int64_t second = INT64_MIN;
    uint32_t generation = 0;
    civilTime civil{};
  };
  thread_local Cache cache;
  const int64_t second = t.Unix();
  const uint32_t generation = zoneGeneration.load(std::memory_order_relaxed);
  if (cache.second != second || cache.generation != generation) {
    std::time_t tt = static_cast<std::time_t>(second);
    std::tm tm{};
    localtime_r(&tt, &tm);
    cache.civil = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    cache.second = second;
    cache.generation = generation;
  }
  return cache.civil;
}

// Writes exactly two characters and no terminator: 7 gives "07", and higher digits are dropped, so
// 123 gives "23".
void TwoDigits(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// n digits of d ending at p + n, padded on the left with pad.
void NDigits(char* p, int n, int64_t d, char pad) {
  int j = n - 1;
  // Fills from the right: 1500 in six columns with pad '0' gives "001500". Zero does not enter
  // this loop and becomes padding alone, and a number wider than n loses its leading digits.
  for (; j >= 0 && d > 0; --j) {
    p[j] = static_cast<char>('0' + d % 10);
    d /= 10;
  }
  for (; j >= 0; --j) p[j] = pad;
}

void AppendDecimal(std::string& out, int64_t v) {
  char tmp[24];
  int i = sizeof(tmp);
  // Negated as unsigned, because INT64_MIN has no positive counterpart in int64_t. The longest
  // result, 19 digits and a sign, fits in tmp.
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  // Runs at least once, so that 0 is written as "0".
  do {
    tmp[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  if (v < 0) tmp[--i] = '-';
  out.append(tmp + i, sizeof(tmp) - static_cast<size_t>(i));
}

}  // namespace

void formatHeader(std::string& buf, severity s, std::string_view file, int line, const Time& now, int pid) {
  if (line < 0) line = 0;
  // Keeps the index into kSeverityChar in range; a severity outside info to fatal is shown with
  // the INFO letter.
  if (s > fatalLog || s < infoLog) s = infoLog;
  const civilTime c = LocalCivil(now);
  // The first 30 bytes have fixed positions, so they are filled in place and appended at once. For
  // month 3, day 7, 09:05:03 and 1500000 ns, an INFO line starts "I0307 09:05:03.001500", followed
  // by the pid right-aligned in columns 22 to 28.
  char tmp[64];
  tmp[0] = kSeverityChar[s];
  TwoDigits(tmp + 1, c.month);
  TwoDigits(tmp + 3, c.day);
  tmp[5] = ' ';
  TwoDigits(tmp + 6, c.hour);
  tmp[8] = ':';
  TwoDigits(tmp + 9, c.minute);
  tmp[11] = ':';
  TwoDigits(tmp + 12, c.second);
  tmp[14] = '.';
  NDigits(tmp + 15, 6, now.Nanosecond() / 1000, '0');
  tmp[21] = ' ';
  NDigits(tmp + 22, 7, pid, ' ');
  tmp[29] = ' ';
  buf.append(tmp, 30);
  buf.append(file);
  buf.push_back(':');
  AppendDecimal(buf, line);
  buf.append("] ");
}

namespace {

// The header's file: the base name, or with add_dir_header the last
// directory and the base name.
std::string_view HeaderFile(std::string_view path, bool addDir) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return path;
  // With addDir "src/klog/klog.cpp" gives "klog/klog.cpp". A path with a single slash, such as
  // "klog/klog.cpp", has no earlier separator to cut at and falls through to its base name. The
  // slash > 0 test keeps slash - 1 from wrapping.
  if (addDir && slash > 0) {
    size_t dirsep = path.rfind('/', slash - 1);
    if (dirsep != std::string_view::npos) return path.substr(dirsep + 1);
  }
  return path.substr(slash + 1);
}

// Line buffers are kept per thread and reused; a line logged while the
// thread's buffer is in use (from a value's String) gets one of its own, and
// a buffer grown past 64 KiB is not kept.
class LineBuffer {
 public:
  LineBuffer() {
    if (!state().busy) {
      state().busy = true;
      buf_ = &state().buf;
      buf_->clear();
    } else {
      buf_ = &own_;
    }
  }
  ~LineBuffer() {
    // A nested LineBuffer points at own_ and must leave busy alone, since the outer line is still
    // using the shared buffer.
    if (buf_ == &state().buf) {
      // Swapping with an empty string releases the memory, which clear() would keep.
      if (buf_->capacity() > 64 * 1024) std::string().swap(*buf_);
      state().busy = false;
    }
  }
  std::string& str() { return *buf_; }

 private:
  struct State {
    std::string buf;
    bool busy = false;
  };
  static State& state() {
    thread_local State s;
    return s;
  }
  std::string* buf_;
  std::string own_;
};

constexpr const char* CompilerName() {
#if defined(__clang__)
  return "clang";
#else
  return "gcc";
#endif
}

constexpr const char* PlatformName() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

constexpr const char* ArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

std::string FileHeader(const Time& now) {
  const civilTime c = LocalCivil(now);
  char created[32];
  std::snprintf(created, sizeof(created), "%04d/%02d/%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                c.second);
  std::string out = "Log file created at: ";
  out += created;
  out += "\nRunning on machine: " + host() + "\n";
  out += std::string("Binary: Built with ") + CompilerName() + " " + __VERSION__ + " for " + PlatformName() + "/" +
         ArchName() + "\n";
  out += "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n";
  return out;
}

}  // namespace

int pid() {
  // Read once and kept, as are the program, host and user names below, so that headers and file
  // names agree for the whole run.
  static const int value = static_cast<int>(::getpid());
  return value;
}

const std::string& program() {
  static const std::string value = [] {
#if defined(__GLIBC__)
    return std::string(program_invocation_short_name);
#else
    return std::string(getprogname());
#endif
  }();
  return value;
}

const std::string& host() {
  static const std::string value = [] {
    // Zero-filled and passed with one byte less than its size, so the name is terminated even if
    // it was cut.
    char name[256] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0) return std::string("unknownhost");
    std::string h(name);
    // Only the part before the first dot is kept: "node1.rack2" gives "node1".
    if (size_t dot = h.find('.'); dot != std::string::npos) h.resize(dot);
    return h;
  }();
  return value;
}

const std::string& userName() {
  static const std::string value = [] {
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    // A uid without a passwd entry is not an error for getpwuid_r: it returns 0 and leaves found
    // null, so both are tested.
    if (getpwuid_r(::getuid(), &pw, buf, sizeof(buf), &found) != 0 || found == nullptr) {
      return std::string("unknownuser");
    }
    return std::string(found->pw_name);
  }();
  return value;
}

loggingT& logging() {
  static loggingT* l = new loggingT();
  return *l;
}

loggingT::loggingT() {
  // Read now so that the first line pays nothing for them.
  (void)pid();
  (void)program();
  (void)host();
}

Time loggingT::Now() const {
  // The acquire load pairs with the release store in SetClock, so a thread that sees the new clock
  // also sees it fully built.
  if (Clock* c = clock_.load(std::memory_order_acquire)) return c->Now();
  return Time::FromSys(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

void loggingT::SetClock(Clock* clock) {
  clock_.store(clock, std::memory_order_release);
  zoneGeneration.fetch_add(1, std::memory_order_relaxed);
}

std::vector<std::string> loggingT::candidateLogDirs() const {
  std::vector<std::string> dirs;
  if (!logDir.empty()) dirs.push_back(logDir);
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. This entry is added in either case, so the list has at least
  // one directory, which LogDirectory relies on when it takes the front.
  dirs.push_back(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
  return dirs;
}

const std::vector<std::string>& loggingT::logDirs() {
  // The list is settled on first use; later changes to logDir or TMPDIR have no effect until
  // resetLogDirs is called.
  if (!logDirsBuilt_) {
    logDirs_ = candidateLogDirs();
    logDirsBuilt_ = true;
  }
  return logDirs_;
}

// Returns the file's name and the name of the link that points to the newest file of that tag. The
// stamp goes down to the second only, so two files of one process and tag made in the same second
// would share a name; syncBuffer::Write holds back rotation for that reason.
std::pair<std::string, std::string> LogName(std::string_view tag, const Time& t) {
  const civilTime c = LocalCivil(t);
  char stamp[40];
  std::snprintf(stamp, sizeof(stamp), "%04d%02d%02d-%02d%02d%02d", c.year, c.month, c.day, c.hour, c.minute,
                c.second);
  std::string name = program() + "." + host() + "." + userName() + ".log." + std::string(tag) + "." + stamp + "." +
                     std::to_string(pid());
  return {name, program() + "." + std::string(tag)};
}

Result<createdFile> create(std::string_view tag, const Time& t, bool startup) {
  loggingT& l = logging();
  // A fixed log_file is opened as given, with no directory search, no generated name and no link.
  if (!l.logFile.empty()) {
    Result<int> fd = OpenOrCreate(l.logFile, startup);
    if (!fd.ok()) return WrapError("log: unable to create log: " + fd.error().Message(), fd.error());
    return createdFile{*fd, l.logFile};
  }
  auto [name, link] = LogName(tag, t);
  // When every directory fails, only the error of the last one tried is reported.
  kopa::Error last;
  for (const std::string& dir : l.logDirs()) {
    std::string path = JoinPath(dir, name);
    Result<int> fd = OpenOrCreate(path, startup);
    if (fd.ok()) {
      // The old link has to go first, because symlink fails on a name that exists. The target is
      // the bare file name, so the link resolves inside its own directory. Failures are ignored,
      // since the log file itself is already open.
      std::string symlink = JoinPath(dir, link);
      (void)::unlink(symlink.c_str());
      (void)::symlink(name.c_str(), symlink.c_str());
      return createdFile{*fd, path};
    }
    last = fd.error();
  }
  return WrapError("log: cannot create log: " + last.Message(), last);
}

// How long after a log file could not be created the next try waits.
constexpr auto kCreationRetry = std::chrono::seconds(1);

uint64_t CalculateMaxSize() {
  const uint64_t mb = logging().logFileMaxSizeMB;
  // Megabytes to bytes: the default of 200 becomes 209715200. Zero selects MaxSize.
  return mb == 0 ? MaxSize : mb << 20;
}

Time calculateLastTimestamp() {
  loggingT& l = logging();
  // Zero days is treated as one and written back; without this the subtraction below would wrap
  // round.
  if (l.logFileDays == 0) l.logFileDays = 1;
  const civilTime c = LocalCivil(l.Now());
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  // Calendar days, so that a day of 23 or 25 hours ends at its own midnight.
  const uint64_t extra = l.logFileDays - 1;
  // mktime carries a day past the month's end into the next month: with logFileDays 3 on day 30 of
  // a 30-day month, 30 + 2 = 32 becomes day 2 of the next one. The cap keeps the cast within int.
  tm.tm_mday = c.day + static_cast<int>(std::min<uint64_t>(extra, 1'000'000));
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 59;
  // Lets mktime work out whether summer time applies on the end day, which may differ from today.
  tm.tm_isdst = -1;
  std::time_t end = std::mktime(&tm);
  if (end == static_cast<std::time_t>(-1)) return Time::FromUnix(INT64_MAX / 4);  // beyond any clock
  return Time::FromUnix(end, 999'999'999);
}

// Writes path + ".gz" and then removes path. The removal comes last, after the writes and the
// close have succeeded, so an error before it leaves the uncompressed log in place.
kopa::Error CompressAndReplace(const std::string& path) {
  int in = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return PathError("open", path, errno);
  const std::string gzPath = path + ".gz";
  int out = ::open(gzPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) {
    // Saved first, because the close below may change errno.
    int err = errno;
    ::close(in);
    return PathError("open", gzPath, err);
  }
  z_stream zs{};
  // 15 window bits plus 16: a gzip (RFC 1952) wrapper around the deflate stream.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    ::close(in);
    ::close(out);
    return NewError("gzip: cannot initialise compression");
  }
  kopa::Error err;
  std::string inBuf(64 * 1024, '\0');
  std::string outBuf(64 * 1024, '\0');
  int flush = Z_NO_FLUSH;
  while (err.ok() && flush != Z_FINISH) {
    ssize_t n = ::read(in, inBuf.data(), inBuf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = PathError("read", path, errno);
      break;
    }
    // End of input switches to Z_FINISH, and the inner loop then runs once more with no input to
    // write out what deflate still holds and the gzip trailer.
    flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = reinterpret_cast<Bytef*>(inBuf.data());
    zs.avail_in = static_cast<uInt>(n);
    // A completely filled output buffer means deflate may have more to give for the same input, so
    // it is called again until some room is left over.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(outBuf.data());
      zs.avail_out = static_cast<uInt>(outBuf.size());
      deflate(&zs, flush);
      size_t have = outBuf.size() - zs.avail_out;
      if (int werr = WriteAll(out, std::string_view(outBuf.data(), have)); werr != 0) {
        err = PathError("write", gzPath, werr);
        break;
      }
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  ::close(in);
  // close can report a delayed write failure; an earlier error is kept in preference to it.
  if (::close(out) != 0 && err.ok()) err = PathError("close", gzPath, errno);
  if (!err.ok()) return err;
  if (::unlink(path.c_str()) != 0) return PathError("remove", path, errno);
  return kopa::Error();
}

syncBuffer::~syncBuffer() {
  // Does not write buf_. A buffer that createFiles drops after a failed first open holds no lines
  // yet.
  if (fd_ >= 0) ::close(fd_);
}

kopa::Error syncBuffer::Flush() {
  if (buf_.empty()) return kopa::Error();
  if (fd_ < 0) return NewError("write " + path_ + ": file already closed");
  int err = WriteAll(fd_, buf_);
  // Emptied even after a failed write, since part of the bytes may already be in the file and a
  // second attempt would repeat them.
  buf_.clear();
  return err == 0 ? kopa::Error() : PathError("write", path_, err);
}

kopa::Error syncBuffer::Sync() {
  if (fd_ < 0) return kopa::Error();
  return ::fsync(fd_) == 0 ? kopa::Error() : PathError("sync", path_, errno);
}

void syncBuffer::Write(std::string_view data, const Time& now) {
  // A file opened in the same second would get the same name and truncate
  // this one; the rotation waits for the next second.
  const bool sameName = logger_->logFile.empty() && now.Unix() == openedSecond_;
  // The line itself counts: with a limit of 209715200 and 209715100 bytes written, a line of 100
  // bytes reaches the limit and goes to the next file.
  const bool due = (nbytes_ + data.size() >= maxbytes_ || now.After(lastTimestamp_)) && !sameName;
  // A slot without an open file tries again here too, but not before mayCreate allows it.
  if ((due || fd_ < 0) && logger_->mayCreate()) {
    if (kopa::Error err = rotateFile(now, false); !err.ok()) logger_->createFailed(err);
  }
  // Reached when a fixed log_file was closed for rotation and could not be opened again; the line
  // then goes to standard error.
  if (fd_ < 0) return WriteStderr(data);
  kopa::Error err;
  // Flushing before the line is added keeps the buffer within its size and the lines in order.
  if (buf_.size() + data.size() > kBufferSize) err = Flush();
  if (err.ok()) {
    // A line this long bypasses the buffer. Nothing buffered can be overtaken: with even one byte
    // waiting, the sum would have passed 262144 and been flushed above.
    if (data.size() >= kBufferSize) {
      if (fd_ < 0) {
        err = NewError("write " + path_ + ": file already closed");
      } else if (int werr = WriteAll(fd_, data); werr != 0) {
        err = PathError("write", path_, werr);
      }
    } else {
      buf_.append(data);
    }
  }
  if (!err.ok()) {
    // Returns only while the exit hook is set; the line is then not counted in nbytes_.
    logger_->exit(err);
    return;
  }
  nbytes_ += data.size();
}

void syncBuffer::closeFile() {
  if (fd_ < 0) return;
  (void)Flush();
  ::close(fd_);
  // Marks the slot as closed, so that Write notices if the following open fails.
  fd_ = -1;
  // path_ still names the file just closed, because rotateFile sets the new path afterwards.
  if (logger_->compressOnRotate) (void)CompressAndReplace(path_);
}

kopa::Error syncBuffer::rotateFile(const Time& now, bool startup) {
  // A file of a new name is opened before the current one closes, so that
  // the current one goes on when it cannot be; the one log_file is made
  // again in place.
  const bool inPlace = !logger_->logFile.empty();
  if (inPlace) closeFile();
  Result<createdFile> created = create(severityName[static_cast<size_t>(sev_)], now, startup);
  if (!created.ok()) return created.error();
  if (!inPlace) closeFile();
  fd_ = created->fd;
  path_ = created->path;
  openedSecond_ = now.Unix();
  nbytes_ = 0;
  if (startup) {
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
      kopa::Error cause = PathError("stat", path_, errno);
      return WrapError("file stat could not get fileinfo: " + cause.Message(), cause);
    }
    // A file continued from an earlier run counts with the size it already has, so the limit
    // applies to the file and not to this run.
    nbytes_ = static_cast<uint64_t>(st.st_size);
  }
  // Ends the failing state, so that a later failure is reported again.
  logger_->created();
  lastTimestamp_ = calculateLastTimestamp();
  buf_.clear();
  buf_.reserve(kBufferSize);
  if (logger_->skipLogHeaders) return kopa::Error();
  const std::string header = FileHeader(now);
  // A file made that cannot be written ends the process, as any write error.
  if (int err = WriteAll(fd_, header); err != 0) logger_->exit(PathError("write", path_, err));
  // The header goes straight to the descriptor and not through buf_, but it still counts toward
  // the size limit.
  nbytes_ += header.size();
  return kopa::Error();
}

bool loggingT::mayCreate() const { return std::chrono::steady_clock::now() >= nextCreation_; }

void loggingT::createFailed(const kopa::Error& err) {
  // Every failure moves the next try on by a second, while the message below is printed only for
  // the first failure of a series. The steady clock keeps the wait independent of changes to the
  // wall clock.
  nextCreation_ = std::chrono::steady_clock::now() + kCreationRetry;
  if (creationFailing_) return;
  creationFailing_ = true;
  WriteStderr(err.Message() + "; lines go to the files open and to standard error until it can be\n");
}

void loggingT::created() { creationFailing_ = false; }

kopa::Error loggingT::createFiles(severity s) {
  const Time now = Now();
  // Opens the slot of s and the ones below it, down to INFO or the first that is already open. If
  // one fails, the slots opened before it stay in use.
  for (severity sev = s; sev >= infoLog && file[sev] == nullptr; --sev) {
    auto sb = std::make_unique<syncBuffer>(this, sev, CalculateMaxSize());
    if (kopa::Error err = sb->rotateFile(now, true); !err.ok()) return err;
    file[sev] = std::move(sb);
  }
  startFlushDaemon();
  return kopa::Error();
}

void loggingT::output(severity s, std::string& line, std::string_view fileName, int lineNo, bool alsoToStderrCall,
                      const Time& now) {
  // Held until the line has reached every destination, so that lines of different threads do not
  // mix and have one order in all files.
  std::unique_lock lock(mu);
  if (traceSet.load(std::memory_order_relaxed) && trace.match(fileName, lineNo)) line += stacks(false);
  if (toStderr) {
    WriteStderr(line);
  } else {
    const bool toStderrToo = alsoToStderrCall || alsoToStderr || s >= stderrThreshold.load();
    if (toStderrToo) WriteStderr(line);
    // One file, the INFO slot's, takes every severity when log_file is set.
    const severity slot = !logFile.empty() ? infoLog : (s >= infoLog && s < numSeverity) ? s : infoLog;
    // A file that cannot be created (no room, no files left) ends nothing:
    // the line goes to the files open, and to standard error, until it can.
    if (file[slot] == nullptr && mayCreate()) {
      if (kopa::Error err = createFiles(slot); !err.ok()) createFailed(err);
    }
    // The line has no file of its own and has not gone to standard error yet, so it is written
    // there rather than lost.
    if (file[slot] == nullptr && !toStderrToo) WriteStderr(line);
    if (!logFile.empty()) {
      if (file[infoLog] != nullptr) file[infoLog]->Write(line, now);
    } else {
      if (oneOutput || slot == cmdLog) {
        if (file[slot] != nullptr) file[slot]->Write(line, now);
      } else {
        // Lower severities receive the line as well: an ERROR line is written to the ERROR,
        // WARNING and INFO files, so the INFO file shows it in context.
        for (severity sev = slot; sev >= infoLog; --sev) {
          if (file[sev] != nullptr) file[sev]->Write(line, now);
        }
      }
    }
  }
  // Only after the line itself is written; this call does not return.
  if (s == fatalLog) fatalEnd(alsoToStderrCall, lock, now);
}

void loggingT::fatalEnd(bool alsoToStderrCall, std::unique_lock<std::mutex>& lock, const Time& now) {
  const std::string trace = stacks(true);
  if (toStderr || alsoToStderr || stderrThreshold.load() <= fatalLog || alsoToStderrCall) WriteStderr(trace);
  // From here on a write error is reported but does not end the process with 2.
  exitHook = [](const kopa::Error&) {};
  for (severity sev = fatalLog; sev >= infoLog; --sev) {
    if (file[sev] != nullptr) file[sev]->Write(trace, now);
  }
  // timeoutFlush flushes in another thread that needs mu. With the lock still held here, that
  // thread could not start and the full ten seconds would pass without a flush.
  lock.unlock();
  timeoutFlush(std::chrono::seconds(10));
  // _exit runs no exit handlers and does not flush stdio, so open C streams are flushed here.
  std::fflush(nullptr);
  _exit(255);
}

void loggingT::exit(const kopa::Error& err) {
  WriteStderr("log: exiting because of error: " + err.Message() + "\n");
  // With the hook set this function returns, so its callers must be ready to go on after it.
  if (exitHook) {
    exitHook(err);
    return;
  }
  // Not lockAndFlushAll: the caller already holds mu, and std::mutex cannot be locked twice by one
  // thread.
  flushAll();
  std::fflush(nullptr);
  _exit(2);
}

void loggingT::flushAll() {
  // CMD lines have a file of their own; it is flushed with the others.
  for (severity s = numSeverity - 1; s >= infoLog; --s) {
    if (file[s] != nullptr) {
      (void)file[s]->Flush();
      (void)file[s]->Sync();
    }
  }
}

void loggingT::lockAndFlushAll() {
  std::lock_guard lock(mu);
  flushAll();
}

void loggingT::setFlushPeriod(std::chrono::nanoseconds period) {
  std::lock_guard lock(daemonMu_);
  flushPeriod_ = period;
  // Wakes the flush thread, which flushes once and then waits with the new period.
  daemonCv_.notify_all();
}

void loggingT::startFlushDaemon() {
  std::lock_guard lock(daemonMu_);
  // Called after each successful createFiles, so later calls must not start a second thread.
  if (daemonStarted_) return;
  daemonStarted_ = true;
  // Lives as long as the process, like the logger it flushes.
  std::thread([this] {
    std::unique_lock lk(daemonMu_);
    while (true) {
      daemonCv_.wait_for(lk, flushPeriod_);
      // daemonMu_ is released before mu is taken. startFlushDaemon takes them the other way round,
      // with mu already held by output, so keeping both here could deadlock.
      lk.unlock();
      lockAndFlushAll();
      lk.lock();
    }
  }).detach();
}

void timeoutFlush(std::chrono::nanoseconds timeout) {
  // Shared with the thread, because after a timeout this function returns while the detached
  // thread may still have to set the promise.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([done] {
    logging().lockAndFlushAll();
    done->set_value();
  }).detach();
  if (finished.wait_for(timeout) == std::future_status::timeout) {
    WriteStderr("klog: Flush took longer than " + gotext::FormatDuration(timeout) + "\n");
  }
}

void Flush() { logging().lockAndFlushAll(); }

std::string LogDirectory() {
  loggingT& l = logging();
  std::lock_guard lock(l.mu);
  // The directory part of a path: "app.log" gives ".", "/app.log" gives "/", and "logs/app.log"
  // gives "logs".
  auto dirOf = [](const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string(".");
    return slash == 0 ? std::string("/") : path.substr(0, slash);
  };
  if (!l.logFile.empty()) return dirOf(l.logFile);
  // The directory of a file in use comes before the candidate list, since create may have passed
  // over the first candidates. Empty slots give a null from the cast and are skipped.
  for (const auto& f : l.file) {
    if (auto* sb = dynamic_cast<const syncBuffer*>(f.get()); sb != nullptr && !sb->path().empty()) {
      return dirOf(sb->path());
    }
  }
  // Before the first file the directories are not fixed yet: the first usable one.
  const std::vector<std::string> dirs = l.logDirsFixed() ? l.logDirs() : l.candidateLogDirs();
  for (const std::string& dir : dirs) {
    struct stat st;
    // Creating a file in a directory needs both write and search permission on it.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir.c_str(), W_OK | X_OK) == 0) return dir;
  }
  return dirs.front();
}

namespace {

// The length of the Multiline that ends the line, 0 when none does.
size_t ownMultiline(std::string_view line, std::span<const gotext::detail::Arg> args) {
  // The argument's type is recognised by the address of its operations table, which must match
  // before the cast below is valid.
  if (args.empty() || args.back().ops != &gotext::detail::kOps<Multiline>) return 0;
  const std::string& text = static_cast<const Multiline*>(args.back().value)->text;
  // If the format puts other text after the value, the line does not end with it; the result is
  // then 0 and the whole text is escaped.
  return line.ends_with(text) ? text.size() : 0;
}

// Escapes the control characters, other unprintable runes and invalid UTF-8
// of the line's text from textStart, apart from the program's own multi-line
// text at its end (ownText bytes) or else the newline that ends it.
void escapeUnprintable(std::string& buf, size_t textStart, size_t ownText) {
  size_t end = buf.size() - ownText;
  if (ownText == 0 && end > textStart && buf[end - 1] == '\n') --end;
  size_t first = textStart;
  while (first < end) {
    const auto c = static_cast<unsigned char>(buf[first]);
    // Stops at the first byte that is not printable ASCII, so a plain line returns below without a
    // copy. Bytes from 0x80 up stop it too, and gotext then decides which of them to escape.
    if (c < 0x20 || c >= 0x7F) break;
    ++first;
  }
  if (first == end) return;
  std::string escaped;
  gotext::AppendEscapedUnprintable(escaped, std::string_view(buf).substr(first, end - first));
  buf.replace(first, end - first, escaped);
}

}  // namespace

namespace detail {

void Log(severity s, const std::source_location& loc, Form form, std::string_view format,
         std::span<const gotext::detail::Arg> args) {
  loggingT& l = logging();
  LineBuffer lb;
  std::string& buf = lb.str();
  const std::string_view file = HeaderFile(loc.file_name(), l.addDirHeader);
  const int line = static_cast<int>(loc.line());
  // One reading serves the header, the name of a rotated file and the rotation test in
  // syncBuffer::Write, so a line and its file agree on the time.
  const Time now = l.Now();
  if (!l.skipHeaders) formatHeader(buf, s, file, line, now, pid());
  // Escaping begins here, after the header, which stays as formatted.
  const size_t textStart = buf.size();
  // The values are formatted before output takes mu, so a value whose String logs a line itself
  // does not deadlock; that inner line gets its own LineBuffer.
  gotext::Printer printer(buf);
  switch (form) {
    case Form::kPrint:
      printer.DoPrint(args);
      break;
    case Form::kPrintln:
      printer.DoPrintln(args);
      break;
    case Form::kPrintf:
      printer.DoPrintf(format, args);
      break;
  }
  escapeUnprintable(buf, textStart, ownMultiline(buf, args));
  // Every line handed to output ends in a newline, also one whose message was empty.
  if (buf.empty() || buf.back() != '\n') buf.push_back('\n');
  l.output(s, buf, file, line, false, now);
}

void LogFatal(const std::source_location& loc, Form form, std::string_view format,
              std::span<const gotext::detail::Arg> args) {
  Log(fatalLog, loc, form, format, args);
  std::abort();  // not reached: the FATAL end exits
}

}  // namespace detail

}  // namespace kopa::klog
