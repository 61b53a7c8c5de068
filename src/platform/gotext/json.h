// Go's encoding/json for records (platform/base/fields.h) and the value kinds
// of print.h: the same bytes out as json.Marshal, the same values and error
// texts in as json.Unmarshal.
//
// Mapping of C++ types to Go's:
//   bool, integers (char and uint8_t are bytes), float (float32: shortest
//   32-bit form), double; std::string; std::vector (a slice: empty writes
//   null, as Go's nil slice; NonNil<std::vector> writes []); std::vector of
//   uint8_t ([]byte: standard Base64); std::array (a Go array, always [..]);
//   std::map with string or integer keys (a map: empty writes null unless
//   NonNil; keys sorted as Go sorts their text); std::optional (a pointer:
//   nullopt is null); kopa::Time (RFC 3339 with nanoseconds); std::chrono
//   durations (integer nanoseconds); kopa::Error (Go's error interface: nil is
//   null, an error writes {} as *errors.errorString does); JsonValue (Go's
//   interface{}: decoded numbers are float64, objects write sorted keys); and
//   records, whose FieldOptions carry Go's struct tags: json key, omitempty,
//   json_skip ("-"), json_string (",string") and embedded (fields lifted into
//   the parent, with Go's rules for names that collide).
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/fields.h"
#include "platform/base/result.h"
#include "platform/base/time.h"
#include "platform/gotext/base64.h"
#include "platform/gotext/nonnil.h"
#include "platform/gotext/print.h"
#include "platform/gotext/strconv.h"
#include "platform/gotext/timefmt.h"

namespace kopa::gotext {

// Go's interface{} in JSON: null, bool, float64 (or an integer built in C++),
// string, []interface{}, map[string]interface{}.
using JsonValue = nlohmann::json;

// Go's *json.SyntaxError: "invalid character 'x' looking for beginning of
// value", "unexpected end of JSON input".
class JsonSyntaxError final : public ErrorNode {
 public:
  JsonSyntaxError(std::string msg, int64_t offset) : msg_(std::move(msg)), offset_(offset) {}
  std::string Message() const override { return msg_; }
  std::string TypeName() const override { return "*json.SyntaxError"; }
  int64_t Offset() const { return offset_; }

 private:
  std::string msg_;
  int64_t offset_;
};

// Go's *json.UnmarshalTypeError: "json: cannot unmarshal string into Go
// struct field PostRequest.priority of type int".
class UnmarshalTypeError final : public ErrorNode {
 public:
  UnmarshalTypeError(std::string value, std::string type, std::string record, std::string field)
      : value_(std::move(value)), type_(std::move(type)), record_(std::move(record)), field_(std::move(field)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "*json.UnmarshalTypeError"; }
  const std::string& Field() const { return field_; }

 private:
  std::string value_;   // "string", "number", "number 1.5", "bool", "array", "object"
  std::string type_;    // the Go type decoded into
  std::string record_;  // the innermost record, when inside one
  std::string field_;   // dotted JSON keys from the outermost record
};

// Go's *json.MarshalerError, for values whose own JSON form fails (a time
// outside years 0..9999).
class JsonMarshalerError final : public ErrorNode {
 public:
  JsonMarshalerError(std::string type, Error cause) : type_(std::move(type)), cause_(std::move(cause)) {}
  std::string Message() const override;
  Error Unwrap() const override { return cause_; }
  std::string TypeName() const override { return "*json.MarshalerError"; }

 private:
  std::string type_;
  Error cause_;
};

// Go's *json.UnsupportedValueError ("json: unsupported value: NaN").
class UnsupportedValueError final : public ErrorNode {
 public:
  explicit UnsupportedValueError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return "json: unsupported value: " + text_; }
  std::string TypeName() const override { return "*json.UnsupportedValueError"; }

 private:
  std::string text_;
};

namespace detail {

// --- writing ---

struct JsonWriter {
  std::string out;
  Error err;  // the first failure; the output is dropped then

