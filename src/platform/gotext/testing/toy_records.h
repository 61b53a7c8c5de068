// Records declared identically here and in the Go peer
// (tests/peers/gopeer/gotext_records.go), for print and JSON comparisons.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/fields.h"
#include "platform/base/time.h"
#include "platform/gotext/json.h"

namespace kopa::gotext::testing {

struct Sample {
  static constexpr std::string_view kGoName = "Sample";
  static constexpr std::string_view kGoPackage = "main";
  std::string Name;
  int Count = 0;

  // Self deduces to a const or a mutable record, so one list can serve both reading and filling.
  // The order of the calls matters, because PeerFields passes values by position alone.
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Name", self.Name);
    v("Count", self.Count);
  }
};

// A record with a String method: Go prints it through the method.
struct Color {
  static constexpr std::string_view kGoName = "Color";
  static constexpr std::string_view kGoPackage = "main";
  int V = 0;

  std::string String() const {
    static const char* const kNames[] = {"red", "green", "blue"};
    // The range test comes before the lookup, so a V of 3 or -1 gives "color?" instead of reading
    // outside kNames.
    return V >= 0 && V < 3 ? kNames[V] : "color?";
  }

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("V", self.V);
  }
};

struct Outer {
  static constexpr std::string_view kGoName = "Outer";
  static constexpr std::string_view kGoPackage = "main";
  Sample Inner;
  std::vector<std::string> Tags;
  std::map<std::string, int> Counts;
  Error Err;
  Time When;
  // A duration's default constructor leaves its count unset, so without {0} a default-initialised
  // record would hold an indeterminate wait.
  std::chrono::nanoseconds Wait{0};
  float Ratio = 0;
  Color Shade;
  std::vector<uint8_t> Raw;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Inner", self.Inner);
    v("Tags", self.Tags);
    v("Counts", self.Counts);
    v("Err", self.Err);
    v("When", self.When);
    v("Wait", self.Wait);
    v("Ratio", self.Ratio);
    v("Shade", self.Shade);
    v("Raw", self.Raw);
  }
};

struct Inner {
  static constexpr std::string_view kGoName = "Inner";
  static constexpr std::string_view kGoPackage = "main";
  int ID = 0;
  std::string Label;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("ID", self.ID, {.json = "id"});
    // Under Go's omitempty rule an empty label drops out, so a default record encodes as {"id":0};
    // ID has no such option and stays.
    v("Label", self.Label, {.json = "label", .omitempty = true});
  }
};

// Base and Extra are both embedded in Doc and share some JSON names on purpose of the codec's
// conflict rules. In Go the shallowest field wins, so Doc's own "kind" hides the one here, while
// "only_base" has no rival and is promoted.
struct Base {
  static constexpr std::string_view kGoName = "Base";
  static constexpr std::string_view kGoPackage = "main";
  std::string Kind;
  std::string Shared;
  int Deep = 0;
  int Only = 0;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Kind", self.Kind, {.json = "kind"});
    v("Shared", self.Shared);
    v("Deep", self.Deep, {.json = "deep"});
    v("Only", self.Only, {.json = "only_base"});
  }
};

struct Extra {
  static constexpr std::string_view kGoName = "Extra";
  static constexpr std::string_view kGoPackage = "main";
  std::string Shared;
  int Deep = 0;
  std::string Note;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    // The explicit name decides a tie: at equal depth Go prefers a tagged field, so this Shared
    // wins over the untagged one in Base.
    v("Shared", self.Shared, {.json = "Shared"});
    // Base tags a field "deep" at the same depth, and with two tagged rivals Go leaves out both.
    v("Deep", self.Deep, {.json = "deep"});
    v("Note", self.Note, {.json = "note"});
  }
};

