// Ports of Go 1.19's encoding/json pieces that do not depend on the value's
// type: string escaping, float layout, the validating scanner, Indent, string
// unquoting and key folding.
#include "platform/gotext/json.h"

#include <cmath>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/gotext/strconv.h"
#include "platform/gotext/utf8.h"

namespace kopa::gotext {

// A non-empty record or field picks the struct wording. JsonReader::TypeError leaves both empty
// outside a record, which gives the plain "Go value" wording.
std::string UnmarshalTypeError::Message() const {
  if (!record_.empty() || !field_.empty()) {
    return "json: cannot unmarshal " + value_ + " into Go struct field " + record_ + "." + field_ + " of type " + type_;
  }
  return "json: cannot unmarshal " + value_ + " into Go value of type " + type_;
}

std::string JsonMarshalerError::Message() const {
  return "json: error calling MarshalJSON for type " + type_ + ": " + cause_.Message();
}

namespace detail {

namespace {

// The lock guards the map: AddJsonErrorWriter takes it exclusively, FindJsonErrorWriter shared.
struct JsonErrorWriters {
  std::shared_mutex mu;
  std::map<std::type_index, JsonErrorWriter> writers;
};

// Built on first call, so a registration made during another file's static initialization finds it
// ready. It is never destroyed, so lookups during process exit still work.
JsonErrorWriters& ErrorWriters() {
  static JsonErrorWriters* writers = new JsonErrorWriters();  // used until the process ends
  return *writers;
}

}  // namespace

// Registering a type again replaces its earlier writer.
void AddJsonErrorWriter(std::type_index type, JsonErrorWriter write) {
  JsonErrorWriters& w = ErrorWriters();
  std::unique_lock lock(w.mu);
  w.writers[type] = write;
}

// Returns null for an unregistered type, and WriteJson then writes {}. The function pointer is
// copied out, so the writer itself runs after the lock is released.
JsonErrorWriter FindJsonErrorWriter(std::type_index type) {
  JsonErrorWriters& w = ErrorWriters();
  std::shared_lock lock(w.mu);
  auto it = w.writers.find(type);
  return it == w.writers.end() ? nullptr : it->second;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Printable ASCII other than the characters JSON or HTML need escaped.
bool HtmlSafe(unsigned char b) { return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&'; }
bool Safe(unsigned char b) { return b >= 0x20 && b < 0x80 && b != '"' && b != '\\'; }

// Bytes from start up to i are already known to need no escape and are copied in one append when
// an escape or the end is reached. Each branch that writes an escape must therefore move start
// past the bytes it replaced, or they would be written twice.
void AppendString(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < kRuneSelf) {
      if (escape_html ? HtmlSafe(b) : Safe(b)) {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      out.push_back('\\');
      switch (b) {
        case '\\':
        case '"': out.push_back(static_cast<char>(b)); break;
        case '\n': out.push_back('n'); break;
        case '\r': out.push_back('r'); break;
        case '\t': out.push_back('t'); break;
        default:
          // Control bytes, and <, > and & so that JSON is safe inside HTML.
          out += "u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    // Width 1 marks a byte that is not valid UTF-8. A real U+FFFD in the text is three bytes wide
    // and is copied unchanged.
    if (d.rune == kRuneError && d.width == 1) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s, start, i - start);
      out += "\\u202";
      // The last hex digit is all that differs: 0x2028 gives 8 and 0x2029 gives 9.
      out.push_back(kHex[d.rune & 0xF]);
      start = i += d.width;
      continue;
    }
    i += d.width;
  }
  // Copies the run after the last escape, or the whole text when nothing was escaped.
  out.append(s, start, s.size() - start);
  out.push_back('"');
}

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Go's quoteChar for scanner messages.
std::string QuoteChar(unsigned char c) {
  // Both quote characters are handled before Quote is used, because Quote works by the rules for
  // double quotes: it would escape " and leave ' bare, the reverse of what single quotes need.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  AppendRune(rune, c);  // Go turns the byte into the rune of the same number
  const std::string q = Quote(rune);
  // Swaps the surrounding double quotes for single ones and keeps the escapes between them, so a
  // newline byte shows as '\n'.
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Dispatches on the kind the value holds and recurses into arrays and objects. A float that has no
// JSON form is recorded in w by AppendJsonFloat and the walk goes on, so callers must look at
// w.err.
template <class J>
void WriteDynamic(JsonWriter& w, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: w.out += "null"; return;
    case nlohmann::json::value_t::boolean: w.out += v.template get<bool>() ? "true" : "false"; return;
    case nlohmann::json::value_t::number_integer: AppendInt(w.out, v.template get<int64_t>()); return;
    // Unsigned values have their own case because those above the int64 maximum would turn
    // negative through the signed one.
    case nlohmann::json::value_t::number_unsigned: AppendUint(w.out, v.template get<uint64_t>()); return;
    case nlohmann::json::value_t::number_float: AppendJsonFloat(w, v.template get<double>(), 64); return;
    case nlohmann::json::value_t::string: AppendJsonString(w.out, v.template get_ref<const std::string&>()); return;
    case nlohmann::json::value_t::binary: {
      const auto& bin = v.get_binary();
      w.out.push_back('"');
      AppendBase64(w.out, std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()));
      w.out.push_back('"');
      return;
    }
    case nlohmann::json::value_t::array: {
      w.out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) w.out.push_back(',');
        first = false;
        WriteDynamic(w, e);
      }
      w.out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      // Go writes map keys sorted.
      std::vector<std::pair<std::string_view, const J*>> items;
      for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(it.key(), &it.value());
      // ordered_json iterates in insertion order, so the sort is needed there. The views and
      // pointers in items refer into v, which must stay unchanged until the loop ends. Keys
      // compare byte by byte, so "10" comes before "9".
      std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      w.out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : items) {
        if (!first) w.out.push_back(',');
        first = false;
        AppendJsonString(w.out, key);
        w.out.push_back(':');
        WriteDynamic(w, *value);
      }
      w.out.push_back('}');
      return;
    }
  }
}

