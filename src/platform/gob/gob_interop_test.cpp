// The codec against Go's encoding/gob, through the Go peer: Go's streams
// decode here to what Go itself reads back, our streams decode in Go to the
// same, and bad or cut streams fail here as they fail in Go.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "platform/gob/gob.h"
#include "platform/gob/gob_test_toys.h"
#include "support/go_peer.h"

namespace kopa::gob::toy {
namespace {

using testing::CallGoPeer;
using testing::PeerReply;

// What a decode gives: the dump of the value, or the error text.
struct Outcome {
  bool ok = false;
  std::string text;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << (o.ok ? "ok: " : "error: ") << o.text;
}

// Our texts name records without their Go package ("Leaf", not
// "gobtoy.Leaf"); registered names and interface types keep it, and are
// stripped on both sides alike.
std::string WithoutPackage(std::string text) {
  for (size_t at; (at = text.find("gobtoy.")) != std::string::npos;) text.erase(at, 7);
  return text;
}

Outcome FromPeer(const PeerReply& r) { return {r.ok, r.ok ? r.out : WithoutPackage(r.out)}; }

using Target = std::function<Outcome(std::string_view)>;

template <class T>
Target DecodeInto() {
  return [](std::string_view data) {
    T value{};
    Error err = Decode(data, value);
    if (!err.ok()) return Outcome{false, WithoutPackage(err.Message())};
    return Outcome{true, Dump(value)};
  };
}

const std::map<std::string, Target>& Targets() {
  static const auto* targets = new std::map<std::string, Target>{
      {"Basics", DecodeInto<Basics>()},
      {"Containers", DecodeInto<Containers>()},
      {"Optionals", DecodeInto<Optionals>()},
      {"Derived", DecodeInto<Derived>()},
      {"Times", DecodeInto<Times>()},
      {"Bigs", DecodeInto<Bigs>()},
      {"Holder", DecodeInto<Holder>()},
      {"Shape", DecodeInto<std::shared_ptr<Shape>>()},
      {"int64", DecodeInto<int64_t>()},
      {"string", DecodeInto<std::string>()},
      {"[]string", DecodeInto<std::vector<std::string>>()},
      {"map[string]int64", DecodeInto<std::map<std::string, int64_t>>()},
      {"time.Time", DecodeInto<Time>()},
      {"Leaf", DecodeInto<Leaf>()},
      {"Other", DecodeInto<Other>()},
      {"Num", DecodeInto<Num>()},
      {"UNum", DecodeInto<UNum>()},
      {"SmallNum", DecodeInto<SmallNum>()},
      {"Narrowed", DecodeInto<Narrowed>()},
      {"F32Holder", DecodeInto<F32Holder>()},
      {"F64Holder", DecodeInto<F64Holder>()},
      {"AnyHolder", DecodeInto<AnyHolder>()},
      {"JsonHolder", DecodeInto<JsonHolder>()},
      {"ShapeHolder", DecodeInto<ShapeHolder>()},
      {"Narrow", DecodeInto<Narrow>()},
      {"Wide", DecodeInto<Wide>()},
      {"ChainV", DecodeInto<ChainV>()},
  };
  return *targets;
}

Outcome DecodeHere(const std::string& target, std::string_view data) { return Targets().at(target)(data); }

// A value built here exactly as the Go peer's case of the same name.
struct Case {
  std::string name;
  std::string target;
  std::function<Result<std::string>()> encode;
};

template <class T>
Case Make(std::string name, std::string target, T value) {
  return {std::move(name), std::move(target), [value] { return Encode(value); }};
}

template <class T>
std::shared_ptr<Shape> Share(T value) {
  return std::make_shared<T>(std::move(value));
}

BigInt Big(const char* decimal) { return *BigInt::FromDecimal(decimal); }

Containers FullContainers() {
  Containers c;
  c.Strings = {"a", "", "c"};
  c.Ints = {0, -1, int64_t{1} << 62};
  c.Leaves = {{"x", 1}, {}, {"z", -3}};
  c.LeafPtrs = {Leaf{"p", 2}, Leaf{}};
  c.Matrix = {{1, 2}, {}, {-3}};
  c.Arr = {0, -7, 7};
  c.ByteArr = {1, 2, 3, 255};
  c.Map = {{"one", 1}, {"zero", 0}, {"", -1}};
  c.LeafMap = {{-5, {"neg", 5}}, {9, {}}};
  c.Nested = {{"k", {"v1", "v2"}}, {"e", {}}};
  c.Flags = {true, false, true};
  return c;
}

std::vector<Case> Cases() {
  Basics basics;
  basics.B = true;
  basics.I = -(int64_t{1} << 40);
  basics.I8 = -128;
  basics.I16 = 32767;
  basics.I32 = std::numeric_limits<int32_t>::min();
  basics.I64 = std::numeric_limits<int64_t>::min();
  basics.U = uint64_t{1} << 40;
  basics.U8 = 255;
  basics.U16 = 65535;
  basics.U32 = std::numeric_limits<uint32_t>::max();
  basics.U64 = std::numeric_limits<uint64_t>::max();
  basics.F32 = -1.5e-3f;
  basics.F64 = std::numeric_limits<double>::infinity();
  basics.S = "h\xc3\xa9llo \"q\"\n";
  basics.Bytes = {0, 1, 0xff};
  basics.D = std::chrono::seconds(90);

  Basics negzero;
  negzero.F64 = -0.0;
  negzero.F32 = 1e38f;
  negzero.I = 1;

  Containers empty;

  Optionals set;
  set.PI = -5;
  set.PS = "s";
  set.PB = true;
  set.PLeaf = Leaf{"p", 1};
  set.PTime = When();
  set.PBig = BigInt::FromInt64(77);
  set.PList = std::vector<std::string>{"x"};

  Optionals zero;
  zero.PI = 0;
  zero.PS = "";
  zero.PB = false;
  zero.PLeaf = Leaf{};
  zero.PTime = Time();
  zero.PBig = BigInt();
  zero.PList = std::vector<std::string>{};

  Derived derived;
  derived.ID = "req-1";
  derived.Stamp = 1700000000;
  derived.Extra = "x";

  Bigs bigs;
  bigs.Neg = BigInt::FromInt64(-12345);
  bigs.Huge = Big("1267650600228229401496703205376");
  bigs.Zero = BigInt();
  bigs.Value = Big("-98765432109876543210");

  Square one;
  one.Side = 1;
  Holder holder_basics;
  holder_basics.Value = Any::Float(3.5);
  holder_basics.Values = {Any::Bool(true),
                          Any::Int(-7),
                          Any::Int(-8, "int8"),
                          Any::Int(-16, "int16"),
                          Any::Int(-32, "int32"),
                          Any::Int(-64, "int64"),
                          Any::Uint(7),
                          Any::Uint(8, "uint8"),
                          Any::Uint(16, "uint16"),
                          Any::Uint(32, "uint32"),
                          Any::Uint(std::numeric_limits<uint64_t>::max(), "uint64"),
                          Any::Uint(9, "uintptr"),
                          Any::Float(1.5, "float32"),
                          Any::Float(2.25),
                          Any::String("str"),
                          Any::Bytes({1, 2}),
                          Any(),
                          Any::String(""),
                          Any::Int(0),
                          Any::Bool(false),
                          Any::Registered(Leaf{"in", 1}),
                          Any::Registered(one)};

  Holder meta;
  meta.Meta = {{"team", Any::String("ci")},
               {"cpus", Any::Float(8.0)},
               {"spot", Any::Bool(false)},
               {"count", Any::Int(3)},
               {"nested", Any::Registered(SampleGroup())}};

  Square sq;
  sq.Side = 4;
  sq.Label = "sq";
  sq.At = When();
  Holder holder_square;
  holder_square.Task = Share(sq);

  Square nine;
  nine.Side = 9;
  Holder nested;
  nested.Task = Share(SampleGroup());
  nested.Tasks = {Share(SampleGroup()), Share(nine)};
  nested.Value = Any::Registered(SampleGroup());

  Holder errors;
  errors.Err = MakeError<ToyError>("boom", 5);
  WrapError wrap;
  wrap.toy = ToyError("inner", 7);
  wrap.detail = "detail";
  errors.Errs = {Error(std::make_shared<const WrapError>(wrap)), Error(), MakeError<ToyError>("plain", 0)};

  Square small;
  small.Side = 1.5;

  JsonHolder json_meta;
  json_meta.Value = 2.5;
  json_meta.Meta = {{"team", "ci"}, {"cpus", 8.0}, {"spot", false}, {"none", nullptr}};

  Wide wide;
  wide.A = "a";
  wide.Extra1 = {{"k", {{"x", 1}}}};
  wide.B = -9;
  wide.Extra2 = Any::Registered(SampleGroup());
  wide.Extra3 = {SampleTimes()};
  wide.C = {"c", 3};
  wide.Extra4[0].Side = 1;
  wide.Extra4[1].Label = "two";
  wide.Extra5 = BigInt::FromInt64(-1);
  wide.Extra6 = When();
  wide.D = {"d1", "d2"};
  wide.Extra7 = MakeError<ToyError>("skipped", 2);
  wide.Extra8 = {Share(SampleGroup())};

  return {
      Make("basics-zero", "Basics", Basics{}),
      Make("basics", "Basics", basics),
      Make("basics-negzero", "Basics", negzero),
      Make("containers", "Containers", FullContainers()),
      Make("containers-empty", "Containers", empty),
      Make("optionals-nil", "Optionals", Optionals{}),
      Make("optionals-set", "Optionals", set),
      Make("optionals-zero", "Optionals", zero),
      Make("embedded", "Derived", derived),
      Make("times", "Times", SampleTimes()),
      Make("bigs", "Bigs", bigs),
      Make("holder-empty", "Holder", Holder{}),
      Make("holder-basics", "Holder", holder_basics),
      Make("holder-meta", "Holder", meta),
      Make("holder-square", "Holder", holder_square),
      Make("holder-nested", "Holder", nested),
      Make("holder-errors", "Holder", errors),
      Make("task-group", "Shape", Share(SampleGroup())),
      Make("task-square", "Shape", Share(small)),
      Make("task-nil", "Shape", std::shared_ptr<Shape>()),
      Make("top-int", "int64", int64_t{-42}),
      Make("top-zero", "int64", int64_t{0}),
      Make("top-string", "string", std::string("hello")),
      Make("top-slice", "[]string", std::vector<std::string>{"a", "b"}),
      Make("top-map", "map[string]int64", std::map<std::string, int64_t>{{"a", 1}, {"b", 0}}),
      Make("top-time", "time.Time", Time::FromUnix(1580605322, 2).WithOffset(3600)),
      Make("leaf", "Leaf", Leaf{"leaf", 3}),
      Make("num", "Num", Num{5}),
      Make("num-big", "Num", Num{300}),
      Make("float-wide", "F64Holder", F64Holder{1e300}),
      Make("anyholder-leaf", "AnyHolder", AnyHolder{Any::Registered(Leaf{"not a shape", 1})}),
      Make("wide", "Wide", wide),
      Make("json-meta", "JsonHolder", json_meta),
  };
}

class GobInteropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterToys(); }

