/*
 * Tests name parsing, retention parameters and whole cleaning passes on real files in a temporary
 * directory. The fixture sets the clock to 2024-03-14 10:30 in the Europe/Berlin zone, and
 * LogFile() builds names dated back from that same day, so each file's age is known exactly.
 * Passes run through the fixture's Clean(), which captures standard error, so a test can check
 * both the files left behind and the text logged. Date parsing is compared with the answers of a
 * Go peer for the same texts instead of with fixed strings.
 */
#include "logrotate/logrotate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <set>

#include "klog/klog.h"
#include "klog/testing.h"
#include "platform/gotext/timefmt.h"
#include "support/go_peer.h"
#include "support/subprocess.h"
#include "utils/flag/flags.h"

namespace kopa::logrotate {
namespace {

namespace fs = std::filesystem;
// The cleaner's own constant sits in an unnamed namespace of another source file and cannot be
// reached from here.
constexpr int64_t kMiB = 1024 * 1024;

// Takes the month as 1 to 12 and leaves daylight saving time to mktime, so the result is the
// wall-clock time in the zone set by TZ.
Time Local(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_isdst = -1;
  return Time::FromUnix(std::mktime(&tm)).InLocal();
}

// A logger file name of severity sev dated days before 2024-03-14.
std::string LogFile(const std::string& sev, int daysBefore, const std::string& stamp = "101500") {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  // This may be zero or negative; mktime then carries it into earlier months. 30 days before gives
  // day -16 of March, which becomes 2024-02-13.
  tm.tm_mday = 14 - daysBefore;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  // Called for its side effect of normalising tm, which strftime reads next. Starting at noon
  // keeps a clock change from moving the date.
  std::mktime(&tm);
  char date[16];
  std::strftime(date, sizeof(date), "%Y%m%d", &tm);
  return "controller.mac01.admin.log." + sev + "." + date + "-" + stamp + ".812";
}

class CleanerTest : public ::testing::Test {
 protected:
  // Runs before the first fixture object is built, so the zone is already in force when clock_
  // calls Local().
  static void SetUpTestSuite() {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
  void SetUp() override { klog::testing::LogToStderr(); }
  void TearDown() override { klog::testing::Reset(); }

  // A file of the given size (sparse, so that hundreds of MiB cost nothing).
  void MakeFile(const std::string& name, int64_t size = 10) {
    // The cleaner takes sizes from st_size, which gives the full length of a sparse file, so these
    // files count at their nominal size.
    int fd = ::open((dir_.path() + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }

  // Directories and links are listed too, and a set makes comparisons independent of the order in
  // which the directory is read.
  std::set<std::string> Remaining() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.insert(e.path().filename());
    return names;
  }

  // Runs one pass with the given retention; returns what it logged.
  std::string Clean(const LogRotateParams& params, kopa::Error* result = nullptr, std::string dir = "") {
    // An empty dir stands for the fixture's own directory; tests pass another one to try an odd or
    // absent path.
    Cleaner cleaner = NewCleaner(dir.empty() ? dir_.path() : dir, params, clock_);
    ::testing::internal::CaptureStderr();
    kopa::Error err = cleaner.Clean();
    std::string logged = ::testing::internal::GetCapturedStderr();
    // Without a result pointer the pass must succeed, so tests that ignore the error still check
    // it. A test expecting a failure has to pass one.
    if (result != nullptr) {
      *result = err;
    } else {
      EXPECT_TRUE(err.ok()) << err.Message();
    }
    return logged;
  }

  // In field order: 7 days and 700 MiB in general, INFO left at 0 to take those, ERROR 3 days and
  // 200 MiB, CMD 7 days and 1024 MiB.
  static LogRotateParams Defaults() { return {7, 700, 0, 0, 3, 200, 7, 1024}; }

  kopa::testing::TempDir dir_;
  // The time of day matters: at 10:30 a file dated exactly N days back, at midnight, is already
  // past an N-day limit.
  FakeClock clock_{Local(2024, 3, 14, 10, 30)};
};

TEST(ParamsTest, ZeroTakesTheGeneralValueNegativeSwitchesOff) {
  auto config = ParamsToLogTypeConfig({7, 700, 0, 0, 3, 200, 7, 1024});
  using std::chrono::hours;
  EXPECT_EQ(config["INFO"].TimeToKeep, hours(7 * 24));
  EXPECT_EQ(config["INFO"].MaxSize, 700 * kMiB);
  EXPECT_EQ(config["ERROR"].TimeToKeep, hours(3 * 24));
  EXPECT_EQ(config["ERROR"].MaxSize, 200 * kMiB);
  EXPECT_EQ(config["CMD"].TimeToKeep, hours(7 * 24));
  EXPECT_EQ(config["CMD"].MaxSize, 1024 * kMiB);
  EXPECT_EQ(config["OTHER"].TimeToKeep, hours(7 * 24));
  EXPECT_EQ(config["OTHER"].MaxSize, 700 * kMiB);
  EXPECT_EQ(config["ERROR"].Levels, (std::vector<std::string>{"WARNING", "ERROR", "FATAL"}));
  EXPECT_TRUE(config["OTHER"].Levels.empty());

  // Mixes the cases in one set: INFO's -1 must survive as a negative limit, ERROR's zeros must
  // take 5 days and 100 MiB, and CMD has a real age limit beside a size limit that is off.
  config = ParamsToLogTypeConfig({5, 100, -1, -1, 0, 0, 2, -3});
  EXPECT_EQ(config["INFO"].TimeToKeep, hours(-24));
  EXPECT_EQ(config["INFO"].MaxSize, -kMiB);
  EXPECT_EQ(config["ERROR"].TimeToKeep, hours(5 * 24));
  EXPECT_EQ(config["ERROR"].MaxSize, 100 * kMiB);
  EXPECT_EQ(config["CMD"].MaxSize, -3 * kMiB);
}

struct NameCase {
  std::string name;
  std::string type;  // or the error
  std::string date;  // the date text Go is asked to read, if the name has one
};

// Uses no fixture, so it sets the time zone itself. The date texts go to Go in a single call, and
// answer i belongs to case i, so the two lists must keep the same order.
TEST(NameTest, TypeAndDateFromFileNames) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // Type and date can fail separately: "a.b.gz" has too few parts for a severity, yet its date
  // text "a" is still read. The literals with \xff are split because a hex escape would otherwise
  // swallow the digits after it.
  const std::vector<NameCase> cases = {
      {"controller.mac01.admin.log.INFO.20240314-090503.812", "INFO", "20240314"},
      {"controller.mac01.admin.log.WARNING.20240229-000000.1.gz", "ERROR", "20240229"},
      {"controller.mac01.admin.log.FATAL.20240101-235959.1", "ERROR", "20240101"},
      {"controller.mac01.admin.log.CMD.20240314-090503.812", "CMD", "20240314"},
      {"controller.mac01.admin.log.info.20240314-090503.812", "OTHER", "20240314"},
      {"a.DEBUG.20240314.x", "OTHER", "20240314"},
      {"a.b.gz", "unexpected filename: \"a.b.gz\"", "a"},
      {"x.INFO.2024031-1.1", "INFO", "2024031"},
      {"x.INFO.20241314.1", "INFO", "20241314"},
      {"x.INFO.20241300.1", "INFO", "20241300"},
      {"x.INFO.20240000.1", "INFO", "20240000"},
      {"x.INFO.20230229.1", "INFO", "20230229"},
      {"x.INFO.20240431.1", "INFO", "20240431"},
      {"x.INFO.202403141.1", "INFO", "202403141"},
      {"x.INFO.2o240314.1", "INFO", "2o240314"},
      {"x.INFO.2024x314.1", "INFO", "2024x314"},
      {"x.INFO.20243.1", "INFO", "20243"},
      {"x.INFO.\xff" "2024.1", "INFO", "\xff" "2024"},
      {"x.INFO.1\xff" "24.1", "INFO", "1\xff" "24"},
      {"x.INFO..1", "INFO", ""},
  };
  std::vector<std::string> dates;
  for (const NameCase& c : cases) dates.push_back(c.date);
  auto go = kopa::testing::CallGoPeer("parse_log_date", dates);
  for (size_t i = 0; i < cases.size(); ++i) {
    const NameCase& c = cases[i];
    SCOPED_TRACE(c.name);
    Result<std::string> type = determineLogType(c.name);
    // The type field doubles as the expected error text, so one comparison covers both outcomes.
    EXPECT_EQ(type.ok() ? *type : type.error().Message(), c.type);
    Result<Time> date = timeFromLogName(c.name);
    if (go[i].ok) {
      ASSERT_TRUE(date.ok()) << date.error().Message();
      // The first 19 characters hold the date and time, as in "2024-03-14 00:00:00"; the cut drops
      // the zone that follows.
      EXPECT_EQ(gotext::FormatTimeString(*date).substr(0, 19), go[i].out + " 00:00:00");
    } else {
      ASSERT_FALSE(date.ok());
      EXPECT_EQ(date.error().Message(), go[i].out);
    }
  }
  // One or two parts are too few for either function, so both must give the same error, with the
  // name quoted.
  for (const std::string name : {"README", "a.b"}) {
    EXPECT_EQ(determineLogType(name).error().Message(), "unexpected filename: \"" + name + "\"");
    EXPECT_EQ(timeFromLogName(name).error().Message(), "unexpected filename: \"" + name + "\"");
  }
}

TEST_F(CleanerTest, AgeLimitsPerType) {
  // The pairs sit on both sides of each limit: INFO at 7 days goes and at 6 stays, ERROR at 3 goes
  // and at 2 stays. DEBUG belongs to no listed type and so follows the general 7 days. At 10 bytes
  // a file, the size limits play no part.
  const std::vector<std::pair<std::string, bool>> files = {  // name, deleted
      {LogFile("INFO", 7), true},     {LogFile("INFO", 6), false},   {LogFile("ERROR", 3), true},
      {LogFile("WARNING", 3), true},  {LogFile("FATAL", 4), true},   {LogFile("ERROR", 2), false},
      {LogFile("CMD", 8), true},      {LogFile("CMD", 6), false},    {LogFile("DEBUG", 7), true},
      {LogFile("DEBUG", 1), false},   {LogFile("INFO", 9) + ".gz", true},
  };
  for (const auto& [name, deleted] : files) MakeFile(name);
  const std::string logged = Clean(Defaults());
  std::set<std::string> remaining = Remaining();
  for (const auto& [name, deleted] : files) EXPECT_EQ(remaining.contains(name), !deleted) << name;
  EXPECT_NE(logged.find("Log file " + LogFile("INFO", 7) + " is up for deletion because it's older than 7 days\n"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("Log file " + LogFile("ERROR", 3) + " is up for deletion because it's older than 3 days\n"),
            std::string::npos);
  EXPECT_NE(logged.find("Deleted " + dir_.path() + "/" + LogFile("INFO", 7) + "\n"), std::string::npos);
  EXPECT_TRUE(logged.starts_with("Starting log cleaning process for log dir " + dir_.path() + "\n")) << logged;
}

TEST_F(CleanerTest, SizeLimitDeletesTheOldestAndKeepsTheNewest) {
  // INFO adds up to 900 MiB against the general 700, so removing the oldest file brings it to 600
  // and the loop stops.
  MakeFile(LogFile("INFO", 2), 300 * kMiB);
  MakeFile(LogFile("INFO", 1), 300 * kMiB);
  MakeFile(LogFile("INFO", 0), 300 * kMiB);
  MakeFile(LogFile("ERROR", 0), 250 * kMiB);  // alone above its 200 MiB: kept
  const std::string logged = Clean(Defaults());
  EXPECT_EQ(Remaining(), (std::set<std::string>{LogFile("INFO", 1), LogFile("INFO", 0), LogFile("ERROR", 0)}));
  EXPECT_NE(logged.find("Log file " + LogFile("INFO", 2) +
                        " is up for deletion because of size limitation. File size 300MB Size after deletion: 600 MB\n"),
            std::string::npos)
      << logged;
}

TEST_F(CleanerTest, SizePassCountsAgeDeletionsAsGone) {
  // 100 + 400 + 300 + 200 MiB with a 500 MiB limit: the age pass takes the
  // first; the size pass then needs only the second.
  MakeFile(LogFile("INFO", 10), 100 * kMiB);
  // After the age pass 900 MiB are left, and removing this file gives exactly 500, which is not
  // above the limit. If the 100 MiB already marked were still counted, the result would be 600 and
  // the 300 MiB file would go as well.
  MakeFile(LogFile("INFO", 3), 400 * kMiB);
  MakeFile(LogFile("INFO", 2), 300 * kMiB);
  MakeFile(LogFile("INFO", 1), 200 * kMiB);
  LogRotateParams p = Defaults();
  p.InfoLogMaxMB = 500;
  const std::string logged = Clean(p);
  EXPECT_EQ(Remaining(), (std::set<std::string>{LogFile("INFO", 2), LogFile("INFO", 1)}));
  // Age deletions first, then size deletions, oldest first.
  const size_t first = logged.find("Deleted " + dir_.path() + "/" + LogFile("INFO", 10));
  // Files are unlinked in the order they were marked, so the positions in the log show the order
  // of the two passes.
  const size_t second = logged.find("Deleted " + dir_.path() + "/" + LogFile("INFO", 3));
  ASSERT_NE(first, std::string::npos) << logged;
  ASSERT_NE(second, std::string::npos) << logged;
  EXPECT_LT(first, second);
  EXPECT_NE(logged.find("File size 400MB Size after deletion: 500 MB"), std::string::npos) << logged;
}

TEST_F(CleanerTest, NegativeLimitsSwitchOff) {
  // Both files are older than the general 7 days and together exceed 700 MiB, so either limit
  // would remove something if it were still on.
  MakeFile(LogFile("INFO", 30), 900 * kMiB);
  MakeFile(LogFile("INFO", 20), 900 * kMiB);
  LogRotateParams p = Defaults();
  p.InfoLogMaxDays = -1;
  p.InfoLogMaxMB = -1;
  Clean(p);
  EXPECT_EQ(Remaining().size(), 2u);
}

TEST_F(CleanerTest, DirectoriesLinksAndForeignNamesStay) {
  // The name is that of an INFO log 30 days old, so being a directory is the one thing that saves
  // it. The CMD link below tests the same for links.
  fs::create_directory(dir_.path() + "/" + LogFile("INFO", 30));
  MakeFile("target");
  fs::create_symlink("target", dir_.path() + "/" + LogFile("CMD", 30));
  fs::create_symlink("target", dir_.path() + "/controller.INFO");
  // These fail at different points: too few parts, no severity once "gz" is dropped, a non-digit
  // in the month, and month 13.
  for (const std::string name : {"README", "notes.txt", "a.b.gz", "x.INFO.2024x314.1", "x.INFO.20241314.1"}) {
    MakeFile(name);
  }
  // A file that is due proves that the unreadable names do not stop the pass.
  MakeFile(LogFile("INFO", 8));
  const std::string logged = Clean(Defaults());
  EXPECT_EQ(Remaining(), (std::set<std::string>{LogFile("INFO", 30), "target", LogFile("CMD", 30),
                                                "controller.INFO", "README", "notes.txt", "a.b.gz",
                                                "x.INFO.2024x314.1", "x.INFO.20241314.1"}))
      << "only the old log file goes, although other names cannot be read";
  // Unreadable names show up as warnings alone; Clean() was called without a result pointer, so it
  // has already checked that the pass returned no error.
  for (const std::string& warning :
       {std::string("log cleaner: failed to process file README. error: unexpected filename: \"README\"\n"),
        std::string("log cleaner: failed to process file a.b.gz. error: unexpected filename: \"a.b.gz\"\n"),
        std::string("log cleaner: failed to process file x.INFO.20241314.1. error: parsing time \"20241314\": "
                    "month out of range\n")}) {
    EXPECT_NE(logged.find(warning), std::string::npos) << warning << logged;
  }
  EXPECT_EQ(logged.find("controller.INFO"), std::string::npos) << "links are not even looked at";
}

// The directory is empty, so the log holds nothing but the fixed progress lines and can be
// compared whole. The other tests see no such detail lines unless verbosity is raised.
TEST_F(CleanerTest, DetailLinesAtVerbosityTwo) {
  utils::flag::FlagSet set("test", utils::flag::ContinueOnError);
  klog::InitFlags(&set);
  ASSERT_TRUE(set.Parse({"-v=2"}).ok());
  const std::string logged = Clean(Defaults());
  EXPECT_EQ(logged, "Starting log cleaning process for log dir " + dir_.path() +
                        "\nReading files in log dir\nProcessing files read from log dir\nCalculating deletion for "
                        "processed files\n");
}

TEST_F(CleanerTest, DeletedPathIsCleaned) {
  MakeFile(LogFile("INFO", 9));
  // Plain concatenation would leave "/./" in the logged path; the expected text has the single
  // slash that Join produces.
  const std::string logged = Clean(Defaults(), nullptr, dir_.path() + "/./");
  EXPECT_NE(logged.find("Deleted " + dir_.path() + "/" + LogFile("INFO", 9) + "\n"), std::string::npos) << logged;
}

// Passes err so that the helper does not demand success. The message must name the directory and
// carry the system's error text from the failed open.
TEST_F(CleanerTest, MissingDirectoryEndsThePass) {
  kopa::Error err;
  Clean(Defaults(), &err, dir_.path() + "/missing");
  EXPECT_EQ(err.Message(), "open " + dir_.path() + "/missing: no such file or directory");
}

}  // namespace
}  // namespace kopa::logrotate
