#include "platform/filepath/match.h"

#include "platform/gotext/utf8.h"

namespace kopa::platform::filepath {
namespace {

struct Chunk {
  bool star = false;
  std::string_view chunk;
};

// Splits off the leading stars and the text up to the next star outside a class.
Chunk ScanChunk(std::string_view& pattern) {
  Chunk c;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char ch = pattern[i];
    if (ch == '\\') {
      if (i + 1 < pattern.size()) ++i;  // a trailing '\' is reported by MatchChunk
    } else if (ch == '[') {
      inrange = true;
    } else if (ch == ']') {
      inrange = false;
    } else if (ch == '*' && !inrange) {
      break;
    }
  }
  c.chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
  return c;
}

// One character of a class, with its escape; false on a malformed class.
bool GetEsc(std::string_view& chunk, char32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  auto [rune, n] = gotext::DecodeRune(chunk);
  r = rune;
  chunk.remove_prefix(n);
  return !(rune == gotext::kRuneError && n == 1) && !chunk.empty();
}

enum class ChunkResult { kMatch, kNoMatch, kBadPattern };

// Matches chunk against the start of s; on a match s keeps the rest. After a
// mismatch the chunk is still read to the end so that a malformed one is
// reported.
ChunkResult MatchChunk(std::string_view chunk, std::string_view& s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          auto [rune, n] = gotext::DecodeRune(s);
          r = rune;
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        while (true) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo, hi;
          if (!GetEsc(chunk, lo)) return ChunkResult::kBadPattern;
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!GetEsc(chunk, hi)) return ChunkResult::kBadPattern;
          }
          if (lo <= r && r <= hi) match = true;
          ++nrange;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(gotext::DecodeRune(s).width);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return ChunkResult::kBadPattern;
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  return failed ? ChunkResult::kNoMatch : ChunkResult::kMatch;
}

}  // namespace

const Error& ErrBadPattern() {
  static const Error err = NewError("syntax error in pattern");
  return err;
}

Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = ScanChunk(pattern);
    if (c.star && c.chunk.empty()) {
      // A trailing star matches the rest unless it holds a separator.
      return name.find('/') == std::string_view::npos;
    }
    std::string_view rest = name;
    ChunkResult res = MatchChunk(c.chunk, rest);
    // The last chunk must use up the name; an earlier one leaves the rest to
    // the following chunks.
    if (res == ChunkResult::kMatch && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    if (res == ChunkResult::kBadPattern) return ErrBadPattern();
    bool advanced = false;
    if (c.star) {
      // Let the star take one more byte at a time, never a separator.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        std::string_view tail = name.substr(i + 1);
        ChunkResult r = MatchChunk(c.chunk, tail);
        if (r == ChunkResult::kMatch) {
          if (pattern.empty() && !tail.empty()) continue;
          name = tail;
          advanced = true;
          break;
        }
        if (r == ChunkResult::kBadPattern) return ErrBadPattern();
      }
    }
    if (advanced) continue;
    return false;
  }
  return name.empty();
}

}  // namespace kopa::platform::filepath
