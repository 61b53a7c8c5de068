// Go's fmt print forms: Sprint, Sprintln, Sprintf and Errorf, with Go's verbs,
// flags, widths and error texts ("%!d(string=x)", "%!v(MISSING)").
//
// Operands are C++ values standing for Go values:
//   bool; every integer type (char and uint8_t are Go's byte, a number;
//   char32_t is a rune; int is Go's int; int64_t is int64); float (float32,
//   printed in its shortest 32-bit form) and double; std::string,
//   std::string_view and C strings; kopa::Error (an ok Error is a nil error);
//   std::chrono durations (time.Duration); kopa::Time (time.Time);
//   std::vector / std::array (slices, arrays; of uint8_t: []byte);
//   std::map (maps, keys in Go's order); std::optional (a pointer: nullopt is
//   nil, a present value prints as the value itself, not as an address);
//   records (platform/base/fields.h: {a 1}, %+v {Name:a Count:1}); nullptr
//   (nil); and any type with `std::string String() const` (a Stringer).
//   NonNil containers print as the containers they wrap.
// %T prints Go's type names; records and Stringers name themselves through
// kGoName, qualified as "pkg.Name" when they also declare kGoPackage.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/fields.h"
#include "platform/base/time.h"
#include "platform/gotext/duration.h"
#include "platform/gotext/nonnil.h"
#include "platform/gotext/timefmt.h"

namespace kopa::gotext {

class Printer;

namespace detail {

// How to print one C++ type as its Go counterpart.
struct ValueOps {
  void (*print)(Printer& p, const void* value, char32_t verb, int depth);
  void (*type_name)(const void* value, std::string& out);
  bool (*as_int)(const void* value, int64_t& out);  // null unless an integer type
  bool is_string;                                    // Go kind String
  bool is_basic;  // printed without Go's method lookup (bool, numbers, string, []byte)
};

// One operand; ops is null for Go's untyped nil (an ok Error, nullptr).
struct Arg {
  const void* value;
  const ValueOps* ops;
};

}  // namespace detail

// Go's printer state (fmt's pp and fmt). The value printers below call into
// it; everyone else uses the Sprint family.
class Printer {
 public:
  explicit Printer(std::string& buf) : buf_(buf) {}

  void DoPrint(std::span<const detail::Arg> args);
  void DoPrintln(std::span<const detail::Arg> args);
  void DoPrintf(std::string_view format, std::span<const detail::Arg> args);
  // Lets one %w operand wrap (Errorf); wrapped() is that error afterwards.
  void AllowWrap() { wrap_errs_ = true; }
  const Error& wrapped() const { return wrapped_err_; }