  // Go's stream of each case and what Go's decoder reads back from it.
  struct GoStream {
    std::string dump;
    std::string bytes;
  };
  static std::map<std::string, GoStream> GoStreams(const std::vector<std::string>& names) {
    std::vector<PeerReply> replies = CallGoPeer("gob-encode", names);
    std::map<std::string, GoStream> streams;
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_TRUE(replies[i].ok) << names[i] << ": " << replies[i].out;
      size_t newline = replies[i].out.find('\n');
      if (newline == std::string::npos) continue;
      streams[names[i]] = {replies[i].out.substr(0, newline), replies[i].out.substr(newline + 1)};
    }
    return streams;
  }
};

// The type id (or negated definition id) that opens each message.
std::vector<int64_t> MessageHeads(std::string_view bytes) {
  std::vector<int64_t> heads;
  auto read_uint = [&](size_t& at) {
    auto b = static_cast<uint8_t>(bytes[at++]);
    if (b < 0x80) return uint64_t{b};
    uint64_t x = 0;
    for (int n = -static_cast<int8_t>(b); n > 0; --n) x = (x << 8) | static_cast<uint8_t>(bytes[at++]);
    return x;
  };
  for (size_t at = 0; at < bytes.size();) {
    uint64_t length = read_uint(at);
    size_t next = at + length;
    uint64_t head = read_uint(at);
    heads.push_back((head & 1) != 0 ? ~static_cast<int64_t>(head >> 1) : static_cast<int64_t>(head >> 1));
    at = next;
  }
  return heads;
}