  void Fail(Error e) {
    if (err.ok()) err = std::move(e);
  }
};

// Writes an error node of a registered record type as that record.
using JsonErrorWriter = void (*)(JsonWriter& w, const ErrorNode& node);
void AddJsonErrorWriter(std::type_index type, JsonErrorWriter write);
JsonErrorWriter FindJsonErrorWriter(std::type_index type);

// A JSON string as Go writes it: <, >, & and U+2028/U+2029 escaped, invalid
// UTF-8 as \ufffd.
void AppendJsonString(std::string& out, std::string_view s);
// A float as encoding/json writes it (shortest form, exponent below 1e-6 and
// from 1e21); NaN and infinities fail.
void AppendJsonFloat(JsonWriter& w, double v, int bits);
void AppendJsonTime(JsonWriter& w, const Time& t);
void AppendJsonDynamic(JsonWriter& w, const nlohmann::json& v);
void AppendJsonDynamic(JsonWriter& w, const nlohmann::ordered_json& v);
// The ",string" form of a string: its JSON text, written again as a string.
void AppendJsonQuotedString(std::string& out, std::string_view s);
// Go's json.Indent over compact output.
std::string IndentJson(std::string_view compact, std::string_view prefix, std::string_view indent);

template <class T>
inline constexpr bool kIsDynamic = std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>;

template <class T>
struct IsNonNil : std::false_type {};
template <class C>
struct IsNonNil<NonNil<C>> : std::true_type {};

template <class T>
constexpr bool IsByteVector() {
  if constexpr (IsVector<T>::value) {
    return kIsByte<typename T::value_type>;
  } else {
    return false;
  }
}

template <class T>
inline constexpr bool kIsByteVector = IsByteVector<T>();

// Go's ",string" applies to bools, numbers and strings, and pointers to them.
template <class T>
constexpr bool JsonQuotable() {
  if constexpr (IsOptional<T>::value) {
    return JsonQuotable<typename T::value_type>();
  } else {
    return std::is_same_v<T, bool> || kIsInteger<T> || std::is_floating_point_v<T> ||
           std::is_same_v<T, std::string> || IsDuration<T>::value;
  }
}

template <class T>
void WriteJson(JsonWriter& w, const T& v, bool quoted);

// Go's isEmptyValue for omitempty: false, 0, "", empty slices, maps and
// arrays, nil pointers and interfaces. Records and times are never empty.
template <class T>
bool IsEmptyJson(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (kIsInteger<T> || std::is_floating_point_v<T>) {
    return v == 0;
  } else if constexpr (IsDuration<T>::value) {
    return v.count() == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (IsVector<T>::value || IsArray<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, Error>) {
    return v.ok();
  } else if constexpr (kIsDynamic<T>) {
    return v.is_null();
  } else {
    return false;
  }
}

// A record field in the order Go resolves names: shallowest first, then the
// one named by a tag; two at the same depth and tagging cancel each other.
struct JsonFieldKey {
  std::string_view name;
  int depth = 0;
  bool tagged = false;
};

// Drops the fields Go's field resolution hides, keeping declaration order.
template <class E>
void DropHiddenFields(std::vector<E>& fields) {
  bool duplicate = false;
  for (size_t i = 0; i < fields.size() && !duplicate; ++i) {
    for (size_t j = i + 1; j < fields.size(); ++j) {
      if (fields[i].key.name == fields[j].key.name) {
        duplicate = true;
        break;
      }
    }
  }
  if (!duplicate) return;
  std::vector<bool> keep(fields.size(), true);
  for (size_t i = 0; i < fields.size(); ++i) {
    const JsonFieldKey* best = nullptr;
    bool tie = false;
    for (size_t j = 0; j < fields.size(); ++j) {
      const JsonFieldKey& k = fields[j].key;
      if (k.name != fields[i].key.name) continue;
      if (best == nullptr || k.depth < best->depth || (k.depth == best->depth && k.tagged && !best->tagged)) {
        best = &k;
        tie = false;
      } else if (k.depth == best->depth && k.tagged == best->tagged) {
        tie = true;
      }
    }
    keep[i] = !tie && best == &fields[i].key;
  }
  size_t out = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (keep[i]) fields[out++] = fields[i];
  }
  fields.resize(out);
}

template <class T>
const T& ZeroValue() {
  static const T zero{};
  return zero;
}

// Lists a record's JSON fields, lifting embedded records, in declaration
// order: sink(key, field, options) for each, the field null under an absent
// embedded pointer.
template <class Sink>
struct JsonOutFields {
  Sink& sink;
  int depth = 0;
  bool absent = false;

