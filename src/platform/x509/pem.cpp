/*
 * Turns PEM text into blocks of type, headers and decoded bytes, and back again. PemDecode looks
 * for a BEGIN line, splits lines with GetLine and passes over a candidate that breaks a rule,
 * resuming the search in the text after that BEGIN line. PemDecodeAll feeds the remainder of one
 * call into the next. Remainders are views into the caller's text, which must outlive them, while
 * a PemBlock holds its own copies.
 */
#include "platform/x509/pem.h"

#include <vector>

#include "platform/gotext/base64.h"

namespace kopa::platform::x509 {

namespace {

constexpr std::string_view kBegin = "\n-----BEGIN ";
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The first line of data without its line ending and trailing blanks, and
// what follows it; the remainder is always shorter than data.
std::pair<std::string_view, std::string_view> GetLine(std::string_view data) {
  // A CRLF pair counts as one line ending: for "ab\r\ncd" i steps back from 3 to 2 and j is 4.
  // Without a line feed the whole text is the line and the remainder is empty.
  size_t i = data.find('\n');
  size_t j;
  if (i == std::string_view::npos) {
    i = data.size();
    j = i;
  } else {
    j = i + 1;
    if (i > 0 && data[i - 1] == '\r') --i;
  }
  return {TrimRight(data.substr(0, i)), data.substr(j)};
}

}  // namespace

std::optional<PemBlock> PemDecode(std::string_view data, std::string_view* rest_out) {
  if (rest_out) *rest_out = data;
  std::string_view rest = data;
  for (;;) {
    // The BEGIN line starts a line; at the very start no line feed is needed.
    if (rest.starts_with(kBegin.substr(1))) {
      rest.remove_prefix(kBegin.size() - 1);
    } else if (size_t at = rest.find(kBegin); at != std::string_view::npos) {
      rest.remove_prefix(at + kBegin.size());
    } else {
      return std::nullopt;
    }

    auto [type_line, after_type] = GetLine(rest);
    rest = after_type;
    // rest is already past this line, so continue makes progress. It may now begin directly with
    // the next BEGIN line, which is why the loop also tests for the marker without its line feed.
    if (!type_line.ends_with(kDashes)) continue;
    type_line.remove_suffix(kDashes.size());

    PemBlock block;
    block.type = std::string(type_line);
    for (;;) {
      if (rest.empty()) return std::nullopt;
      auto [line, next] = GetLine(rest);
      size_t colon = line.find(':');
      // The first line without a colon ends the headers and stays in rest, since it may be the
      // blank separator, body text or the END line. A repeated header name keeps the last value.
      if (colon == std::string_view::npos) break;
      block.headers[std::string(TrimSpace(line.substr(0, colon)))] = std::string(TrimSpace(line.substr(colon + 1)));
      rest = next;
    }

    // Without headers the END line may follow at once, without a line feed.
    size_t end_index, trailer_index;
    if (block.headers.empty() && rest.starts_with(kEnd.substr(1))) {
      end_index = 0;
      trailer_index = kEnd.size() - 1;
    } else {
      end_index = rest.find(kEnd);
      if (end_index == std::string_view::npos) continue;
      trailer_index = end_index + kEnd.size();
    }

    // The END line names the same type and ends in five dashes and blanks.
    std::string_view trailer = rest.substr(trailer_index);
    // For type X the trailer is the 6 characters "X-----"; with the length fixed, the prefix and
    // suffix tests together demand an exact match.
    size_t trailer_len = type_line.size() + kDashes.size();
    if (trailer.size() < trailer_len) continue;
    std::string_view rest_of_end_line = trailer.substr(trailer_len);
    trailer = trailer.substr(0, trailer_len);
    if (!trailer.starts_with(type_line) || !trailer.ends_with(kDashes)) continue;
    if (!GetLine(rest_of_end_line).first.empty()) continue;

    std::string body;
    body.reserve(end_index);
    for (char c : rest.substr(0, end_index)) {
      if (c != ' ' && c != '\t') body.push_back(c);
    }
    auto decoded = gotext::Base64Decode(body);
    if (!decoded.ok()) continue;
    block.bytes = std::move(decoded).value();

    // The -1: an empty body matched the END marker without its line feed.
    std::string_view after = GetLine(rest.substr(end_index + kEnd.size() - 1)).second;
    if (rest_out) *rest_out = after;
    return block;
  }
}

std::vector<PemBlock> PemDecodeAll(std::string_view data) {
  std::vector<PemBlock> blocks;
  std::string_view rest = data;
  while (auto block = PemDecode(rest, &rest)) blocks.push_back(std::move(*block));
  return blocks;
}

std::string PemEncode(std::string_view type, std::string_view bytes, const std::map<std::string, std::string>& headers) {
  std::string b64 = gotext::Base64Encode(bytes);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  if (!headers.empty()) {
    if (auto it = headers.find("Proc-Type"); it != headers.end()) out += "Proc-Type: " + it->second + "\n";
    for (const auto& [k, v] : headers) {
      if (k != "Proc-Type") out += k + ": " + v + "\n";
    }
    out += "\n";
  }
  // 100 bytes give 136 characters, hence lines of 64, 64 and 8; append stops at the end of b64.
  // Empty input gives no lines at all, a form PemDecode accepts.
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

}  // namespace kopa::platform::x509