TEST_F(GobInteropTest, GoStreamsReadAsGoReadsThem) {
  std::vector<std::string> names;
  std::vector<Case> cases = Cases();
  for (const Case& c : cases) names.push_back(c.name);
  auto streams = GoStreams(names);
  // These cases make Go define types in the middle of the value, so the
  // value runs on over several messages (a clean stream ends with one).
  for (const char* name : {"task-group", "holder-nested", "holder-errors"}) {
    std::vector<int64_t> heads = MessageHeads(streams[name].bytes);
    auto first_value = std::find_if(heads.begin(), heads.end(), [](int64_t h) { return h >= 0; });
    EXPECT_GT(heads.end() - first_value, 1) << name;
  }
  for (const Case& c : cases) {
    const GoStream& go = streams[c.name];
    EXPECT_EQ(DecodeHere(c.target, go.bytes), (Outcome{true, go.dump})) << c.name;
    EXPECT_TRUE(Skip(go.bytes).ok()) << c.name;
  }
}

TEST_F(GobInteropTest, OurStreamsReadInGoAsGoWritesThem) {
  std::vector<Case> cases = Cases();
  std::vector<std::string> names, inputs;
  for (const Case& c : cases) {
    Result<std::string> bytes = c.encode();
    ASSERT_TRUE(bytes.ok()) << c.name << ": " << bytes.error().Message();
    names.push_back(c.name);
    inputs.push_back(c.target + "\n" + *bytes);
    // Our own reading of our stream agrees too (checked against Go below).
    EXPECT_TRUE(DecodeHere(c.target, *bytes).ok) << c.name;
  }
  auto streams = GoStreams(names);
  std::vector<PeerReply> decoded = CallGoPeer("gob-decode", inputs);
  for (size_t i = 0; i < cases.size(); ++i) {
    const GoStream& go = streams[cases[i].name];
    EXPECT_EQ(FromPeer(decoded[i]), (Outcome{true, go.dump})) << cases[i].name;
    std::string ours = inputs[i].substr(cases[i].target.size() + 1);
    EXPECT_EQ(DecodeHere(cases[i].target, ours), (Outcome{true, go.dump})) << cases[i].name;
  }
}