// Expects text the scanner has accepted, which is why the results of the closing Consume calls are
// ignored. The recursion goes as deep as the text nests, and PushParse limits that to 10000
// levels.
template <class J>
void ReadDynamic(JsonReader& r, J& out) {
  const char c = r.Peek();
  if (c == '[') {
    r.Consume('[');
    out = J::array();
    if (r.Consume(']')) return;
    do {
      J elem;
      ReadDynamic(r, elem);
      out.push_back(std::move(elem));
    } while (r.Consume(','));
    r.Consume(']');
    return;
  }
  if (c == '{') {
    r.Consume('{');
    out = J::object();
    if (r.Consume('}')) return;
    do {
      std::string key;
      UnquoteJson(r.ReadLiteral(), key);
      r.Consume(':');
      J elem;
      ReadDynamic(r, elem);
      // A repeated key overwrites the earlier value, so the last one wins.
      out[key] = std::move(elem);
    } while (r.Consume(','));
    r.Consume('}');
    return;
  }
  const std::string_view item = r.ReadLiteral();
  // The first byte is enough to tell the kinds apart, since the scanner has already checked the
  // spelling.
  switch (item[0]) {
    case 'n': out = nullptr; return;
    case 't': out = true; return;
    case 'f': out = false; return;
    case '"': {
      std::string s;
      UnquoteJson(item, s);
      out = std::move(s);
      return;
    }
    default: {
      // Go holds JSON numbers as float64.
      Result<double> f = ParseJsonNumberAsFloat(item, 64);
      if (f.ok()) {
        // Integers turn into doubles too, so those beyond 2^53 can lose digits: 9007199254740993
        // is stored as 9007199254740992.
        out = *f;
      } else {
        // A number that does not parse is saved as a type error and null takes its place, so the
        // rest of the document is still decoded.
        r.Save(r.TypeError("number " + std::string(item), "float64"));
        out = nullptr;
      }
    }
  }
}

int Getu4(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  int r = 0;
  for (char c : s.substr(2, 4)) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return -1;
    r = r * 16 + d;
  }
  return r;
}

// Clears bit 0x20, which maps 'a' (0x61) to 'A' (0x41). It also maps some non-letters onto each
// other, such as '{' (0x7B) onto '[' (0x5B), so callers must make sure a letter is involved.
constexpr unsigned char kCaseMask = static_cast<unsigned char>(~0x20);

