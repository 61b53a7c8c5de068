#include "platform/http/url.h"

#include <algorithm>

namespace kopa::platform::http {

namespace {

enum class Encoding { kPath, kPathSegment, kQueryComponent };

bool ShouldEscape(unsigned char c, Encoding mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Encoding::kPath:
          return c == '?';
        case Encoding::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Encoding::kQueryComponent:
          return true;
      }
  }
  return true;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The short Go-quoted form of an offending escape for error texts.
std::string QuoteBytes(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

Result<std::string> Unescape(std::string_view s, Encoding mode) {
  size_t escapes = 0;
  bool has_plus = false;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      ++escapes;
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return NewError("invalid URL escape " + QuoteBytes(s.substr(i, 3)));
      }
      i += 3;
    } else {
      if (s[i] == '+') has_plus = mode == Encoding::kQueryComponent;
      ++i;
    }
  }
  if (escapes == 0 && !has_plus) return std::string(s);
  std::string out;
  out.reserve(s.size() - 2 * escapes);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && mode == Encoding::kQueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Escape(std::string_view s, Encoding mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ' && mode == Encoding::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Go's validEncoded: s holds no byte that the path encoding would escape,
// apart from the sub-delimiters that may stand unescaped.
bool ValidEncodedPath(std::string_view s) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscape(c, Encoding::kPath)) return false;
    }
  }
  return true;
}

}  // namespace

std::string Values::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() || it->second.empty() ? std::string() : it->second.front();
}

void Values::Set(std::string key, std::string value) { values_[std::move(key)] = {std::move(value)}; }

void Values::Add(std::string key, std::string value) { values_[std::move(key)].push_back(std::move(value)); }

void Values::Del(std::string_view key) {
  auto it = values_.find(key);
  if (it != values_.end()) values_.erase(it);
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, values] : values_) {
    std::string escaped_key = QueryEscape(key);
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += escaped_key;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

ParsedQuery ParseQuery(std::string_view query) {
  ParsedQuery parsed;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      parsed.error = NewError("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key.ok() || !value.ok()) {
      if (parsed.error.ok()) parsed.error = key.ok() ? value.error() : key.error();
      continue;
    }
    parsed.values.Add(std::move(key).value(), std::move(value).value());
  }
  return parsed;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Encoding::kQueryComponent); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Encoding::kQueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, Encoding::kPathSegment); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Encoding::kPathSegment); }

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncodedPath(raw_path)) {
    auto decoded = Unescape(raw_path, Encoding::kPath);
    if (decoded.ok() && *decoded == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Encoding::kPath);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!scheme.empty() || !host.empty()) {
    if (!host.empty() || !path.empty()) out += "//";
    out += host;
  }
  std::string escaped = EscapedPath();
  if (!escaped.empty() && escaped[0] != '/' && !host.empty()) out += '/';
  if (out.empty()) {
    // A colon in the first segment would read as a scheme.
    std::string_view first(escaped);
    first = first.substr(0, first.find('/'));
    if (first.find(':') != std::string_view::npos) out += "./";
  }
  out += escaped;
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  return out;
}

Error URL::SetEscapedPath(std::string_view escaped) {
  auto decoded = Unescape(escaped, Encoding::kPath);
  if (!decoded.ok()) return decoded.error();
  path = std::move(decoded).value();
  if (Escape(path, Encoding::kPath) == escaped) {
    raw_path.clear();
  } else {
    raw_path = std::string(escaped);
  }
  return Error();
}

Result<URL> ParseRequestURI(std::string_view target) {
  auto fail = [&](std::string why) { return NewError("parse " + QuoteBytes(target) + ": " + why); };
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  if (target.empty()) return fail("empty url");
  URL url;
  if (target == "*") {
    url.path = "*";
    return url;
  }
  std::string_view rest = target;
  // The scheme: letters, then letters, digits, "+", "-" or "." up to a colon.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool later = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter || (later && i > 0)) continue;
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      url.scheme = std::string(rest.substr(0, i));
      std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    // An opaque URL ("mailto:x") names no path a server could route.
    return fail("invalid URI for request");
  }
  if (!url.scheme.empty() && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    size_t at = authority.rfind('@');
    url.host = std::string(at == std::string_view::npos ? authority : authority.substr(at + 1));
  }
  if (Error err = url.SetEscapedPath(rest); !err.ok()) return fail(err.Message());
  return url;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out += '/';
  // dotdot: the length of out below which ".." may not back up.
  size_t dotdot = out.size();
  size_t i = rooted ? 1 : 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
    } else if (path[i] == '.' && (i + 1 == path.size() || path[i + 1] == '/')) {
      ++i;
    } else if (path[i] == '.' && path[i + 1] == '.' && (i + 2 == path.size() || path[i + 2] == '/')) {
      i += 2;
      if (out.size() > dotdot) {
        size_t cut = out.size() - 1;
        while (cut > dotdot && out[cut] != '/') --cut;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; i < path.size() && path[i] != '/'; ++i) out += path[i];
    }
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace kopa::platform::http