TEST_F(GobInteropTest, EncodingFailsAsInGo) {
  Containers nil_element;
  nil_element.LeafPtrs = {Leaf{"ok", 1}, std::nullopt};
  Time bad_zone = Time::FromUnix(1577836800).WithOffset(-60);
  JsonHolder json_array, json_object;
  json_array.Value = nlohmann::json::array({1.0});
  json_object.Value = nlohmann::json::object({{"a", 1.0}});
  std::vector<std::string> names = {"nil-element", "bad-zone", "json-array", "json-object"};
  std::vector<Error> ours = {Encode(nil_element).error(), Encode(bad_zone).error(), Encode(json_array).error(),
                             Encode(json_object).error()};
  std::vector<PeerReply> go = CallGoPeer("gob-encode", names);
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_FALSE(go[i].ok) << names[i];
    EXPECT_EQ(ours[i].Message(), go[i].out) << names[i];
  }
}

std::string Hex(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", static_cast<uint8_t>(bytes[i]));
    out += buf;
    out += (i % 32 == 31) ? "\n" : " ";
  }
  return out;
}

// A stream to decode into a target, here and in Go.
struct Probe {
  std::string target;
  std::string bytes;
  std::string what;
};

// Decodes every probe here and in Go; the outcomes must agree.
void ExpectSameOutcomes(const std::vector<Probe>& probes) {
  std::vector<std::string> inputs;
  for (const Probe& p : probes) inputs.push_back(p.target + "\n" + p.bytes);
  std::vector<PeerReply> go = CallGoPeer("gob-decode", inputs);
  size_t mismatches = 0;
  for (size_t i = 0; i < probes.size() && mismatches < 10; ++i) {
    Outcome ours = DecodeHere(probes[i].target, probes[i].bytes);
    Outcome theirs = FromPeer(go[i]);
    // Go keeps nanoseconds outside [0, 1e9) in a time; ours refuses them.
    if (!ours.ok && ours.text == "Time.UnmarshalBinary: invalid nanoseconds" && theirs.ok) continue;
    if (ours != theirs) ++mismatches;
    EXPECT_EQ(ours, theirs) << probes[i].what << " into " << probes[i].target << "\n" << Hex(probes[i].bytes);
  }
}