  template <class F>
  void operator()(std::string_view go_name, F& field, FieldOptions o = {}) {
    using T = std::remove_const_t<F>;
    if (o.json_skip) return;
    if (o.embedded && o.json.empty()) {
      if constexpr (Record<T>) {
        JsonOutFields inner{sink, depth + 1, absent};
        T::Fields(field, inner);
        return;
      } else if constexpr (IsOptional<T>::value) {
        if constexpr (Record<typename T::value_type>) {
          using R = typename T::value_type;
          JsonOutFields inner{sink, depth + 1, absent || !field.has_value()};
          const R& r = field.has_value() ? *field : ZeroValue<R>();
          R::Fields(r, inner);
          return;
        }
      }
    }
    const T* value = absent ? nullptr : &field;
    sink(JsonFieldKey{o.json.empty() ? go_name : o.json, depth, !o.json.empty()}, value, o);
  }
};

// What a record type writes before each listed field's value: its key, quoted,
// and a colon; empty for a field Go's name resolution hides. The same for
// every value of the type.
template <class T>
std::vector<std::string> JsonKeyTexts(const T& v) {
  struct Listed {
    JsonFieldKey key;
    size_t index;
  };
  std::vector<Listed> listed;
  auto list = [&](const JsonFieldKey& key, const auto*, const FieldOptions&) { listed.push_back({key, listed.size()}); };
  JsonOutFields<decltype(list)> walk{list};
  T::Fields(v, walk);
  std::vector<std::string> texts(listed.size());
  DropHiddenFields(listed);
  for (const Listed& f : listed) {
    AppendJsonString(texts[f.index], f.key.name);
    texts[f.index].push_back(':');
  }
  return texts;
}

template <class T>
void WriteRecord(JsonWriter& w, const T& v) {
  static const std::vector<std::string> keys = JsonKeyTexts(v);
  size_t index = 0;
  bool first = true;
  auto write = [&]<class F>(const JsonFieldKey&, const F* value, const FieldOptions& o) {
    const std::string& key = keys[index++];
    if (key.empty() || value == nullptr || (o.omitempty && IsEmptyJson(*value))) return;
    w.out.push_back(first ? '{' : ',');
    first = false;
    w.out += key;
    WriteJson(w, *value, o.json_string && JsonQuotable<F>());
  };
  JsonOutFields<decltype(write)> walk{write};
  T::Fields(v, walk);
  w.out += first ? "{}" : "}";
}

template <class T>
void WriteJson(JsonWriter& w, const T& v, bool quoted) {
  if constexpr (std::is_same_v<T, bool>) {
    if (quoted) w.out.push_back('"');
    w.out += v ? "true" : "false";
    if (quoted) w.out.push_back('"');
  } else if constexpr (kIsInteger<T> || IsDuration<T>::value) {
    if (quoted) w.out.push_back('"');
    if constexpr (IsDuration<T>::value) {
      AppendInt(w.out, std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
    } else if constexpr (std::is_signed_v<T> && !kIsByte<T>) {
      AppendInt(w.out, v);
    } else {
      AppendUint(w.out, static_cast<std::make_unsigned_t<T>>(v));
    }
    if (quoted) w.out.push_back('"');
  } else if constexpr (std::is_floating_point_v<T>) {
    if (quoted) w.out.push_back('"');
    AppendJsonFloat(w, v, sizeof(T) == 4 ? 32 : 64);
    if (quoted) w.out.push_back('"');
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (quoted) {
      AppendJsonQuotedString(w.out, v);
    } else {
      AppendJsonString(w.out, v);
    }
  } else if constexpr (std::is_same_v<T, Time>) {
    AppendJsonTime(w, v);
  } else if constexpr (std::is_same_v<T, Error>) {
    if (v.ok()) {
      w.out += "null";
    } else if (JsonErrorWriter write = FindJsonErrorWriter(typeid(*v.node()))) {
      write(w, *v.node());
    } else {
      w.out += "{}";  // *errors.errorString and the like have no exported fields
    }
  } else if constexpr (kIsDynamic<T>) {
    AppendJsonDynamic(w, v);
  } else if constexpr (IsOptional<T>::value) {
    if (v.has_value()) {
      WriteJson(w, *v, quoted);
    } else {
      w.out += "null";
    }
  } else if constexpr (Record<T>) {
    WriteRecord(w, v);
  } else if constexpr (kIsByteVector<T>) {
    if (v.empty() && !IsNonNil<T>::value) {
      w.out += "null";
    } else {
      w.out.push_back('"');
      AppendBase64(w.out, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
      w.out.push_back('"');
    }
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    if (IsVector<T>::value && v.empty() && !IsNonNil<T>::value) {
      w.out += "null";
      return;
    }
    w.out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) w.out.push_back(',');
      first = false;
      const typename T::value_type& elem = e;
      WriteJson(w, elem, false);
    }
    w.out.push_back(']');
  } else if constexpr (IsMap<T>::value) {
    using K = typename T::key_type;
    static_assert(std::is_same_v<K, std::string> || kIsInteger<K>, "JSON map keys are strings or integers");
    if (v.empty() && !IsNonNil<T>::value) {
      w.out += "null";
      return;
    }
    // Go sorts keys by their text, so 10 comes before 9.
    std::vector<std::pair<std::string, const typename T::mapped_type*>> entries;
    entries.reserve(v.size());
    for (const auto& [key, value] : v) {
      if constexpr (std::is_same_v<K, std::string>) {
        entries.emplace_back(key, &value);
      } else if constexpr (std::is_signed_v<K> && !kIsByte<K>) {
        entries.emplace_back(FormatInt(key), &value);
      } else {
        entries.emplace_back(FormatUint(static_cast<std::make_unsigned_t<K>>(key)), &value);
      }
    }
    if constexpr (!std::is_same_v<K, std::string>) {
      std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    w.out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : entries) {
      if (!first) w.out.push_back(',');
      first = false;
      AppendJsonString(w.out, key);
      w.out.push_back(':');
      WriteJson(w, *value, false);
    }
    w.out.push_back('}');
  } else {
    static_assert(kAlwaysFalse<T>, "no JSON form for this type");
  }
}

// --- reading ---

// Go's JSON scanner: validates a document byte by byte with Go's messages.
class JsonScanner {
 public:
  enum Op { kContinue, kBeginLiteral, kBeginObject, kObjectKey, kObjectValue, kEndObject, kBeginArray, kArrayValue,
            kEndArray, kSkipSpace, kEnd, kError };

