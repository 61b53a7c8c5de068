/*
 * Checks the flag set against a Go peer and against fixed expectations. A table of declarations
 * and command lines is sent to the peer as JSON, the same declarations are built in C++ by
 * DeclaredSet, and errors, streams, values and leftover arguments must agree. The later tests pin
 * what one table row cannot show: parsing twice, parsing on after a refusal, redefinition, the
 * throwing and exiting modes, and typed access. The environment tests fill flags that the command
 * line left unset, and the last two work on the process-wide set, whose flags and output stream
 * outlast a single test.
 */
#include "utils/flag/flags.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/gotext/duration.h"
#include "platform/gotext/strconv.h"
#include "support/go_peer.h"

namespace kopa::utils::flag {
namespace {

using nlohmann::json;

// The default is kept as text so that one row can both be parsed into a C++ variable by Declare
// and be sent unchanged to the peer by ToJson.
struct Decl {
  std::string kind;  // bool int int64 uint uint64 string float64 duration list
  std::string name;
  std::string def;
  std::string usage;
};

// A set declared from a table; the variables live as long as the fixture.
class DeclaredSet {
 public:
  // The set keeps only pointers to the variables, so the object holding both has to stay alive
  // while the set is used.
  DeclaredSet(const std::string& name, const std::vector<Decl>& decls) : set(name, ContinueOnError) {
    // Sends usage and error lines to the buffer that tests compare; without it they would go to
    // standard error.
    set.SetOutput(&output);
    for (const Decl& d : decls) Declare(d);
  }

  // Appends a fresh variable to the deque of its kind and defines the flag around its address. The
  // result of reading a numeric, boolean or duration default is dereferenced without a check, so a
  // default in a table must be valid text for its kind.
  void Declare(const Decl& d) {
    if (d.kind == "bool") {
      set.BoolVar(&bools_.emplace_back(), d.name, *gotext::ParseBool(d.def), d.usage);
    } else if (d.kind == "int") {
      // Base 0 lets a default carry a prefix, so "0x10" would be read as 16.
      set.IntVar(&ints_.emplace_back(), d.name, *gotext::ParseInt(d.def, 0, 64), d.usage);
    } else if (d.kind == "int64") {
      set.Int64Var(&ints_.emplace_back(), d.name, *gotext::ParseInt(d.def, 0, 64), d.usage);
    } else if (d.kind == "uint") {
      set.UintVar(&uints_.emplace_back(), d.name, *gotext::ParseUint(d.def, 0, 64), d.usage);
    } else if (d.kind == "uint64") {
      set.Uint64Var(&uints_.emplace_back(), d.name, *gotext::ParseUint(d.def, 0, 64), d.usage);
    } else if (d.kind == "string") {
      set.StringVar(&strings_.emplace_back(), d.name, d.def, d.usage);
    } else if (d.kind == "float64") {
      set.Float64Var(&floats_.emplace_back(), d.name, *gotext::ParseFloat(d.def, 64), d.usage);
    } else if (d.kind == "duration") {
      set.DurationVar(&durations_.emplace_back(), d.name, *gotext::ParseDuration(d.def), d.usage);
    } else if (d.kind == "list") {
      // The default is passed on as text because StringListVar does the splitting and trimming
      // itself.
      set.StringListVar(&lists_.emplace_back(), d.name, d.def, d.usage);
    } else {
      // Marks the test as failed but defines nothing and carries on, so a later Lookup of that
      // name returns null.
      ADD_FAILURE() << "unknown kind " << d.kind;
    }
  }

  // Declared before the set, which points to it, so it is built first and destroyed last.
  std::ostringstream output;
  FlagSet set;

