/*
 * Checks how flag text turns into levels, patterns, the trace point and the threshold, and which V
 * gates open as a result. The tests work on the process-wide logger, which the fixture resets
 * around each of them. Gates in two source files show that a vmodule pattern acts per file. Error
 * cases also read the value back to show that a refused text changed nothing.
 */
#include "klog/verbosity.h"

#include <gtest/gtest.h>

#include "klog/internal.h"
#include "klog/testing.h"

namespace kopa::klog {

// A gate in this file (base name verbosity_test), and one in another file.
bool GateHere(int32_t level) { return V(level).Enabled(); }
// The vmodule tests need its file's base name to match klog_te* but not verbosity_test.
bool GateInKlogTest(int32_t level);

namespace {

class VerbosityTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::Reset(); }
  void TearDown() override { testing::Reset(); }
  Level v_;
  // The logger's own list, not a fresh object: Set installs into the logger, while String reads
  // the object it is called on.
  moduleSpec& vmodule_ = logging().vmodule;
};

TEST_F(VerbosityTest, GlobalVerbosity) {
  ASSERT_TRUE(v_.Set("2").ok());
  EXPECT_TRUE(GateHere(2));
  EXPECT_FALSE(GateHere(3));
  EXPECT_TRUE(GateInKlogTest(1));
  EXPECT_EQ(v_.String(), "2");
  EXPECT_EQ(v_.Set("x").Message(), "strconv.ParseInt: parsing \"x\": invalid syntax");
  // One above the largest signed 32-bit value, 2147483647.
  EXPECT_EQ(v_.Set("2147483648").Message(), "strconv.ParseInt: parsing \"2147483648\": value out of range");
  EXPECT_EQ(v_.String(), "2") << "a rejected value changes nothing";
}

TEST_F(VerbosityTest, VmoduleOpensTheGateInMatchingFilesOnly) {
  ASSERT_TRUE(vmodule_.Set("verbosity_test=3").ok());
  EXPECT_TRUE(GateHere(3));
  EXPECT_FALSE(GateHere(4));
  EXPECT_FALSE(GateInKlogTest(1));
  // Decided call sites follow a new list.
  ASSERT_TRUE(vmodule_.Set("klog_te*=2").ok());
  // This gate was cached at level 3 above; the new list brings a fresh table, so its level is
  // worked out again, as 0.
  EXPECT_FALSE(GateHere(1));
  EXPECT_TRUE(GateInKlogTest(2));
  EXPECT_FALSE(GateInKlogTest(3));
  // A new verbosity keeps the list.
  ASSERT_TRUE(v_.Set("1").ok());
  // Opened by the global verbosity of 1, as no pattern matches this file; the next gate needs the
  // pattern's level 2.
  EXPECT_TRUE(GateHere(1));
  EXPECT_TRUE(GateInKlogTest(2));
  EXPECT_EQ(vmodule_.String(), "klog_te*=2");
}

struct PatternCase {
  std::string pattern;
  std::string file;
  bool matches;
};

TEST_F(VerbosityTest, PatternsMatchBaseNamesWithoutExtension) {
  const std::vector<PatternCase> cases = {
      {"st*", "store", true},      {"st*", "state", true},    {"st*", "cluster", false},
      {"store", "store", true},    {"store", "stores", false}, {"s?ore", "store", true},
      {"[rs]tore", "store", true}, {"[^s]tore", "store", false}, {"*/store", "store", false},
      {"[", "store", false},       {"st[", "store", false},   {"\\s*", "store", true},
  };
  for (const PatternCase& c : cases) {
    SCOPED_TRACE(c.pattern + " " + c.file);
    ASSERT_TRUE(vmodule_.Set(c.pattern + "=3").ok());
    // Locked only now, since Set takes the lock itself while setV expects it held; released at the
    // end of each round.
    std::lock_guard lock(logging().mu);
    EXPECT_EQ(setV("/src/db/" + c.file + ".cpp"), c.matches ? 3 : 0);
  }
}

