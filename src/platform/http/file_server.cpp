/*
 * Answers requests for files held in a FileTree. FileServer makes sure the path starts with a
 * slash, cleans it and hands it to ServeFile, which redirects to the canonical URL, answers 404,
 * lists a folder, or passes a file to ServeContent. ServeContent then applies the steps in a fixed
 * order: entity tag conditions, content type, range, headers, body. StripPrefix wraps any handler
 * and shortens the request path for the length of the call.
 */
#include "platform/http/file_server.h"

#include <charconv>
#include <optional>

#include "platform/http/content_type.h"
#include "platform/http/url.h"

namespace kopa::platform::http {

namespace {

constexpr std::string_view kIndexPage = "/index.html";

// Go's path.Base.
std::string BaseName(std::string_view path) {
  // An empty path gives "." and a path of slashes gives "/". Trailing slashes are dropped first,
  // so /css/site.css/ gives site.css, which the redirects in ServeFile need.
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Go's filepath.Ext.
std::string_view Extension(std::string_view name) {
  // Searches from the end, so a.tar.gz gives .gz. The dot is kept because TypeByExtension expects
  // it, and a slash ends the search so that a dot in a folder name does not count.
  for (size_t i = name.size(); i > 0; --i) {
    if (name[i - 1] == '/') break;
    if (name[i - 1] == '.') return name.substr(i - 1);
  }
  return {};
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void LocalRedirect(ResponseWriter& w, const Request& r, std::string target) {
  // The query is carried over to the new location: /css?keep=query is sent to css/?keep=query.
  if (!r.url.raw_query.empty()) target += "?" + r.url.raw_query;
  w.Header().Set("Location", target);
  w.WriteHeader(301);
}

// The outcome of a precondition; kNone means that the header was not sent.
enum class Cond { kNone, kTrue, kFalse };

// Go's scanETag: a quoted entity tag at the start of s, and what follows it.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = TrimSpace(s);
  // A weak tag keeps its W/ in the result, so the caller can tell it from a strong one. For W/"a",
  // "b" the result is W/"a" and the rest is , "b". An empty first part means that no well-formed
  // tag was found.
  size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// Evaluates an If-Match or If-None-Match list against the response's ETag.
Cond MatchETagList(std::string_view list, std::string_view etag, bool weak, Cond on_match, Cond on_none) {
  // Each turn skips a comma, settles the result or consumes one tag, so the list shrinks until the
  // loop ends. A malformed tag stops the scan and counts as no match, even if good tags follow it.
  for (;;) {
    list = TrimSpace(list);
    if (list.empty()) break;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*') return on_match;
    auto [tag, rest] = ScanETag(list);
    if (tag.empty()) break;
    // Weak comparison ignores W/ on both sides, so W/"a" equals "a". Strong comparison needs
    // identical text that starts with a quote, which rules out weak tags.
    bool match = weak ? (tag.substr(tag.starts_with("W/") ? 2 : 0) == etag.substr(etag.starts_with("W/") ? 2 : 0))
                      : (tag == etag && !tag.empty() && tag[0] == '"');
    if (match) return on_match;
    list = rest;
  }
  return on_none;
}

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

std::optional<int64_t> ParseNonNegative(std::string_view s) {
  int64_t v = 0;
  if (s.starts_with('+')) s.remove_prefix(1);
  // from_chars accepts a minus sign but no plus, so the plus is removed above and callers check
  // the sign of the result. Trailing characters and values too large for int64_t give nullopt.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Go's parseRange. Errors: "invalid range", "invalid range: failed to overlap".
Result<std::vector<ByteRange>> ParseRange(std::string_view s, int64_t size) {
  std::vector<ByteRange> ranges;
  // No Range header gives an empty list without an error, which ServeContent treats as a request
  // for the whole content.
  if (s.empty()) return ranges;
  const Error invalid = NewError("invalid range");
  if (!s.starts_with("bytes=")) return invalid;
  s.remove_prefix(6);
  bool no_overlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view spec = TrimSpace(s.substr(0, comma));
    if (!spec.empty()) {
      size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return invalid;
      std::string_view first = TrimSpace(spec.substr(0, dash)), last = TrimSpace(spec.substr(dash + 1));
      ByteRange r;
      bool overlaps = true;
      if (first.empty()) {
        // "-n": the last n bytes.
        if (last.empty() || last[0] == '-') return invalid;
        auto n = ParseNonNegative(last);
        if (!n || *n < 0) return invalid;
        // A suffix longer than the content is cut to its size. With 20 bytes, -5 gives start 15
        // and length 5, and -100 gives start 0 and length 20.
        r.start = size - std::min(*n, size);
        r.length = size - r.start;
      } else {
        auto from = ParseNonNegative(first);
        if (!from || *from < 0) return invalid;
        // A range starting past the end is well-formed but cannot be served. It is left out, and
        // becomes an error only if no other range remains.
        if (*from >= size) {
          no_overlap = true;
          overlaps = false;
        } else {
          r.start = *from;
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            auto to = ParseNonNegative(last);
            if (!to || r.start > *to) return invalid;
            // The last position is inclusive and is capped at the final byte: 5-100 of 20 bytes
            // gives 19 - 5 + 1 = 15 bytes.
            r.length = std::min(*to, size - 1) - r.start + 1;
          }
        }
      }
      if (overlaps) ranges.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (no_overlap && ranges.empty()) return NewError("invalid range: failed to overlap");
  return ranges;
}

void ListDirectory(ResponseWriter& w, const FileTree& tree, std::string_view dir) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string out = "<pre>\n";
  for (const FileTree::Entry* e : tree.ReadDir(dir)) {
    std::string name = e->name + (e->is_dir ? "/" : "");
    URL url;
    // The name is escaped in two ways: as a URL path for the link target and as HTML for the
    // visible text.
    url.path = name;
    out += "<a href=\"" + url.String() + "\">" + HtmlEscape(name) + "</a>\n";
  }
  out += "</pre>\n";
  (void)w.Write(out);
}

// Go's serveContent for a file without modification time.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, std::string_view content) {
  // Preconditions: without a modification time only entity tags can apply.
  const std::string etag = w.Header().Get("Etag");
  Cond cond = Cond::kNone;
  if (std::string im = r.header.Get("If-Match"); !im.empty()) {
    cond = MatchETagList(im, etag, false, Cond::kTrue, Cond::kFalse);
  }
  // A failed If-Match ends the request before If-None-Match or the range is looked at.
  if (cond == Cond::kFalse) {
    w.WriteHeader(412);
    return;
  }
  if (std::string inm = r.header.Get("If-None-Match"); !inm.empty()) {
    // The two outcomes are swapped compared with If-Match, because here a match means that the
    // client already has the content. GET and HEAD then get 304 and other methods 412.
    if (MatchETagList(inm, etag, true, Cond::kFalse, Cond::kTrue) == Cond::kFalse) {
      if (r.method == "GET" || r.method == "HEAD") {
        w.Header().Del("Content-Type");
        w.Header().Del("Content-Length");
        w.Header().Del("Content-Encoding");
        w.WriteHeader(304);
      } else {
        w.WriteHeader(412);
      }
      return;
    }
  }
  std::string range = r.header.Get("Range");
  if (std::string if_range = r.header.Get("If-Range"); !range.empty() && !if_range.empty()) {
    // A date cannot match a file without a time; a tag must match strongly.
    auto [tag, rest] = ScanETag(if_range);
    // Clearing the range falls back to sending the whole file. The same happens with a date, since
    // ScanETag finds no tag in it.
    if (tag.empty() || !(tag == etag && tag[0] == '"')) range.clear();
  }

  // A type set before this call is kept. Otherwise the extension decides, and the data is sniffed
  // only when the extension is unknown.
  if (!w.Header().Has("Content-Type")) {
    std::string_view type = TypeByExtension(Extension(name));
    if (type.empty()) type = DetectContentType(content);
    w.Header().Set("Content-Type", std::string(type));
  }
  const auto size = static_cast<int64_t>(content.size());
  auto ranges = ParseRange(range, size);
  if (!ranges.ok()) {
    if (ranges.error().Message() == "invalid range: failed to overlap") {
      w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
    }
    WriteError(w, ranges.error().Message(), 416);
    return;
  }
  int code = 200;
  std::string_view send = content;
  int64_t total = 0;
  for (const auto& ra : *ranges) total += ra.length;
  // Only a single range is cut out and answered with 206. With none or several, send stays the
  // whole content and the code stays 200.
  if (ranges->size() == 1 && total <= size) {
    const ByteRange& ra = ranges->front();
    send = content.substr(static_cast<size_t>(ra.start), static_cast<size_t>(ra.length));
    code = 206;
    w.Header().Set("Content-Range", "bytes " + std::to_string(ra.start) + "-" +
                                        std::to_string(ra.start + ra.length - 1) + "/" + std::to_string(size));
  }
  w.Header().Set("Accept-Ranges", "bytes");
  if (w.Header().Get("Content-Encoding").empty()) w.Header().Set("Content-Length", std::to_string(send.size()));
  w.WriteHeader(code);
  // HEAD gets the same status and headers as GET, including the length, but no body.
  if (r.method != "HEAD") (void)w.Write(send);
}

void ServeFile(ResponseWriter& w, Request& r, const FileTree& tree, const std::string& name) {
  if (r.url.path.ends_with(kIndexPage)) {
    // Relative, so that it works below a stripped prefix.
    LocalRedirect(w, r, "./");
    return;
  }
  // Tree paths have no leading slash and the root is ".", so /css/site.css is opened as
  // css/site.css.
  std::string_view relative = name == "/" ? std::string_view(".") : std::string_view(name).substr(1);
  const FileTree::Entry* entry = tree.Open(relative);
  if (entry == nullptr) {
    WriteError(w, "404 page not found", 404);
    return;
  }
  const std::string& url = r.url.path;
  // The slash is checked on the request path, not on the cleaned name. Calling back() needs a path
  // that is not empty, which FileServer ensures by inserting a slash. For the folder /css the
  // target is css/, and below, for the file /css/site.css/, it is ../site.css.
  if (entry->is_dir && url.back() != '/') {
    LocalRedirect(w, r, BaseName(url) + "/");
    return;
  }
  if (!entry->is_dir && url.back() == '/') {
    LocalRedirect(w, r, "../" + BaseName(url));
    return;
  }
  if (entry->is_dir) {
    // /docs/sub gives docs/sub/index.html. For the root the first part is empty, so the leading
    // slash of kIndexPage has to be removed afterwards.
    std::string index = (name == "/" ? std::string() : name.substr(1)) + std::string(kIndexPage);
    if (index.starts_with('/')) index.erase(0, 1);
    if (const FileTree::Entry* page = tree.Open(index); page != nullptr && !page->is_dir) {
      ServeContent(w, r, page->name, page->data);
      return;
    }
    ListDirectory(w, tree, relative);
    return;
  }
  ServeContent(w, r, entry->name, entry->data);
}

}  // namespace

Handler FileServer(FileTree tree) {
  return [tree = std::move(tree)](ResponseWriter& w, Request& r) {
    if (!r.url.path.starts_with('/')) r.url.path.insert(0, "/");
    ServeFile(w, r, tree, CleanPath(r.url.path));
  };
}

Handler StripPrefix(std::string prefix, Handler handler) {
  if (prefix.empty()) return handler;
  return [prefix = std::move(prefix), handler = std::move(handler)](ResponseWriter& w, Request& r) {
    const bool path_has = r.url.path.starts_with(prefix);
    // The raw path may be empty; when it is set, it must carry the prefix too, since both are
    // shortened by the same number of bytes.
    const bool raw_has = r.url.raw_path.empty() || r.url.raw_path.starts_with(prefix);
    if (!path_has || !raw_has) {
      NotFound(w, r);
      return;
    }
    // The handler sees the shortened path; callers further out see the
    // request as it came once it returns.
    URL original = r.url;
    r.url.path.erase(0, prefix.size());
    if (!r.url.raw_path.empty()) r.url.raw_path.erase(0, prefix.size());
    // Restoring in a destructor also covers a handler that throws. It undoes changes the handler
    // made to the URL as well, such as the slash FileServer inserts. The copy in original is
    // declared first so that it outlives this guard.
    struct Restore {
      Request& r;
      URL& url;
      ~Restore() { r.url = std::move(url); }
    } restore{r, original};
    handler(w, r);
  };
}

}  // namespace kopa::platform::http