 private:
  // Deques keep the addresses of earlier variables stable.
  std::deque<bool> bools_;
  // Serves both the int and the int64 kind, as both store an int64_t; the unsigned deque is shared
  // in the same way.
  std::deque<int64_t> ints_;
  std::deque<uint64_t> uints_;
  std::deque<std::string> strings_;
  std::deque<double> floats_;
  std::deque<std::chrono::nanoseconds> durations_;
  std::deque<std::vector<std::string>> lists_;
};

// Holds inputs only; the expected results come from the peer. A row that leaves out setName gets
// "prog", while an explicit empty text gives a set without a name.
struct ParseCase {
  std::string title;
  std::vector<Decl> decls;
  std::vector<std::string> args;
  std::string setName = "prog";
};

// Several tests spell out these defaults, such as port 80, name "kopa" and timeout 10s, so
// changing one here means changing those expectations too. The names h and help must stay
// undefined, or the help cases would set a flag instead.
const std::vector<Decl> kServerFlags = {
    {"bool", "standalone", "false", "Run alone."},
    {"int", "port", "80", "The port to listen on."},
    {"string", "name", "kopa", "The member name."},
    {"duration", "timeout", "10s", "How long to wait."},
    {"uint64", "size", "200", "Size in MiB."},
    {"float64", "ratio", "0.5", "A ratio."},
    {"list", "endpoints", "127.0.0.1:2379", "Comma separated list of endpoints."},
};

// The listing exercises every word, padding and default rule.
const std::vector<Decl> kListingFlags = {
    {"bool", "version", "false", "Prints the version and exits."},
    {"bool", "alsologtostderr", "true", "log to standard error as well as files"},
    {"bool", "a-very-long-boolean-flag-name-of-38-ch", "false", "Help right after the name."},
    {"string", "an-even-longer-string-flag-name-over-forty", "x", "Long."},
    {"duration", "defrag-db-interval", "0s", "The interval for defragging ETCD (0 is disable)."},
    {"duration", "scheduler-interval", "30m", "The interval for checking scheduled tasks"},
    {"duration", "short", "1.5s", "Fractions."},
    {"duration", "tiny", "300ms", "Under a second."},
    {"list", "etcd-endpoints", "127.0.0.1:2379, 127.0.0.2:2379", "\tComma separated list of etcd addresses."},
    {"list", "push-registry", "", "Comma separated list of Registry addresses."},
    {"float64", "vramThreshold", "0", "The minimum RAM percentage"},
    {"float64", "big", "1000000", "Exponent form."},
    {"float64", "small", "0.1", "Shortest form."},
    {"int", "num-workers", "2", "The number of concurrent workers."},
    {"int", "zero", "0", "No default shown."},
    {"int64", "negative", "-5", "Signed."},
    {"uint", "metrics-port", "2112", "Port to expose Prometheus metrics."},
    {"string", "listen_addr", ":80", "The address and port to listen on (format: \"[address]:port\")."},
    {"string", "text-zero", "0", "A text default of 0 is not shown."},
    {"string", "text-false", "false", "Nor is false."},
    {"string", "with-word", "/tmp", "Write files into `directory` here."},
    {"string", "one-quote", "", "A single ` back-quote."},
    {"string", "multi", "", "First line.\nSecond line."},
};

// A new row needs no expected result, only declarations and arguments. In the first row
// -standalone and -port 9 set flags, -foo=1 and bar are collected as unknown, and -x lands in Args
// because it follows the lone "--".
const std::vector<ParseCase> kParseCases = {
    {"positional arguments and undefined flags are collected", kServerFlags,
     {"-standalone", "-foo=1", "bar", "-port", "9", "--", "-x"}},
    {"undefined flag with a separate value leaves two entries", kServerFlags, {"-foo", "1", "-port=7"}},
    {"empty and lone-dash arguments are collected", kServerFlags, {"", "-", "-name", "x"}},
    {"two dashes and an equals sign", kServerFlags, {"--name=a=b", "--standalone=false"}},
    {"a text flag takes a dashed argument as its value", kServerFlags, {"-name", "-x", "-port", "--"}},
    {"the last value wins", kServerFlags, {"-port=1", "-port=2", "-endpoints=a", "-endpoints=b,c"}},
    {"list values are not trimmed and keep empty elements", kServerFlags, {"-endpoints= a,,b ,"}},
    {"an empty list value", kServerFlags, {"-endpoints="}},
    {"integer prefixes and separators", kServerFlags, {"-port=0x1F", "-size=0o17", "-ratio=0x1p-2"}},
    {"underscores in integers", kServerFlags, {"-port=1_000", "-size=0b_101"}},
    {"durations", kServerFlags, {"-timeout=1h30m", "-ratio=-inf"}},
    {"integer flag with an empty value", kServerFlags, {"-port=", "-standalone"}},
    {"boolean flag with an empty value", kServerFlags, {"-standalone=", "-port=3"}},
    {"boolean flag with a bad value", kServerFlags, {"-standalone=yes"}},
    {"boolean flag does not take the next argument", kServerFlags, {"-standalone", "false", "-port", "4"}},
    {"integer out of range keeps the bound", kServerFlags, {"-port=99999999999999999999", "-name=after"}},
    {"negative integer out of range", kServerFlags, {"-port=-99999999999999999999"}},
    {"unsigned rejects a sign", kServerFlags, {"-size=-1"}},
    {"unsigned out of range", kServerFlags, {"-size=18446744073709551616"}},
    {"float out of range", kServerFlags, {"-ratio=1e400"}},
    {"float syntax", kServerFlags, {"-ratio=1.5x"}},
    {"duration syntax", kServerFlags, {"-timeout=5x"}},
    {"duration without unit", kServerFlags, {"-timeout=5"}},
    {"flag needs an argument", kServerFlags, {"-standalone", "-port"}},
    {"three dashes", kServerFlags, {"-port=1", "---port=2", "-name=z"}},
    {"dash equals", kServerFlags, {"-=x"}},
    {"help with one dash", kServerFlags, {"-standalone", "-h", "-port=5"}},
    {"help with two dashes", kServerFlags, {"--help"}},
    {"help is an ordinary flag when defined", {{"bool", "h", "false", "Help me."}}, {"-h", "rest"}},
    {"the listing", kListingFlags, {"-help"}},
    {"the listing of a set without a name", kServerFlags, {"-h"}, ""},
    {"listing after a bad value", kServerFlags, {"-port=x"}},
};

// The keys are the contract with the peer: def travels as "default", the other fields under their
// own names.
json ToJson(const ParseCase& c) {
  // Starts as an explicit array so that a case without declarations would be sent as [] and not as
  // null.
  json decls = json::array();
  for (const Decl& d : c.decls) decls.push_back({{"kind", d.kind}, {"name", d.name}, {"default", d.def}, {"usage", d.usage}});
  // The outer braces hold pairs that each begin with a text, which the JSON library turns into an
  // object.
  return {{"name", c.setName}, {"decls", decls}, {"args", c.args}};
}

TEST(FlagSetTest, ParsesAndListsAsGoDoes) {
  std::vector<std::string> inputs;
  for (const ParseCase& c : kParseCases) inputs.push_back(ToJson(c).dump());
  // All cases go to the peer in one call, and the reply at index i is taken as the answer to case
  // i, so inputs must be built in table order.
  auto replies = kopa::testing::CallGoPeer("flag_parse", inputs);
  for (size_t i = 0; i < kParseCases.size(); ++i) {
    const ParseCase& c = kParseCases[i];
    SCOPED_TRACE(c.title);
    // Stops the whole test here, because the text of a failed reply cannot be relied on to be the
    // JSON parsed next.
    ASSERT_TRUE(replies[i].ok) << replies[i].out;
    json want = json::parse(replies[i].out);

    // A fresh set for each case keeps values and set marks from leaking into the next one.
    DeclaredSet declared(c.setName, c.decls);
    ::testing::internal::CaptureStdout();
    // Standard output is captured around the parse because the listing's closing line feed goes
    // there and not to the set's own stream; the two are compared separately below.
    Error err = declared.set.Parse(c.args);
    std::string stdout_text = ::testing::internal::GetCapturedStdout();

    // A null error stands for success; otherwise the message must match to the letter.
    if (want["error"].is_null()) {
      EXPECT_TRUE(err.ok()) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), want["error"].get<std::string>());
    }
    EXPECT_EQ(declared.output.str(), want["output"].get<std::string>());
    EXPECT_EQ(stdout_text, want["stdout"].get<std::string>());
    EXPECT_EQ(declared.set.UnknownArgs(), want["unknown"].get<std::vector<std::string>>());
    EXPECT_EQ(declared.set.Args(), want["args"].get<std::vector<std::string>>());
    std::map<std::string, std::string> values;
    // Visits every defined flag, not only those set, so a value that a refused argument left
    // behind is compared as well.
    declared.set.VisitAll([&](const Flag& f) { values[f.Name] = f.Value->String(); });
    // The extra parentheses keep the comma inside the map type from splitting the macro's
    // argument.
    EXPECT_EQ(values, (want["values"].get<std::map<std::string, std::string>>()));
    std::vector<std::string> actual;
    declared.set.Visit([&](const Flag& f) { actual.push_back(f.Name); });
    // Both lists are ordered: Visit goes by byte order of names, not by the order on the command
    // line.
    EXPECT_EQ(actual, want["actual"].get<std::vector<std::string>>());
    // Expected for each case, including those whose parse returned an error.
    EXPECT_TRUE(declared.set.Parsed());
  }
}