// Here s must be ASCII, which JsonKeyFold ensures, while t may hold multi-byte runes. The lengths
// can't be compared up front, because one byte of s may match two or three bytes of t.
bool EqualFoldRight(std::string_view s, std::string_view t) {
  for (char sc : s) {
    const auto sb = static_cast<unsigned char>(sc);
    if (t.empty()) return false;
    const auto tb = static_cast<unsigned char>(t[0]);
    if (tb < kRuneSelf) {
      if (sb != tb) {
        const unsigned char upper = sb & kCaseMask;
        // The range check keeps pairs such as '[' and '{' from matching: they are equal under the
        // mask but are not letters.
        if (upper < 'A' || upper > 'Z' || upper != (tb & kCaseMask)) return false;
      }
      t.remove_prefix(1);
      continue;
    }
    // The key may spell k and s as KELVIN SIGN and LATIN SMALL LETTER LONG S.
    const DecodedRune d = DecodeRune(t);
    if (sb == 's' || sb == 'S') {
      if (d.rune != 0x017F) return false;
    } else if (sb == 'k' || sb == 'K') {
      if (d.rune != 0x212A) return false;
    } else {
      return false;
    }
    t.remove_prefix(d.width);
  }
  // Leftover bytes mean t is longer, as with "key" against "keys".
  return t.empty();
}

bool AsciiEqualFold(std::string_view s, std::string_view t) {
  if (s.size() != t.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto sb = static_cast<unsigned char>(s[i]);
    const auto tb = static_cast<unsigned char>(t[i]);
    if (sb == tb) continue;
    // Testing sb alone is enough: when sb is a letter, the only other byte with the same masked
    // value is its other case. Without the test '_' (0x5F) would match 0x7F.
    if (((sb >= 'a' && sb <= 'z') || (sb >= 'A' && sb <= 'Z')) && (sb & kCaseMask) == (tb & kCaseMask)) continue;
    return false;
  }
  return true;
}

// Correct only when s is all ASCII letters, as JsonKeyFold guarantees, since no byte is checked
// for being a letter.
bool SimpleLetterEqualFold(std::string_view s, std::string_view t) {
  if (s.size() != t.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & kCaseMask) != (static_cast<unsigned char>(t[i]) & kCaseMask)) return false;
  }
  return true;
}

// bytes.EqualFold, folding ASCII letters only.
bool RuneEqualFold(std::string_view s, std::string_view t) {
  while (!s.empty() && !t.empty()) {
    const DecodedRune a = DecodeRune(s);
    const DecodedRune b = DecodeRune(t);
    s.remove_prefix(a.width);
    t.remove_prefix(b.width);
    // Invalid bytes on both sides decode to the same error rune and so count as equal here.
    if (a.rune == b.rune) continue;
    const char32_t lo = std::min(a.rune, b.rune), hi = std::max(a.rune, b.rune);
    // Upper and lower case lie 32 apart, so 'A' (65) matches 'a' (97). Letters outside ASCII must
    // be identical.
    if (lo >= 'A' && lo <= 'Z' && hi == lo + 'a' - 'A') continue;
    return false;
  }
  return s.empty() && t.empty();
}

}  // namespace

// --- writing ---

void AppendJsonString(std::string& out, std::string_view s) { AppendString(out, s, true); }

void AppendJsonQuotedString(std::string& out, std::string_view s) {
  std::string inner;
  AppendString(inner, s, true);
  AppendString(out, inner, false);
}

void AppendJsonFloat(JsonWriter& w, double v, int bits) {
  if (std::isinf(v) || std::isnan(v)) {
    // The error is recorded and null keeps the surrounding text well formed while writing
    // continues. AppendJson cuts the text off again once it sees the error.
    w.Fail(MakeError<UnsupportedValueError>(FormatFloat(v, 'g', -1, bits)));
    w.out += "null";
    return;
  }
  // Exponent form below 1e-6 and from 1e21, like JavaScript.
  const double abs = std::fabs(v);
  char fmt = 'f';
  // Zero is below 1e-6 and would otherwise get the exponent form.
  if (abs != 0) {
    // A 32-bit value is compared as a float, with float limits. The float nearest 1e-6 is slightly
    // smaller than the double 1e-6, so a comparison in double would wrongly give it an exponent.
    if (bits == 64 ? (abs < 1e-6 || abs >= 1e21)
                   : (static_cast<float>(abs) < 1e-6f || static_cast<float>(abs) >= 1e21f)) {
      fmt = 'e';
    }
  }
  // w.out already holds earlier text, so the exponent fix below must look only at what this call
  // appended.
  const size_t at = w.out.size();
  AppendFloat(w.out, v, fmt, -1, bits);
  if (fmt == 'e') {
    // e-09 becomes e-9.
    const size_t n = w.out.size() - at;
    char* b = w.out.data() + at;
    // Only a two-digit negative exponent with a leading zero is shortened. 1e-10 has a '1' in that
    // place and 1e+21 has a '+', so both stay as they are.
    if (n >= 4 && b[n - 4] == 'e' && b[n - 3] == '-' && b[n - 2] == '0') {
      b[n - 2] = b[n - 1];
      w.out.pop_back();
    }
  }
}