  JsonScanner() { Reset(); }
  void Reset();
  Op Step(unsigned char c);
  // What the end of input means in the current state (Go's scanner.eof).
  Op Eof();
  const Error& err() const { return err_; }
  int64_t bytes = 0;

 private:
  enum State : uint8_t;
  enum Parse : uint8_t { kParseObjectKey, kParseObjectValue, kParseArrayValue };
  Op Fail(unsigned char c, std::string_view context);
  Op PushParse(unsigned char c, Parse p, Op success);
  Op StateBeginValue(unsigned char c);
  Op StateEndValue(unsigned char c);
  Op StateEndTop(unsigned char c);

  uint8_t state_ = 0;
  bool end_top_ = false;
  std::vector<Parse> parse_;
  Error err_;
};

// Go's checkValid: the whole input is one JSON value, optionally surrounded
// by blanks.
Error CheckValidJson(std::string_view data);

// Go's json.Decoder: the extent of the first value in data; "EOF" when data
// holds only blanks, "unexpected EOF" when it ends inside a value.
Result<std::string_view> FirstJsonValue(std::string_view data);

// Go's unquoteBytes: a JSON string literal's text; false when malformed.
bool UnquoteJson(std::string_view literal, std::string& out);

// Go's decodeState over validated input: a cursor, the first saved error and
// the record fields that lead to the current value.
class JsonReader {
 public:
  explicit JsonReader(std::string_view data) : data_(data) {}

  // The first byte of the next value, after blanks.
  char Peek();
  // A whole string, number or literal, starting at Peek().
  std::string_view ReadLiteral();
  // Steps over the next value; returns its text.
  std::string_view SkipValue();
  // Consumes c after blanks when it is next.
  bool Consume(char c);

  // Keeps the first error, with the record context for type errors.
  void Save(Error e);
  Error TypeError(std::string_view value, std::string type) const;
  void EnterField(std::string_view name, std::string_view record) {
    fields_.push_back(name);
    records_.push_back(record);
  }
  void LeaveField() {
    fields_.pop_back();
    records_.pop_back();
  }
  const Error& saved() const { return saved_; }

 private:
  void SkipSpace();

