/*
 * Turns "Cookie" request fields into Cookie values and Cookie values into "Set-Cookie" fields.
 * Both directions share the same name and value byte rules but apply them differently: reading
 * skips a pair that breaks them, while writing drops the bad bytes from a value and gives up only
 * on a bad name. GetCookie is built on ReadCookies, and SetCookie on Cookie::String, whose empty
 * result means there is nothing to send.
 */
#include "platform/http/cookie.h"

namespace kopa::platform::http {
namespace {

// Space and comma pass here, which is why Cookie::String has to put quotes around a value that
// holds them.
bool ValidCookieValueByte(unsigned char b) { return 0x20 <= b && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

bool ValidCookiePathByte(unsigned char b) { return 0x20 <= b && b < 0x7f && b != ';'; }

bool IsCookieNameValid(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenByte(c)) return false;
  }
  return true;
}

// textproto.TrimString: ASCII blanks, tabs and line ends at both ends.
std::string_view TrimString(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The value without its surrounding double quotes; false when a byte is not
// allowed in a cookie value.
bool ParseCookieValue(std::string_view raw, std::string& out) {
  // One pair of quotes is removed at most. The size check keeps a lone quote from counting as both
  // ends; it stays in raw and fails the byte check below, as does the opening quote of "half.
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (unsigned char c : raw) {
    if (!ValidCookieValueByte(c)) return false;
  }
  out = std::string(raw);
  return true;
}

// Filters byte by byte instead of rejecting the whole text: the path /x;y comes out as /xy.
template <class Valid>
std::string DropInvalidBytes(std::string_view v, Valid valid) {
  std::string out;
  out.reserve(v.size());
  for (unsigned char c : v) {
    if (valid(c)) out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

const Error& ErrNoCookie() {
  static const Error err = NewError("http: named cookie not present");
  return err;
}

std::string Cookie::String() const {
  if (!IsCookieNameValid(name)) return "";
  std::string out = name + "=";
  std::string v = DropInvalidBytes(value, ValidCookieValueByte);
  // Quotes go on after the filter, which would otherwise remove them. The value a b,c is written
  // as "a b,c".
  if (v.find_first_of(" ,") != std::string::npos) v = "\"" + v + "\"";
  out += v;
  if (!path.empty()) out += "; Path=" + DropInvalidBytes(path, ValidCookiePathByte);
  if (max_age > 0) {
    out += "; Max-Age=" + std::to_string(max_age);
  } else if (max_age < 0) {
    out += "; Max-Age=0";
  }
  if (http_only) out += "; HttpOnly";
  if (secure) out += "; Secure";
  switch (same_site) {
    case SameSite::kDefault:
      break;
    case SameSite::kNone:
      out += "; SameSite=None";
      break;
    case SameSite::kLax:
      out += "; SameSite=Lax";
      break;
    case SameSite::kStrict:
      out += "; SameSite=Strict";
      break;
  }
  return out;
}

std::vector<Cookie> ReadCookies(const Header& header, std::string_view filter) {
  std::vector<Cookie> cookies;
  for (const std::string& field : header.Values("Cookie")) {
    std::string_view line = TrimString(field);
    while (!line.empty()) {
      size_t semicolon = line.find(';');
      std::string_view part = TrimString(line.substr(0, semicolon));
      // The line moves past this part before any of the checks below, so that a continue cannot
      // loop on the same part for ever. Without a semicolon the rest is empty and the loop ends.
      line = semicolon == std::string_view::npos ? std::string_view() : line.substr(semicolon + 1);
      if (part.empty()) continue;
      std::string_view name = part;
      std::string_view raw_value;
      if (size_t eq = part.find('='); eq != std::string_view::npos) {
        name = part.substr(0, eq);
        raw_value = part.substr(eq + 1);
      }
      if (!IsCookieNameValid(name)) continue;
      // The name comparison is case-sensitive: the filter basic does not find Basic.
      if (!filter.empty() && filter != name) continue;
      Cookie cookie;
      if (!ParseCookieValue(raw_value, cookie.value)) continue;
      cookie.name = std::string(name);
      cookies.push_back(std::move(cookie));
    }
  }
  return cookies;
}

Result<Cookie> GetCookie(const Request& r, std::string_view name) {
  // Pairs with an invalid value are already gone here, so a bad first match does not hide a good
  // later one.
  std::vector<Cookie> cookies = ReadCookies(r.header, name);
  if (cookies.empty()) return ErrNoCookie();
  return std::move(cookies.front());
}

void SetCookie(ResponseWriter& w, const Cookie& cookie) {
  std::string v = cookie.String();
  if (!v.empty()) w.Header().Add("Set-Cookie", std::move(v));
}

}  // namespace kopa::platform::http