void AppendJsonTime(JsonWriter& w, const Time& t) {
  // The failure is wrapped with the type name, and null stands in for the value so that writing
  // can go on.
  if (Error err = AppendTimeJson(w.out, t); !err.ok()) {
    w.Fail(MakeError<JsonMarshalerError>("time.Time", err));
    w.out += "null";
  }
}

// These overloads instantiate WriteDynamic for both value types, so the template itself can stay
// in this file.
void AppendJsonDynamic(JsonWriter& w, const nlohmann::json& v) { WriteDynamic(w, v); }
void AppendJsonDynamic(JsonWriter& w, const nlohmann::ordered_json& v) { WriteDynamic(w, v); }

// Runs the scanner over the text and lets each returned op decide the layout. With a two-space
// indent, {"a":[1]} puts "a": [ on a line at depth 1, 1 at depth 2, and each closing bracket on
// its own line at the depth of its opener.
std::string IndentJson(std::string_view compact, std::string_view prefix, std::string_view indent) {
  std::string out;
  JsonScanner scan;
  bool need_indent = false;
  int depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    out += prefix;
    for (int i = 0; i < depth; ++i) out += indent;
  };
  for (char ch : compact) {
    const auto c = static_cast<unsigned char>(ch);
    ++scan.bytes;
    const JsonScanner::Op op = scan.Step(c);
    if (op == JsonScanner::kSkipSpace) continue;
    // Stops at the first bad byte and returns what was laid out so far, with no error reported, so
    // the input should be valid JSON.
    if (op == JsonScanner::kError) break;
    // The line break after an opening bracket waits until something other than a closing bracket
    // follows. Only then does depth go up.
    if (need_indent && op != JsonScanner::kEndObject && op != JsonScanner::kEndArray) {
      need_indent = false;
      ++depth;
      newline();
    }
    // Bytes inside a string, number or literal are copied untouched, so a comma or brace within a
    // string causes no line break.
    if (op == JsonScanner::kContinue) {
      out.push_back(ch);
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        need_indent = true;  // so that empty objects and arrays stay {} and []
        out.push_back(ch);
        break;
      case ',':
        out.push_back(ch);
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          // The container was empty, so depth was never raised for it and must not be lowered.
          need_indent = false;
        } else {
          --depth;
          newline();
        }
        out.push_back(ch);
        break;
      default:
        out.push_back(ch);
    }
  }
  return out;
}

// --- the scanner ---

enum JsonScanner::State : uint8_t {
  // The four kInStringEscU states must stay adjacent and in this order, because Step moves from
  // one to the next by adding 1.
  kBeginValue, kBeginValueOrEmpty, kBeginStringOrEmpty, kBeginString, kEndValue, kEndTop, kInString, kInStringEsc,
  kInStringEscU, kInStringEscU1, kInStringEscU12, kInStringEscU123, kNeg, kOne, kZero, kDot, kDot0, kE, kESign, kE0,
  kT, kTr, kTru, kF, kFa, kFal, kFals, kN, kNu, kNul, kStateError,
};

void JsonScanner::Reset() {
  state_ = kBeginValue;
  parse_.clear();
  err_ = Error();
  end_top_ = false;
  bytes = 0;
}

// The error state is final: Step returns kError from here until Reset. The offset comes from
// bytes, so callers must count a byte before they pass it to Step.
JsonScanner::Op JsonScanner::Fail(unsigned char c, std::string_view context) {
  state_ = kStateError;
  err_ = MakeError<JsonSyntaxError>("invalid character " + QuoteChar(c) + " " + std::string(context), bytes);
  return kError;
}

JsonScanner::Op JsonScanner::PushParse(unsigned char c, Parse p, Op success) {
  parse_.push_back(p);
  // The new level is pushed before the test, so 10000 nested containers pass and the next one
  // fails.
  if (parse_.size() <= 10000) return success;
  return Fail(c, "exceeded max depth");
}

