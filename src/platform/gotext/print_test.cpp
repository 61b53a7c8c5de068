/*
 * Checks the print family by comparing its text with what a Go peer gives for the same calls. A
 * GoFmtTable runs each print call in C++ as soon as a test makes it and stores the answer beside a
 * JSON request holding the mode, format and operands. ExpectMatchesGo, called after the rows are
 * in, sends the requests as one batch and compares the replies in order, so a table that never
 * reaches it checks nothing. Cases where Go would show an address or private fields, and the
 * Append functions, are checked against literal text instead.
 */
#include "platform/gotext/print.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/gotext/testing/peer_value.h"
#include "platform/gotext/testing/toy_records.h"
#include "support/go_peer.h"

namespace kopa::gotext {
namespace {

using kopa::testing::CallGoPeer;
using testing::Color;
using testing::Hex;
using testing::Outer;
using testing::PeerArg;
using testing::Sample;
using namespace std::chrono_literals;

// Collects print calls, answers each in C++ at once and asks Go for all of
// them in one peer run.
class GoFmtTable {
 public:
  template <class... A>
  void Sprintf(std::string_view format, const A&... args) {
    Add("sprintf", format, gotext::Sprintf(format, args...), args...);
  }
  template <class... A>
  void Sprint(const A&... args) {
    Add("sprint", "", gotext::Sprint(args...), args...);
  }
  template <class... A>
  void Sprintln(const A&... args) {
    Add("sprintln", "", gotext::Sprintln(args...), args...);
  }
  // An Error has more to compare than its message, so the answer has three lines: message, Go type
  // name, and the message of the directly wrapped error or "-" if there is none. "loading %s: %w"
  // with "cfg" and a "not found" error gives "loading cfg: not found", "*fmt.wrapError" and "not
  // found".
  template <class... A>
  void Errorf(std::string_view format, const A&... args) {
    Error e = gotext::Errorf(format, args...);
    Error cause = e.Unwrap();
    Add("errorf", format, e.Message() + "\n" + e.TypeName() + "\n" + (cause.ok() ? "-" : cause.Message()), args...);
  }

  // Replies are matched to answers by index, so a differing count ends this function before the
  // loop could read past an end. Inside the loop the checks are non-fatal, so one run reports all
  // differing rows, each with its label.
  void ExpectMatchesGo() {
    auto replies = CallGoPeer("fmt", requests_);
    ASSERT_EQ(replies.size(), requests_.size());
    for (size_t i = 0; i < replies.size(); ++i) {
      EXPECT_TRUE(replies[i].ok) << labels_[i] << ": " << replies[i].out;
      EXPECT_EQ(answers_[i], replies[i].out) << labels_[i];
    }
  }

 private:
  template <class... A>
  void Add(std::string mode, std::string_view format, std::string answer, const A&... args) {
    // args starts as an empty array so that the key is present even for a call without operands,
    // where the fold below expands to nothing.
    nlohmann::json req = {{"mode", mode}, {"format", Hex(format)}, {"args", nlohmann::json::array()}};
    (req["args"].push_back(PeerArg(args)), ...);
    requests_.push_back(req.dump());
    labels_.push_back(mode + " " + std::string(format) + " " + req["args"].dump());
    answers_.push_back(std::move(answer));
  }

