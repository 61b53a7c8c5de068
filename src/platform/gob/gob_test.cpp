// The codec's own rules: the encodings measured from Go, what a decode leaves
// in its target, the limits on hostile input, and registration.
#include <gtest/gtest.h>

#include <list>
#include <stdexcept>
#include <thread>

#include "platform/gob/gob.h"
#include "platform/gob/gob_test_toys.h"

namespace kopa::gob::toy {
namespace {

class GobTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterToys(); }
};

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// Measured from Go once; the interop tests compare everything else with Go live.
TEST_F(GobTest, SingletonsEncodeAsMeasuredFromGo) {
  EXPECT_EQ(*Encode(int64_t{0}), Bytes({0x03, 0x04, 0x00, 0x00}));
  EXPECT_EQ(*Encode(int64_t{1}), Bytes({0x03, 0x04, 0x00, 0x02}));
  EXPECT_EQ(*Encode(std::string("inst-1")), Bytes({0x09, 0x0c, 0x00, 0x06, 'i', 'n', 's', 't', '-', '1'}));
  EXPECT_EQ(*Encode(std::string("hello")), Bytes({0x08, 0x0c, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'}));
}

TEST_F(GobTest, DecodingFillsOnlyWhatTheStreamCarries) {
  Optionals target;
  target.PI = 7;
  target.PS = "kept";
  Optionals sent;
  sent.PS = "replaced";
  sent.PLeaf = Leaf{"new", 0};
  ASSERT_TRUE(Decode(*Encode(sent), target).ok());
  EXPECT_EQ(target.PI, 7);  // absent from the stream
  EXPECT_EQ(target.PS, "replaced");
  EXPECT_EQ(target.PLeaf, (Leaf{"new", 0}));

  // Elements of a slice at least as long are decoded into, as Go reuses it.
  Containers into;
  into.Leaves = {{"a", 1}, {"b", 2}, {"c", 3}};
  Containers from;
  from.Leaves = {{"x", 0}, {"", 9}};
  ASSERT_TRUE(Decode(*Encode(from), into).ok());
  EXPECT_EQ(into.Leaves, (std::vector<Leaf>{{"x", 1}, {"b", 9}}));
}

enum class Level : int64_t { kLow = 1, kHigh = 300 };
struct Leveled {
  static constexpr std::string_view kGoName = "Num";
  Level X = Level::kLow;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("X", self.X);
  }
};

TEST_F(GobTest, EnumsTravelAsTheirUnderlyingIntegers) {
  EXPECT_EQ(*Encode(Leveled{Level::kHigh}), *Encode(Num{300}));
  Leveled back;
  ASSERT_TRUE(Decode(*Encode(Num{300}), back).ok());
  EXPECT_EQ(back.X, Level::kHigh);
}

template <class M>
struct Counts {
  static constexpr std::string_view kGoName = "Counts";
  M Map;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Map", self.Map);
  }
};

// Go sends a made map even when it is empty, but not a nil one.
TEST_F(GobTest, MadeMapsAreSentWhenEmpty) {
  using Plain = Counts<std::map<std::string, int64_t>>;
  using Made = Counts<gotext::NonNil<std::map<std::string, int64_t>>>;
  std::string plain = *Encode(Plain{}), made = *Encode(Made{});
  EXPECT_EQ(made.size(), plain.size() + 2);  // field delta 1, count 0
  Plain back;
  back.Map = {{"kept", 1}};  // Go merges into a map it already has
  ASSERT_TRUE(Decode(made, back).ok());
  EXPECT_EQ(back.Map, (std::map<std::string, int64_t>{{"kept", 1}}));
}

struct Unregistered : Shape {
  static constexpr std::string_view kGoName = "Unregistered";
  int64_t X = 0;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("X", self.X);
  }
};

TEST_F(GobTest, EncodingFailsForValuesGoCannotWrite) {
  EXPECT_EQ(Encode(std::optional<Leaf>()).error().Message(), "gob: cannot encode nil pointer of type *Leaf");
  EXPECT_EQ(Encode(ShapeHolder{std::make_shared<Unregistered>()}).error().Message(),
            "gob: type not registered for interface: kopa::gob::toy::(anonymous namespace)::Unregistered");
  Holder plain_error;
  plain_error.Err = NewError("not a registered type");
  EXPECT_EQ(Encode(plain_error).error().Message(), "gob: type not registered for interface: errors.errorString");

  auto loop = std::make_shared<Group>();
  loop->Inner = loop;  // a value that never ends
  EXPECT_EQ(Encode(ShapeHolder{loop}).error().Message(),
            "gob: interface values nested too deeply (a reference cycle?)");
  loop->Inner.reset();
}

TEST_F(GobTest, SkipReadsAValueWithoutATarget) {
  Holder nested;
  nested.Task = std::make_shared<Group>(SampleGroup());
  nested.Value = Any::Registered(SampleGroup());
  EXPECT_TRUE(Skip(*Encode(nested)).ok());
  EXPECT_TRUE(Skip(*Encode(std::string("singleton"))).ok());
  EXPECT_EQ(Skip("").Message(), "EOF");
}

