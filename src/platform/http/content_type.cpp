/*
 * Finds a media type in two independent ways: from the first bytes of the content, or from a file
 * name extension. DetectContentType tries HTML tags, then tables of signatures, then a test for
 * text, and the first match wins, so the order of the steps is part of the result. It falls back
 * to a general binary type and so always has an answer, while TypeByExtension returns an empty
 * view for an extension it does not know. Both return views of string literals, which stay valid
 * for the life of the program.
 */
#include "platform/http/content_type.h"

#include <array>
#include <cstdint>

namespace kopa::platform::http {

namespace {

// Bytes past this limit have no influence: a NUL at offset 600 does not turn a text into binary.
constexpr size_t kSniffLen = 512;

bool IsWhitespace(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

// The tags that make a document HTML when they open it (case-insensitive),
// followed by a space or ">".
constexpr std::array<std::string_view, 17> kHtmlTags = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",  "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR", "<P",   "<!--"};

// A signature with "don't care" bits. Mask and pattern must have the same length, as the matcher
// indexes both by the pattern's size, and the pattern must be zero wherever the mask is, or it can
// never match.
struct Masked {
  std::string_view mask;
  std::string_view pattern;
  bool skip_whitespace;
  std::string_view type;
};

struct Exact {
  std::string_view prefix;
  std::string_view type;
};

using namespace std::string_view_literals;

// Needs one byte more than the tag, for the space or ">" that ends it. Without that check "<B"
// would also match "<BLOCK>"; here the "L" after it rejects the match.
bool MatchHtml(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = tag[i];
    unsigned char d = data[i];
    // Clearing bit 0x20 turns a lower-case letter into upper case: "h" is 0x68 and becomes 0x48,
    // "H". It is done only where the tag has a letter, so "<", "!", "1" and the space are compared
    // as they are.
    if (b >= 'A' && b <= 'Z') d &= 0xDF;
    if (b != d) return false;
  }
  unsigned char next = data[tag.size()];
  return next == ' ' || next == '>';
}

bool MatchMasked(std::string_view data, const Masked& sig) {
  if (data.size() < sig.pattern.size()) return false;
  for (size_t i = 0; i < sig.pattern.size(); ++i) {
    // A mask byte of 0xFF demands equality; 0x00 yields 0 for any input and matches the pattern's
    // 0. Data shorter than the pattern has already been turned down, even if only masked bytes
    // were missing.
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(sig.mask[i])) !=
        static_cast<unsigned char>(sig.pattern[i])) {
      return false;
    }
  }
  return true;
}

bool MatchMp4(std::string_view data) {
  if (data.size() < 12) return false;
  // The first four bytes give the box length in big-endian order; the casts keep bytes above 0x7F
  // from being sign-extended. The whole box must lie within the data, which the caller has cut to
  // 512 bytes.
  uint32_t box = (uint32_t(uint8_t(data[0])) << 24) | (uint32_t(uint8_t(data[1])) << 16) |
                 (uint32_t(uint8_t(data[2])) << 8) | uint32_t(uint8_t(data[3]));
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Walks the four-byte brands. With a box of 24 it looks at offsets 8, 16 and 20. Only three
  // characters are compared, so "mp41" and "mp42" both count. A box of 8 or less has no brand to
  // check and gives false.
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the version of the major brand
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Rejects control characters except tab, line feed, form feed, carriage return and escape. Bytes
// from 0x80 up pass without a check for valid UTF-8, and empty data counts as text.
bool IsText(std::string_view data) {
  for (unsigned char b : data) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return false;
  }
  return true;
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  size_t first_non_ws = 0;
  while (first_non_ws < data.size() && IsWhitespace(data[first_non_ws])) ++first_non_ws;
  // Leading white space is skipped for HTML, XML and the final text test only. The other
  // signatures are bound to offset 0 and look at data, so " %PDF-" with a space in front ends up
  // as plain text.
  const std::string_view trimmed = data.substr(first_non_ws);

  for (std::string_view tag : kHtmlTags) {
    if (MatchHtml(trimmed, tag)) return "text/html; charset=utf-8";
  }
  // The signatures in Go's order; the order decides between overlapping ones.
  static const Masked kXml = {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"};
  if (MatchMasked(trimmed, kXml)) return kXml.type;
  static const Exact kDocuments[] = {{"%PDF-"sv, "application/pdf"}, {"%!PS-Adobe-"sv, "application/postscript"}};
  for (const auto& sig : kDocuments) {
    if (data.starts_with(sig.prefix)) return sig.type;
  }
  // Byte order marks must be tested before IsText, because UTF-16 text usually contains zero bytes
  // and would be taken for binary.
  static const Masked kBoms[] = {
      {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
      {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"},
      {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false, "text/plain; charset=utf-8"},
  };
  for (const auto& sig : kBoms) {
    if (MatchMasked(data, sig)) return sig.type;
  }
  // The sv suffix keeps the length of the literal; a view built from a plain pointer would end at
  // the first NUL and leave the icon signatures empty, which match everything.
  static const Exact kImages[] = {
      {"\x00\x00\x01\x00"sv, "image/x-icon"}, {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM"sv, "image/bmp"},                  {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
  };
  for (const auto& sig : kImages) {
    if (data.starts_with(sig.prefix)) return sig.type;
  }
  static const Masked kWebp = {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                               "RIFF\x00\x00\x00\x00WEBPVP"sv, false, "image/webp"};
  if (MatchMasked(data, kWebp)) return kWebp.type;
  static const Exact kMoreImages[] = {{"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"}, {"\xFF\xD8\xFF"sv, "image/jpeg"}};
  for (const auto& sig : kMoreImages) {
    if (data.starts_with(sig.prefix)) return sig.type;
  }
  // AVI and WAVE share "RIFF" with WebP above; the four length bytes are masked out and the name
  // at offset 8 decides. The literals are split before "AIFF" and "AVI " because a hex escape
  // takes in every hex digit that follows, so "\x00A" would be read as one character.
  static const Masked kMedia[] = {
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv, false, "audio/aiff"},
      {"\xFF\xFF\xFF"sv, "ID3"sv, false, "audio/mpeg"},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false, "application/ogg"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false, "audio/midi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv, false, "video/avi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false, "audio/wave"},
  };
  for (const auto& sig : kMedia) {
    if (MatchMasked(data, sig)) return sig.type;
  }
  if (MatchMp4(data)) return "video/mp4";
  if (data.starts_with("\x1A\x45\xDF\xA3"sv)) return "video/webm";
  // 34 bytes of anything, then "LP".
  static const Masked kEot = {std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF", 36),
                              std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP", 36),
                              false, "application/vnd.ms-fontobject"};
  // Placed before the table below, so "LP" at offset 34 wins over a signature at the start of the
  // same data.
  if (MatchMasked(data, kEot)) return kEot.type;
  static const Exact kTail[] = {
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO"sv, "font/otf"},
      {"ttcf"sv, "font/collection"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const auto& sig : kTail) {
    if (data.starts_with(sig.prefix)) return sig.type;
  }
  if (IsText(trimmed)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::string_view TypeByExtension(std::string_view ext) {
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  // Keys must be lower case and include the dot, since the lookup compares them with the lowered
  // extension: ".HTML" is found, "html" is not. Results can differ from sniffing: ".svg" is known
  // here, while an SVG file that opens with "<?xml" is detected as text/xml.
  static constexpr Entry kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".eot", "application/vnd.ms-fontobject"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  std::string lower(ext);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& e : kTypes) {
    if (e.ext == lower) return e.type;
  }
  return "";
}

}  // namespace kopa::platform::http