// Every field option and value kind of the JSON codec.
struct Doc {
  static constexpr std::string_view kGoName = "Doc";
  static constexpr std::string_view kGoPackage = "main";
  Base BasePart;
  std::optional<Extra> ExtraPart;
  std::string Name;
  std::string Kind;
  int Count = 0;
  float Ratio = 0;
  double Score = 0;
  uint64_t Big = 0;
  bool Flag = false;
  double Price = 0;
  std::string Text;
  std::optional<int> Ptr;
  std::chrono::nanoseconds Wait{0};
  Time When;
  std::optional<Time> Later;
  std::vector<std::string> Tags;
  // Stays an empty list when it has no elements, whereas an empty Tags stands for Go's nil slice,
  // which encodes as null.
  NonNil<std::vector<std::string>> Always;
  std::vector<uint8_t> Raw;
  std::map<std::string, int> Counts;
  // Go writes integer keys as strings and sorts them as text, so 10 comes before 2, unlike the
  // numeric order of this map.
  std::map<int64_t, std::string> ByID;
  std::vector<Inner> Items;
  Inner Main;
  std::optional<Inner> Opt;
  JsonValue Any;
  std::string Secret;
  std::string Dash;
  int Untagged = 0;
  std::array<int, 2> Fixed{};
  Error Err;
  int8_t Small = 0;
  // Go encodes a byte slice such as Raw as a base64 string, but a fixed byte array as a list of
  // numbers.
  std::array<uint8_t, 3> Bytes{};
  std::vector<bool> Flags;
  std::vector<std::vector<int>> Nested;
  std::map<std::string, JsonValue> Meta;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Base", self.BasePart, {.embedded = true});
    // An empty optional plays the part of a nil embedded pointer, which adds no members to the
    // object in Go.
    v("Extra", self.ExtraPart, {.embedded = true});
    v("Name", self.Name, {.json = "name"});
    v("Kind", self.Kind, {.json = "kind"});
    // Designated initialisers must follow the order in which FieldOptions declares its members, so
    // json comes before omitempty and omitempty before json_string.
    v("Count", self.Count, {.json = "count", .omitempty = true});
    v("Ratio", self.Ratio, {.json = "ratio"});
    v("Score", self.Score, {.json = "score", .omitempty = true});
    // With json_string the number is written inside quotes, 5 as "5", which protects values beyond
    // 2^53 from readers that use doubles.
    v("Big", self.Big, {.json = "big", .json_string = true});
    v("Flag", self.Flag, {.json = "flag", .json_string = true});
    v("Price", self.Price, {.json = "price", .omitempty = true, .json_string = true});
    // A string under this option is encoded twice in Go: the text a becomes "\"a\"".
    v("Text", self.Text, {.json = "text", .json_string = true});
    v("Ptr", self.Ptr, {.json = "ptr", .json_string = true});
    v("Wait", self.Wait, {.json = "wait"});
    v("When", self.When, {.json = "when"});
    v("Later", self.Later, {.json = "later", .omitempty = true});
    v("Tags", self.Tags, {.json = "tags"});
    v("Always", self.Always, {.json = "always"});
    v("Raw", self.Raw, {.json = "raw", .omitempty = true});
    v("Counts", self.Counts, {.json = "counts", .omitempty = true});
    v("ByID", self.ByID, {.json = "by_id"});
    v("Items", self.Items, {.json = "items"});
    v("Main", self.Main, {.json = "main"});
    v("Opt", self.Opt, {.json = "opt"});
    v("Any", self.Any, {.json = "any"});
    // The JSON codec is told to skip this field, but PeerFields ignores options, so its value
    // still reaches the peer.
    v("Secret", self.Secret, {.json_skip = true});
    // The key is a literal "-", which Go spells with the tag "-,"; the bare tag "-" would skip the
    // field instead.
    v("Dash", self.Dash, {.json = "-"});
    // Without options the field keeps its Go name as the JSON key.
    v("Untagged", self.Untagged);
    v("Fixed", self.Fixed, {.json = "fixed"});
    v("Err", self.Err, {.json = "err", .omitempty = true});
    v("Small", self.Small, {.json = "small"});
    v("Bytes", self.Bytes, {.json = "bytes"});
    v("Flags", self.Flags, {.json = "flags", .omitempty = true});
    v("Nested", self.Nested, {.json = "nested", .omitempty = true});
    v("Meta", self.Meta, {.json = "meta", .omitempty = true});
  }
};

}  // namespace kopa::gotext::testing