// Compares with ErrHelp through Is, which is how a caller tells a request for help from a real
// failure.
TEST(FlagSetTest, HelpIsTheSentinel) {
  DeclaredSet declared("prog", kServerFlags);
  ::testing::internal::CaptureStdout();
  Error err = declared.set.Parse({"-help"});
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(err.Is(ErrHelp()));
  EXPECT_EQ(err.Message(), "flag: help requested");
}

// The flag -name takes a separate value, so it consumes "--" before that can act as a terminator.
// The parse then goes on: "pos" is collected, -port becomes 5, and Args stays empty.
TEST(FlagSetTest, ATerminatorTakenAsAValueDoesNotEndTheParse) {
  DeclaredSet declared("prog", kServerFlags);
  ASSERT_TRUE(declared.set.Parse({"-name", "--", "pos", "-port", "5"}).ok());
  EXPECT_EQ(declared.set.Lookup("name")->Value->String(), "--");
  EXPECT_EQ(declared.set.Lookup("port")->Value->String(), "5");
  EXPECT_EQ(declared.set.UnknownArgs(), std::vector<std::string>{"pos"});
  EXPECT_TRUE(declared.set.Args().empty());
}

TEST(FlagSetTest, ParseRunsAgainWithFreshUnknownsAndKeepsWhatWasSet) {
  FlagSet set("prog", ContinueOnError);
  // Before the flags exist everything is unknown; then the real parse.
  ASSERT_TRUE(set.Parse({"-port", "9", "extra"}).ok());
  // An undefined flag is recorded by its bare name, "port". Whether it wants a value is unknown,
  // so "9" is not consumed with it and becomes an entry of its own.
  EXPECT_EQ(set.UnknownArgs(), (std::vector<std::string>{"port", "9", "extra"}));
  EXPECT_TRUE(set.UnknownIsFlag(0));
  EXPECT_FALSE(set.UnknownIsFlag(1)) << "a stray argument";
  EXPECT_FALSE(set.UnknownIsFlag(3)) << "past the end";
  int64_t* port = set.Int("port", 80, "The port");
  // The same arguments now meet a defined flag, which consumes "9"; only "extra" is left, and the
  // entries of the first parse are gone.
  ASSERT_TRUE(set.Parse({"-port", "9", "extra"}).ok());
  EXPECT_EQ(*port, 9);
  EXPECT_EQ(set.UnknownArgs(), std::vector<std::string>{"extra"});
  EXPECT_FALSE(set.UnknownIsFlag(0)) << "the kinds start afresh too";
  EXPECT_EQ(set.NFlag(), 1);
  EXPECT_EQ(set.NArg(), 0);
  // An index outside the list gives an empty text at either end instead of failing.
  EXPECT_EQ(set.Arg(0), "");
  EXPECT_EQ(set.Arg(-1), "");
}

