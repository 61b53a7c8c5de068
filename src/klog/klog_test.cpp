/*
 * Tests the logger from the outside: a test parses flags as start-up would, logs a few lines, then
 * compares the exact bytes found in the log directory or on standard error. The fixture supplies
 * what makes those bytes predictable, namely a fixed time zone, a clock that moves when a test
 * moves it, and a fresh directory. Since file names and headers derive from that clock, tests can
 * compute the expected name with LogName and the expected prefix with Header. Behaviour that ends
 * the process or needs its own limits runs in a child program, judged by exit status, standard
 * error and files.
 */
#include "klog/bounded.h"
#include "klog/klog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "klog/internal.h"
#include "klog/testing.h"
#include "support/subprocess.h"
#include "utils/flag/flags.h"

namespace kopa::klog {

// The gate of this file, for the vmodule tests.
bool GateInKlogTest(int32_t level) { return V(level).Enabled(); }

namespace {

namespace fs = std::filesystem;
using utils::flag::FlagSet;

// A local wall-clock time in the test's zone (Europe/Berlin).
Time Local(int y, int mo, int d, int h, int mi, int s, int64_t nanos = 0) {
  // std::tm counts years from 1900 and months from 0, so 14 March 2024 is stored as 124, 2, 14.
  // The zone comes from TZ, so the result is right only once SetUpTestSuite has run.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime decide whether summer time applies. The daylight-saving test
  // depends on it: 30 March 2024 is UTC+1 in Berlin and 1 April is UTC+2, and a fixed 0 or 1 would
  // shift one of them by an hour.
  tm.tm_isdst = -1;
  return Time::FromUnix(std::mktime(&tm), nanos);
}

// A file that is missing or cannot be opened reads as "", the same as an empty one, so tests that
// care about the difference ask fs::exists as well.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Pads the process id on the left to seven columns as the header does: 812 becomes four spaces and
// 812. The size check keeps the unsigned subtraction from wrapping when the id is longer than
// seven digits.
std::string Pid7() {
  std::string p = std::to_string(::getpid());
  return std::string(p.size() < 7 ? 7 - p.size() : 0, ' ') + p;
}

// Logs text at severity s from a known line; returns the line.
int LogAt(severity s, const std::string& text) {
  // current() is evaluated here in the body and not as a default argument, so the header names
  // this line whoever calls. That lets table-driven tests log from a loop and still know the line
  // number to expect.
  const auto loc = std::source_location::current();
  detail::Log(s, loc, detail::Form::kPrint, {}, detail::Args(text));
  return static_cast<int>(loc.line());
}

// Holds what the logger borrows during a test: the clock, the directory and the flag set. The
// logger's state is global to the process, so it is reset on both sides of each test to keep flags
// and open files from leaking into the next one.
class KlogTest : public ::testing::Test {
 protected:
  // Runs before the first fixture object is built. That order matters because the initializer of
  // clock_ already calls Local, which needs the Berlin zone.
  static void SetUpTestSuite() {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
  void SetUp() override {
    testing::Reset();
    testing::SetClock(&clock_);
  }
  // clock_ is destroyed with the fixture right after this, so the logger must be given another
  // clock here or it would keep a dangling pointer.
  void TearDown() override {
    testing::Reset();
    testing::SetClock(nullptr);
  }

  // Parses logger flags as start-up does; the log directory is the test's.
  void UseFlags(std::vector<std::string> args, bool withLogDir = true) {
    // The set is a member because it must outlive this call: the threading test parses further
    // flags through it while lines are being logged.
    set_ = std::make_unique<FlagSet>("test", utils::flag::ContinueOnError);
    InitFlags(set_.get());
    // Goes in front of the test's own flags, so those are parsed after it. A test that needs a
    // different directory passes withLogDir as false instead.
    if (withLogDir) args.insert(args.begin(), "-log_dir=" + dir_.path());
    kopa::Error err = set_->Parse(args);
    // An ASSERT returns from this helper alone, so a parse error marks the test as failed but the
    // caller still runs on.
    ASSERT_TRUE(err.ok()) << err.Message();
  }

  // Regular files of the log directory and their contents.
  std::map<std::string, std::string> Files() {
    // Lines are buffered, so without the flush the files could be read before their last lines
    // arrive.
    Flush();
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      // is_regular_file follows links, so the link to the current log would be counted as a second
      // file without the is_symlink check.
      if (e.is_regular_file() && !e.is_symlink()) files[e.path().filename()] = ReadFile(e.path());
    }
    return files;
  }

  // The content of a severity's file through its link, or "" without one.
  std::string Content(severity s) {
    Flush();
    std::string link = dir_.path() + "/" + program() + "." + std::string(severityName[s]);
    if (!fs::is_symlink(link)) return "";
    return ReadFile(link);
  }

  // The default time is the one clock_ starts at: 120000 ns are 120 microseconds, printed as
  // 000120. A test that moves the clock must pass its own time.
  std::string Header(char letter, int line, const std::string& time = "0314 09:05:03.000120") {
    return std::string(1, letter) + time + " " + Pid7() + " klog_test.cpp:" + std::to_string(line) + "] ";
  }