TEST_F(VerbosityTest, FirstMatchingPatternWins) {
  // The list order decides: verb* gives level 2, although verbosity_test=5 names the file exactly.
  ASSERT_TRUE(vmodule_.Set("verb*=2,verbosity_test=5").ok());
  EXPECT_TRUE(GateHere(2));
  EXPECT_FALSE(GateHere(3));
}

struct VmoduleCase {
  std::string text;
  std::string error;   // empty: accepted
  std::string string;  // String() afterwards
};

TEST_F(VerbosityTest, VmoduleSyntax) {
  const std::string syntax = "syntax error: expect comma-separated list of filename=N";
  const std::vector<VmoduleCase> cases = {
      {"a=1,,b=2,", "", "a=1,b=2"},
      {"a=0,b=1", "", "b=1"},
      {"", "", ""},
      {"a", syntax, ""},
      {"=1", syntax, ""},
      {"a=", syntax, ""},
      {"a=b=1", syntax, ""},
      {"a=x", syntax, ""},
      {"a=-1", "negative value for vmodule level", ""},
  };
  for (const VmoduleCase& c : cases) {
    SCOPED_TRACE(c.text);
    // A known list goes in before each case, so a refused text must leave keep=7 and an accepted
    // empty text must clear it.
    ASSERT_TRUE(vmodule_.Set("keep=7").ok());
    kopa::Error err = vmodule_.Set(c.text);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(vmodule_.String(), c.error.empty() ? c.string : "keep=7") << "an error changes nothing";
  }
}

struct TraceCase {
  std::string text;
  std::string error;
  std::string string;
};

TEST_F(VerbosityTest, TraceLocationSyntax) {
  traceLocation& t = logging().trace;
  const std::string syntax = "syntax error: expect file.cpp:234";
  const std::vector<TraceCase> cases = {
      {"store.cpp:88", "", "store.cpp:88"},
      {"", "", ":0"},
      {"store.cpp", syntax, ":0"},
      {"store:88", syntax, ":0"},
      {"a.cpp:1:2", syntax, ":0"},
      {"a.cpp:x", syntax, ":0"},
      {"a.cpp:0", "negative or zero value for level", ":0"},
      {"a.cpp:-3", "negative or zero value for level", ":0"},
  };
  for (const TraceCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Clears the point left by the case before, so that :0 after an error is this case's own
    // result.
    ASSERT_TRUE(t.Set("").ok());
    EXPECT_EQ(t.Set(c.text).Message(), c.error);
    EXPECT_EQ(t.String(), c.string);
  }
  ASSERT_TRUE(t.Set("store.cpp:88").ok());
  EXPECT_TRUE(t.match("/src/db/store.cpp", 88));
  EXPECT_TRUE(t.match("db/store.cpp", 88));
  EXPECT_FALSE(t.match("store.cpp", 89));
  // The name ends in the trace file's name, but the whole base name must be equal.
  EXPECT_FALSE(t.match("restore.cpp", 88));
}

TEST_F(VerbosityTest, StderrThresholdByNameOrNumber) {
  severityFlag threshold(&logging().stderrThreshold);
  const std::vector<std::pair<std::string, int>> cases = {
      {"WARNING", 1}, {"warning", 1}, {"1", 1}, {"Error", 2}, {"CMD", 4}, {"info", 0}, {"fatal", 3},
      {"77", 77},     {"-4", -4},
  };
  for (const auto& [text, want] : cases) {
    ASSERT_TRUE(threshold.Set(text).ok()) << text;
    EXPECT_EQ(threshold.String(), std::to_string(want)) << text;
  }
  EXPECT_EQ(threshold.Set("loud").Message(), "strconv.ParseInt: parsing \"loud\": invalid syntax");
  // Still the -4 of the last accepted case.
  EXPECT_EQ(threshold.String(), "-4");
}

}  // namespace
}  // namespace kopa::klog