TEST(FlagSetTest, ParseAllReadsTheArgumentsAfterARefusedOne) {
  // The error and the refusals differ where help comes first: asking for help is returned as the
  // first error but writes no message of its own.
  struct Case {
    std::string title;
    std::vector<std::string> args;
    std::string error;          // the first one
    std::string refusals;       // every message written, in order
    std::string port, standalone, name;
    std::vector<std::string> unknown;
  };
  const std::string usage = "Usage of prog:\n";
  // A refused conversion still stores the reader's result, so -port=x leaves 0 and not the default
  // 80. Bad syntax such as ---port=1 never reaches the flag, which keeps 80. In the help case "--"
  // still ends the parse, so -port=3 is not applied.
  const std::vector<Case> cases = {
      {"a value that does not convert", {"-port=x", "-standalone", "-name", "n1", "stray"},
       "invalid value \"x\" for flag -port: strconv.ParseInt: parsing \"x\": invalid syntax",
       "invalid value \"x\" for flag -port: strconv.ParseInt: parsing \"x\": invalid syntax\n",
       "0", "true", "n1", {"stray"}},
      {"bad syntax", {"---port=1", "-standalone"}, "bad flag syntax: ---port=1", "bad flag syntax: ---port=1\n",
       "80", "true", "kopa", {}},
      {"help, then a refused bool", {"-h", "-standalone=maybe", "-name=n2", "--", "-port=3"},
       "flag: help requested",
       "invalid boolean value \"maybe\" for -standalone: strconv.ParseBool: parsing \"maybe\": invalid syntax\n", "80",
       "false",
       "n2", {}},
      {"a missing value at the end", {"-standalone", "-port"}, "flag needs an argument: -port",
       "flag needs an argument: -port\n", "80", "true", "kopa", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    DeclaredSet declared("prog", kServerFlags);
    // A short fixed text replaces the listing so that it can be cut out again below; it also
    // avoids the listing's line feed on standard output.
    declared.set.Usage = [&] { declared.output << usage; };
    Error err = declared.set.ParseAll(c.args);
    EXPECT_EQ(err.Message(), c.error);
    std::string written = declared.output.str();
    // Removes each copy of the usage text, searching again from the start after each cut, until
    // only the refusal messages are left in their order.
    for (size_t at = written.find(usage); at != std::string::npos; at = written.find(usage)) {
      written.erase(at, usage.size());
    }
    EXPECT_EQ(written, c.refusals) << "each refusal is written with the usage";
    EXPECT_EQ(declared.set.Lookup("port")->Value->String(), c.port);
    EXPECT_EQ(declared.set.Lookup("standalone")->Value->String(), c.standalone);
    EXPECT_EQ(declared.set.Lookup("name")->Value->String(), c.name);
    EXPECT_EQ(declared.set.UnknownArgs(), c.unknown);
  }
}

TEST(FlagSetTest, ArgsAfterTheTerminator) {
  FlagSet set("prog", ContinueOnError);
  // The argument before the terminator goes to the unknown ones, not to Args. After it, "-c" is
  // kept as given and is not looked up as a flag.
  ASSERT_TRUE(set.Parse({"a", "--", "b", "-c"}).ok());
  EXPECT_EQ(set.NArg(), 2);
  EXPECT_EQ(set.Arg(0), "b");
  EXPECT_EQ(set.Arg(1), "-c");
  EXPECT_EQ(set.Arg(2), "");
}

TEST(FlagSetTest, SetByName) {
  DeclaredSet declared("prog", kServerFlags);
  Error err = declared.set.Set("nope", "1");
  EXPECT_EQ(err.Message(), "no such flag -nope");
  err = declared.set.Set("port", "x");
  // Set returns the reader's bare error; the words 'invalid value "x" for flag -port' are added
  // only when parsing.
  EXPECT_EQ(err.Message(), "strconv.ParseInt: parsing \"x\": invalid syntax");
  EXPECT_EQ(declared.set.NFlag(), 0) << "a rejected value leaves the flag unset";
  ASSERT_TRUE(declared.set.Set("port", "8").ok());
  EXPECT_EQ(declared.set.NFlag(), 1);
  // DefValue is the text taken at definition, so it stays "80" after the value has become 8.
  EXPECT_EQ(declared.set.Lookup("port")->DefValue, "80");
  EXPECT_EQ(declared.set.Lookup("missing"), nullptr);
}

TEST(FlagSetTest, RedefinitionIsWrittenAndThrown) {
  // Runs with and without a set name because the name, when there is one, is put in front of the
  // message.
  for (const std::string& name : {std::string("prog"), std::string()}) {
    FlagSet set(name, ContinueOnError);
    std::ostringstream out;
    set.SetOutput(&out);
    set.Bool("x", false, "");
    const std::string message = name.empty() ? "flag redefined: x" : "prog flag redefined: x";
    try {
      // The first definition was a bool and this one is an integer: the name alone decides that it
      // is a redefinition.
      set.Int("x", 1, "");
      ADD_FAILURE() << "no throw";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    // The message is written to the set's output before the throw, so it shows even where nobody
    // catches the exception.
    EXPECT_EQ(out.str(), message + "\n");
  }
}

TEST(FlagSetTest, PanicModeThrowsTheError) {
  FlagSet set("prog", PanicOnError);
  std::ostringstream out;
  set.SetOutput(&out);
  set.Int("port", 1, "");
  ::testing::internal::CaptureStdout();
  // The inner handler checks the message and the outer macro the type. The rethrow connects them:
  // without it the macro would see no exception and fail.
  EXPECT_THROW(
      {
        try {
          (void)set.Parse({"-port=x"});
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "invalid value \"x\" for flag -port: strconv.ParseInt: parsing \"x\": invalid syntax");
          throw;
        }
      },
      std::runtime_error);
  ::testing::internal::GetCapturedStdout();
}

TEST(FlagSetDeathTest, ExitModeEndsWithStatusTwo) {
  // This style runs the child by starting the test binary again instead of continuing from a plain
  // fork, which matters once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against the child's standard error, which works because this set is
  // given no output stream of its own.
  EXPECT_EXIT(
      {
        FlagSet set("prog", ExitOnError);
        set.Int("port", 1, "");
        (void)set.Parse({"-port"});
      },
      ::testing::ExitedWithCode(2), "flag needs an argument: -port");
}

TEST(FlagSetTest, UsageReplacesTheListing) {
  FlagSet set("prog", ContinueOnError);
  std::ostringstream out;
  set.SetOutput(&out);
  int calls = 0;
  set.Usage = [&] { ++calls; };
  EXPECT_TRUE(set.Parse({"-h"}).Is(ErrHelp()));
  EXPECT_EQ(set.Parse({"---"}).Message(), "bad flag syntax: ---");
  // One call is for help and one for the syntax error, so both paths go through the replaced
  // function.
  EXPECT_EQ(calls, 2);
  // Only the syntax error writes a line; the request for help leaves the output to the usage
  // function.
  EXPECT_EQ(out.str(), "bad flag syntax: ---\n");
}

TEST(StringListTest, DefaultIsTrimmedValuesAreNot) {
  FlagSet set("prog", ContinueOnError);
  std::vector<std::string> list;
  set.StringListVar(&list, "l", "a, b", "");
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  // The default text is the list joined again after trimming, so "a, b" is kept as "a,b".
  EXPECT_EQ(set.Lookup("l")->DefValue, "a,b");
  ASSERT_TRUE(set.Parse({"-l", "a, b"}).ok());
  EXPECT_EQ(list, (std::vector<std::string>{"a", " b"}));
  // A flag exposes its value as the plain Value type; the cast reaches the typed side.
  auto* getter = dynamic_cast<const Getter*>(set.Lookup("l")->Value);
  ASSERT_NE(getter, nullptr);
  EXPECT_EQ(std::any_cast<std::vector<std::string>>(getter->Get()), (std::vector<std::string>{"a", " b"}));
}

// any_cast accepts only the exact stored type, so an integer flag must be asked for as int64_t and
// would throw if asked for as int.
TEST(GetterTest, EveryKindHandsOutItsTypedValue) {
  DeclaredSet declared("prog", kServerFlags);
  auto get = [&](const std::string& name) {
    // Neither the lookup nor the cast is checked for null, so the names used below must be defined
    // in kServerFlags.
    return dynamic_cast<const Getter*>(declared.set.Lookup(name)->Value)->Get();
  };
  EXPECT_EQ(std::any_cast<bool>(get("standalone")), false);
  EXPECT_EQ(std::any_cast<int64_t>(get("port")), 80);
  EXPECT_EQ(std::any_cast<uint64_t>(get("size")), 200u);
  EXPECT_EQ(std::any_cast<double>(get("ratio")), 0.5);
  EXPECT_EQ(std::any_cast<std::chrono::nanoseconds>(get("timeout")), std::chrono::seconds(10));
  EXPECT_EQ(std::any_cast<std::string>(get("name")), "kopa");
}

// Environment variables for one test, removed afterwards.
class EnvTest : public ::testing::Test {
 protected:
  // Overwrites an existing variable. The name is remembered only after success, and an empty value
  // still creates the variable, which the tests rely on to tell empty from absent.
  void SetEnv(const std::string& name, const std::string& value) {
    ASSERT_EQ(::setenv(name.c_str(), value.c_str(), 1), 0);
    names_.push_back(name);
  }
  // The environment is shared by the whole process, so a variable left behind would reach the next
  // test; KOPA_LISTEN_ADDR, for one, is used by two of them.
  void TearDown() override {
    for (const auto& n : names_) ::unsetenv(n.c_str());
  }

 private:
  std::vector<std::string> names_;
};

TEST(FlagToEnvTest, Names) {
  EXPECT_EQ(FlagToEnv("KOPA", "etcd-endpoints"), "KOPA_ETCD_ENDPOINTS");
  EXPECT_EQ(FlagToEnv("KOPA", "log_dir"), "KOPA_LOG_DIR");
  // Only '-' becomes '_': a capital inside a name gets no separator, so the word boundary in
  // vramThreshold disappears.
  EXPECT_EQ(FlagToEnv("KOPA", "vramThreshold"), "KOPA_VRAMTHRESHOLD");
  EXPECT_EQ(FlagToEnv("KOPA", "instance-time-out"), "KOPA_INSTANCE_TIME_OUT");
}

TEST_F(EnvTest, CommandLineWinsAndShadowedVariablesAreReported) {
  DeclaredSet declared("prog", {{"string", "listen_addr", ":80", ""},
                                {"string", "kopa-registry", "", ""},
                                {"int", "num-workers", "2", ""},
                                {"list", "etcd-endpoints", "127.0.0.1:2379", ""},
                                {"bool", "standalone", "false", ""}});
  SetEnv("KOPA_LISTEN_ADDR", ":8080");
  // The flag's own name begins with "kopa", and the prefix is still added, hence the doubled word.
  SetEnv("KOPA_KOPA_REGISTRY", "http://registry:5000");
  // The flag is not set on the command line, but an empty variable does not count as a value, so
  // the default 2 must survive.
  SetEnv("KOPA_NUM_WORKERS", "");
  SetEnv("KOPA_ETCD_ENDPOINTS", "a:1, b:2");
  // This flag is set on the command line, so even the empty variable is reported as shadowed.
  SetEnv("KOPA_STANDALONE", "");
  SetEnv("KOPA_NOT_A_FLAG", "x");
  ASSERT_TRUE(declared.set.Parse({"-listen_addr", ":9090", "-standalone"}).ok());
  ::testing::internal::CaptureStdout();
  Error err = SetFlagsFromEnv("KOPA", declared.set);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(declared.set.Lookup("listen_addr")->Value->String(), ":9090");
  EXPECT_EQ(declared.set.Lookup("kopa-registry")->Value->String(), "http://registry:5000");
  EXPECT_EQ(declared.set.Lookup("num-workers")->Value->String(), "2");
  EXPECT_EQ(declared.set.Lookup("etcd-endpoints")->Value->String(), "a:1, b:2");
  // The joined text would look the same for one element "a:1, b:2" as for two; the typed value
  // proves that the text was split and the blank kept.
  EXPECT_EQ(std::any_cast<std::vector<std::string>>(
                dynamic_cast<const Getter*>(declared.set.Lookup("etcd-endpoints")->Value)->Get()),
            (std::vector<std::string>{"a:1", " b:2"}));
  // Both shadowed variables are reported, the empty one too, in the
  // environment's order; nothing else is.
  const std::string suffix =
      " is shadowed by corresponding command-line flag (either unset environment variable or disable flag)\n";
  std::string expected;
  // The reports follow the order of the environment, which the test does not control, so the
  // expected text is built by walking the same array.
  for (char** env = environ; *env != nullptr; ++env) {
    std::string_view entry(*env);
    // Cuts at the first '=', since a value may contain more of them.
    std::string name(entry.substr(0, entry.find('=')));
    if (name == "KOPA_LISTEN_ADDR" || name == "KOPA_STANDALONE") {
      expected += "WARNING: conflicting environment variable " + name + suffix;
    }
  }
  EXPECT_EQ(out, expected);
  // Guards against both texts being empty, which would satisfy the comparison above.
  EXPECT_NE(out.find("KOPA_STANDALONE"), std::string::npos);
  std::vector<std::string> actual;
  declared.set.Visit([&](const Flag& f) { actual.push_back(f.Name); });
  // Flags filled from variables count as set, just like those from the command line; num-workers
  // is absent because its variable was empty.
  EXPECT_EQ(actual, (std::vector<std::string>{"etcd-endpoints", "kopa-registry", "listen_addr", "standalone"}));
}

TEST_F(EnvTest, ShadowedVariablesGoToTheGivenSink) {
  DeclaredSet declared("prog", {{"string", "listen_addr", ":80", ""}});
  SetEnv("KOPA_LISTEN_ADDR", ":8080");
  ASSERT_TRUE(declared.set.Parse({"-listen_addr=:9090"}).ok());
  std::vector<std::string> lines;
  ::testing::internal::CaptureStdout();
  // Each line is copied into a string because the list is read after the call, when the view may
  // no longer be valid.
  Error err = SetFlagsFromEnv("KOPA", declared.set, [&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(lines, std::vector<std::string>{"WARNING: conflicting environment variable KOPA_LISTEN_ADDR is shadowed by "
                                            "corresponding command-line flag (either unset environment variable or "
                                            "disable flag)\n"});
}

TEST_F(EnvTest, OnlyTheLastRejectedVariableIsReturned) {
  // In name order alpha and beta are refused and gamma is accepted. A refusal does not stop the
  // loop, and beta's error replaces alpha's.
  DeclaredSet declared("prog", {{"int", "alpha", "1", ""}, {"duration", "beta", "1s", ""}, {"int", "gamma", "3", ""}});
  SetEnv("KOPA_ALPHA", "one");
  SetEnv("KOPA_BETA", "5x");
  SetEnv("KOPA_GAMMA", "4");
  ::testing::internal::CaptureStdout();
  Error err = SetFlagsFromEnv("KOPA", declared.set);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // The message names the variable and not the flag, so the user can see where the bad text came
  // from.
  EXPECT_EQ(err.Message(), "invalid value \"5x\" for KOPA_BETA: time: unknown unit \"x\" in duration \"5x\"");
  EXPECT_EQ(declared.set.Lookup("alpha")->Value->String(), "0") << "the reader's result stays";
  EXPECT_EQ(declared.set.Lookup("beta")->Value->String(), "0s");
  EXPECT_EQ(declared.set.Lookup("gamma")->Value->String(), "4");
  std::vector<std::string> actual;
  declared.set.Visit([&](const Flag& f) { actual.push_back(f.Name); });
  // Although alpha and beta now hold 0 and 0s instead of their defaults, a refused variable does
  // not mark its flag as set.
  EXPECT_EQ(actual, std::vector<std::string>{"gamma"});
}

TEST(CommandLineTest, PackageLevelOperationsUseTheProcessSet) {
  // Static because the process-wide set keeps these addresses after the test returns. The flag
  // names must also be unused in that set, as defining one twice throws.
  static std::vector<std::string> endpoints;
  static bool verbose = false;
  StringListVar(&endpoints, "cl-endpoints", "x:1", "Endpoints.");
  BoolVar(&verbose, "cl-verbose", false, "Verbose.");
  const char* argv[] = {"prog", "-cl-verbose", "-cl-endpoints=a,b", "-unknown-one", "stray"};
  // The count includes the program name, which is skipped, so four arguments are parsed.
  Parse(5, argv);
  EXPECT_TRUE(verbose);
  EXPECT_EQ(endpoints, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(GetUnknownArgs(), (std::vector<std::string>{"unknown-one", "stray"}));
  ASSERT_NE(Lookup("cl-verbose"), nullptr);
  EXPECT_EQ(CommandLine().ErrorHandling(), ContinueOnError);
  EXPECT_FALSE(CommandLine().Name().empty());
}

TEST(CommandLineTest, PackageUsageNamesTheProgram) {
  std::ostringstream out;
  CommandLine().SetOutput(&out);
  const char* argv[] = {"prog", "-h"};
  ::testing::internal::CaptureStdout();
  Parse(2, argv);
  // The listing itself goes to the stream set above; only its closing line feed reaches standard
  // output.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n");
  // Goes back to standard error before the local stream is destroyed, since the process-wide set
  // would otherwise keep a dangling pointer.
  CommandLine().SetOutput(nullptr);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // flags listed after the heading depend on what else has been defined in the process.
  EXPECT_EQ(out.str().rfind("Usage of " + CommandLine().Name() + ":\n", 0), 0u) << out.str();
}

}  // namespace
}  // namespace kopa::utils::flag