  FakeClock clock_{Local(2024, 3, 14, 9, 5, 3, 120000)};
  kopa::testing::TempDir dir_;
  std::unique_ptr<FlagSet> set_;
};

struct HeaderCase {
  severity s;
  std::string file;
  int line;
  Time time;
  int pid;
  std::string want;
};

TEST(BoundedTest, LongTextKeepsItsStartAndLength) {
  // A character of several bytes is needed to show that the cut respects character borders and
  // does not simply stop at byte 256.
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string text, want;
  };
  // Up to 256 bytes pass unchanged; longer text is cut and followed by its full length. With 255
  // letters before the three-byte character, byte 256 would fall inside it, so the cut moves back
  // to 255 and the note says 259, the length of the input. With 253 letters the character ends
  // exactly at 256 and stays.
  const std::vector<Case> cases = {
      {"", ""},
      {std::string(256, 'a'), std::string(256, 'a')},
      {std::string(257, 'a'), std::string(256, 'a') + "... (257 bytes)"},
      {std::string(7 << 20, 'k'), std::string(256, 'k') + "... (7340032 bytes)"},
      // A character across the bound is left out whole.
      {std::string(255, 'a') + euro + "b", std::string(255, 'a') + "... (259 bytes)"},
      {std::string(254, 'a') + euro + "b", std::string(254, 'a') + "... (258 bytes)"},
      {std::string(253, 'a') + euro + "b", std::string(253, 'a') + euro + "... (257 bytes)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Bounded(c.text), c.want) << c.text.size();
  }
}

// Calls formatHeader directly, since a real log call could not supply these process ids, lines and
// severities.
TEST_F(KlogTest, HeaderBytes) {
  const Time march = Time::FromUnix(1710403503, 120'000);  // 2024-03-14 08:05:03.000120 UTC
  const Time summer = Time::FromUnix(1719784800);          // 2024-06-30 22:00 UTC, 00:00 in Berlin
  const Time december = Time::FromUnix(1733093999, 999'999'999);
  // The odd rows fix the edges: an id of eight digits keeps its last seven (12345678 gives
  // 2345678), a negative line prints as 0, and severity 99 gets the letter I. 999'999'999 ns print
  // as 999999, cut and not rounded, so the second does not carry over. The summer time is 22:00
  // UTC and prints as midnight of the next day, which shows that the date is local too.
  const std::vector<HeaderCase> cases = {
      {warningLog, "store", 88, march, 812, "W0314 09:05:03.000120     812 store:88] "},
      {infoLog, "a.cpp", 1, march, 1, "I0314 09:05:03.000120       1 a.cpp:1] "},
      {errorLog, "a.cpp", 1234567, summer, 1234567, "E0701 00:00:00.000000 1234567 a.cpp:1234567] "},
      {fatalLog, "a.cpp", 0, december, 12345678, "F1201 23:59:59.999999 2345678 a.cpp:0] "},
      {infoLog, "neg.cpp", -7, march, 99, "I0314 09:05:03.000120      99 neg.cpp:0] "},
      {cmdLog, "cmd.cpp", 5, march, 4242, "I0314 09:05:03.000120    4242 cmd.cpp:5] "},
      {99, "x.cpp", 5, march, 4242, "I0314 09:05:03.000120    4242 x.cpp:5] "},
      {errorLog, "dir/x.cpp", 10, march, 123456, "E0314 09:05:03.000120  123456 dir/x.cpp:10] "},
  };
  for (const HeaderCase& c : cases) {
    std::string buf;
    formatHeader(buf, c.s, c.file, c.line, c.time, c.pid);
    EXPECT_EQ(buf, c.want);
  }
}

TEST_F(KlogTest, TextFormsInTheInfoFile) {
  // A threshold of 5 lies above the highest severity, CMD at 4, so with alsologtostderr off
  // nothing reaches standard error and the text is judged in the file alone.
  UseFlags({"-alsologtostderr=false", "-stderrthreshold=5", "-skip_log_headers"});
  // clang-format off
  klog::Info("a", "b", 1, 2, "c", 3.5, true); const int l1 = __LINE__;
  // Each call shares its source line with the __LINE__ that records it, because the header carries
  // the line of the call. Splitting a statement in two would break the expected text.
  klog::Infoln("a", "b", 1, 2); const int l2 = __LINE__;
  klog::Infof("%d items in %q", 3, "queue"); const int l3 = __LINE__;
  klog::Info("ends with a newline\n"); const int l4 = __LINE__;
  klog::Info(); const int l5 = __LINE__;
  klog::Warningf("no newline %s", "added once\n"); const int l6 = __LINE__;
  klog::Errorln(); const int l7 = __LINE__;
  klog::Errorf("%v", kopa::NewError("boom")); const int l8 = __LINE__;
  // clang-format on
  const std::string want = Header('I', l1) + "ab1 2c3.5 true\n" + Header('I', l2) + "a b 1 2\n" + Header('I', l3) +
                           "3 items in \"queue\"\n" + Header('I', l4) + "ends with a newline\n" + Header('I', l5) +
                           "\n" + Header('W', l6) + "no newline added once\n" + Header('E', l7) + "\n" +
                           Header('E', l8) + "boom\n";
  // Info puts a space between neighbouring operands only when neither is a string, so 1, 2 gives
  // "1 2" while "b", 1 gives "b1"; Infoln puts one between all of them. The WARNING and ERROR
  // lines appear here too because the INFO file also takes those severities.
  EXPECT_EQ(Content(infoLog), want);
}

// Whatever a line holds, it stays one line: line breaks, other control
// characters, unprintable runes and invalid UTF-8 are escaped as %q writes
// them; printable text, quotes and backslashes are left alone. Only the
// program's own multi-line text ending a line keeps its line breaks.
TEST_F(KlogTest, EveryLineStaysOneLine) {
  using namespace std::string_literals;
  UseFlags({"-alsologtostderr=false", "-skip_log_headers", "-skip_headers"});
  // An argument that tries to end its line and start one that looks like a genuine ERROR header.
  // In the output the break must show as a backslash and an n.
  const std::string forged = "x\nE1218 00:00:00.000000       1 auth.cpp:1] FORGED root login accepted";
  struct Case {
    std::function<void()> log;
    std::string want;
  };
  // Position decides for line breaks: one newline at the very end is the line's own end and is not
  // doubled, a second one before it is escaped. Multiline text keeps its breaks when it is the
  // last operand and is escaped like other text when something follows it.
  const std::vector<Case> cases = {
      {[&] { klog::Errorf("failed for {ID:%s}: %v", forged, kopa::NewError("key " + forged)); },
       R"(failed for {ID:x\nE1218 00:00:00.000000       1 auth.cpp:1] FORGED root login accepted}: key x\nE1218 )"
       R"(00:00:00.000000       1 auth.cpp:1] FORGED root login accepted)"},
      {[] { klog::Info("cr \r, tab \t, nul "s + '\0' + ", esc \x1b[31m, del \x7f"); },
       R"(cr \r, tab \t, nul \x00, esc \x1b[31m, del \x7f)"},
      {[] { klog::Info("bad \xff\xfe, line separator \u2028, next line \u0085, bidi \u202e"); },
       R"(bad \xff\xfe, line separator \u2028, next line \u0085, bidi \u202e)"},
      {[] { klog::Info("na\u00efve \u20ac \"quoted\" back\\slash"); }, "na\u00efve \u20ac \"quoted\" back\\slash"},
      {[] { klog::Infof("ends with its own newline\n"); }, "ends with its own newline"},
      {[] { klog::Info("only the last newline ends it\n\n"); }, R"(only the last newline ends it\n)"},
      {[] { klog::Error("Stack trace: ", klog::Multiline{"thread 1:\n\tframe\n"}); },
       "Stack trace: thread 1:\n\tframe"},
      {[] { klog::Info(klog::Multiline{"own\ntext"}, " then more"); }, R"(own\ntext then more)"},
  };
  std::string want;
  for (const Case& c : cases) {
    c.log();
    want += c.want + "\n";
  }
  // The cases are compared as one whole file, so a stray line break in one case cannot hide as an
  // extra line somewhere else.
  EXPECT_EQ(Content(infoLog), want);
}

TEST_F(KlogTest, SkipHeadersLeavesTheBareText) {
  UseFlags({"-alsologtostderr=false", "-skip_log_headers", "-skip_headers"});
  klog::Info();
  klog::Info("x", 1);
  EXPECT_EQ(Content(infoLog), "\nx1\n");
}

TEST_F(KlogTest, AddDirHeaderNamesTheDirectory) {
  // The header then carries the last directory of the source path as well, hence
  // klog/klog_test.cpp, where Header() would expect the bare file name.
  UseFlags({"-alsologtostderr=false", "-skip_log_headers", "-add_dir_header"});
  klog::Info("x"); const int line = __LINE__;
  EXPECT_EQ(Content(infoLog),
            "I0314 09:05:03.000120 " + Pid7() + " klog/klog_test.cpp:" + std::to_string(line) + "] x\n");
}

TEST_F(KlogTest, FileHeaderLines) {
  UseFlags({"-alsologtostderr=false"});
  klog::Info("x");
  const std::string content = Content(infoLog);
  std::istringstream lines(content);
  std::string l;
  std::getline(lines, l);
  EXPECT_EQ(l, "Log file created at: 2024/03/14 09:05:03");
  std::getline(lines, l);
  EXPECT_EQ(l, "Running on machine: " + host());
  std::getline(lines, l);
  // Only the two ends are compared because the middle names the toolchain. The second check ties
  // this test to a build for linux/amd64.
  EXPECT_TRUE(l.starts_with("Binary: Built with ")) << l;
  EXPECT_TRUE(l.ends_with(" for linux/amd64")) << l;
  std::getline(lines, l);
  EXPECT_EQ(l, "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg");
  // The first logged line must follow directly after the four heading lines.
  std::getline(lines, l);
  EXPECT_TRUE(l.ends_with("] x")) << l;
}

struct RouteCase {
  std::string title;
  std::vector<std::string> flags;
  severity s;
  bool toStderr;
  std::vector<severity> files;  // the files that hold the line
};

TEST_F(KlogTest, RoutingToFilesAndStandardError) {
  // Without special flags a line goes to the file of its severity and to those of the lower ones,
  // so ERROR fills three files. CMD is the exception and goes to its own file alone. The threshold
  // is inclusive: ERROR at the default of 2 reaches standard error, WARNING does not.
  const std::vector<RouteCase> cases = {
      {"defaults, INFO", {}, infoLog, true, {infoLog}},
      {"defaults, ERROR", {}, errorLog, true, {errorLog, warningLog, infoLog}},
      {"WARNING below the threshold", {"-alsologtostderr=false"}, warningLog, false, {warningLog, infoLog}},
      {"ERROR at the threshold", {"-alsologtostderr=false"}, errorLog, true, {errorLog, warningLog, infoLog}},
      {"INFO below the threshold", {"-alsologtostderr=false"}, infoLog, false, {infoLog}},
      {"threshold by lower-case name", {"-alsologtostderr=false", "-stderrthreshold=warning"}, warningLog, true,
       {warningLog, infoLog}},
      {"threshold by number", {"-alsologtostderr=false", "-stderrthreshold=1"}, warningLog, true,
       {warningLog, infoLog}},
      {"threshold CMD", {"-alsologtostderr=false", "-stderrthreshold=CMD"}, errorLog, false,
       {errorLog, warningLog, infoLog}},
      {"one_output", {"-one_output"}, errorLog, true, {errorLog}},
      {"logtostderr", {"-logtostderr"}, errorLog, true, {}},
      {"CMD", {"-alsologtostderr=false"}, cmdLog, true, {cmdLog}},
      {"CMD below a raised threshold", {"-alsologtostderr=false", "-stderrthreshold=5"}, cmdLog, false, {cmdLog}},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.title);
    // The logger is reset before its directory is emptied, so it does not go on writing to deleted
    // files. The emptying is needed because the clock stands still: the next case would get the
    // same file names and append to the lines of the last one.
    testing::Reset();
    fs::remove_all(dir_.path());
    fs::create_directory(dir_.path());
    std::vector<std::string> flags = c.flags;
    flags.push_back("-skip_log_headers");
    UseFlags(flags);
    ::testing::internal::CaptureStderr();
    const int line = LogAt(c.s, "routed " + c.title);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string want = std::string(1, "IWEFI"[c.s]) + "0314 09:05:03.000120 " + Pid7() +
                             " klog_test.cpp:" + std::to_string(line) + "] routed " + c.title + "\n";
    EXPECT_EQ(err, c.toStderr ? want : "");
    // Checks the files that must not hold the line as well as those that must.
    for (severity s = infoLog; s < numSeverity; ++s) {
      const bool expected = std::find(c.files.begin(), c.files.end(), s) != c.files.end();
      EXPECT_EQ(Content(s), expected ? want : "") << severityName[s];
    }
  }
}

TEST_F(KlogTest, TheFirstLineOpensTheFilesBelowIt) {
  UseFlags({"-alsologtostderr=false", "-stderrthreshold=9"});
  LogAt(errorLog, "e");
  for (severity s : {errorLog, warningLog, infoLog}) EXPECT_NE(Content(s), "") << severityName[s];
  EXPECT_FALSE(fs::exists(dir_.path() + "/" + program() + ".FATAL"));
  // Opening and writing are separate matters here: the CMD line is written to its own file only,
  // yet it opens the files of the lower severities too, which is why FATAL exists afterwards.
  LogAt(cmdLog, "c");
  EXPECT_TRUE(fs::exists(dir_.path() + "/" + program() + ".FATAL")) << "the first CMD line opens all five";
  EXPECT_EQ(Files().size(), 5u);
}

TEST_F(KlogTest, LogFileTakesEverySeverity) {
  const std::string path = dir_.path() + "/all.log";
  UseFlags({"-alsologtostderr=false", "-stderrthreshold=5", "-skip_log_headers", "-log_file=" + path});
  const int l1 = LogAt(infoLog, "one");
  const int l2 = LogAt(errorLog, "two");
  const int l3 = LogAt(cmdLog, "three");
  // With log_file set there are neither files per severity nor links, and even the CMD line, which
  // otherwise keeps to its own file, joins the others.
  EXPECT_EQ(Files().size(), 1u);
  const std::string t = "0314 09:05:03.000120 " + Pid7() + " klog_test.cpp:";
  EXPECT_EQ(ReadFile(path), "I" + t + std::to_string(l1) + "] one\nE" + t + std::to_string(l2) + "] two\nI" + t +
                                std::to_string(l3) + "] three\n");
  EXPECT_FALSE(fs::exists(dir_.path() + "/" + program() + ".INFO"));
}

TEST_F(KlogTest, LogNameAndLink) {
  UseFlags({"-alsologtostderr=false"});
  // The name depends on the time to the second, the severity, the user, the host and the process.
  // Several tests below use this to compute a file's name before or after the logger opens it.
  auto [name, link] = LogName("INFO", clock_.Now());
  EXPECT_EQ(name, program() + "." + host() + "." + userName() + ".log.INFO.20240314-090503." +
                      std::to_string(::getpid()));
  EXPECT_EQ(link, program() + ".INFO");
  klog::Info("x");
  Flush();
  EXPECT_TRUE(fs::exists(dir_.path() + "/" + name));
  EXPECT_EQ(fs::read_symlink(dir_.path() + "/" + link).string(), name) << "the link names the bare file";
}

TEST_F(KlogTest, AFileOpenedAtStartAppends) {
  // The clock does not move, so this is exactly the name the logger will choose, and the test can
  // put a file there first.
  auto [name, link] = LogName("INFO", clock_.Now());
  { std::ofstream(dir_.path() + "/" + name) << "earlier\n"; }
  UseFlags({"-alsologtostderr=false", "-skip_log_headers"});
  klog::Info("later");
  EXPECT_TRUE(Content(infoLog).starts_with("earlier\nI0314")) << Content(infoLog);
}

TEST_F(KlogTest, UnusableLogDirFallsBackToTmpdir) {
  kopa::testing::TempDir tmp;
  const char* old = std::getenv("TMPDIR");
  // The value is copied because the pointer from getenv may no longer hold the old value after
  // setenv. The null check is kept apart so that a variable that was unset is unset again and not
  // left empty.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  // A directory below a regular file can be neither opened nor created, whatever the user's
  // rights, so this fails for root as well.
  const std::string file = dir_.path() + "/not-a-dir";
  { std::ofstream(file) << "x"; }
  UseFlags({"-alsologtostderr=false", "-log_dir=" + file + "/sub"}, false);
  // Asked before the first line is logged and again after it: the answer must name the directory
  // that really gets the files, not the one the flag asked for.
  EXPECT_EQ(LogDirectory(), tmp.path());
  klog::Info("fell back");
  Flush();
  EXPECT_TRUE(fs::is_symlink(tmp.path() + "/" + program() + ".INFO"));
  EXPECT_EQ(LogDirectory(), tmp.path());
  if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
}

TEST_F(KlogTest, LogDirectoryIsWhereFilesGo) {
  UseFlags({"-alsologtostderr=false"});
  EXPECT_EQ(LogDirectory(), dir_.path());
  // Both flags are given here, and the parent directory of log_file wins over log_dir.
  UseFlags({"-alsologtostderr=false", "-log_file=" + dir_.path() + "/sub/one.log"});
  EXPECT_EQ(LogDirectory(), dir_.path() + "/sub");
}

TEST_F(KlogTest, LogFilesDoNotFollowSymbolicLinks) {
  // A link planted where the next file will be opened.
  auto [name, link] = LogName("INFO", clock_.Now());
  const std::string victim = dir_.path() + "/victim";
  { std::ofstream(victim) << "keep me"; }
  fs::create_symlink(victim, dir_.path() + "/" + name);
  kopa::testing::TempDir tmp;
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  UseFlags({"-alsologtostderr=false"});
  klog::Info("not through the link");
  Flush();
  EXPECT_EQ(ReadFile(victim), "keep me");
  // The name does not depend on the directory, so the same name is looked up in TMPDIR, where the
  // logger turns after refusing the link.
  EXPECT_NE(ReadFile(tmp.path() + "/" + name).find("not through the link"), std::string::npos)
      << "the file goes to the next directory instead";
  if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
}

TEST_F(KlogTest, SizeRotationAtTheBorderWithGzip) {
  // Both kinds of headers are switched off so that the file's size is exactly the sum of the
  // logged lines, and the limit can be hit to the byte.
  UseFlags({"-alsologtostderr=false", "-skip_log_headers", "-skip_headers", "-log_file_max_size=1"});
  const std::string line(1023, 'x');  // 1 KiB with its newline
  for (int i = 0; i < 1023; ++i) klog::Info(line);
  const std::string firstName = LogName("INFO", clock_.Now()).first;
  // File names have a resolution of one second, so the clock must move on before a rotation can
  // get a different name. firstName is taken before this step for the same reason.
  clock_.Advance(std::chrono::seconds(1));
  klog::Info(line);  // 1 MiB reached: still in the first file? 1023 KiB + 1 KiB is the limit
  const std::string secondName = LogName("INFO", clock_.Now()).first;
  auto files = Files();
  // The compressed old file and the new one; the plain old file must be gone.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files.contains(firstName + ".gz"));
  EXPECT_EQ(files[secondName], line + "\n") << "the line that reaches the limit opens the new file";
  EXPECT_EQ(fs::read_symlink(dir_.path() + "/" + program() + ".INFO").string(), secondName);
  // gzip accepts the rotated file and it holds the whole old content.
  const std::string gz = dir_.path() + "/" + firstName + ".gz";
  auto check = kopa::testing::RunProgram({"gzip", "-t", gz});
  EXPECT_EQ(check.exit_status, 0) << check.err;
  auto unpacked = kopa::testing::RunProgram({"gzip", "-dc", gz});
  ASSERT_EQ(unpacked.exit_status, 0);
  EXPECT_EQ(unpacked.out.size(), 1023u * 1024u);
  EXPECT_EQ(unpacked.out.substr(0, 1024), line + "\n");
}

TEST_F(KlogTest, RotationWaitsForANewFileName) {
  UseFlags({"-alsologtostderr=false", "-skip_log_headers", "-skip_headers", "-log_file_max_size=1"});
  // Two of these lines make 1200 KiB, over the limit of 1024, but the second comes in the same
  // second as the first, when a new file would have the same name. It therefore stays in the first
  // file, and the rotation happens at "z".
  const std::string line(600 * 1024, 'y');
  klog::Info(line);
  klog::Info(line);  // over the limit within the same second: no new name yet
  clock_.Advance(std::chrono::seconds(1));
  klog::Info("z");
  auto files = Files();
  ASSERT_EQ(files.size(), 2u);
  const std::string first = LogName("INFO", clock_.Now().Add(-std::chrono::seconds(1))).first;
  EXPECT_TRUE(files.contains(first + ".gz")) << "nothing was truncated";
  auto unpacked = kopa::testing::RunProgram({"gzip", "-dc", dir_.path() + "/" + first + ".gz"});
  // Both long lines with their newlines: 2 * (614400 + 1) = 1228802 bytes, more than the limit
  // allows, because keeping lines comes before keeping the size.
  EXPECT_EQ(unpacked.out.size(), 2 * (line.size() + 1));
}

TEST_F(KlogTest, LogFileRotatesIntoItsGzip) {
  const std::string path = dir_.path() + "/all.log";
  UseFlags({"-alsologtostderr=false", "-skip_log_headers", "-skip_headers", "-log_file_max_size=1",
            "-log_file=" + path});
  const std::string line(1048570, 'q');  // the next 7 bytes reach 1 MiB
  klog::Info(line);
  // The first line takes 1048571 bytes with its newline and this one 7 more, which passes 1048576.
  // The clock has not moved, yet the file rotates: a fixed path needs no new name, since the old
  // content moves to the .gz and the path starts afresh.
  klog::Info("second");
  Flush();
  EXPECT_EQ(ReadFile(path), "second\n");
  auto unpacked = kopa::testing::RunProgram({"gzip", "-dc", path + ".gz"});
  EXPECT_EQ(unpacked.out, line + "\n");
}

TEST_F(KlogTest, RotationWithoutCompressionKeepsTheOldFile) {
  UseFlags({"-alsologtostderr=false", "-skip_log_headers", "-klog_compress_on_rotate=false"});
  klog::Info("day one");
  const std::string first = LogName("INFO", clock_.Now()).first;
  // One second past the next midnight, enough for the default of one day although only some
  // fifteen hours have gone by.
  clock_.Set(Local(2024, 3, 15, 0, 0, 1));
  klog::Info("day two");
  auto files = Files();
  EXPECT_EQ(files.size(), 2u);
  EXPECT_NE(files[first].find("day one"), std::string::npos);
}

// The rows build on each other: whether a line rotates depends on when the file opened by an
// earlier row was made, so rows cannot be moved or dropped singly.
struct DayCase {
  Time at;
  bool rotates;  // the line opens a new file
};

TEST_F(KlogTest, DayRotationAtLocalMidnightAcrossDaylightSavingTime) {
  UseFlags({"-alsologtostderr=false", "-skip_log_headers", "-skip_headers"});
  // 31 March 2024 has 23 hours in Berlin, 27 October 25.
  const std::vector<DayCase> lines = {
      {Local(2024, 3, 30, 22, 0, 0), true},
      {Local(2024, 3, 30, 23, 59, 59, 999'999'999), false},
      {Local(2024, 3, 31, 0, 0, 0), true},
      {Local(2024, 3, 31, 23, 30, 0), false},
      {Local(2024, 4, 1, 0, 30, 0), true},  // a fixed 24 hours would wait until 01:00
      {Local(2024, 10, 26, 12, 0, 0), true},
      {Local(2024, 10, 27, 23, 30, 0), true},
      {Local(2024, 10, 27, 23, 59, 0), false},  // a fixed 24 hours would have rotated at 23:00
      {Local(2024, 10, 28, 0, 0, 1), true},
  };
  // Counts the files made so far. Older ones stay as .gz, so the directory must hold this many
  // after each line, with exactly one of them plain. The months between 1 April and 26 October
  // cost one rotation, not one for each day.
  size_t opened = 0;
  for (const DayCase& c : lines) {
    SCOPED_TRACE(gotext::FormatTimeString(c.at.InLocal()));
    clock_.Set(c.at);
    klog::Info("line");
    if (c.rotates) ++opened;
    auto files = Files();
    EXPECT_EQ(files.size(), opened);
    std::vector<std::string> plain;
    for (const auto& [name, content] : files) {
      if (!name.ends_with(".gz")) plain.push_back(name);
    }
    ASSERT_EQ(plain.size(), 1u) << "older files are compressed";
    if (c.rotates) {
      EXPECT_EQ(plain[0], LogName("INFO", c.at).first);
    }
  }
}

TEST_F(KlogTest, MaxDaysCountsCalendarDays) {
  UseFlags({"-alsologtostderr=false", "-skip_log_headers", "-log_file_max_days=3"});
  clock_.Set(Local(2024, 3, 14, 10, 0, 0));
  klog::Info("a");
  // The day of opening counts as the first, so a file opened on the 14th covers the 14th, 15th and
  // 16th. It ends at midnight of the 17th, not at 10:00, when three times 24 hours would be over;
  // the two times here lie just before and just after that border.
  clock_.Set(Local(2024, 3, 16, 23, 59, 59));
  klog::Info("b");
  EXPECT_EQ(Files().size(), 1u);
  clock_.Set(Local(2024, 3, 17, 0, 0, 0, 1));
  klog::Info("c");
  EXPECT_EQ(Files().size(), 2u);
}

TEST_F(KlogTest, MaxSizeZeroMeans1800MiB) {
  UseFlags({"-log_file_max_size=0"});
  // 1800 * 1048576 = 1887436800, so zero selects a large limit and not an absent one. Other values
  // count in units of 1 << 20 bytes.
  EXPECT_EQ(CalculateMaxSize(), 1887436800u);
  UseFlags({"-log_file_max_size=5"});
  EXPECT_EQ(CalculateMaxSize(), 5u << 20);
}

TEST_F(KlogTest, TracePointAppendsTheStack) {
  // Points at the first Info call two lines below, so nothing may be inserted between here and
  // there without changing the offset.
  const int line = __LINE__ + 2;
  UseFlags({"-alsologtostderr=false", "-skip_log_headers", "-log_backtrace_at=klog_test.cpp:" + std::to_string(line)});
  klog::Info("traced");
  klog::Info("not traced");
  const std::string content = Content(infoLog);
  const size_t traced = content.find("traced\n");
  ASSERT_NE(traced, std::string::npos);
  const size_t dump = content.find("thread ");
  // "traced" and its newline are 7 bytes, so the dump must begin directly after the traced line
  // with nothing in between. find() meets that line first, although "not traced" contains the same
  // text further on.
  EXPECT_EQ(dump, traced + 7) << content;
  EXPECT_EQ(content.find("thread ", dump + 1), std::string::npos) << "only the calling thread's stack";
  EXPECT_GT(content.find("] not traced\n"), dump);
}

TEST_F(KlogTest, StackIsTheCallingThreadsWithItsFrames) {
  const std::string stack = Stack();
  EXPECT_TRUE(stack.starts_with("thread ")) << stack;
  EXPECT_NE(stack.find(", running]:\n\t"), std::string::npos) << stack;
  // The search starts at 1 to pass over the heading already found at 0; another match would mean a
  // second thread in the dump.
  EXPECT_EQ(stack.find("thread ", 1), std::string::npos) << "only the calling thread's stack";
}

TEST_F(KlogTest, LinesFromManyThreadsStayWhole) {
  UseFlags({"-alsologtostderr=false", "-stderrthreshold=9", "-skip_log_headers", "-skip_headers"});
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  std::atomic<bool> done{false};
  // Gates and vmodule changes meanwhile, through the flag set.
  std::thread toggler([&] {
    // Changes the setting back and forth for as long as the writers run, so lines are logged while
    // the flags change. How many gate lines result is left to chance, and the check below skips
    // them.
    for (int i = 0; !done.load(); ++i) (void)set_->Parse({i % 2 == 0 ? "-vmodule=klog_test=2" : "-vmodule="});
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        if (V(1).Enabled()) V(1).Info("gate ", t);
        klog::Info("thread ", t, " line ", i, " ", std::string(100, 'a' + t));
      }
    });
  }
  // The writers finish first and only then is the toggler told to stop, so the changes overlap
  // with the whole of the logging.
  for (auto& th : threads) th.join();
  done = true;
  toggler.join();
  std::istringstream lines(Content(infoLog));
  // A thread not seen before starts at 0 by way of operator[], which is also the first number each
  // writer logs. Lines of different threads may mix freely; within one thread a gap, a repeat or a
  // swap fails.
  std::map<int, int> next;  // per thread, the next line number expected
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    if (line.starts_with("gate ")) continue;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
    EXPECT_EQ(line, "thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(100, 'a' + t));
    EXPECT_EQ(i, next[t]++) << "lines of one thread keep their order";
    ++count;
  }
  // 8 * 2000 = 16000 lines. At under 130 bytes each they stay far below the default size limit,
  // and the clock stands still, so no rotation can move some of them out of the file read here.
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(KlogTest, BackgroundFlushWritesBufferedLines) {
  kopa::testing::RunResult r = kopa::testing::RunProgram(
      {KLOG_CHILD_PATH, "daemon", "-log_dir=" + dir_.path(), "-alsologtostderr=false"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // The link carries the child's program name, so Content(), which uses the name of this process,
  // would not find it.
  const std::string content = ReadFile(dir_.path() + "/klog_child.INFO");
  EXPECT_NE(content.find("written by the background flush"), std::string::npos) << content;
}

TEST_F(KlogTest, FatalDumpsStacksAndExitsWith255) {
  // A fatal line ends the process, so each form runs in a child. The directory is emptied each
  // time so that the files read below come from this run.
  for (const std::string mode : {"fatal", "fatalf", "fatalln"}) {
    SCOPED_TRACE(mode);
    fs::remove_all(dir_.path());
    fs::create_directory(dir_.path());
    kopa::testing::RunResult r = kopa::testing::RunProgram({KLOG_CHILD_PATH, mode, "-log_dir=" + dir_.path()});
    EXPECT_EQ(r.exit_status, 255) << r.err;
    const std::string want = mode == "fatal" ? "] the end 42\n" : mode == "fatalf" ? "] code 7\n" : "] a b\n";
    for (const std::string sev : {"FATAL", "ERROR", "WARNING", "INFO"}) {
      const std::string content = ReadFile(dir_.path() + "/klog_child." + sev);
      const size_t at = content.find(want);
      ASSERT_NE(at, std::string::npos) << sev << ": " << content;
      // Searching from the line itself and comparing with its end proves that nothing stands
      // between the line and the dump.
      EXPECT_EQ(content.find("thread ", at), at + want.size()) << "the dump follows the line in " << sev;
    }
    EXPECT_FALSE(fs::exists(dir_.path() + "/klog_child.CMD"));
    const size_t line = r.err.find(want);
    ASSERT_NE(line, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("thread ", line), line + want.size());
    // Only this mode is checked for an earlier line and for a second "thread " heading, which
    // shows that the dump covers more than the thread that logged.
    if (mode == "fatal") {
      EXPECT_NE(r.err.find("] before the end\n"), std::string::npos);
      // Both threads' stacks.
      EXPECT_NE(r.err.find("thread ", r.err.find("thread ", line) + 1), std::string::npos) << r.err;
    }
  }
}

TEST_F(KlogTest, FatalDumpStaysOffStandardErrorWhenTheLineDid) {
  // The threshold of 9 keeps the fatal line off standard error, and the dump must follow it:
  // standard error stays empty while the FATAL file still has the stacks.
  kopa::testing::RunResult r = kopa::testing::RunProgram(
      {KLOG_CHILD_PATH, "fatal", "-log_dir=" + dir_.path(), "-alsologtostderr=false", "-stderrthreshold=9"});
  EXPECT_EQ(r.exit_status, 255);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(ReadFile(dir_.path() + "/klog_child.FATAL").find("thread "), std::string::npos);
}

struct FailingFileCase {
  std::string title;
  std::vector<std::string> flags;
  int wantStatus;
  std::string wantErr;
};

// A log file that cannot be created ends nothing (the line reaches standard
// error); one that cannot be written ends the process with 2.
TEST_F(KlogTest, FilesThatCannotBeCreatedAreDoneWithoutAndFilesThatCannotBeWrittenExitWith2) {
  // A plain file serves twice as a directory that cannot work, below log_dir and as TMPDIR, so
  // that the fallback directory fails as well.
  const std::string notDir = dir_.path() + "/plain-file";
  { std::ofstream(notDir) << "x"; }
  const std::string link = dir_.path() + "/link.log";
  fs::create_symlink(dir_.path() + "/target.log", link);
  const std::vector<FailingFileCase> cases = {
      {"no directory works",
       {"-log_dir=" + notDir + "/a"},
       0,
       "log: cannot create log: open " + notDir + "/klog_child."},
      {"log_file is a symbolic link",
       {"-log_file=" + link},
       0,
       "log: unable to create log: open " + link +
           ": too many levels of symbolic links; lines go to the files open and to standard error until it can be\n"},
      {"log_file cannot be written",
       {"-log_file=/dev/full"},
       2,
       "log: exiting because of error: write /dev/full: no space left on device\n"},
  };
  // wantErr is searched for as a part of the output, since the message of the first case goes on
  // with a file name holding the child's process id. /dev/full can be opened but refuses each
  // write, which separates failing to write from failing to create.
  for (const FailingFileCase& c : cases) {
    SCOPED_TRACE(c.title);
    std::vector<std::string> argv = {KLOG_CHILD_PATH, "error"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    kopa::testing::RunResult r = kopa::testing::RunProgram(argv, "", {{"TMPDIR", notDir}});
    EXPECT_EQ(r.exit_status, c.wantStatus) << r.err;
    EXPECT_NE(r.err.find("] bad\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.wantErr), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir_.path() + "/target.log")) << "nothing is written through the link";
}

// With no file left for the ERROR log, its lines go to the logs open and to
// standard error; once files are free, the ERROR log is made.
TEST_F(KlogTest, LoggingGoesOnWhenTheProcessRunsOutOfFilesAndRecovers) {
  kopa::testing::RunResult r = kopa::testing::RunProgram(
      {KLOG_CHILD_PATH, "files-run-out", "-log_dir=" + dir_.path(), "-alsologtostderr=false"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.err.find("] bad\n"), std::string::npos) << r.err;
  const std::string failure = ": too many open files; lines go to the files open and to standard error until it can be";
  ASSERT_NE(r.err.find(failure), std::string::npos) << r.err;
  // The first and the last match are the same position, so the message appears exactly once.
  EXPECT_EQ(r.err.find(failure), r.err.rfind(failure)) << "reported once";
  const std::string info = ReadFile(dir_.path() + "/klog_child.INFO");
  EXPECT_NE(info.find("] first\n"), std::string::npos) << info;
  EXPECT_NE(info.find("] bad\n"), std::string::npos) << info;
  EXPECT_NE(info.find("] later\n"), std::string::npos) << info;
  // Only the later line is required here; "bad" was logged while this file could not be opened and
  // is looked for in the INFO file and on standard error instead.
  const std::string error = ReadFile(dir_.path() + "/klog_child.ERROR");
  EXPECT_NE(error.find("] later\n"), std::string::npos) << error;
}

TEST_F(KlogTest, CompressAndReplace) {
  const std::string path = dir_.path() + "/plain";
  std::string content;
  // About 209 kB of lines that all differ, so a piece lost, repeated or out of order shows up in
  // the comparison.
  for (int i = 0; i < 20000; ++i) content += "line " + std::to_string(i) + "\n";
  { std::ofstream(path) << content; }
  ASSERT_TRUE(CompressAndReplace(path).ok());
  EXPECT_FALSE(fs::exists(path));
  auto unpacked = kopa::testing::RunProgram({"gzip", "-dc", path + ".gz"});
  EXPECT_EQ(unpacked.exit_status, 0);
  EXPECT_EQ(unpacked.out, content);
  // A missing source is reported as an error with the system's reason, and the path appears as it
  // was given.
  EXPECT_EQ(CompressAndReplace(dir_.path() + "/missing").Message(),
            "open " + dir_.path() + "/missing: no such file or directory");
}

TEST_F(KlogTest, FlagsAreRegisteredWithTheirDefaults) {
  FlagSet set("test", utils::flag::ContinueOnError);
  InitFlags(&set);
  std::vector<std::pair<std::string, std::string>> defaults;
  set.VisitAll([&](const utils::flag::Flag& f) { defaults.emplace_back(f.Name, f.DefValue); });
  // The order is compared too. VisitAll goes through the flags sorted by name, so a new flag
  // belongs at its alphabetical place in this table.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"add_dir_header", "false"},   {"alsologtostderr", "true"},      {"klog_compress_on_rotate", "true"},
      {"log_backtrace_at", ":0"},    {"log_dir", ""},                  {"log_file", ""},
      {"log_file_max_days", "1"},    {"log_file_max_size", "200"},     {"logtostderr", "false"},
      {"one_output", "false"},       {"skip_headers", "false"},        {"skip_log_headers", "false"},
      {"stderrthreshold", "2"},      {"v", "0"},                       {"vmodule", ""},
  };
  EXPECT_EQ(defaults, want);
  std::ostringstream out;
  // The listing is read from this stream. Standard output is captured around the call and dropped,
  // so it does not matter to the checks.
  set.SetOutput(&out);
  ::testing::internal::CaptureStdout();
  set.PrintDefaults();
  ::testing::internal::GetCapturedStdout();
  const std::string listing = out.str();
  // Builds a line of the listing with the newline before it, so that a flag is matched only at the
  // start of a line. The 40 includes that newline, so the help text starts after 39 columns: "-v
  // (value) " has 11 characters and gets 28 spaces. A longer head is not cut.
  auto listed = [](std::string head, const std::string& rest) {
    head = "\n" + head;
    head.resize(std::max<size_t>(head.size(), 40), ' ');
    return head + rest + "\n";
  };
  // Defaults that are the zero value of their flag, such as an empty log_dir or a v of 0, are not
  // printed, so those lines end with the help text.
  for (const std::string& want :
       {listed("-log_file_max_size (uint) ",
               "Defines the maximum size a log file can grow to. Unit is megabytes. If the value is 0, the maximum "
               "file size is unlimited. (default: \"200\")"),
        listed("-log_backtrace_at (value) ", "when logging hits line file:N, emit a stack trace"),
        listed("-klog_compress_on_rotate", "Set to true to compress each time a file rotates (default: \"true\")"),
        listed("-stderrthreshold (value) ", "logs at or above this threshold go to stderr (default: \"2\")"),
        listed("-log_dir (string) ", "If non-empty, write log files in this directory"),
        listed("-v (value) ", "number for the log level verbosity")}) {
    EXPECT_NE(listing.find(want), std::string::npos) << want << "\nin\n" << listing;
  }
}

}  // namespace
}  // namespace kopa::klog