// A stream of count type definitions, each an empty record.
std::string ManyDefinitions(int count) {
  std::string out;
  for (int id = 65; id < 65 + count; ++id) {
    detail::Buffer m;
    m.PutInt(-id);
    m.PutUint(3);  // StructT
    m.PutUint(1);  // CommonType
    m.PutUint(1);
    m.PutBytes("T");
    m.PutUint(1);
    m.PutInt(id);
    m.PutUint(0);
    m.PutUint(0);
    m.PutUint(0);
    detail::Buffer framed;
    framed.PutUint(m.size());
    out += framed.view();
    out += m.view();
  }
  return out;
}

TEST_F(GobTest, HostileStreamsHitLimitsNotMemory) {
  Leaf leaf;
  EXPECT_EQ(Decode(ManyDefinitions(1025), leaf).Message(), "gob: too many type definitions");
  EXPECT_EQ(Decode(ManyDefinitions(100), leaf).Message(), "unexpected EOF");  // below the limit: no value

  // A million empty records take a megabyte on the wire but far more once
  // decoded: refused against the input's memory budget (64 MiB and 64 bytes
  // per input byte), where records of a modest size pass.
  static_assert(sizeof(Holder) > 200 && sizeof(Leaf) < 64);
  auto empties = [](const std::string& definitions, size_t count) {
    detail::Buffer m;
    m.PutInt(65);  // the slice type, first defined
    m.PutUint(0);  // singleton
    m.PutUint(count);
    std::string value(m.view());
    value.append(count, '\0');  // each record ends at once
    detail::Buffer framed;
    framed.PutUint(value.size());
    return definitions + std::string(framed.view()) + value;
  };
  auto definitions = [](auto empty) {
    std::string stream = *Encode(empty);
    return stream.substr(0, stream.size() - 5);  // drop the value message: 04 ff 82 00 00
  };
  std::vector<Holder> holders;
  EXPECT_EQ(Decode(empties(definitions(std::vector<Holder>{}), 1'000'000), holders).Message(),
            "gob: decoded value too large for its input");
  std::vector<Leaf> leaves;
  EXPECT_TRUE(Decode(empties(definitions(std::vector<Leaf>{}), 1'000'000), leaves).ok());
  EXPECT_EQ(leaves.size(), 1'000'000u);
}

TEST_F(GobTest, ConcurrentEncodersAndDecodersDoNotShareState) {
  Holder value;
  value.Task = std::make_shared<Group>(SampleGroup());
  value.Meta["n"] = Any::Float(2);
  const std::string expected = Dump(value);
  std::vector<std::thread> threads;
  std::vector<int> failures(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        Holder back;
        Result<std::string> bytes = Encode(value);
        if (!bytes.ok() || !Decode(*bytes, back).ok() || Dump(back) != expected) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(8));
}

// What a decode gives: the value's dump, or the failure.
template <class T>
std::string Outcome(std::string_view stream) {
  T value{};
  Error err = Decode(stream, value);
  return err.ok() ? Dump(value) : "error: " + err.Message();
}

// A decoder reuses what it built from the definitions of the last stream it
// read when the next one opens with the same bytes, as the records of one
// type all do; whatever the stream holds next, it must read as on a decoder
// that never saw another stream.
TEST_F(GobTest, StreamsOpeningAlikeReadAsOnAFreshDecoder) {
  std::string definitions = *Encode(Holder{});
  definitions.resize(definitions.size() - 4);  // its value: 03, the type id (2 bytes), the record's end
  Holder basic;  // basic values inside interfaces need no definitions
  basic.Value = Any::String("v");
  basic.Meta["weight"] = Any::Float(1.5);
  const std::string withBasics = *Encode(basic);
  // The definitions of an interface value's type follow the record's: a
  // Square, then a Group and what it holds, under the same ids.
  Square square;
  square.Side = 2;
  square.Label = "sq";
  Holder holding;
  holding.Value = Any::Registered(square);
  const std::string withSquare = *Encode(holding);
  holding.Value = Any::Registered(SampleGroup());
  const std::string withGroup = *Encode(holding);
  ASSERT_TRUE(withBasics.starts_with(definitions) && withSquare.starts_with(definitions) &&
              withGroup.starts_with(definitions));
  std::string otherDefinitions = withBasics;
  otherDefinitions[definitions.size() - 1] = '\x7f';
  Wide wide;
  wide.A = "a";
  wide.C = Leaf{"c", 3};
  wide.D = {"d"};
  const std::string wideStream = *Encode(wide);

  struct Case {
    const char* what;
    std::string stream;
    std::string (*outcome)(std::string_view);
    bool ok;
  };
  const Case cases[] = {
      {"basic values", withBasics, Outcome<Holder>, true},
      {"a square, defined after the known definitions", withSquare, Outcome<Holder>, true},
      {"a group under the square's ids", withGroup, Outcome<Holder>, true},
      {"the square again", withSquare, Outcome<Holder>, true},
      {"the definitions alone", definitions, Outcome<Holder>, false},
      {"the value cut short", withBasics.substr(0, withBasics.size() - 3), Outcome<Holder>, false},
      {"definitions that differ in their last byte", otherDefinitions, Outcome<Holder>, false},
      {"a record of another type", wideStream, Outcome<Holder>, false},
      {"a wide record", wideStream, Outcome<Wide>, true},
      {"the same stream read into fewer fields", wideStream, Outcome<Narrow>, true},
      {"the basic values into a record without their fields", withBasics, Outcome<Leaf>, false},
      {"the basic values after all that", withBasics, Outcome<Holder>, true},
  };
  std::list<std::string> read;  // each stream's bytes, overwritten once read, as a store's records go
  for (const Case& c : cases) {
    std::string fresh;
    std::thread([&] { fresh = c.outcome(c.stream); }).join();  // a new thread's decoder has read nothing
    const std::string warm = c.outcome(read.emplace_back(c.stream));
    std::fill(read.back().begin(), read.back().end(), '\xff');
    EXPECT_EQ(warm, fresh) << c.what;
    EXPECT_EQ(!fresh.starts_with("error: "), c.ok) << c.what << ": " << fresh;
  }
}