JsonScanner::Op JsonScanner::StateBeginValue(unsigned char c) {
  if (IsSpace(c)) return kSkipSpace;
  switch (c) {
    case '{':
      // The state is set before PushParse because a failure there must be able to replace it with
      // the error state.
      state_ = kBeginStringOrEmpty;
      return PushParse(c, kParseObjectKey, kBeginObject);
    case '[':
      state_ = kBeginValueOrEmpty;
      return PushParse(c, kParseArrayValue, kBeginArray);
    case '"': state_ = kInString; return kBeginLiteral;
    case '-': state_ = kNeg; return kBeginLiteral;
    // A leading zero has its own state that accepts no further digits, which makes 01 invalid.
    case '0': state_ = kZero; return kBeginLiteral;
    case 't': state_ = kT; return kBeginLiteral;
    case 'f': state_ = kF; return kBeginLiteral;
    case 'n': state_ = kN; return kBeginLiteral;
    default: break;
  }
  if (c >= '1' && c <= '9') {
    state_ = kOne;
    return kBeginLiteral;
  }
  return Fail(c, "looking for beginning of value");
}

// Returns kEnd even for a stray byte. FirstJsonValue relies on this to stop at the end of a value
// when more text follows, while CheckValidJson picks up the stored error from the next Step or
// from Eof.
JsonScanner::Op JsonScanner::StateEndTop(unsigned char c) {
  // A non-blank byte here is reported on the next step.
  if (!IsSpace(c)) Fail(c, "after top-level value");
  return kEnd;
}

// Handles the first byte after a finished value. The top of parse_ says what surrounds that value
// and so which punctuation may follow.
JsonScanner::Op JsonScanner::StateEndValue(unsigned char c) {
  // Nothing encloses the value, so a top-level string, number or literal has just ended and c lies
  // beyond it.
  if (parse_.empty()) {
    state_ = kEndTop;
    end_top_ = true;
    return StateEndTop(c);
  }
  if (IsSpace(c)) {
    state_ = kEndValue;
    return kSkipSpace;
  }
  switch (parse_.back()) {
    case kParseObjectKey:
      if (c == ':') {
        // The entry for an object switches between key and value in place, so the stack holds one
        // entry per open container.
        parse_.back() = kParseObjectValue;
        state_ = kBeginValue;
        return kObjectKey;
      }
      return Fail(c, "after object key");
    case kParseObjectValue:
      if (c == ',') {
        parse_.back() = kParseObjectKey;
        // This state does not accept '}', which is what rejects the trailing comma in {"a":1,}.
        state_ = kBeginString;
        return kObjectValue;
      }
      if (c == '}') {
        parse_.pop_back();
        state_ = parse_.empty() ? kEndTop : kEndValue;
        // A closed outermost container is complete at once, so Eof succeeds without a further
        // byte. A top-level scalar needs one more byte first.
        if (parse_.empty()) end_top_ = true;
        return kEndObject;
      }
      return Fail(c, "after object key:value pair");
    case kParseArrayValue:
      if (c == ',') {
        // Plain kBeginValue, not kBeginValueOrEmpty, so [1,] fails on the bracket.
        state_ = kBeginValue;
        return kArrayValue;
      }
      if (c == ']') {
        parse_.pop_back();
        state_ = parse_.empty() ? kEndTop : kEndValue;
        if (parse_.empty()) end_top_ = true;
        return kEndArray;
      }
      return Fail(c, "after array element");
  }
  return Fail(c, "");
}

