/*
 * Checks the C++ JSON encoder and decoder against a real Go peer, so that output bytes, error
 * texts and partly decoded values agree with Go. Two table classes carry most of the work: adding
 * a case runs the C++ side at once and stores its answer beside a request for the peer, and
 * ExpectMatchesGo later sends the stored requests in batches and compares. A test that fills a
 * table must therefore end with ExpectMatchesGo, or its cases are never compared. The remaining
 * tests state their expectations directly, without the peer.
 */
#include "platform/gotext/json.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/gotext/testing/peer_value.h"
#include "platform/gotext/testing/toy_records.h"
#include "support/go_peer.h"

namespace kopa::gotext {
namespace {

using kopa::testing::CallGoPeer;
using kopa::testing::PeerReply;
using testing::Base;
using testing::Doc;
using testing::Extra;
using testing::Hex;
using testing::Inner;
using testing::PeerType;
using testing::PeerValue;
using namespace std::chrono_literals;

// Uses the same "ok " and "err " prefixes as ResultText, so one string comparison covers both the
// outcome and the text. An error whose message happened to equal some valid output would still
// differ.
std::string ReplyText(const PeerReply& r) { return (r.ok ? "ok " : "err ") + r.out; }

template <class T>
std::string ResultText(const Result<T>& r) {
  return r.ok() ? "ok " + *r : "err " + r.error().Message();
}

// The type travels with the value because Go's output depends on it: 0.1 held as a 32-bit float
// prints as 0.1, but widened to a double it would print as 0.10000000149011612.
template <class T>
nlohmann::json TypedValue(const T& v) {
  return {{"t", PeerType<T>()}, {"v", PeerValue(v)}};
}

// Collects marshal calls with their C++ answers; Go answers them in one run per command.
class GoMarshalTable {
 public:
  // Each value is queued for two commands, so MarshalJson and EncodeJson are both held to Go. The
  // answers are computed here, and v need not outlive the call.
  template <class T>
  void Add(const T& v) {
    const nlohmann::json req = TypedValue(v);
    marshal_.push_back({req.dump(), ResultText(MarshalJson(v))});
    encode_.push_back({req.dump(), ResultText(EncodeJson(v))});
  }
  template <class T>
  void AddIndent(const T& v, std::string_view prefix, std::string_view indent) {
    nlohmann::json req = TypedValue(v);
    req["prefix"] = prefix;
    req["indent"] = indent;
    indent_.push_back({req.dump(), ResultText(MarshalIndentJson(v, prefix, indent))});
  }

  void ExpectMatchesGo() {
    Check("json_marshal", marshal_);
    Check("json_encode", encode_);
    Check("json_indent", indent_);
  }

 private:
  // Replies are matched to cases by position, so the order of requests sent must stay the order of
  // the vector.
  struct Case {
    std::string request, answer;
  };
  // ASSERT_EQ needs a void function and returns from this one alone, so a wrong reply count for
  // one command does not stop the checks of the next. It also guards the indexing of replies
  // below.
  static void Check(const std::string& command, const std::vector<Case>& cases) {
    // A table without cases for a command, such as one with no AddIndent call, skips the peer run.
    if (cases.empty()) return;
    std::vector<std::string> requests;
    for (const Case& c : cases) requests.push_back(c.request);
    auto replies = CallGoPeer(command, requests);
    ASSERT_EQ(replies.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(cases[i].answer, ReplyText(replies[i])) << command << " " << cases[i].request;
    }
  }
  std::vector<Case> marshal_, encode_, indent_;
};

// A plain vector or map cannot hold Go's empty-but-not-nil state, so decoded
// values are compared with empty arrays and nil alike.
nlohmann::json EmptyAsNull(nlohmann::json v) {
  if (v.is_array() && v.empty()) return nullptr;
  if (v.is_array() || v.is_object()) {
    // The reference lets each nested value be rewritten in place: [[],[1]] becomes [null,[1]].
    // Empty objects are left as they are.
    for (auto& e : v) e = EmptyAsNull(e);
  }
  return v;
}

// Collects decode calls: the C++ error and resulting value against Go's.
class GoUnmarshalTable {
 public:
  // The initial value is sent to Go as well, so both sides decode over the same starting state.
  // That is how cases show which old contents survive a decode.
  template <class T>
  void Unmarshal(std::string_view text, T initial = T{}) {
    Add("json_unmarshal", text, initial, [&](T& v) { return UnmarshalJson(text, v); });
  }
  template <class T>
  void Decode(std::string_view text, T initial = T{}) {
    Add("json_decode", text, initial, [&](T& v) { return DecodeJson(text, v); });
  }