TEST_F(GobInteropTest, MismatchedTargetsFailAsInGo) {
  auto streams = GoStreams({"top-string", "top-int", "leaf", "num", "num-big", "ints-wide", "float-wide",
                            "anyholder-leaf", "task-square", "holder-basics", "containers", "wide",
                            "holder-nested"});
  auto from = [&](const std::string& target, const std::string& source) {
    return Probe{target, streams[source].bytes, source};
  };
  ExpectSameOutcomes({
      from("int64", "top-string"),          // decoding into local type, received string
      from("Leaf", "top-int"),              // want struct type; got non-struct
      from("Other", "leaf"),                // no fields matched
      from("UNum", "num"),                  // signed into unsigned
      from("SmallNum", "num-big"),          // out of range
      from("Narrowed", "ints-wide"),        // element out of range
      from("F32Holder", "float-wide"),      // float32 overflow
      from("Shape", "top-string"),          // interface from a concrete type
      from("ShapeHolder", "anyholder-leaf"),  // not assignable
      from("Leaf", "task-square"),          // record from an interface
      from("Basics", "holder-basics"),      // no fields matched
      from("Optionals", "containers"),      // no fields matched
      from("Narrow", "wide"),               // unknown fields of every kind skipped
      from("Narrow", "holder-nested"),      // no fields matched
      Probe{"Leaf", "", "empty input"},
  });
}

TEST_F(GobInteropTest, UnregisteredNamesFailAsInGo) {
  // Each side has one name the other lacks: Go's *gobtoy.Unknown and our
  // *gobtoy.CppOnly. Go's text for ours must be our text for Go's.
  auto streams = GoStreams({"unknown-task"});
  CppOnly only;
  only.X = 1;
  Result<std::string> ours = Encode(ShapeHolder{Share(only)});
  ASSERT_TRUE(ours.ok());
  PeerReply go = CallGoPeer("gob-decode", "ShapeHolder\n" + *ours);
  ASSERT_FALSE(go.ok);
  std::string expected = go.out;
  expected.replace(expected.find("CppOnly"), 7, "Unknown");
  EXPECT_EQ(DecodeHere("ShapeHolder", streams["unknown-task"].bytes), (Outcome{false, WithoutPackage(expected)}));
}

// Pieces for streams built to break the rules: message payloads, integers.
std::vector<std::string> Payloads(std::string_view bytes) {
  std::vector<std::string> payloads;
  for (size_t at = 0; at < bytes.size();) {
    auto b = static_cast<uint8_t>(bytes[at++]);
    uint64_t length = b;
    if (b >= 0x80) {
      length = 0;
      for (int n = -static_cast<int8_t>(b); n > 0; --n) length = (length << 8) | static_cast<uint8_t>(bytes[at++]);
    }
    payloads.emplace_back(bytes.substr(at, length));
    at += length;
  }
  return payloads;
}

std::string Uint(uint64_t x) {
  detail::Buffer b;
  b.PutUint(x);
  return std::string(b.view());
}

std::string Int(int64_t x) { return Uint(detail::ZigZag(x)); }

std::string Message(const std::string& payload) { return Uint(payload.size()) + payload; }

// Streams that break the format's rules fail here as they fail in Go.
TEST_F(GobInteropTest, BrokenRulesFailAsInGo) {
  std::vector<std::string> leaf = Payloads(*Encode(Leaf{"x", 1}));
  std::vector<std::string> strings = Payloads(*Encode(std::vector<std::string>{"a"}));
  ASSERT_EQ(leaf.size(), 2u);
  ASSERT_EQ(strings.size(), 2u);
  const std::string leaf_id = Int(65), leaf_def = leaf[0].substr(Int(-65).size());
  const std::string leaf_value = leaf[1].substr(leaf_id.size());
  ExpectSameOutcomes({
      {"Leaf", Message(leaf[0]) + Message(leaf[0]) + Message(leaf[1]), "type defined twice"},
      {"Leaf", Message(Int(-63) + leaf_def) + Message(Int(63) + leaf_value), "type id below 64"},
      {"Leaf", Message(leaf[0]) + Message(Int(70) + leaf_value), "value of an undefined type"},
      {"Leaf", Message(leaf[0]), "definitions without a value"},
      {"Leaf", Message(leaf[0] + "\x01") + Message(leaf[1]), "definition with trailing bytes"},
      {"Leaf", Message(leaf[0]) + Message(leaf_id + Uint(1) + Uint(uint64_t{1} << 40) + "ab"), "string longer than input"},
      {"Leaf", Message(leaf[0]) + Message(leaf_id + Uint(uint64_t{1} << 63)), "negative field delta"},
      {"Leaf", Message(leaf[0]) + Message(leaf_id + Uint(3) + Uint(1)), "field number past the last"},
      {"Leaf", Message(leaf[0]) + "\xf8\xff\xff\xff\xff\xff\xff\xff\xff", "message longer than any"},
      {"Leaf", "\x80", "count of more than 8 bytes"},
      {"[]string", Message(strings[0]) + Message(Int(65) + Uint(0) + Uint(uint64_t{1} << 40) + "\x01a"),
       "slice count past Go's limit"},
      {"[]string", Message(strings[0]) + Message(Int(65) + Uint(0) + Uint(1000) + "\x01a"),
       "slice count past the input"},
      {"map[string]int64", *Encode(std::map<std::string, int64_t>{{"k", 1}}) + "trailing", "data after the value"},
  });
}