  std::string_view data_;
  size_t pos_ = 0;
  Error saved_;
  std::vector<std::string_view> fields_;
  std::vector<std::string_view> records_;
};

// Go's case-insensitive match of a JSON key against a field name.
bool JsonKeyFold(std::string_view name, std::string_view key);
Error InvalidStringTag(std::string_view item, std::string_view type);
Error UnquotedStringTag(std::string_view type);
Result<double> ParseJsonNumberAsFloat(std::string_view s, int bits);
void DecodeDynamic(JsonReader& r, nlohmann::json& out);
void DecodeDynamic(JsonReader& r, nlohmann::ordered_json& out);

template <class T>
Error DecodeJsonValue(JsonReader& r, T& v);

template <class T>
std::string GoType() {
  std::string out;
  AppendGoTypeName<T>(out);
  return out;
}

// The Go type a mismatch reports: a set error is decoded into the struct it
// points at ("errors.errorString"), a nil one as the interface "error".
std::string ErrorDecodeType(const Error& e);

template <class T>
std::string DecodeTypeName(const T& v) {
  if constexpr (std::is_same_v<T, Error>) {
    return ErrorDecodeType(v);
  } else {
    return GoType<T>();
  }
}

// Go's literalStore: a string, number, bool or null into v. from_quoted is
// set for the text inside a ",string" field's string.
template <class T>
Error StoreJsonLiteral(JsonReader& r, std::string_view item, T& v, bool from_quoted) {
  if (item.empty()) {
    r.Save(InvalidStringTag(item, GoType<T>()));
    return Error();
  }
  const char c = item[0];
  if constexpr (std::is_same_v<T, Time>) {
    // Time decodes itself (Go's Time.UnmarshalJSON); null leaves it as is.
    if (item == "null") return Error();
    Result<Time> t = ParseTimeJson(item);
    if (!t.ok()) return t.error();
    v = *t;
    return Error();
  } else if constexpr (IsOptional<T>::value) {
    if (c == 'n') {
      if (item == "null") {
        v.reset();
      } else {
        r.Save(InvalidStringTag(item, GoType<T>()));  // only ",string" text gets here
      }
      return Error();
    }
    if (!v.has_value()) v.emplace();
    return StoreJsonLiteral(r, item, *v, from_quoted);
  } else {
    if (c == 'n') {
      if (from_quoted && item != "null") {
        r.Save(InvalidStringTag(item, GoType<T>()));
        return Error();
      }
      // null clears pointers, interfaces, slices and maps; other kinds keep their value.
      if constexpr (IsVector<T>::value || IsMap<T>::value || kIsDynamic<T> || std::is_same_v<T, Error>) v = T();
      return Error();
    }
    if (c == 't' || c == 'f') {
      if (from_quoted && item != "true" && item != "false") {
        r.Save(InvalidStringTag(item, GoType<T>()));
        return Error();
      }
      if constexpr (std::is_same_v<T, bool>) {
        v = c == 't';
      } else if constexpr (kIsDynamic<T>) {
        v = c == 't';
      } else if (from_quoted) {
        r.Save(InvalidStringTag(item, GoType<T>()));
      } else {
        r.Save(r.TypeError("bool", DecodeTypeName(v)));
      }
      return Error();
    }
    if (c == '"') {
      std::string s;
      if (!UnquoteJson(item, s)) return InvalidStringTag(item, GoType<T>());  // only ",string" text gets here
      if constexpr (std::is_same_v<T, std::string>) {
        v = std::move(s);
      } else if constexpr (kIsDynamic<T>) {
        v = std::move(s);
      } else if constexpr (kIsByteVector<T>) {
        Result<std::string> bytes = Base64Decode(s);
        if (!bytes.ok()) {
          r.Save(bytes.error());
        } else {
          v.assign(bytes->begin(), bytes->end());
        }
      } else {
        r.Save(r.TypeError("string", DecodeTypeName(v)));
      }
      return Error();
    }
    if (c != '-' && (c < '0' || c > '9')) return InvalidStringTag(item, GoType<T>());  // only ",string" text
    const std::string number(item);
    if constexpr (kIsInteger<T> || IsDuration<T>::value) {
      using Rep = std::conditional_t<IsDuration<T>::value, int64_t, T>;
      bool ok;
      Rep n{};
      if constexpr (std::is_signed_v<Rep> && !kIsByte<Rep>) {
        Result<int64_t> parsed = ParseInt(number, 10, 64);
        ok = parsed.ok() && *parsed >= std::numeric_limits<Rep>::min() && *parsed <= std::numeric_limits<Rep>::max();
        if (ok) n = static_cast<Rep>(*parsed);
      } else {
        Result<uint64_t> parsed = ParseUint(number, 10, 64);
        ok = parsed.ok() && *parsed <= std::numeric_limits<std::make_unsigned_t<Rep>>::max();
        if (ok) n = static_cast<Rep>(*parsed);
      }
      if (!ok) {
        r.Save(r.TypeError("number " + number, GoType<T>()));
      } else if constexpr (IsDuration<T>::value) {
        v = std::chrono::duration_cast<T>(std::chrono::nanoseconds(n));
      } else {
        v = n;
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      Result<double> f = ParseJsonNumberAsFloat(number, sizeof(T) == 4 ? 32 : 64);
      if (!f.ok()) {
        r.Save(r.TypeError("number " + number, GoType<T>()));
      } else {
        v = static_cast<T>(*f);
      }
    } else if constexpr (kIsDynamic<T>) {
      Result<double> f = ParseJsonNumberAsFloat(number, 64);
      if (!f.ok()) {
        r.Save(r.TypeError("number " + number, "float64"));
      } else {
        v = *f;
      }
    } else {
      if (from_quoted) return InvalidStringTag(item, GoType<T>());
      r.Save(r.TypeError("number", DecodeTypeName(v)));
    }
    return Error();
  }
}

struct JsonInField {
  JsonFieldKey key;
  void* target;
  Error (*decode)(JsonReader&, void*);
  Error (*store)(JsonReader&, std::string_view item, void*, bool from_quoted);
  std::string (*type)();
  bool quoted;
  int pending;  // the absent embedded pointer the field lies under, or -1
};

// An embedded pointer that was nil: decoded into a scratch record that moves
// into place once one of its fields has been set.
struct JsonPendingEmbed {
  std::shared_ptr<void> scratch;
  void* optional;
  void (*commit)(void* optional, void* scratch);
  int parent;
  bool touched = false;
};

template <class T>
Error DecodeErased(JsonReader& r, void* v) {
  return DecodeJsonValue(r, *static_cast<T*>(v));
}

template <class T>
Error StoreErased(JsonReader& r, std::string_view item, void* v, bool from_quoted) {
  return StoreJsonLiteral(r, item, *static_cast<T*>(v), from_quoted);
}

template <class R>
void CommitEmbed(void* optional, void* scratch) {
  static_cast<std::optional<R>*>(optional)->emplace(std::move(*static_cast<R*>(scratch)));
}

struct JsonInFields {
  std::vector<JsonInField>& fields;
  std::deque<JsonPendingEmbed>& pending;
  int depth = 0;
  int under = -1;

  template <class F>
  void operator()(std::string_view go_name, F& field, FieldOptions o = {}) {
    if (o.json_skip) return;
    if (o.embedded && o.json.empty()) {
      if constexpr (Record<F>) {
        JsonInFields inner{fields, pending, depth + 1, under};
        F::Fields(field, inner);
        return;
      } else if constexpr (IsOptional<F>::value) {
        if constexpr (Record<typename F::value_type>) {
          using R = typename F::value_type;
          if (field.has_value()) {
            JsonInFields inner{fields, pending, depth + 1, under};
            R::Fields(*field, inner);
          } else {
            auto scratch = std::make_shared<R>();
            R& r = *scratch;
            pending.push_back({std::move(scratch), &field, &CommitEmbed<R>, under});
            JsonInFields inner{fields, pending, depth + 1, static_cast<int>(pending.size()) - 1};
            R::Fields(r, inner);
          }
          return;
        }
      }
    }
    fields.push_back({{o.json.empty() ? go_name : o.json, depth, !o.json.empty()},
                      &field,
                      &DecodeErased<F>,
                      &StoreErased<F>,
                      &GoType<F>,
                      o.json_string && JsonQuotable<F>(),
                      under});
  }
};

template <class T>
Error DecodeRecordObject(JsonReader& r, T& v) {
  std::vector<JsonInField> fields;
  std::deque<JsonPendingEmbed> pending;
  JsonInFields collect{fields, pending};
  T::Fields(v, collect);
  DropHiddenFields(fields);
  Error err;
  if (!r.Consume('}')) {
    do {
      std::string key;
      UnquoteJson(r.ReadLiteral(), key);
      r.Consume(':');
      const JsonInField* match = nullptr;
      for (const JsonInField& f : fields) {
        if (f.key.name == key) {
          match = &f;
          break;
        }
      }
      if (match == nullptr) {
        for (const JsonInField& f : fields) {
          if (JsonKeyFold(f.key.name, key)) {
            match = &f;
            break;
          }
        }
      }
      if (match == nullptr) {
        r.SkipValue();
        continue;
      }
      for (int p = match->pending; p >= 0; p = pending[static_cast<size_t>(p)].parent) {
        pending[static_cast<size_t>(p)].touched = true;
      }
      r.EnterField(match->key.name, T::kGoName);
      if (match->quoted) {
        // ",string": the value is a JSON string holding the literal.
        const char next = r.Peek();
        if (next == '[' || next == '{') {
          r.SkipValue();
          r.Save(UnquotedStringTag(match->type()));
        } else {
          const std::string_view literal = r.ReadLiteral();
          std::string inner;
          if (literal == "null") {
            err = match->store(r, "null", match->target, false);
          } else if (literal[0] == '"' && UnquoteJson(literal, inner)) {
            err = match->store(r, inner, match->target, true);
          } else {
            r.Save(UnquotedStringTag(match->type()));
          }
        }
      } else {
        err = match->decode(r, match->target);
      }
      r.LeaveField();
    } while (err.ok() && r.Consume(','));
    if (err.ok()) r.Consume('}');
  }
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    if (it->touched) it->commit(it->optional, it->scratch.get());
  }
  return err;
}

template <class T>
Error DecodeJsonValue(JsonReader& r, T& v) {
  const char c = r.Peek();
  if (c != '[' && c != '{') return StoreJsonLiteral(r, r.ReadLiteral(), v, false);
  const char* kind = c == '[' ? "array" : "object";
  if constexpr (std::is_same_v<T, Time>) {
    Result<Time> t = ParseTimeJson(r.SkipValue());
    if (!t.ok()) return t.error();
    v = *t;
    return Error();
  } else if constexpr (IsOptional<T>::value) {
    if (!v.has_value()) v.emplace();
    return DecodeJsonValue(r, *v);
  } else if constexpr (kIsDynamic<T>) {
    DecodeDynamic(r, v);
    return Error();
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    if (c != '[') {
      r.SkipValue();
      r.Save(r.TypeError(kind, GoType<T>()));
      return Error();
    }
    r.Consume('[');
    size_t i = 0;
    if (!r.Consume(']')) {
      do {
        Error err;
        if constexpr (IsVector<T>::value) {
          // Existing elements are decoded into, as Go reuses a slice's array.
          if (i >= v.size()) v.emplace_back();
          if constexpr (std::is_same_v<typename T::value_type, bool>) {
            bool elem = v[i];  // vector<bool> hands out proxies
            err = DecodeJsonValue(r, elem);
            v[i] = elem;
          } else {
            err = DecodeJsonValue(r, v[i]);
          }
        } else {
          if (i < v.size()) {
            err = DecodeJsonValue(r, v[i]);
          } else {
            r.SkipValue();
          }
        }
        if (!err.ok()) return err;
        ++i;
      } while (r.Consume(','));
      r.Consume(']');
    }
    if constexpr (IsVector<T>::value) {
      v.resize(i);
    } else {
      for (; i < v.size(); ++i) v[i] = typename T::value_type{};
    }
    return Error();
  } else if constexpr (IsMap<T>::value) {
    if (c != '{') {
      r.SkipValue();
      r.Save(r.TypeError(kind, GoType<T>()));
      return Error();
    }
    using K = typename T::key_type;
    using V = typename T::mapped_type;
    r.Consume('{');
    if (r.Consume('}')) return Error();
    do {
      std::string key;
      UnquoteJson(r.ReadLiteral(), key);
      r.Consume(':');
      V elem{};
      Error err = DecodeJsonValue(r, elem);
      if (!err.ok()) return err;
      if constexpr (std::is_same_v<K, std::string>) {
        v.insert_or_assign(std::move(key), std::move(elem));
      } else if constexpr (std::is_signed_v<K> && !kIsByte<K>) {
        Result<int64_t> n = ParseInt(key, 10, 64);
        if (!n.ok() || *n < std::numeric_limits<K>::min() || *n > std::numeric_limits<K>::max()) {
          r.Save(r.TypeError("number " + key, GoType<K>()));
        } else {
          v.insert_or_assign(static_cast<K>(*n), std::move(elem));
        }
      } else {
        Result<uint64_t> n = ParseUint(key, 10, 64);
        if (!n.ok() || *n > std::numeric_limits<std::make_unsigned_t<K>>::max()) {
          r.Save(r.TypeError("number " + key, GoType<K>()));
        } else {
          v.insert_or_assign(static_cast<K>(*n), std::move(elem));
        }
      }
    } while (r.Consume(','));
    r.Consume('}');
    return Error();
  } else if constexpr (Record<T>) {
    if (c != '{') {
      r.SkipValue();
      r.Save(r.TypeError(kind, GoType<T>()));
      return Error();
    }
    r.Consume('{');
    return DecodeRecordObject(r, v);
  } else if constexpr (std::is_same_v<T, Error>) {
    r.SkipValue();
    // Go decodes into the struct behind a set error, which has no exported
    // fields to match.
    if (c == '{' && !v.ok()) return Error();
    r.Save(r.TypeError(kind, ErrorDecodeType(v)));
    return Error();
  } else {
    r.SkipValue();
    r.Save(r.TypeError(kind, GoType<T>()));
    return Error();
  }
}

template <class T>
void WriteJsonErrorRecord(JsonWriter& w, const ErrorNode& node) {
  WriteRecord(w, static_cast<const T&>(node));
}

}  // namespace detail