  void ExpectMatchesGo() {
    for (const char* command : {"json_unmarshal", "json_decode"}) {
      // These three vectors run in parallel: index i names the same case in each, and in the
      // replies.
      std::vector<std::string> requests, answers, labels;
      for (const Case& c : cases_) {
        if (c.command != command) continue;
        requests.push_back(c.request);
        answers.push_back(c.answer);
        labels.push_back(c.label);
      }
      if (requests.empty()) continue;
      auto replies = CallGoPeer(command, requests);
      ASSERT_EQ(replies.size(), requests.size());
      for (size_t i = 0; i < requests.size(); ++i) {
        // A decode error expected by a case arrives inside the reply's "err" field. A reply that
        // is not ok means the request itself failed, so there is no result to parse.
        ASSERT_TRUE(replies[i].ok) << labels[i] << ": " << replies[i].out;
        // Parsing and dumping Go's reply again gives both sides the same spacing and key order, so
        // the comparison is about content alone.
        EXPECT_EQ(answers[i], EmptyAsNull(nlohmann::json::parse(replies[i].out)).dump()) << command << " " << labels[i];
      }
    }
  }

 private:
  struct Case {
    std::string command, request, answer, label;
  };
  template <class T, class F>
  void Add(std::string command, std::string_view text, T initial, F decode) {
    // The request must be built before decode runs, because decode overwrites initial.
    nlohmann::json req = TypedValue(initial);
    // Some inputs hold bytes that are not valid UTF-8, such as 0xff, and dump() throws on those;
    // hex carries them unchanged.
    req["json"] = Hex(text);
    Error err = decode(initial);
    // The value is recorded even when decoding failed, since Go can leave a target partly filled
    // after a type mismatch and that state has to match too.
    const nlohmann::json answer = {{"err", err.ok() ? nlohmann::json(nullptr) : nlohmann::json(err.Message())},
                                   {"value", EmptyAsNull(PeerValue(initial))}};
    cases_.push_back({std::move(command), req.dump(), answer.dump(), PeerType<T>() + " " + std::string(text)});
  }
  std::vector<Case> cases_;
};

Doc FullDoc() {
  Doc d;
  // The two embedded parts hold different texts, so a value taken from the wrong part shows up in
  // the output.
  d.BasePart = {"base-kind", "base-shared", 7, 8};
  d.ExtraPart = Extra{"extra-shared", 9, "a <note> & more"};
  d.Name = "doc \"one\"\n";
  d.Kind = "top";
  d.Count = 3;
  // Go writes the shortest digits that identify a 32-bit float, here 0.1. The 1e21 below is the
  // point where Go switches to exponent form.
  d.Ratio = 0.1f;
  d.Score = 1e21;
  d.Big = std::numeric_limits<uint64_t>::max();
  d.Flag = true;
  d.Price = 9.99;
  d.Text = "quoted \"text\" <b>";
  d.Ptr = 42;
  d.Wait = 1500ms;
  // Prints as 2023-11-14T23:13:20.12+01:00: the offset shifts the clock by an hour, and trailing
  // zeros of the fraction are dropped.
  d.When = Time::FromUnix(1700000000, 120000000).WithOffset(3600);
  d.Later = Time::FromUnix(1700000001, 0).InUTC();
  // Go escapes U+2028 and replaces the invalid byte 0xff with U+FFFD.
  d.Tags = {"a", "\u2028", "\xff"};
  d.Raw = {0, 1, 2, 250, 255};
  d.Counts = {{"z", 1}, {"a", 2}, {"<", 3}};
  // Go sorts map keys by their text, not their number, so the order here is "-1", "10", "9".
  d.ByID = {{10, "ten"}, {9, "nine"}, {-1, "minus"}};
  d.Items = {{1, "x"}, {2, ""}};
  d.Main = {5, "main"};
  d.Opt = Inner{6, "opt"};
  d.Any = JsonValue::parse(R"({"b":[1,2.5,"s",null,true],"a":{"y":1e-7,"x":1e21}})");
  d.Secret = "hidden";
  d.Dash = "dash";
  d.Untagged = -4;
  d.Fixed = {1, 2};
  d.Err = NewError("boom");
  d.Small = -128;
  d.Bytes = {1, 2, 3};
  d.Flags = {true, false};
  d.Nested = {{1}, {}, {2, 3}};
  d.Meta = {{"k", JsonValue("v")}, {"n", JsonValue(nullptr)}};
  return d;
}

TEST(JsonMarshalTest, RecordsMatchGo) {
  GoMarshalTable t;
  t.Add(Doc{});
  t.Add(FullDoc());
  Doc partial;
  // Present but holding zero values, unlike the default Doc above, where the part is absent.
  partial.ExtraPart = Extra{};
  partial.Always = {"x"};
  partial.Price = -0.0;
  partial.Score = 1e-7;
  partial.Ratio = 1e21f;
  partial.Wait = -1ns;
  partial.Any = 5;
  t.Add(partial);
  t.Add(std::vector<Doc>{Doc{}, FullDoc()});
  t.Add(std::optional<Doc>());
  t.Add(Inner{1, "<tag>"});
  t.AddIndent(FullDoc(), "", "  ");
  t.AddIndent(Doc{}, ">", "\t");
  // The plain empty vector stands for Go's nil slice, written as null; the NonNil one below is
  // written as [].
  t.AddIndent(std::vector<int>{}, "", " ");
  t.AddIndent(NonNil<std::vector<int>>(), "", " ");
  t.ExpectMatchesGo();
}

// An error type with exported fields, as agents' errors are.
class CodedError final : public ErrorNode {
 public:
  static constexpr std::string_view kGoName = "CodedError";
  CodedError() = default;
  CodedError(std::string text, int64_t code) : Text(std::move(text)), Code(code) {}
  std::string Text;
  int64_t Code = 0;
  std::string Message() const override { return Text; }
  std::string TypeName() const override { return "*test.CodedError"; }
  // Self is deduced, so one field list can serve both const and mutable objects.
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Message", self.Text);
    // A zero Code is left out of the record; the cases built with code 0 below go through this
    // path.
    v("Code", self.Code, {.omitempty = true});
  }
};

TEST(JsonMarshalTest, RegisteredErrorTypesWriteTheirRecord) {
  RegisterJsonError<CodedError>();
  CodedError coded("disk <full>", 3);
  EXPECT_EQ(MarshalJson(Error(std::make_shared<CodedError>(coded))).value(), MarshalJson(coded).value());
  // Covers three outcomes in one array: a registered type writes its record, a plain error writes
  // {}, and an empty Error writes null.
  EXPECT_EQ(MarshalJson(std::vector<Error>{MakeError<CodedError>("x", 0), NewError("plain"), Error()}).value(),
            "[" + MarshalJson(CodedError("x", 0)).value() + ",{},null]");
  // A wrapped typed error is a *fmt.wrapError, which has no exported fields.
  EXPECT_EQ(MarshalJson(WrapError("outer: x", MakeError<CodedError>("x", 1))).value(), "{}");
}

TEST(JsonMarshalTest, ValuesMatchGo) {
  GoMarshalTable t;
  // The string with a NUL passes its length of 8, as the constructor would otherwise stop after
  // "nul". The last one is a surrogate encoded as UTF-8, which is invalid.
  for (const std::string& s : {std::string(""), std::string("plain"), std::string("<script>&'\"\\/"),
                               std::string("\x01\x1f\x7f\t\n\r\b\f"), std::string("bad \xff\xfe utf8"),
                               std::string("\u2028\u2029\u00e9\U0001F600"), std::string("nul\0byte", 8),
                               std::string("\xed\xa0\x80 surrogate")}) {
    t.Add(s);
  }
  // Values sit on both sides of Go's format switches: 1e20 and 1e-6 print as plain digits, 1e21
  // and 9.999e-7 with an exponent.
  for (double d : {0.0, -0.0, 1.0, 0.1, 1e20, 1e21, 123456789.0, 1e-6, 9.999e-7, 1e-7, 5e-324, 1.7976931348623157e308,
                   -1e-10, 100000.0, 1e6}) {
    t.Add(d);
  }
  for (float f : {0.1f, 1e21f, 1e20f, 1e-6f, 9.9e-7f, 3.4028235e38f, 16777216.0f}) t.Add(f);
  // NaN and infinities have no JSON form, so these cases compare error texts. The vector case
  // fails after a first element that is valid.
  t.Add(std::numeric_limits<double>::quiet_NaN());
  t.Add(std::numeric_limits<double>::infinity());
  t.Add(-std::numeric_limits<float>::infinity());
  t.Add(std::vector<double>{1, std::numeric_limits<double>::quiet_NaN()});
  t.Add(true);
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal.
  t.Add(int64_t{-9223372036854775807 - 1});
  t.Add(std::numeric_limits<uint64_t>::max());
  t.Add(uint8_t{200});
  t.Add(std::vector<int>{});
  t.Add(NonNil<std::vector<int>>());
  t.Add(std::vector<int>{1, 2, 3});
  t.Add(std::vector<uint8_t>{});
  t.Add(NonNil<std::vector<uint8_t>>());
  // Byte slices become base64, here "aGn/", while the fixed array of bytes below is written as the
  // numbers [7,8].
  t.Add(std::vector<uint8_t>{'h', 'i', 0xff});
  t.Add(std::array<uint8_t, 2>{7, 8});
  t.Add(std::map<std::string, int>{});
  t.Add(NonNil<std::map<std::string, int>>());
  // Map order is -5, 9, 10, 100, but the output must follow key text: "-5", "10", "100", "9".
  t.Add(std::map<int, bool>{{10, true}, {9, false}, {-5, true}, {100, false}});
  t.Add(std::map<uint64_t, std::string>{{2, "b"}, {10, "a"}});
  t.Add(std::map<std::string, std::vector<int>>{{"\u00e9", {}}, {"e", {1}}, {"&", {2}}});
  t.Add(std::optional<int>());
  t.Add(std::optional<std::string>("x"));
  t.Add(std::vector<std::optional<int>>{std::nullopt, 1});
  t.Add(Time());
  t.Add(Time::FromUnix(1700000000, 100).WithOffset(-5 * 3600 - 30 * 60));
  // This is the first second of year 10000, and the next case is the last second before year 0.
  // Both lie just outside the four-digit years that Go accepts.
  t.Add(Time::FromUnix(253402300800, 0).InUTC());
  t.Add(std::vector<Time>{Time::FromUnix(-62167219201, 0).InUTC()});
  t.Add(std::chrono::nanoseconds(90s));
  t.Add(Error());
  t.Add(JsonValue());
  t.Add(JsonValue::parse(R"({"z":1,"a":[{"<":">"}],"m":"\u2028","f":0.000001,"g":1e300,"e":{}})"));
  t.Add(JsonValue::array());
  t.ExpectMatchesGo();
}

// Writers that fill one buffer record after record rely on a failed write
// leaving the buffer as it was.
TEST(JsonMarshalTest, AppendingKeepsTheTextBeforeAndDropsAFailedValue) {
  std::string out = "[1,";
  ASSERT_TRUE(AppendJson(out, Inner{1, "<tag>"}).ok());
  EXPECT_EQ(out, "[1," + MarshalJson(Inner{1, "<tag>"}).value());
  const std::string before = out;
  // Everything but Later can be written, so the failure comes from one field inside an otherwise
  // good record.
  Doc bad = FullDoc();
  bad.Later = Time::FromUnix(-62167219201, 0).InUTC();  // year -1: no JSON form
  EXPECT_EQ(AppendJson(out, bad).Message(), MarshalJson(bad).error().Message());
  EXPECT_EQ(out, before);
}

TEST(JsonUnmarshalTest, SyntaxErrorsMatchGo) {
  GoUnmarshalTable t;
  const char* texts[] = {"",          " ",        "x",        "{",         "}",        "[1,]",      "[1 2]",
                         "{\"a\" 1}", "{\"a\":1,}", "{\"a\":1 \"b\":2}", "{1:2}", "{,}",      "\"abc",     "\"a\x01\"",
                         "\"\\x\"",   "\"\\u12g4\"", "01",      "-",         "-a",        "1.",        "1.e5",
                         "1e",        "1e+",       "tru",      "trUe",      "nul",       "fals",      "falsy",
                         "1 2",       "{} {}",     "[",        "[[[]]",     "\xff",      "'a'",       "\"\\'\"",
                         "nan",       "+1",        ".5",       "1\n2",      "{\"a\":}",  "[1,2]]",   "\xef\xbb\xbf{}"};
  for (const char* s : texts) {
    t.Unmarshal<JsonValue>(s);
    // Go checks the syntax of the whole text before storing anything, so the 7 must survive every
    // malformed input.
    t.Unmarshal<int>(s, 7);
  }
  // One level deeper than the 10000 that Go's decoder allows.
  t.Unmarshal<JsonValue>(std::string(10001, '[') + std::string(10001, ']'));
  t.ExpectMatchesGo();
}

TEST(JsonUnmarshalTest, RecordsMatchGo) {
  GoUnmarshalTable t;
  std::string full = *MarshalJson(FullDoc());
  t.Unmarshal<Doc>(full);
  t.Unmarshal<Doc>(full, FullDoc());
  t.Unmarshal<Doc>("{}", FullDoc());
  t.Unmarshal<Doc>("null", FullDoc());
  t.Unmarshal<Doc>(R"({"NAME":"upper","Kind":"k","kInD":"x","untagged":3,"UNTAGGED":4,"unknown":{"a":[1]}})");
  t.Unmarshal<Doc>(R"({"shared":"lower","Shared":"exact","note":"n","deep":5,"only_base":1,"ONLY_BASE":2})");
  t.Unmarshal<Doc>(R"({"note":null})");
  t.Unmarshal<Doc>(R"({"kind":"a","kind":"b","name":"a","name":"b"})");
  // Null clears slices, maps, pointers and interfaces in Go but leaves plain values as they were,
  // so the target starts filled to tell the two apart.
  t.Unmarshal<Doc>(R"({"tags":null,"always":null,"raw":null,"counts":null,"opt":null,"any":null,"ptr":null,
                      "later":null,"when":null,"main":null,"name":null,"count":null,"fixed":null,"err":null})",
                   FullDoc());
  t.Unmarshal<Doc>(R"({"tags":[],"items":[{"id":9}],"counts":{"n":1},"by_id":{"-3":"m","7":"s"},"fixed":[5],
                      "bytes":[1,2,3,4],"flags":[true,false,true],"nested":[[],null,[1]]})",
                   FullDoc());
  // Item 0 already holds id 1 and the input sets just its label, so the result shows whether a
  // reused element keeps its old id.
  t.Unmarshal<Doc>(R"({"items":[{"label":"kept?"}]})", FullDoc());
  // These fields carry their value inside a JSON string. The text field is decoded twice and ends
  // as in"ner; the cases after it vary the quoting and the content.
  t.Unmarshal<Doc>(R"({"big":"18446744073709551615","flag":"true","price":"1.5","text":"\"in\\\"ner\"","ptr":"12"})");
  t.Unmarshal<Doc>(R"({"big":12})");
  t.Unmarshal<Doc>(R"({"big":"x"})");
  t.Unmarshal<Doc>(R"({"big":"-1"})");
  t.Unmarshal<Doc>(R"({"flag":"yes"})");
  t.Unmarshal<Doc>(R"({"flag":true})");
  t.Unmarshal<Doc>(R"({"text":"plain"})");
  t.Unmarshal<Doc>(R"({"text":"\"unterminated"})");
  t.Unmarshal<Doc>(R"({"ptr":"null"})");
  t.Unmarshal<Doc>(R"({"ptr":"nope"})");
  t.Unmarshal<Doc>(R"({"ptr":[1]})");
  t.Unmarshal<Doc>(R"({"big":""})");
  t.Unmarshal<Doc>(R"({"big":" 1"})");
  t.Unmarshal<Doc>(R"({"count":"3"})");
  // Several mismatches in one object: Go reports the first and keeps decoding the other fields.
  t.Unmarshal<Doc>(R"({"count":1.5,"name":7,"small":128})");
  t.Unmarshal<Doc>(R"({"main":{"id":"x"}})");
  t.Unmarshal<Doc>(R"({"items":[{"id":1},{"id":true}]})");
  t.Unmarshal<Doc>(R"({"opt":{"id":[]}})");
  t.Unmarshal<Doc>(R"({"tags":"x","counts":[],"main":"s","items":{}})");
  t.Unmarshal<Doc>(R"({"by_id":{"x":"bad","1":"ok"}})");
  t.Unmarshal<Doc>(R"({"ratio":1e39,"score":1e400})");
  t.Unmarshal<Doc>(R"({"ratio":0.1,"score":-0})");
  // Decodes to 0, 1, 2, 250, 255, the same bytes that FullDoc puts in Raw.
  t.Unmarshal<Doc>(R"({"raw":"AAEC+v8="})");
  t.Unmarshal<Doc>(R"({"raw":"not base64!"})");
  t.Unmarshal<Doc>(R"({"raw":[1,2]})");
  t.Unmarshal<Doc>(R"({"bytes":"AQID"})");
  t.Unmarshal<Doc>(R"({"when":"2023-11-14T22:13:20.5+01:00","later":"2023-11-14T22:13:20Z"})");
  // The name comes after the bad time, so the compared value reveals whether decoding went on past
  // the error.
  t.Unmarshal<Doc>(R"({"when":"yesterday","name":"after"})");
  t.Unmarshal<Doc>(R"({"when":12})");
  t.Unmarshal<Doc>(R"({"when":{}})");
  t.Unmarshal<Doc>(R"({"wait":1500000000,"small":-128})");
  t.Unmarshal<Doc>(R"({"wait":"1s"})");
  t.Unmarshal<Doc>(R"({"err":"text"})");
  t.Unmarshal<Doc>(R"({"any":{"b":[1,"x",{"c":null}],"a":1e400},"meta":{"k":[1,2],"m":{"z":true}}})");
  t.Unmarshal<Doc>(R"({"name":"a\u00e9\ud83d\ude00\ud800x\u002f","Secret":"s","-":"dash"})");
  t.Unmarshal<Doc>("{\"name\":\"bad \xff utf8\"}");
  // Go's key matching folds the long s to "s" and the Kelvin sign to "k", so these keys reach the
  // shared and kind fields.
  t.Unmarshal<Doc>(R"({"ſhared":"long s","\u212aind":"kelvin"})");
  t.Unmarshal<Doc>(R"({"main":{"id":1,"label":"l"},"opt":{"id":2}})", FullDoc());
  t.Unmarshal<Doc>(R"([1,2])");
  t.Unmarshal<Doc>(R"("text")");
  t.Unmarshal<std::vector<Inner>>(R"([{"id":1},{"id":"2"}])");
  t.Unmarshal<std::map<std::string, Inner>>(R"({"a":{"id":1},"b":{"id":"x"}})");
  t.Unmarshal<std::map<int8_t, int>>(R"({"1":1,"300":2,"-1":3})");
  t.Unmarshal<std::map<uint8_t, int>>(R"({"255":1,"-1":2})");
  t.Unmarshal<std::vector<int>>("[1,2,3]", std::vector<int>{9, 9, 9, 9, 9});
  // Extra elements are dropped for a fixed array. In the next case the missing ones are zeroed, so
  // {7, 8, 9} becomes {1, 0, 0}.
  t.Unmarshal<std::array<int, 2>>("[1,2,3]");
  t.Unmarshal<std::array<int, 3>>("[1]", std::array<int, 3>{7, 8, 9});
  t.Unmarshal<std::vector<bool>>("[true,false,null]", std::vector<bool>{false, true, true});
  // Null empties an optional, whereas the plain int below keeps its 5. The Time pair near the end
  // makes the same distinction.
  t.Unmarshal<std::optional<int>>("null", 5);
  t.Unmarshal<std::optional<int>>("7");
  t.Unmarshal<std::optional<int>>("\"7\"");
  t.Unmarshal<int>("null", 5);
  t.Unmarshal<int>("9223372036854775808");
  t.Unmarshal<int64_t>("-9223372036854775808");
  t.Unmarshal<uint64_t>("18446744073709551615");
  t.Unmarshal<uint64_t>("18446744073709551616");
  t.Unmarshal<uint16_t>("65536");
  // Go refuses an exponent for an integer target, even though 1e2 is a whole number.
  t.Unmarshal<int>("1e2");
  // Just above the largest 32-bit float, far enough that it cannot round down to it. The 1e-400
  // below underflows to zero instead, which Go does not treat as an error.
  t.Unmarshal<float>("3.4028236e38");
  t.Unmarshal<double>("1e-400");
  t.Unmarshal<bool>("1");
  t.Unmarshal<std::string>("true");
  t.Unmarshal<std::string>("null", std::string("kept"));
  t.Unmarshal<JsonValue>("[1, 1e21, 12345678901234567890, -0, \"s\", {}]");
  t.Unmarshal<std::chrono::nanoseconds>("-5");
  t.Unmarshal<Time>("\"2023-11-14T22:13:20,123Z\"");
  t.Unmarshal<Time>("null", Time::FromUnix(5, 0).InUTC());
  t.Unmarshal<std::optional<Time>>("null", Time::FromUnix(5, 0).InUTC());
  t.Unmarshal<std::vector<Time>>("[\"2023-11-14T22:13:20Z\", \"bad\"]");
  t.ExpectMatchesGo();
}

