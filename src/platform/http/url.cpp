#include "platform/http/url.h"

#include <algorithm>

#include "platform/gotext/strconv.h"

namespace kopa::platform::http {

namespace {

// The part of a URL a text belongs to; each part leaves other bytes unescaped.
enum class Encoding { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Go's shouldEscape.
bool ShouldEscape(unsigned char c, Encoding mode) {
  if (IsAlnum(c)) return false;
  if (mode == Encoding::kHost || mode == Encoding::kZone) {
    // Sub-delimiters, the port's ":" and the brackets of an IPv6 literal
    // stand in a host as they are.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Encoding::kPath:
          return c == '?';
        case Encoding::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Encoding::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Encoding::kQueryComponent:
          return true;
        case Encoding::kFragment:
          return false;
        case Encoding::kHost:
        case Encoding::kZone:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Encoding::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

Error EscapeError(std::string_view escape) { return NewError("invalid URL escape " + gotext::Quote(escape)); }

// Go's unescape: a host may %-encode only non-ASCII bytes (and "%25" before
// an IPv6 zone); a zone only bytes a host could hold as they are.
Result<std::string> Unescape(std::string_view s, Encoding mode) {
  size_t escapes = 0;
  bool has_plus = false;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      ++escapes;
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return EscapeError(s.substr(i, 3));
      std::string_view escape = s.substr(i, 3);
      if (mode == Encoding::kHost && Unhex(s[i + 1]) < 8 && escape != "%25") return EscapeError(escape);
      if (mode == Encoding::kZone) {
        auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (escape != "%25" && v != ' ' && ShouldEscape(v, Encoding::kHost)) return EscapeError(escape);
      }
      i += 3;
    } else if (s[i] == '+') {
      has_plus = mode == Encoding::kQueryComponent;
      ++i;
    } else {
      auto c = static_cast<unsigned char>(s[i]);
      if ((mode == Encoding::kHost || mode == Encoding::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
        return NewError("invalid character " + gotext::Quote(s.substr(i, 1)) + " in host name");
      }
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

// Go's validEncoded: s holds no byte that mode would escape, apart from the
// sub-delimiters that may stand unescaped.
bool ValidEncoded(std::string_view s, Encoding mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// The escaped form of decoded: raw when it is a valid encoding of it,
// otherwise decoded escaped (Go's EscapedPath and EscapedFragment).
std::string EscapedForm(const std::string& decoded, const std::string& raw, Encoding mode) {
  if (!raw.empty() && ValidEncoded(raw, mode)) {
    auto unescaped = Unescape(raw, mode);
    if (unescaped.ok() && *unescaped == decoded) return raw;
  }
  if (mode == Encoding::kPath && decoded == "*") return "*";
  return Escape(decoded, mode);
}

// Decodes escaped into decoded, keeping escaped in raw only when it is not
// the default escaping (Go's setPath and setFragment).
Error SetEscaped(std::string_view escaped, Encoding mode, std::string& decoded, std::string& raw) {
  auto unescaped = Unescape(escaped, mode);
  if (!unescaped.ok()) return unescaped.error();
  decoded = std::move(unescaped).value();
  if (Escape(decoded, mode) == escaped) {
    raw.clear();
  } else {
    raw = std::string(escaped);
  }
  return Error();
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Error InvalidPortError(std::string_view colon_port) {
  return NewError("invalid port " + gotext::Quote(colon_port) + " after host");
}

// Go's parseHost: host[:port], an IPv6 literal possibly with a "%25" zone.
Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return NewError("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) return InvalidPortError(colon_port);
    if (size_t zone = host.substr(0, close).find("%25"); zone != std::string_view::npos) {
      auto before = Unescape(host.substr(0, zone), Encoding::kHost);
      if (!before.ok()) return before.error();
      auto inside = Unescape(host.substr(zone, close - zone), Encoding::kZone);
      if (!inside.ok()) return inside.error();
      auto after = Unescape(host.substr(close), Encoding::kHost);
      if (!after.ok()) return after.error();
      return *before + *inside + *after;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) return InvalidPortError(colon_port);
  }
  return Unescape(host, Encoding::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Go's parseAuthority: [userinfo@]host[:port].
Error ParseAuthority(std::string_view authority, URL& url) {
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host.ok()) return host.error();
  if (at == std::string_view::npos) {
    url.host = std::move(host).value();
    return Error();
  }
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return NewError("net/url: invalid userinfo");
  Userinfo user;
  size_t colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Encoding::kUserPassword);
  if (!name.ok()) return name.error();
  user.username = std::move(name).value();
  if (colon != std::string_view::npos) {
    auto password = Unescape(userinfo.substr(colon + 1), Encoding::kUserPassword);
    if (!password.ok()) return password.error();
    user.password = std::move(password).value();
    user.password_set = true;
  }
  url.host = std::move(host).value();
  url.user = std::move(user);
  return Error();
}

// Go's parse: a URL without its fragment. A request target (via_request) is
// never empty and is "*", an absolute path or an absolute URL.
Result<URL> Parse(std::string_view raw, bool via_request) {
  if (std::any_of(raw.begin(), raw.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return NewError("net/url: invalid control character in URL");
  }
  if (raw.empty() && via_request) return NewError("empty url");
  URL url;
  if (raw == "*") {
    url.path = "*";
    return url;
  }
  std::string_view rest = raw;
  // The scheme: a letter, then letters, digits, "+", "-" or "." up to a colon.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return NewError("missing protocol scheme");
      url.scheme = std::string(raw.substr(0, i));
      std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      rest = raw.substr(i + 1);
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
  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    if (via_request) return NewError("invalid URI for request");
    // A colon in the first segment of a relative path would read as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return NewError("first path segment in URL cannot contain colon");
    }
  }
  if ((!url.scheme.empty() || (!via_request && !rest.starts_with("///"))) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    if (Error err = ParseAuthority(authority.substr(0, slash), url); !err.ok()) return err;
  } else if (!url.scheme.empty() && rest.starts_with('/')) {
    url.omit_host = true;
  }
  if (Error err = url.SetEscapedPath(rest); !err.ok()) return err;
  return url;
}

Error ParseError(std::string_view raw, const Error& err) {
  return NewError("parse " + gotext::Quote(raw) + ": " + err.Message());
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

std::string Userinfo::String() const {
  std::string out = Escape(username, Encoding::kUserPassword);
  if (password_set) out += ":" + Escape(password, Encoding::kUserPassword);
  return out;
}

std::string URL::EscapedPath() const { return EscapedForm(path, raw_path, Encoding::kPath); }

Error URL::SetEscapedPath(std::string_view escaped) { return SetEscaped(escaped, Encoding::kPath, path, raw_path); }

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if ((!scheme.empty() || !host.empty() || user) && !(omit_host && host.empty() && !user)) {
      if (!host.empty() || !path.empty() || user) out += "//";
      if (user) {
        out += user->String();
        out += '@';
      }
      out += Escape(host, Encoding::kHost);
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
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += EscapedForm(fragment, raw_fragment, Encoding::kFragment);
  }
  return out;
}

Result<URL> ParseURL(std::string_view raw) {
  size_t hash = raw.find('#');
  std::string_view without_fragment = raw.substr(0, hash);
  auto url = Parse(without_fragment, false);
  if (!url.ok()) return ParseError(without_fragment, url.error());
  if (hash == std::string_view::npos || hash + 1 == raw.size()) return url;
  if (Error err = SetEscaped(raw.substr(hash + 1), Encoding::kFragment, url->fragment, url->raw_fragment);
      !err.ok()) {
    return ParseError(raw, err);
  }
  return url;
}

Result<URL> ParseRequestURI(std::string_view target) {
  auto url = Parse(target, true);
  if (!url.ok()) return ParseError(target, url.error());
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