// Makes errors of type T, an error node that is also a record, write their
// record's fields in JSON, as Go writes an error value whose type has exported
// fields ({"Message":"disk full","Code":3}). Errors of other types write {}.
template <class T>
  requires(std::is_base_of_v<ErrorNode, T> && Record<T>)
void RegisterJsonError() {
  detail::AddJsonErrorWriter(typeid(T), &detail::WriteJsonErrorRecord<T>);
}

// json.Marshal's text appended to out, which is left as it was on failure.
template <class T>
Error AppendJson(std::string& out, const T& v) {
  detail::JsonWriter w;
  w.out = std::move(out);
  const size_t start = w.out.size();
  detail::WriteJson(w, v, false);
  out = std::move(w.out);
  if (!w.err.ok()) out.resize(start);
  return w.err;
}

// json.Marshal: compact, no trailing newline.
template <class T>
Result<std::string> MarshalJson(const T& v) {
  std::string out;
  if (Error err = AppendJson(out, v); !err.ok()) return err;
  return out;
}

// json.Encoder.Encode: Marshal's text and a newline.
template <class T>
Result<std::string> EncodeJson(const T& v) {
  Result<std::string> out = MarshalJson(v);
  if (out.ok()) out->push_back('\n');
  return out;
}

// json.MarshalIndent.
template <class T>
Result<std::string> MarshalIndentJson(const T& v, std::string_view prefix, std::string_view indent) {
  Result<std::string> out = MarshalJson(v);
  if (!out.ok()) return out;
  return detail::IndentJson(*out, prefix, indent);
}

// json.Unmarshal: text must be exactly one JSON value. Unknown keys are
// ignored, keys match field names exactly first and then case-insensitively,
// null leaves non-pointer targets as they were. On a type mismatch the rest
// is still decoded and the first mismatch is returned.
template <class T>
Error UnmarshalJson(std::string_view text, T& out) {
  Error err = detail::CheckValidJson(text);
  if (!err.ok()) return err;
  detail::JsonReader r(text);
  err = detail::DecodeJsonValue(r, out);
  return err.ok() ? r.saved() : err;
}

// json.Decoder.Decode on text: decodes the first value and ignores what
// follows; empty input is "EOF", a value cut short "unexpected EOF".
template <class T>
Error DecodeJson(std::string_view text, T& out) {
  Result<std::string_view> value = detail::FirstJsonValue(text);
  if (!value.ok()) return value.error();
  detail::JsonReader r(*value);
  Error err = detail::DecodeJsonValue(r, out);
  return err.ok() ? r.saved() : err;
}

}  // namespace kopa::gotext