  // Parallel vectors: index i is the same call in all three, so Add must push to each of them
  // exactly once.
  std::vector<std::string> requests_, labels_, answers_;
};

TEST(PrintTest, SprintJoinsOperandsAsGoDoes) {
  GoFmtTable t;
  t.Sprint("a", "b");
  // Gives "a1 2b3.5 true": a blank goes only between 1 and 2 and between 3.5 and true, the
  // neighbours where neither is a string.
  t.Sprint("a", 1, 2, "b", 3.5, true);
  t.Sprint(1, 2);
  t.Sprint(std::string("x"), 1, std::string_view("y"));
  t.Sprint();
  t.Sprint(NewError("boom"), 1);  // an error is not a string
  t.Sprint(Error(), "after nil", Error());
  t.Sprint(nullptr, 1);
  t.Sprint(Sample{"a", 1}, Sample{"b", 2});
  t.Sprint(std::vector<int>{1, 2}, "x", std::vector<std::string>{"a", "b"});
  t.Sprintln("a", "b", 1, 2);
  t.Sprintln();
  t.Sprintln(Error(), 1.5f);
  t.ExpectMatchesGo();
}

// Crosses zero, a positive and a negative value with the flags, where they interact: %05d of -42
// is "-0042" because the sign counts towards the width, and %.0d of 0 prints no digits at all.
TEST(PrintTest, IntegersInEveryWidthAndVerb) {
  GoFmtTable t;
  const int64_t min64 = std::numeric_limits<int64_t>::min();
  const uint64_t max64 = std::numeric_limits<uint64_t>::max();
  // The "%x %X" entry gets a single operand in the loop below, so its second verb also exercises
  // the missing-operand text.
  for (const char* f : {"%d", "%v", "%x", "%X", "%o", "%O", "%b", "%#x", "%#o", "%#b", "%+d", "% d", "%5d", "%-5d|",
                        "%05d", "%.3d", "%8.3d", "%08.3d", "%.0d", "%5.0d|", "%c", "%q", "%+q", "%U", "%#U", "%s",
                        "%t", "%e", "%x %X", "%-08d|", "%+05d", "% 05d", "%#08x", "%.10x"}) {
    t.Sprintf(f, 0);
    t.Sprintf(f, 42);
    t.Sprintf(f, -42);
  }
  // The magnitude of the smallest int64 does not fit in an int64, so it must be formed in unsigned
  // arithmetic; %x gives "-8000000000000000".
  t.Sprintf("%d %v %x", min64, min64, min64);
  t.Sprintf("%d %v %x %o", max64, max64, max64, max64);
  t.Sprintf("%d %d %d %d", int8_t{-128}, int16_t{-300}, int32_t{70000}, int64_t{1} << 40);
  t.Sprintf("%d %d %d %d", uint8_t{255}, uint16_t{65535}, uint32_t{4000000000u}, uint64_t{1} << 63);
  t.Sprintf("%v %d %c %q %x", 'A', 'A', 'A', 'A', 'A');  // char is Go's byte
  t.Sprintf("%v %c %q %U %+q", U'é', U'é', U'☺', U'☺', U'☺');
  // 0x110000 is one past the last Unicode code point and -1 is no code point either, so %c and %q
  // fall back to the replacement character U+FFFD.
  t.Sprintf("%c %q %U", 0x110000, -1, 0x10FFFF);
  t.Sprint(uint8_t{7}, int8_t{-7}, 'z');
  t.Sprintf("%T %T %T %T %T %T %T %T", 1, int64_t{1}, int8_t{1}, int16_t{1}, 1u, uint8_t{1}, uint64_t{1}, U'x');
  t.ExpectMatchesGo();
}

TEST(PrintTest, FloatsInShortestAndFixedForms) {
  GoFmtTable t;
  // Several values sit on either side of a switch in notation: %v prints 100000 in full but 1e6 as
  // "1e+06", and 1e-4 as "0.0001" but 1e-5 as "1e-05".
  const double values[] = {0.0,     -0.0,        1.0,        0.1,       100000.0,    1e6,         1234567.0,
                           1e20,    1e21,        1e-4,       1e-5,      123456789.0, 0.000123456, 3.14159265358979,
                           2.5,     0.125,       1.0 / 3.0,  -2.75,     1e100,       5e-324,      1.7976931348623157e308,
                           0.5e-6,  12345678.9,  99999.99,   0.375,     1e-7,        100,         21.0};
  for (double v : values) {
    for (const char* f : {"%v", "%g", "%e", "%E", "%f", "%.2f", "%.0f", "%.3e", "%.3g", "%.10g", "%8.2f|", "%-8.2f|",
                          "%+.1f", "% .1f", "%08.2f", "%#g", "%#.3g", "%#v", "%G", "%.1e", "%x", "%b", "%.20f"}) {
      t.Sprintf(f, v);
    }
  }
  // Guards the 32-bit size passed to FmtFloat: 0.1f must print as "0.1", while the same value
  // treated as a double would print as "0.10000000149011612".
  const float floats[] = {0.1f, 1.0f / 3.0f, 16777216.0f, 3.4028235e38f, 1e-45f, 123456.7f, 1e6f, 0.3f};
  for (float v : floats) {
    for (const char* f : {"%v", "%g", "%e", "%f", "%.2f", "%.3g", "%x"}) t.Sprintf(f, v);
    t.Sprint(v);
  }
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Infinities and NaN are padded with blanks even under the zero flag, which is what "%08f"
  // checks here.
  for (const char* f : {"%v", "%f", "%+f", "% f", "%08f", "%-8f|", "%e", "%5.1f"}) {
    t.Sprintf(f, inf);
    t.Sprintf(f, -inf);
    t.Sprintf(f, nan);
  }
  t.Sprintf("%d %s %t", 1.5, 2.5, 3.5);
  t.Sprintf("%T %T", 1.5, 1.5f);
  // The result is 1002 characters long, "0." and 1000 digits, so a conversion that assumes a
  // modest output length fails here.
  t.Sprintf("%.1000f", 1e-300);
  t.Sprintf("%.800e", 5e-324);
  t.ExpectMatchesGo();
}

TEST(PrintTest, StringsBytesAndQuoting) {
  GoFmtTable t;
  // The sample with an embedded NUL passes its length, 5, because the constructor from a plain C
  // string would stop at the NUL and drop the x.
  const std::string samples[] = {"",          "hello",         "a\"b\\c",         "tab\there",    "new\nline",
                                 "héllo ☺",   "\xff\xfe bad",  std::string("nul\0x", 5), "\u2028\u00ad", "`raw`",
                                 "\x7f\x01",  "\U0001F600 emoji", "\xe2\x82", "\u200b zero width"};
  for (const std::string& s : samples) {
    for (const char* f : {"%s", "%v", "%q", "%+q", "%#q", "%x", "%X", "% x", "%#x", "%# X", "%10s|", "%-10s|",
                          "%.3s", "%.2q", "%5.1x|", "%010s", "%d", "%c", "%T"}) {
      t.Sprintf(f, s);
    }
    // The same bytes as a []byte take another path: PrintSequence hands s, q, x and X to FmtBytes
    // but prints other verbs element by element, so %v of "hello" becomes "[104 101 108 108 111]".
    const std::vector<uint8_t> bytes(s.begin(), s.end());
    for (const char* f : {"%s", "%v", "%q", "%x", "%X", "% x", "%d", "%c", "%T", "%.2s"}) t.Sprintf(f, bytes);
  }
  t.Sprintf("%s %v", "literal", std::string_view("view"));
  // A pointer variable is printed through the ops for const char*, while a literal keeps its array
  // type and goes through kCStringOps, so both need a case.
  const char* c_string = "pointer";
  t.Sprintf("%s %q %T", c_string, c_string, c_string);
  t.Sprintf("%s|%5s|%-5s|", "", "", "");
  t.Sprintf("%x %X %x", std::string(), std::vector<uint8_t>{}, std::string("\x01\xab"));
  t.ExpectMatchesGo();
}

TEST(PrintTest, BoolsAndBadVerbs) {
  GoFmtTable t;
  t.Sprintf("%t %v %5t|%-6v|", true, false, true, false);
  t.Sprintf("%d %s %q", true, false, true);
  t.Sprintf("%z %!", 1, "x");
  t.Sprintf("%5z", "wide");
  t.Sprintf("%d", "x");
  t.Sprintf("%s", 42);
  // The bad-verb text belongs to the element, not the container, because PrintValue calls Enter
  // for each one: "[%!d(string=a)] map[%!d(string=k):1]".
  t.Sprintf("%d %d", std::vector<std::string>{"a"}, std::map<std::string, int>{{"k", 1}});
  t.ExpectMatchesGo();
}

TEST(PrintTest, MissingExtraAndMalformedOperands) {
  GoFmtTable t;
  t.Sprintf("%d %d", 1);
  t.Sprintf("%v");
  t.Sprintf("%s", "a", 3, "b");
  t.Sprintf("no verbs", 1, Error(), NewError("e"));
  t.Sprintf("%");
  t.Sprintf("%-");
  t.Sprintf("%.");
  t.Sprintf("100%% done");
  t.Sprintf("%5%|");
  t.Sprintf("%[2]d %[1]d", 1, 2);
  t.Sprintf("%[3]d", 1, 2);
  t.Sprintf("%[0]d %[x]d %[1", 1);
  // The width comes from operand 2 and the value from operand 1, giving 12 in a field of 5: "
  // 12|".
  t.Sprintf("%[2]*[1]d|", 12, 5);
  t.Sprintf("%*d|%-*d|", 5, 1, 4, 2);
  // A negative width from an operand means left alignment in the absolute width, so this gives "1
  // |".
  t.Sprintf("%*d|", -5, 1);
  t.Sprintf("%.*f", 2, 3.14159);
  // A negative precision is rejected, not applied: Go writes "%!(BADPREC)" and then the number
  // with the default six decimals.
  t.Sprintf("%.*f", -1, 3.14159);
  t.Sprintf("%*d", "x", 1);
  t.Sprintf("%*d", 10000000, 1);
  t.Sprintf("%.*d", uint64_t{5}, 1);
  // An explicit index also moves the position for later verbs: after %[1]v the next operand is the
  // second, giving "7 7 8".
  t.Sprintf("%d %[1]v %v", 7, 8);
  t.Sprintf("%ä %☺", 1);
  t.Sprintf("%!d(string=x)");
  t.ExpectMatchesGo();
}

TEST(PrintTest, ErrorsDurationsAndTimes) {
  GoFmtTable t;
  const Error plain = NewError("disk \"full\"");
  const Error wrapped = WrapError("saving: disk \"full\"", plain);
  for (const char* f : {"%v", "%s", "%q", "%x", "%+v", "%10v|", "%-10.4s|", "%T"}) {
    t.Sprintf(f, plain);
    t.Sprintf(f, wrapped);
    t.Sprintf(f, Error());
  }
  t.Sprintf("%d %x", Error(), Error());
  // A nil error inside a slice prints "<nil>" under any verb, whereas the top-level one above is
  // an untyped nil and yields the bad-verb text "%!d(<nil>)".
  t.Sprintf("%d", std::vector<Error>{Error()});
  t.Sprintf("%w|%6w|", plain, plain);
  for (auto d : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(1), std::chrono::nanoseconds(1500),
                 std::chrono::nanoseconds(300ms), std::chrono::nanoseconds(1500ms), std::chrono::nanoseconds(90s),
                 std::chrono::nanoseconds(1h), std::chrono::nanoseconds(-1500us),
                 std::chrono::nanoseconds(std::numeric_limits<int64_t>::min())}) {
    // v, s, q and x work on the duration's text, while d and t get the nanosecond count: 1500 ns
    // is "1.5µs" with %v and "1500" with %d.
    for (const char* f : {"%v", "%s", "%d", "%q", "%x", "%8v|", "%T", "%t", "%.2v"}) t.Sprintf(f, d);
  }
  // Three chrono types with different periods must all be converted to nanoseconds first; the
  // result is "30m0s 2s 5ms".
  t.Sprint(30min, 2s, 5ms);
  const Time times[] = {Time(), Time::FromUnix(1700000000, 123456789), Time::FromUnix(1700000000, 120000000).InUTC(),
                        Time::FromUnix(1700000000, 0).WithOffset(2 * 3600),
                        Time::FromUnix(-1, 999999999).WithOffset(-(5 * 3600 + 30 * 60)),
                        Time::FromUnix(253402300799, 0).WithOffset(0), Time::FromUnix(0, 0).WithOffset(-45)};
  for (const Time& tm : times) {
    for (const char* f : {"%v", "%s", "%q", "%40v|", "%T"}) t.Sprintf(f, tm);
  }
  t.ExpectMatchesGo();
}

TEST(PrintTest, CompositeValues) {
  GoFmtTable t;
  Outer o;
  o.Inner = {"in", 3};
  o.Tags = {"a", "b c"};
  // Keys print in bytewise order, so the capital comes before the small letters and the non-ASCII
  // key last: B, a, z, then the one starting with byte 0xC3.
  o.Counts = {{"z", 1}, {"a", 2}, {"\xc3\xa9", 3}, {"B", 4}};
  o.Err = NewError("bad");
  o.When = Time::FromUnix(1700000000, 5).InUTC();
  o.Wait = 1500ms;
  o.Ratio = 0.1f;
  o.Shade = Color{2};
  o.Raw = {1, 2, 255};
  Outer empty;
  for (const char* f : {"%v", "%+v", "%s", "%x", "%q", "%5v"}) {
    t.Sprintf(f, o);
    t.Sprintf(f, empty);
  }
  for (const char* f : {"%v", "%+v", "%d", "%s", "%x", "%q", "%5v", "%-4d|"}) t.Sprintf(f, Sample{"a b", -1});
  t.Sprintf("%v %+v %s %d", Color{1}, Color{1}, Color{0}, Color{2});
  t.Sprintf("%T %T %T %T", Sample{}, Color{}, std::vector<Color>{}, std::optional<Sample>());
  // With %#v a container opens with its Go type and separates elements by ", ", as in "[]int{1,
  // 2}"; unsigned numbers turn to hex, so the map is map[string]uint64{"k":0x9}.
  t.Sprintf("%#v %#v %#v", Sample{"a", 1}, std::vector<int>{1, 2}, std::map<std::string, uint64_t>{{"k", 9}});
  t.Sprintf("%v %d %x", std::vector<int>{1, -2, 3}, std::vector<int>{}, std::vector<int>{255, 16});
  t.Sprintf("%v %q %5v|", std::vector<std::string>{"a", "b\"c"}, std::vector<std::string>{"x", "y"},
            std::vector<std::string>{"p"});
  t.Sprintf("%v %v", std::array<int, 3>{1, 2, 3}, std::array<uint8_t, 2>{9, 10});
  t.Sprintf("%s %x", std::array<uint8_t, 3>{'a', 'b', 'c'}, std::array<uint8_t, 2>{0xde, 0xad});
  t.Sprintf("%v %+v", std::vector<Sample>{{"x", 1}, {"y", 2}}, std::vector<Sample>{{"x", 1}});
  // Integer keys sort by value, not by their text: "map[-1:minus 2:two 10:ten]".
  t.Sprintf("%v", std::map<int, std::string>{{10, "ten"}, {-1, "minus"}, {2, "two"}});
  t.Sprintf("%v", std::map<int64_t, std::vector<bool>>{{1, {true, false}}});
  t.Sprintf("%v %v", std::map<std::string, Sample>{{"k", {"n", 1}}}, std::map<bool, int>{{true, 1}, {false, 0}});
  t.Sprintf("%v", std::map<double, int>{{2.5, 1}, {-1.0, 2}});
  t.Sprintf("%v %s", std::vector<Error>{NewError("x"), Error()}, std::vector<Error>{Error()});
  t.Sprintf("%v %v", std::vector<std::chrono::nanoseconds>{1s, 2ms}, std::vector<Color>{{0}, {1}});
  t.Sprintf("%v %d", std::vector<float>{0.1f, 0.25f}, std::vector<std::vector<int>>{{1}, {2, 3}});
  t.Sprintf("%T %T %T %T", std::vector<std::string>{}, std::map<std::string, int>{}, std::array<int, 2>{},
            std::vector<std::vector<uint8_t>>{});
  // An element type is named statically, so Error appears as "error" here, while %T on an Error
  // operand names its concrete type.
  t.Sprintf("%T %T", std::map<std::string, std::vector<Error>>{}, std::vector<std::chrono::nanoseconds>{});
  t.ExpectMatchesGo();
}

TEST(PrintTest, InterfaceValuesDecodedFromJson) {
  GoFmtTable t;
  const JsonValue object = JsonValue::parse(R"({"b":[1,"x",true,null],"a":null,"c":{"z":1e6,"d":0.5},"e":""})");
  // PrintDynamic sorts the keys and reads numbers as double, so c prints as "map[d:0.5 z:1e+06]";
  // under %s the numbers and the bool become bad-verb texts.
  t.Sprintf("%v|%+v|%s", object, object, object);
  t.Sprintf("%v %v %v %v", JsonValue(), JsonValue(false), JsonValue(1234567.0), JsonValue("t <x>"));
  t.Sprintf("%v", std::map<std::string, JsonValue>{{"k", JsonValue::parse("[[1],{}]")}, {"a", JsonValue(2)}});
  t.ExpectMatchesGo();
}

TEST(PrintTest, OptionalIsNilOrItsValue) {
  GoFmtTable t;
  const std::optional<int> none;
  // Unlike a nil Error, an empty optional keeps its ops and so its type: %T prints "*int".
  t.Sprintf("%v %5v| %d %s %T", none, none, none, none, none);
  t.Sprint(none, std::optional<std::string>());
  t.ExpectMatchesGo();
  // A present value prints as the value itself; Go would print an address.
  EXPECT_EQ(Sprint(std::optional<int>(5)), Sprint(5));
  EXPECT_EQ(Sprintf("%+v", std::optional<Sample>(Sample{"a", 1})), "{Name:a Count:1}");
}

TEST(PrintTest, ErrorfWrapsOnePercentW) {
  GoFmtTable t;
  const Error cause = NewError("not found");
  const Error chain = WrapError("get: not found", cause);
  t.Errorf("loading %s: %w", "cfg", cause);
  t.Errorf("retry: %w", chain);
  t.Errorf("no wrap: %v", cause);
  t.Errorf("plain");
  t.Errorf("%w and %w", cause, NewError("second"));
  t.Errorf("%w", "not an error");
  t.Errorf("%w", 5);
  t.Errorf("%w then %w", 5, cause);
  t.Errorf("%w", Error());
  // Operands that are not errors cannot be wrapped, so %w is a bad verb for them and the result
  // has no cause.
  t.Errorf("%w", std::vector<int>{1});
  t.Errorf("%w %w", std::vector<int>{1}, cause);
  t.Errorf("%5w|", cause);
  t.Sprintf("%w", cause);
  t.ExpectMatchesGo();

  // The table compares one level of wrapping; this walks two, from e to chain and from chain to
  // cause.
  const Error e = Errorf("ctx: %w", chain);
  EXPECT_TRUE(e.Is(cause));
  EXPECT_TRUE(e.Is(chain));
}

// Where Go would print private fields or addresses, these print the text.
TEST(PrintTest, NonTextVerbsOnErrorsAndTimesShowTheirText) {
  const Error e = NewError("x");
  EXPECT_EQ(Sprintf("%d", e), "%!d(*errors.errorString=&{x})");
  EXPECT_EQ(Sprintf("%d", WrapError("y: x", e)), "%!d(*fmt.wrapError=y: x)");
  EXPECT_EQ(Sprintf("%d", Time().InUTC()), "%!d(time.Time=0001-01-01 00:00:00 +0000 UTC)");
}

TEST(PrintTest, AppendAddsToExistingText) {
  std::string line = "prefix ";
  Append(line, "n=", 5);
  Appendf(line, " %03d", 7);
  // Appendln puts a blank between operands even beside a string, so the empty first operand is
  // what yields the blank before 1.
  Appendln(line, "", 1);
  EXPECT_EQ(line, "prefix n=5 007 1\n");
}

}  // namespace
}  // namespace kopa::gotext