  // --- for value printers ---
  // Records the operand being printed, for bad-verb texts.
  void Enter(const void* value, const detail::ValueOps* ops) {
    value_ = value;
    ops_ = ops;
  }
  void FmtBool(bool v, char32_t verb);
  void FmtInteger(uint64_t v, bool is_signed, char32_t verb);
  void FmtFloat(double v, int size, char32_t verb);
  void FmtString(std::string_view v, char32_t verb);
  void FmtBytes(std::string_view v, char32_t verb);
  // A non-nil error, or a nil error held inside a composite value.
  void FmtError(const Error& err, char32_t verb, int depth);
  // A nil pointer (nullopt).
  void FmtNilPointer(char32_t verb);
  void BadVerb(char32_t verb);
  void Write(std::string_view s) { buf_ += s; }
  void WriteByte(char c) { buf_.push_back(c); }
  bool plus_v() const { return flags_.plus_v; }
  bool sharp_v() const { return flags_.sharp_v; }
  bool erroring() const { return erroring_; }
  // Whether a String or Error method prints the operand (Go's handleMethods).
  bool UsesStringMethod(char32_t verb) const {
    return !erroring_ && !flags_.sharp_v && (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q');
  }

 private:
  struct Flags {
    bool wid_present = false;
    bool prec_present = false;
    bool minus = false;
    bool plus = false;
    bool sharp = false;
    bool space = false;
    bool zero = false;
    bool plus_v = false;
    bool sharp_v = false;
  };

  void PrintArg(const detail::Arg& arg, char32_t verb);
  void WriteRune(char32_t r);
  void WritePadding(int n);
  void Pad(std::string_view s);
  void FmtBoolean(bool v);
  void FmtUnicode(uint64_t u);
  void FmtIntegerBase(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits);
  std::string_view Truncate(std::string_view s) const;
  void FmtS(std::string_view s);
  void FmtSbx(std::string_view s, const char* digits);
  void FmtQ(std::string_view s);
  void FmtC(uint64_t c);
  void FmtQc(uint64_t c);
  void FmtFloatVerb(double v, int size, char verb, int prec);
  void Fmt0x64(uint64_t v, bool leading0x);
  void PrintWrapped(const Error& err);
  bool ArgNumber(int& arg_num, std::string_view format, size_t& i, int num_args);
  bool IntFromArg(std::span<const detail::Arg> args, int& arg_num, int& num);

  std::string& buf_;
  Flags flags_;
  int wid_ = 0;
  int prec_ = 0;
  const void* value_ = nullptr;
  const detail::ValueOps* ops_ = nullptr;
  bool reordered_ = false;
  bool good_arg_num_ = true;
  bool erroring_ = false;
  bool wrap_errs_ = false;
  Error wrapped_err_;
};

namespace detail {

template <class T>
concept Stringer = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

template <class T>
concept HasGoName = requires {
  { T::kGoName } -> std::convertible_to<std::string_view>;
};

template <class T>
concept HasGoPackage = requires {
  { T::kGoPackage } -> std::convertible_to<std::string_view>;
};

// nlohmann's JSON values, which stand for Go's interface{} (see json.h).
template <class T>
concept DynamicJson = requires {
  typename T::object_t;
  typename T::array_t;
  typename T::value_t;
};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class C>
struct IsVector<NonNil<C>> : IsVector<C> {};

template <class T>
struct IsArray : std::false_type {};
template <class T, size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class C>
struct IsMap<NonNil<C>> : IsMap<C> {};

template <class T>
inline constexpr bool kIsStringType =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> || std::is_same_v<T, const char*> ||
    std::is_same_v<T, char*>;

// char and unsigned char are Go's byte; signed char is int8.
template <class T>
inline constexpr bool kIsByte = std::is_same_v<T, char> || std::is_same_v<T, unsigned char>;

template <class T>
inline constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
inline constexpr bool kAlwaysFalse = false;

// Go's name of the static type T, as %T prints it.
template <class T>
void AppendGoTypeName(std::string& out) {
  if constexpr (std::is_same_v<T, bool>) {
    out += "bool";
  } else if constexpr (std::is_same_v<T, char32_t>) {
    out += "int32";
  } else if constexpr (kIsByte<T>) {
    out += "uint8";
  } else if constexpr (kIsInteger<T>) {
    if constexpr (std::is_same_v<T, int>) {
      out += "int";
    } else if constexpr (std::is_same_v<T, unsigned>) {
      out += "uint";
    } else {
      out += std::is_signed_v<T> ? "int" : "uint";
      out += std::to_string(sizeof(T) * 8);
    }
  } else if constexpr (std::is_same_v<T, float>) {
    out += "float32";
  } else if constexpr (std::is_same_v<T, double>) {
    out += "float64";
  } else if constexpr (kIsStringType<T>) {
    out += "string";
  } else if constexpr (std::is_same_v<T, Error>) {
    out += "error";
  } else if constexpr (DynamicJson<T>) {
    out += "interface {}";
  } else if constexpr (IsDuration<T>::value) {
    out += "time.Duration";
  } else if constexpr (std::is_same_v<T, Time>) {
    out += "time.Time";
  } else if constexpr (IsOptional<T>::value) {
    out += '*';
    AppendGoTypeName<typename T::value_type>(out);
  } else if constexpr (IsVector<T>::value) {
    out += "[]";
    AppendGoTypeName<typename T::value_type>(out);
  } else if constexpr (IsArray<T>::value) {
    out += '[';
    out += std::to_string(std::tuple_size_v<T>);
    out += ']';
    AppendGoTypeName<typename T::value_type>(out);
  } else if constexpr (IsMap<T>::value) {
    out += "map[";
    AppendGoTypeName<typename T::key_type>(out);
    out += ']';
    AppendGoTypeName<typename T::mapped_type>(out);
  } else if constexpr (HasGoName<T>) {
    if constexpr (HasGoPackage<T>) {
      out += T::kGoPackage;
      out += '.';
    }
    out += T::kGoName;
  } else {
    static_assert(kAlwaysFalse<T>, "no Go counterpart for this type");
  }
}

template <class T>
void PrintValue(Printer& p, const T& v, char32_t verb, int depth);

template <class T>
void PrintErased(Printer& p, const void* v, char32_t verb, int depth) {
  PrintValue(p, *static_cast<const T*>(v), verb, depth);
}

template <class T>
void TypeNameErased(const void* v, std::string& out) {
  if constexpr (std::is_same_v<T, Error>) {
    out += static_cast<const Error*>(v)->TypeName();
  } else {
    AppendGoTypeName<T>(out);
  }
}

template <class T>
bool AsIntErased(const void* v, int64_t& out) {
  const T x = *static_cast<const T*>(v);
  if constexpr (std::is_signed_v<T>) {
    out = x;
    return true;
  } else {
    if (static_cast<uint64_t>(x) > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(x);
    return true;
  }
}

template <class T>
inline constexpr bool kIsBasic = std::is_same_v<T, bool> || kIsInteger<T> || std::is_floating_point_v<T> ||
                                 kIsStringType<T> || std::is_same_v<T, std::vector<uint8_t>> ||
                                 std::is_same_v<T, std::vector<char>>;

template <class T>
constexpr bool (*AsIntOf())(const void*, int64_t&) {
  if constexpr (kIsInteger<T>) {
    return &AsIntErased<T>;
  } else {
    return nullptr;
  }
}

template <class T>
inline constexpr ValueOps kOps = {&PrintErased<T>, &TypeNameErased<T>, AsIntOf<T>(), kIsStringType<T>, kIsBasic<T>};

// Character arrays (string literals) travel as a pointer to their first char.
void PrintCString(Printer& p, const void* v, char32_t verb, int depth);
inline constexpr ValueOps kCStringOps = {&PrintCString, &TypeNameErased<std::string>, nullptr, true, true};

// Prints a record's fields in declaration order.
struct RecordFieldPrinter {
  Printer& p;
  char32_t verb;
  int depth;
  bool first = true;

  template <class F>
  void operator()(std::string_view name, F& field, FieldOptions = {}) {
    if (!first) p.Write(p.sharp_v() ? ", " : " ");
    first = false;
    if (p.plus_v() || p.sharp_v()) {
      p.Write(name);
      p.WriteByte(':');
    }
    PrintValue(p, field, verb, depth + 1);
  }
};

// Opens a record, slice or map: with %#v its Go type and "{", otherwise plain.
template <class T>
void OpenComposite(Printer& p, std::string_view plain) {
  if (p.sharp_v()) {
    std::string type;
    AppendGoTypeName<T>(type);
    p.Write(type);
    p.WriteByte('{');
  } else {
    p.Write(plain);
  }
}

template <class T>
void PrintRecord(Printer& p, const T& v, char32_t verb, int depth) {
  OpenComposite<T>(p, "{");
  RecordFieldPrinter fields{p, verb, depth};
  T::Fields(v, fields);
  p.WriteByte('}');
}

template <class T>
void PrintSequence(Printer& p, const T& v, char32_t verb, int depth) {
  using Elem = typename T::value_type;
  if constexpr (sizeof(Elem) == 1 && kIsByte<Elem>) {
    if (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
      p.FmtBytes(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()), verb);
      return;
    }
  }
  OpenComposite<T>(p, "[");
  bool first = true;
  for (const auto& e : v) {
    if (!first) p.Write(p.sharp_v() ? ", " : " ");
    first = false;
    const Elem& elem = e;  // binds vector<bool>'s proxies to a bool
    PrintValue(p, elem, verb, depth + 1);
  }
  p.WriteByte(p.sharp_v() ? '}' : ']');
}

template <class T>
void PrintMap(Printer& p, const T& m, char32_t verb, int depth) {
  OpenComposite<T>(p, "map[");
  bool first = true;
  // std::map's order is Go's for numbers, strings (bytewise) and bools.
  for (const auto& [key, value] : m) {
    if (!first) p.Write(p.sharp_v() ? ", " : " ");
    first = false;
    PrintValue(p, key, verb, depth + 1);
    p.WriteByte(':');
    PrintValue(p, value, verb, depth + 1);
  }
  p.WriteByte(p.sharp_v() ? '}' : ']');
}

// Go's interface{} holding what encoding/json decodes into it: nil, bool,
// float64, string, []interface{} and map[string]interface{} (keys sorted).
template <class T>
void PrintDynamic(Printer& p, const T& v, char32_t verb, int depth) {
  if (v.is_null()) {
    // A nil inside a slice or map prints "<nil>" whatever the verb.
    p.FmtNilPointer(depth > 0 ? 'v' : verb);
  } else if (v.is_boolean()) {
    PrintValue(p, v.template get<bool>(), verb, depth);
  } else if (v.is_number()) {
    PrintValue(p, v.template get<double>(), verb, depth);
  } else if (v.is_string()) {
    PrintValue(p, v.template get_ref<const std::string&>(), verb, depth);
  } else if (v.is_array()) {
    p.WriteByte('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) p.WriteByte(' ');
      PrintValue(p, v[i], verb, depth + 1);
    }
    p.WriteByte(']');
  } else {
    std::map<std::string_view, const T*> sorted;
    for (auto it = v.begin(); it != v.end(); ++it) sorted.emplace(it.key(), &it.value());
    p.Write("map[");
    bool first = true;
    for (const auto& [key, value] : sorted) {
      if (!first) p.WriteByte(' ');
      first = false;
      p.Write(key);
      p.WriteByte(':');
      PrintValue(p, *value, verb, depth + 1);
    }
    p.WriteByte(']');
  }
}

template <class T>
void PrintValue(Printer& p, const T& v, char32_t verb, int depth) {
  p.Enter(&v, &kOps<T>);
  if constexpr (std::is_same_v<T, bool>) {
    p.FmtBool(v, verb);
  } else if constexpr (kIsInteger<T>) {
    if constexpr (std::is_signed_v<T> && !kIsByte<T>) {
      p.FmtInteger(static_cast<uint64_t>(static_cast<int64_t>(v)), true, verb);
    } else {
      p.FmtInteger(static_cast<uint64_t>(static_cast<std::make_unsigned_t<T>>(v)), false, verb);
    }
  } else if constexpr (std::is_same_v<T, float>) {
    p.FmtFloat(v, 32, verb);
  } else if constexpr (std::is_same_v<T, double>) {
    p.FmtFloat(v, 64, verb);
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    p.FmtString(v == nullptr ? std::string_view() : std::string_view(v), verb);
  } else if constexpr (kIsStringType<T>) {
    p.FmtString(v, verb);
  } else if constexpr (std::is_same_v<T, Error>) {
    p.FmtError(v, verb, depth);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    p.FmtError(Error(), verb, depth);
  } else if constexpr (IsDuration<T>::value) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(v);
    if (p.UsesStringMethod(verb)) {
      p.FmtString(FormatDuration(ns), verb);
    } else {
      p.FmtInteger(static_cast<uint64_t>(ns.count()), true, verb);
    }
  } else if constexpr (std::is_same_v<T, Time>) {
    // Go would show a time's private fields for other verbs; the text is
    // the useful part.
    if (p.UsesStringMethod(verb) || p.erroring()) {
      p.FmtString(FormatTimeString(v), verb);
    } else {
      p.BadVerb(verb);
    }
  } else if constexpr (IsOptional<T>::value) {
    if (v.has_value()) {
      PrintValue(p, *v, verb, depth);
    } else {
      p.FmtNilPointer(verb);
    }
  } else if constexpr (Stringer<T>) {
    if (p.UsesStringMethod(verb)) {
      p.FmtString(v.String(), verb);
    } else if constexpr (Record<T>) {
      PrintRecord(p, v, verb, depth);
    } else if (p.erroring()) {
      p.FmtString(v.String(), verb);
    } else {
      p.BadVerb(verb);
    }
  } else if constexpr (Record<T>) {
    PrintRecord(p, v, verb, depth);
  } else if constexpr (DynamicJson<T>) {
    PrintDynamic(p, v, verb, depth);
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    PrintSequence(p, v, verb, depth);
  } else if constexpr (IsMap<T>::value) {
    PrintMap(p, v, verb, depth);
  } else {
    static_assert(kAlwaysFalse<T>, "no Go counterpart for this type");
  }
}

template <class T>
Arg MakeArg(const T& v) {
  if constexpr (std::is_array_v<T>) {
    static_assert(std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>, "only char arrays print");
    return {static_cast<const char*>(v), &kCStringOps};
  } else if constexpr (std::is_same_v<T, Error>) {
    return {&v, v.ok() ? nullptr : &kOps<Error>};
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return {nullptr, nullptr};
  } else {
    return {&v, &kOps<T>};
  }
}

}  // namespace detail

// fmt.Append: operands in their default form, a blank between two operands
// when neither is a string.
template <class... A>
void Append(std::string& out, const A&... args) {
  const std::array<detail::Arg, sizeof...(A)> list = {detail::MakeArg(args)...};
  Printer(out).DoPrint(list);
}

// fmt.Appendln: blanks between all operands and a final newline.
template <class... A>
void Appendln(std::string& out, const A&... args) {
  const std::array<detail::Arg, sizeof...(A)> list = {detail::MakeArg(args)...};
  Printer(out).DoPrintln(list);
}

// fmt.Appendf.
template <class... A>
void Appendf(std::string& out, std::string_view format, const A&... args) {
  const std::array<detail::Arg, sizeof...(A)> list = {detail::MakeArg(args)...};
  Printer(out).DoPrintf(format, list);
}

template <class... A>
std::string Sprint(const A&... args) {
  std::string out;
  Append(out, args...);
  return out;
}

template <class... A>
std::string Sprintln(const A&... args) {
  std::string out;
  Appendln(out, args...);
  return out;
}

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::string out;
  Appendf(out, format, args...);
  return out;
}

namespace detail {
Error ErrorfImpl(std::string_view format, std::span<const Arg> args);
}  // namespace detail

// fmt.Errorf: with one %w operand the result wraps it (type *fmt.wrapError),
// otherwise it is a plain error (*errors.errorString).
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  const std::array<detail::Arg, sizeof...(A)> list = {detail::MakeArg(args)...};
  return detail::ErrorfImpl(format, list);
}

}  // namespace kopa::gotext
