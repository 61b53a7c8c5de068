/*
 * Parses a URL into its parts and prints it again with the results and error texts of Go's
 * net/url. ParseURL cuts off the fragment, Parse splits scheme, query, authority and path, and
 * ParseAuthority and ParseHost take the authority apart. Parts are split while still escaped and
 * decoded afterwards, so an escaped delimiter never splits anything. One table, ShouldEscape,
 * serves decoding, encoding and the check of raw forms, so a change there shifts all three. A raw
 * form is kept beside the decoded text only where encoding again would not give back the input.
 */
#include "etcdrunner/url.h"

#include <algorithm>

#include "platform/gotext/print.h"

namespace kopa::etcdrunner {
namespace {

// The part of the URL a text belongs to, which decides the characters that may stand unescaped.
// kZone is the piece of a bracketed IPv6 host from "%25" up to the closing bracket.
enum class Mode { kPath, kHost, kZone, kUserPassword, kFragment };

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a character that IsHex accepts; anything else is computed as if it were an upper-case
// digit.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Go's shouldEscape for the modes a URL's parts use.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  // Hosts may hold these characters as they are, among them the brackets and colons of IPv6
  // addresses. Characters not listed go on to the common rules below.
  if (mode == Mode::kHost || mode == Mode::kZone) {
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
      // These characters can separate parts of a URL, so the answer depends on the part. In a path
      // only "?" would end it early; in a user name or password "@", "/", "?" and ":" would be
      // read as delimiters. Host and zone leave the switch and end at true for "/", "?" and "@".
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

Error EscapeError(std::string_view s) { return NewError(gotext::Sprintf("invalid URL escape %q", s)); }

// Works in two passes: the first checks the whole text, so the second can decode without looking
// at bounds or digits. "+" stays "+", as no mode here is for query values.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      // Catches escapes cut off by the end as well as bad digits. For "a%4" i is 1 and the size 3,
      // so the error quotes "%4"; for "%zz" it quotes all three characters.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return EscapeError(s.substr(i, std::min<size_t>(3, s.size() - i)));
      }
      std::string_view escape = s.substr(i, 3);
      // A first digit below 8 means an ASCII byte, which a host has to spell out: "%41" is
      // refused, while "%C3" passes. "%25" is the exception that introduces a zone.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && escape != "%25") return EscapeError(escape);
      // A zone may escape what a host could hold unescaped, and also "%" and the space. So "%65"
      // passes as "e", while "%0A", a line feed, is refused.
      if (mode == Mode::kZone) {
        auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (escape != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) return EscapeError(escape);
      }
      i += 3;
    } else {
      auto c = static_cast<unsigned char>(s[i]);
      // Bytes from 0x80 up pass unescaped, so UTF-8 host names are accepted; a space, as in "a b",
      // is not.
      if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
        return NewError(gotext::Sprintf("invalid character %q in host name", s.substr(i, 1)));
      }
      ++i;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      // Together with the loop's own step this moves past all three characters of the escape.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Writes upper-case digits, so a byte 0xC3 becomes "%C3". The unsigned loop variable keeps c >> 4
// within 0 to 15.
std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (ShouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Go's validEncoded: s is a valid escaped form in mode.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// Whether raw is a valid escaped form of decoded, to be printed as given.
bool RawFits(const std::string& decoded, const std::string& raw, Mode mode) {
  if (raw.empty() || !ValidEncoded(raw, mode)) return false;
  auto unescaped = Unescape(raw, mode);
  return unescaped.ok() && *unescaped == decoded;
}

std::string EscapedPath(const std::string& path, const std::string& raw_path) {
  if (RawFits(path, raw_path, Mode::kPath)) return raw_path;
  // Escape would turn the lone "*" into "%2A".
  if (path == "*") return path;
  return Escape(path, Mode::kPath);
}

// Accepts nothing, ":" alone, or ":" and digits. The number has no upper limit here, so ":99999"
// passes.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return NewError("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) return NewError(gotext::Sprintf("invalid port %q after host", colon_port));
    // The three pieces follow different rules and are decoded separately. "[fe80::1%25en0]:2380"
    // is cut into "[fe80::1", "%25en0" and "]:2380" and comes out as "[fe80::1%en0]:2380".
    if (size_t zone = host.substr(0, close).find("%25"); zone != std::string_view::npos) {
      auto before = Unescape(host.substr(0, zone), Mode::kHost);
      if (!before.ok()) return before.error();
      auto inside = Unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!inside.ok()) return inside.error();
      auto after = Unescape(host.substr(close), Mode::kHost);
      if (!after.ok()) return after.error();
      return *before + *inside + *after;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // Everything from the last colon on has to be a port, so "h:port" fails with the text ":port".
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) return NewError(gotext::Sprintf("invalid port %q after host", colon_port));
  }
  return Unescape(host, Mode::kHost);
}