// JSON values take Go's basic values; integers keep their kind (not their width).
TEST_F(GobInteropTest, JsonValuesReadGoBasics) {
  auto streams = GoStreams({"json-int", "json-leaf"});
  ExpectSameOutcomes({{"JsonHolder", streams["json-int"].bytes, "integers into JSON values"}});
  EXPECT_EQ(DecodeHere("JsonHolder", streams["json-leaf"].bytes),
            (Outcome{false, "gob: a value of type Leaf cannot be held as JSON"}));
}

// Decoding stops at a nesting depth that no real record reaches; Go goes on.
TEST_F(GobInteropTest, NestingIsBounded) {
  auto streams = GoStreams({"chain-short", "chain-deep", "deep-group"});
  ExpectSameOutcomes({{"ChainV", streams["chain-short"].bytes, "50 nested records skipped"}});
  EXPECT_EQ(DecodeHere("ChainV", streams["chain-deep"].bytes), (Outcome{false, "gob: value nested too deeply"}));
  EXPECT_EQ(DecodeHere("ShapeHolder", streams["deep-group"].bytes),
            (Outcome{false, "gob: value nested too deeply"}));
  EXPECT_TRUE(CallGoPeer("gob-decode", "ShapeHolder\n" + streams["deep-group"].bytes).ok);
}

// Where the value of a stream starts: after the last message's length and
// type id. Go's stream for a value without interfaces ends with that message.
size_t ValueStart(std::string_view bytes) {
  auto read_uint = [&](size_t& at) {
    auto b = static_cast<uint8_t>(bytes[at++]);
    if (b < 0x80) return uint64_t{b};
    uint64_t x = 0;
    for (int n = -static_cast<int8_t>(b); n > 0; --n) x = (x << 8) | static_cast<uint8_t>(bytes[at++]);
    return x;
  };
  size_t at = 0, last = 0;
  while (at < bytes.size()) {
    last = at;
    uint64_t length = read_uint(at);
    at += length;
  }
  read_uint(last);  // the message length
  read_uint(last);  // the type id
  return last;
}

// Every cut of Go's streams, and every altered byte of the values of those
// without interfaces: our decoder accepts exactly what Go accepts, with the
// same value or the same error. Altered type definitions are left out: Go
// resolves some broken ones against its own internal types, and it skips an
// interface value by its byte count, which definitions flushed inside the
// value make too short; this decoder refuses the first and walks the second.
TEST_F(GobInteropTest, DamagedStreamsFailAsInGo) {
  struct Source {
    std::string name, target;
    bool alter;
  };
  const std::vector<Source> sources = {
      {"basics", "Basics", true},         {"containers", "Containers", true},
      {"optionals-set", "Optionals", true}, {"times", "Times", true},
      {"bigs", "Bigs", true},             {"holder-nested", "Holder", false},
      {"task-group", "Shape", false},     {"holder-errors", "Holder", false},
      {"holder-basics", "Holder", false}, {"holder-meta", "Holder", false},
  };
  std::vector<std::string> names;
  for (const auto& s : sources) names.push_back(s.name);
  auto streams = GoStreams(names);
  for (const Source& source : sources) {
    const std::string& bytes = streams[source.name].bytes;
    std::vector<Probe> probes;
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      probes.push_back({source.target, bytes.substr(0, cut), source.name + " cut to " + std::to_string(cut)});
    }
    for (size_t at = source.alter ? ValueStart(bytes) : bytes.size(); at < bytes.size(); ++at) {
      for (int delta : {1, 0x80}) {
        std::string changed = bytes;
        changed[at] = static_cast<char>(static_cast<uint8_t>(changed[at]) + delta);
        probes.push_back(
            {source.target, changed, source.name + " +" + std::to_string(delta) + " at " + std::to_string(at)});
      }
    }
    ExpectSameOutcomes(probes);
  }
}

}  // namespace
}  // namespace kopa::gob::toy