JsonScanner::Op JsonScanner::Step(unsigned char c) {
  auto is_hex = [](unsigned char x) { return (x >= '0' && x <= '9') || (x >= 'a' && x <= 'f') || (x >= 'A' && x <= 'F'); };
  auto is_digit = [](unsigned char x) { return x >= '0' && x <= '9'; };
  auto expect = [&](unsigned char want, State next, const char* context) {
    if (c == want) {
      state_ = next;
      return kContinue;
    }
    return Fail(c, context);
  };
  switch (static_cast<State>(state_)) {
    case kBeginValue: return StateBeginValue(c);
    case kBeginValueOrEmpty:
      if (IsSpace(c)) return kSkipSpace;
      if (c == ']') return StateEndValue(c);
      return StateBeginValue(c);
    case kBeginStringOrEmpty:
      if (IsSpace(c)) return kSkipSpace;
      if (c == '}') {
        // StateEndValue accepts '}' only after a value, so an empty object is made to look as if a
        // pair had just ended.
        parse_.back() = kParseObjectValue;
        return StateEndValue(c);
      }
      [[fallthrough]];
    case kBeginString:
      if (IsSpace(c)) return kSkipSpace;
      if (c == '"') {
        state_ = kInString;
        return kBeginLiteral;
      }
      return Fail(c, "looking for beginning of object key string");
    case kEndValue: return StateEndValue(c);
    case kEndTop: return StateEndTop(c);
    case kInString:
      if (c == '"') {
        state_ = kEndValue;
        return kContinue;
      }
      if (c == '\\') {
        state_ = kInStringEsc;
        return kContinue;
      }
      // Raw control bytes are refused, but bytes from 0x80 up pass without a UTF-8 check.
      // UnquoteJson replaces invalid ones later.
      if (c < 0x20) return Fail(c, "in string literal");
      return kContinue;
    case kInStringEsc:
      switch (c) {
        case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
          state_ = kInString;
          return kContinue;
        case 'u':
          state_ = kInStringEscU;
          return kContinue;
        default: return Fail(c, "in string escape code");
      }
    case kInStringEscU:
    case kInStringEscU1:
    case kInStringEscU12:
    case kInStringEscU123:
      if (is_hex(c)) {
        state_ = state_ == kInStringEscU123 ? kInString : state_ + 1;
        return kContinue;
      }
      return Fail(c, "in \\u hexadecimal character escape");
    case kNeg:
      if (c == '0') {
        state_ = kZero;
        return kContinue;
      }
      if (c >= '1' && c <= '9') {
        state_ = kOne;
        return kContinue;
      }
      return Fail(c, "in numeric literal");
    case kOne:
      if (is_digit(c)) return kContinue;
      // Apart from taking more digits, a number starting with 1 to 9 continues just like one
      // starting with 0.
      [[fallthrough]];
    case kZero:
      if (c == '.') {
        state_ = kDot;
        return kContinue;
      }
      if (c == 'e' || c == 'E') {
        state_ = kE;
        return kContinue;
      }
      // A number has no closing mark, so the byte that ends it also belongs to whatever surrounds
      // it: in [12] the bracket ends both the number and the array.
      return StateEndValue(c);
    case kDot:
      if (is_digit(c)) {
        state_ = kDot0;
        return kContinue;
      }
      return Fail(c, "after decimal point in numeric literal");
    case kDot0:
      if (is_digit(c)) return kContinue;
      if (c == 'e' || c == 'E') {
        state_ = kE;
        return kContinue;
      }
      return StateEndValue(c);
    case kE:
      if (c == '+' || c == '-') {
        state_ = kESign;
        return kContinue;
      }
      // The sign is optional, but at least one digit must follow either way.
      [[fallthrough]];
    case kESign:
      if (is_digit(c)) {
        state_ = kE0;
        return kContinue;
      }
      return Fail(c, "in exponent of numeric literal");
    case kE0:
      if (is_digit(c)) return kContinue;
      return StateEndValue(c);
    case kT: return expect('r', kTr, "in literal true (expecting 'r')");
    case kTr: return expect('u', kTru, "in literal true (expecting 'u')");
    case kTru: return expect('e', kEndValue, "in literal true (expecting 'e')");
    case kF: return expect('a', kFa, "in literal false (expecting 'a')");
    case kFa: return expect('l', kFal, "in literal false (expecting 'l')");
    case kFal: return expect('s', kFals, "in literal false (expecting 's')");
    case kFals: return expect('e', kEndValue, "in literal false (expecting 'e')");
    case kN: return expect('u', kNu, "in literal null (expecting 'u')");
    case kNu: return expect('l', kNul, "in literal null (expecting 'l')");
    case kNul: return expect('l', kEndValue, "in literal null (expecting 'l')");
    case kStateError: return kError;
  }
  return kError;
}

JsonScanner::Op JsonScanner::Eof() {
  // Must come before the end_top_ test: after 1x both the error and end_top_ are set, and the
  // error has to win.
  if (!err_.ok()) return kError;
  if (end_top_) return kEnd;
  // A blank ends a pending number, so 12 is complete while [1 is still open. In the middle of a
  // word such as tru the blank is itself an invalid character, and that error is kept instead of
  // the general one.
  Step(' ');
  if (end_top_) return kEnd;
  if (err_.ok()) err_ = MakeError<JsonSyntaxError>("unexpected end of JSON input", bytes);
  return kError;
}