// Looks at the text before decoding, hence "%" is allowed. "@" is allowed too, because the
// authority is split at its last one.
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

Error ParseAuthority(std::string_view authority, URL& url) {
  // The last "@" separates the two parts: "x@y@z:1" has the user "x@y" and the host "z:1". The
  // host is parsed first, so its error is the one reported when both parts are bad.
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host.ok()) return host.error();
  url.host = std::move(*host);
  if (at == std::string_view::npos) return Error();
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return NewError("net/url: invalid userinfo");
  Userinfo user;
  // Splits at the first colon, so a password may contain further ones. password_set keeps "u:@h",
  // with an empty password, apart from "u@h".
  size_t colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!name.ok()) return name.error();
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!password.ok()) return password.error();
    user.password = std::move(*password);
    user.password_set = true;
  }
  url.user = std::move(user);
  return Error();
}

// Go's parse(rawURL, viaRequest=false), without the fragment.
Result<URL> Parse(std::string_view raw) {
  if (std::any_of(raw.begin(), raw.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return NewError("net/url: invalid control character in URL");
  }
  URL url;
  if (raw == "*") {
    url.path = "*";
    return url;
  }
  std::string_view rest = raw;
  // Looks for a scheme, which has to start with a letter. "1a:b" leaves the loop at its first
  // character and is refused further down for the colon in its first segment, while ":2379" fails
  // here.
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
  // A single "?" at the very end is remembered in force_query, as the empty raw_query alone would
  // lose it when printing.
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return NewError("first path segment in URL cannot contain colon");
    }
  }
  if ((!url.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    if (Error err = ParseAuthority(authority.substr(0, slash), url); !err.ok()) return err;
  }
  auto path = Unescape(rest, Mode::kPath);
  if (!path.ok()) return path.error();
  url.path = std::move(*path);
  // "/a%20b" encodes back to itself and needs no raw form. "/%2Fx" decodes to "//x", which would
  // print without the escape, so the input is kept.
  if (Escape(url.path, Mode::kPath) != rest) url.raw_path = std::string(rest);
  return url;
}

Error ParseError(std::string_view raw, const Error& err) {
  return NewError(gotext::Sprintf("parse %q: %s", raw, err.Message()));
}

}  // namespace

Result<URL> ParseURL(std::string_view raw) {
  size_t hash = raw.find('#');
  std::string_view without_fragment = raw.substr(0, hash);
  auto url = Parse(without_fragment);
  // Errors before the fragment quote the URL without it, whereas a bad fragment quotes the whole
  // input.
  if (!url.ok()) return ParseError(without_fragment, url.error());
  if (hash == std::string_view::npos) return url;
  std::string_view fragment = raw.substr(hash + 1);
  if (fragment.empty()) return url;
  auto decoded = Unescape(fragment, Mode::kFragment);
  if (!decoded.ok()) return ParseError(raw, decoded.error());
  url->fragment = std::move(*decoded);
  // "a%21b(c)" decodes to "a!b(c)", and Escape leaves "!" alone in a fragment, so the raw form is
  // kept to print "%21" again.
  if (Escape(url->fragment, Mode::kFragment) != fragment) url->raw_fragment = std::string(fragment);
  return url;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!host.empty() || !path.empty() || user) out += "//";
      if (user) {
        out += Escape(user->username, Mode::kUserPassword);
        if (user->password_set) out += ":" + Escape(user->password, Mode::kUserPassword);
        out += "@";
      }
      // Encoding turns the "%" of a decoded zone back into "%25", so the printed host can be
      // parsed again.
      if (!host.empty()) out += Escape(host, Mode::kHost);
    }
    std::string escaped_path = EscapedPath(path, raw_path);
    if (!escaped_path.empty() && escaped_path[0] != '/' && !host.empty()) out += "/";
    // With nothing printed before it, a path such as "a:b" would be read back as scheme "a"; it
    // becomes "./a:b".
    if (out.empty()) {
      std::string_view first = std::string_view(escaped_path).substr(0, escaped_path.find('/'));
      if (first.find(':') != std::string_view::npos) out += "./";
    }
    out += escaped_path;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) {
    out += "#" + (RawFits(fragment, raw_fragment, Mode::kFragment) ? raw_fragment : Escape(fragment, Mode::kFragment));
  }
  return out;
}

}  // namespace kopa::etcdrunner