TEST(JsonDecodeTest, FirstValueOnlyAndStreamErrors) {
  GoUnmarshalTable t;
  // A stream decoder stops after one value, so trailing text that would fail Unmarshal is accepted
  // after a complete object. Empty input and input cut off midway give different end-of-file
  // errors.
  for (const char* s : {"", "   \n", "{\"id\":1}", "{\"id\":1} trailing", "{\"id\":1}{\"id\":2}", "  {\"id\":3}\n",
                        "{\"id\":", "{\"id\":1", "[", "x", "{\"id\":1]", "{\"id\":\"s\"}", "null", "1", "12 ",
                        "\"str\"x", "tru", "{\"id\":1e}"}) {
    t.Decode<Inner>(s);
    t.Decode<JsonValue>(s);
  }
  // A number has no closing mark, so its end is known from the next byte or from the end of the
  // input.
  t.Decode<int>("123");
  t.Decode<int>("123x");
  t.Decode<int>("-");
  t.ExpectMatchesGo();
}

// A lifted field set through a nil embedded pointer allocates it, as Go does.
TEST(JsonUnmarshalTest, EmbeddedPointerIsAllocatedOnlyWhenUsed) {
  Doc d;
  ASSERT_TRUE(UnmarshalJson(R"({"name":"x"})", d).ok());
  EXPECT_FALSE(d.ExtraPart.has_value());
  // Decodes into the same d as before, so the part is still absent when note arrives.
  ASSERT_TRUE(UnmarshalJson(R"({"note":"n"})", d).ok());
  ASSERT_TRUE(d.ExtraPart.has_value());
  EXPECT_EQ(d.ExtraPart->Note, "n");
}

TEST(JsonUnmarshalTest, TypeErrorsCarryGoTypes) {
  Doc d;
  Error err = UnmarshalJson(R"({"items":[{"id":"x"}]})", d);
  ASSERT_NE(err.As<UnmarshalTypeError>(), nullptr);
  // The path joins field names with dots and leaves out the array index.
  EXPECT_EQ(err.As<UnmarshalTypeError>()->Field(), "items.id");
  EXPECT_EQ(err.TypeName(), "*json.UnmarshalTypeError");
  EXPECT_EQ(UnmarshalJson("{", d).TypeName(), "*json.SyntaxError");
}

}  // namespace
}  // namespace kopa::gotext
