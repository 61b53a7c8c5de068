/*
 * Builds whole answers, such as errors and redirects, on the ResponseWriter interface alone. Order
 * matters: header fields are set first, then the status is written, then the body, because fields
 * changed after WriteHeader are not sent. Redirect escapes its target twice over, in one way for
 * the Location field and in another for the HTML link.
 */
#include "platform/http/response_writer.h"

#include "platform/http/status.h"

namespace kopa::platform::http {

bool Flush(ResponseWriter& w) {
  auto* flusher = dynamic_cast<Flusher*>(&w);
  if (flusher == nullptr) return false;
  flusher->Flush();
  return true;
}

void WriteError(ResponseWriter& w, std::string_view text, int code) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string line(text);
  line += '\n';
  (void)w.Write(line);
}

void NotFound(ResponseWriter& w, Request&) { WriteError(w, "404 page not found", 404); }

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// Whether target names a scheme or a host, so that it is used as it stands.
bool IsAbsoluteTarget(std::string_view target) {
  if (target.starts_with("//")) return true;
  for (size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool later = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter || (later && i > 0)) continue;
    // The first byte that cannot belong to a scheme decides: "mailto:x" is absolute, while "a/b:c"
    // stops at the slash and ":x" has nothing before its colon.
    return c == ':' && i > 0;
  }
  return false;
}

std::string HexEscapeNonAscii(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned char, bytes from 0x80 up stay positive for the comparison and the table
  // index; the bytes C3 A9 become "%C3%A9".
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

void Redirect(ResponseWriter& w, const Request& r, std::string_view target, int code) {
  std::string url(target);
  if (!IsAbsoluteTarget(url)) {
    std::string old_path = r.url.path.empty() ? "/" : r.url.path;
    // Against "/a/b", the target "c?x=1" becomes "/a/c?x=1". The query is then set aside so that
    // CleanPath sees only the path.
    if (url.empty() || url[0] != '/') url = old_path.substr(0, old_path.rfind('/') + 1) + url;
    std::string query;
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = !url.empty() && url.back() == '/';
    url = CleanPath(url);
    if (trailing && url.back() != '/') url += '/';
    url += query;
  }
  // Noted before the type is set below: a handler that chose its own Content-Type gets no
  // generated body, and HEAD gets the type without one.
  const bool had_type = w.Header().Has("Content-Type");
  w.Header().Set("Location", HexEscapeNonAscii(url));
  if (!had_type && (r.method == "GET" || r.method == "HEAD")) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  if (!had_type && r.method == "GET") {
    (void)w.Write("<a href=\"" + HtmlEscape(url) + "\">" + std::string(StatusText(code)) + "</a>.\n\n");
  }
}

}  // namespace kopa::platform::http