Error CheckValidJson(std::string_view data) {
  JsonScanner scan;
  for (char c : data) {
    ++scan.bytes;
    if (scan.Step(static_cast<unsigned char>(c)) == JsonScanner::kError) return scan.err();
  }
  // Catches input that stops too early, including empty input, and a stray last byte after the
  // value, for which Step returned kEnd.
  if (scan.Eof() == JsonScanner::kError) return scan.err();
  return Error();
}

Result<std::string_view> FirstJsonValue(std::string_view data) {
  JsonScanner scan;
  size_t i = 0;
  for (; i < data.size(); ++i) {
    ++scan.bytes;
    switch (scan.Step(static_cast<unsigned char>(data[i]))) {
      case JsonScanner::kEnd:
        // A number or literal ends at the byte after it, which stays unread.
        return data.substr(0, i);
      case JsonScanner::kEndObject:
      case JsonScanner::kEndArray:
        // The extra blank tests whether that bracket closed the outermost container. Inside
        // another container it is merely skipped and scanning goes on undisturbed.
        if (scan.Step(' ') == JsonScanner::kEnd) return data.substr(0, i + 1);
        break;
      case JsonScanner::kError: return scan.err();
      default: break;
    }
  }
  // The data ran out without an end being seen, which is still fine for a string, number or
  // literal reaching the last byte.
  if (scan.Step(' ') == JsonScanner::kEnd) return data;
  for (char c : data) {
    if (!IsSpace(static_cast<unsigned char>(c))) return NewError("unexpected EOF");
  }
  return NewError("EOF");
}

// --- reading ---

bool UnquoteJson(std::string_view s, std::string& out) {
  // A false return can leave part of the text in out.
  out.clear();
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  s = s.substr(1, s.size() - 2);
  size_t r = 0;
  // Plain text needs no copy.
  while (r < s.size()) {
    const auto c = static_cast<unsigned char>(s[r]);
    if (c == '\\' || c == '"' || c < ' ') break;
    if (c < kRuneSelf) {
      ++r;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(r));
    // Leaves the invalid byte to the second loop, which replaces it.
    if (d.rune == kRuneError && d.width == 1) break;
    r += d.width;
  }
  out.assign(s.substr(0, r));
  while (r < s.size()) {
    const auto c = static_cast<unsigned char>(s[r]);
    if (c == '\\') {
      ++r;
      if (r >= s.size()) return false;
      switch (s[r]) {
        case '"': case '\\': case '/': case '\'': out.push_back(s[r++]); break;
        case 'b': out.push_back('\b'); ++r; break;
        case 'f': out.push_back('\f'); ++r; break;
        case 'n': out.push_back('\n'); ++r; break;
        case 'r': out.push_back('\r'); ++r; break;
        case 't': out.push_back('\t'); ++r; break;
        case 'u': {
          // Steps back onto the backslash, because Getu4 expects the whole six-byte escape.
          --r;
          int rr = Getu4(s.substr(r));
          if (rr < 0) return false;
          r += 6;
          if (rr >= 0xD800 && rr < 0xE000) {
            const int rr1 = Getu4(s.substr(r));
            if (rr < 0xDC00 && rr1 >= 0xDC00 && rr1 < 0xE000) {
              r += 6;
              AppendRune(out, static_cast<char32_t>(((rr - 0xD800) << 10 | (rr1 - 0xDC00)) + 0x10000));
              break;
            }
            // A lone surrogate becomes U+FFFD. Only its own six bytes are consumed, so a following
            // escape is decoded separately.
            rr = kRuneError;
          }
          AppendRune(out, static_cast<char32_t>(rr));
          break;
        }
        default: return false;
      }
    } else if (c == '"' || c < ' ') {
      return false;
    } else if (c < kRuneSelf) {
      out.push_back(static_cast<char>(c));
      ++r;
    } else {
      // Invalid UTF-8 becomes U+FFFD.
      const DecodedRune d = DecodeRune(s.substr(r));
      r += d.width;
      AppendRune(out, d.rune);
    }
  }
  return true;
}

void JsonReader::SkipSpace() {
  while (pos_ < data_.size() && IsSpace(static_cast<unsigned char>(data_[pos_]))) ++pos_;
}

char JsonReader::Peek() {
  SkipSpace();
  // The zero byte at the end of the data equals no bracket, so callers need no separate end test.
  return pos_ < data_.size() ? data_[pos_] : '\0';
}

// When c is not next, only blanks are skipped and the byte found stays unread, so callers can use
// this to test for ',' or a closing bracket.
bool JsonReader::Consume(char c) {
  SkipSpace();
  if (pos_ < data_.size() && data_[pos_] == c) {
    ++pos_;
    return true;
  }
  return false;
}