struct Circle : Shape {
  static constexpr std::string_view kGoName = "Circle";
  double R = 0;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("R", self.R);
  }
};

TEST_F(GobTest, RegistrationBindsOneNameToOneType) {
  EXPECT_NO_THROW((Register<Leaf>("kopa.test/gopeer/gobtoy.Leaf")));  // the same pair again
  EXPECT_THROW((Register<Leaf>("kopa.test/gopeer/gobtoy.OtherLeaf")), std::logic_error);
  EXPECT_THROW((Register<Circle, Shape>("kopa.test/gopeer/gobtoy.Leaf")), std::logic_error);
  EXPECT_THROW((Register<Circle, Shape>("float64")), std::logic_error);  // Go's own name
  EXPECT_THROW((Register<Circle, Shape>("")), std::logic_error);

  std::vector<std::string> names = RegisteredNames();
  auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(at("kopa.test/gopeer/gobtoy.Leaf"), at("*gobtoy.Square"));
  EXPECT_LT(at("*gobtoy.Square"), at("*gobtoy.WrapError"));
  EXPECT_EQ(at("kopa.test/gopeer/gobtoy.OtherLeaf"), static_cast<ptrdiff_t>(names.size()));
}

TEST_F(GobTest, AnyKeepsGoTypeNamesAndRanges) {
  EXPECT_EQ(Any::Int(-5, "int16").TypeName(), "int16");
  EXPECT_EQ(Any::Float(1.5).TypeName(), "float64");
  EXPECT_EQ(Any::Bytes({1}).TypeName(), "[]uint8");
  EXPECT_EQ(Any::Registered(Leaf{"x", 1}).TypeName(), "kopa.test/gopeer/gobtoy.Leaf");
  EXPECT_EQ(Any().TypeName(), "");
  EXPECT_THROW(Any::Int(128, "int8"), std::out_of_range);
  EXPECT_THROW(Any::Uint(256, "uint8"), std::out_of_range);
  EXPECT_THROW(Any::Float(1e39, "float32"), std::out_of_range);
  EXPECT_THROW(Any::Int(1, "float64"), std::invalid_argument);
  EXPECT_THROW(Any::Registered(Circle{}), std::logic_error);

  Any leaf = Any::Registered(Leaf{"x", 1});
  ASSERT_NE(leaf.As<Leaf>(), nullptr);
  EXPECT_EQ(leaf.As<Leaf>()->Name, "x");
  EXPECT_EQ(leaf.As<Square>(), nullptr);
  EXPECT_EQ(leaf, Any::Registered(Leaf{"x", 1}));
  EXPECT_NE(leaf, Any::Registered(Leaf{"x", 2}));
  EXPECT_NE(Any::Int(1), Any::Int(1, "int64"));
}

TEST_F(GobTest, BigIntConvertsDecimalAndSign) {
  const char* texts[] = {"0", "-1", "255", "-256", "9223372036854775807", "-9223372036854775808",
                         "1267650600228229401496703205376"};
  for (const char* text : texts) {
    Result<BigInt> b = BigInt::FromDecimal(text);
    ASSERT_TRUE(b.ok()) << text;
    EXPECT_EQ(b->ToDecimal(), text);
  }
  EXPECT_EQ(BigInt::FromDecimal("-0")->negative(), false);
  EXPECT_EQ(BigInt::FromDecimal("-9223372036854775808")->ToInt64(), INT64_MIN);
  EXPECT_EQ(BigInt::FromDecimal("9223372036854775808")->ToInt64(), std::nullopt);
  EXPECT_EQ(BigInt::FromInt64(INT64_MIN), *BigInt::FromDecimal("-9223372036854775808"));
  EXPECT_FALSE(BigInt::FromDecimal("12a").ok());
  EXPECT_FALSE(BigInt::FromDecimal("-").ok());
  BigInt decoded;
  EXPECT_EQ(decoded.GobDecode("\x04").Message(), "Int.GobDecode: encoding version 2 not supported");
}

}  // namespace
}  // namespace kopa::gob::toy