// Returns the raw text as a view into the input, with quotes and escapes still in place for
// UnquoteJson.
std::string_view JsonReader::ReadLiteral() {
  SkipSpace();
  const size_t start = pos_;
  if (pos_ < data_.size() && data_[pos_] == '"') {
    for (++pos_; pos_ < data_.size() && data_[pos_] != '"'; ++pos_) {
      // Steps over the escaped byte, so \" does not end the string.
      if (data_[pos_] == '\\') ++pos_;
    }
    ++pos_;
  } else {
    while (pos_ < data_.size()) {
      const char c = data_[pos_];
      if (c == ',' || c == '}' || c == ']' || c == ':' || IsSpace(static_cast<unsigned char>(c))) break;
      ++pos_;
    }
  }
  return data_.substr(start, pos_ - start);
}

// Counts both bracket kinds in one depth, which is enough because the scanner has already checked
// that they pair up.
std::string_view JsonReader::SkipValue() {
  const char c = Peek();
  const size_t start = pos_;
  if (c != '{' && c != '[') return ReadLiteral();
  int depth = 0;
  while (pos_ < data_.size()) {
    const char x = data_[pos_];
    // Strings are stepped over whole, so the brace inside {"a":"}"} is not counted.
    if (x == '"') {
      ReadLiteral();
      continue;
    }
    ++pos_;
    if (x == '{' || x == '[') {
      ++depth;
    } else if ((x == '}' || x == ']') && --depth == 0) {
      break;
    }
  }
  return data_.substr(start, pos_ - start);
}

void JsonReader::Save(Error e) {
  // Later errors are dropped. Decoding carries on after a mismatch, and the first one is reported
  // at the end.
  if (saved_.ok()) saved_ = std::move(e);
}

// Joins the keys of every open level but names only the innermost record: keys user and age with
// Inner as the inner record read "Inner.user.age" in the message.
Error JsonReader::TypeError(std::string_view value, std::string type) const {
  std::string field;
  for (std::string_view f : fields_) {
    if (!field.empty()) field.push_back('.');
    field += f;
  }
  return MakeError<UnmarshalTypeError>(std::string(value), std::move(type),
                                       records_.empty() ? std::string() : std::string(records_.back()),
                                       std::move(field));
}

bool JsonKeyFold(std::string_view name, std::string_view key) {
  bool non_letter = false, special = false;
  for (char ch : name) {
    const auto b = static_cast<unsigned char>(ch);
    // One non-ASCII byte in the name settles the choice, whatever was seen before it.
    if (b >= kRuneSelf) return RuneEqualFold(name, key);
    const unsigned char upper = b & kCaseMask;
    if (upper < 'A' || upper > 'Z') {
      non_letter = true;
    } else if (upper == 'K' || upper == 'S') {
      // K and S are the letters that a non-ASCII rune in the key may also stand for, so they need
      // the slower comparison.
      special = true;
    }
  }
  // Tested first because EqualFoldRight also copes with non-letters, as in "user_id". A name like
  // "id2" goes to AsciiEqualFold and "name" to the plain letter comparison.
  if (special) return EqualFoldRight(name, key);
  if (non_letter) return AsciiEqualFold(name, key);
  return SimpleLetterEqualFold(name, key);
}

Error InvalidStringTag(std::string_view item, std::string_view type) {
  return NewError("json: invalid use of ,string struct tag, trying to unmarshal " + Quote(item) + " into " +
                  std::string(type));
}

Error UnquotedStringTag(std::string_view type) {
  return NewError("json: invalid use of ,string struct tag, trying to unmarshal unquoted value into " +
                  std::string(type));
}

std::string ErrorDecodeType(const Error& e) {
  if (e.ok()) return "error";
  std::string type = e.TypeName();
  // The leading star goes because a mismatch names the struct, not the pointer to it.
  if (!type.empty() && type[0] == '*') type.erase(0, 1);
  return type;
}

Result<double> ParseJsonNumberAsFloat(std::string_view s, int bits) { return ParseFloat(s, bits); }

void DecodeDynamic(JsonReader& r, nlohmann::json& out) { ReadDynamic(r, out); }
void DecodeDynamic(JsonReader& r, nlohmann::ordered_json& out) { ReadDynamic(r, out); }

}  // namespace detail
}  // namespace kopa::gotext
