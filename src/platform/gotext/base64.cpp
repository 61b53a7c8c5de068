/*
 * Converts bytes to and from base64 text in four variants that differ in two symbols and in
 * padding. Each variant has a table, built at compile time, holding both directions. Encoding
 * turns whole groups of three bytes into four symbols and then handles a tail of one or two bytes.
 * Decoding calls DecodeQuantum repeatedly with a shared input position until the text is used up
 * or a quantum reports an error.
 */
#include "platform/gotext/base64.h"

#include <array>

#include "platform/gotext/strconv.h"

namespace kopa::gotext {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xFF;

struct Alphabet {
  const char* encode;
  std::array<uint8_t, 256> decode;
  bool padded;
};

// Builds the reverse table from the symbol list. Characters outside the list keep kInvalid, which
// cannot clash with a symbol value because those stop at 63.
constexpr Alphabet MakeAlphabet(const char* encode, bool padded) {
  Alphabet a{encode, {}, padded};
  a.decode.fill(kInvalid);
  for (uint8_t i = 0; i < 64; ++i) a.decode[static_cast<unsigned char>(encode[i])] = i;
  return a;
}

// Indexed by the numeric value of Base64Encoding, so the order here must match the enumerators.
constexpr Alphabet kAlphabets[] = {
    MakeAlphabet(kStdAlphabet, true),
    MakeAlphabet(kURLAlphabet, true),
    MakeAlphabet(kStdAlphabet, false),
    MakeAlphabet(kURLAlphabet, false),
};

const Alphabet& AlphabetOf(Base64Encoding enc) { return kAlphabets[static_cast<int>(enc)]; }

Error Corrupt(size_t offset) { return MakeError<CorruptInputError>(static_cast<int64_t>(offset)); }

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

// Go's decodeQuantum: decodes up to four symbols starting at si (skipping
// newlines), appends the bytes and advances si. Sets done at the padding or
// the end of the input.
Error DecodeQuantum(const Alphabet& a, std::string_view src, size_t& si, std::string& out) {
  uint8_t dbuf[4] = {0, 0, 0, 0};
  int dlen = 4;
  Error err;
  for (int j = 0; j < 4; ++j) {
    if (si == src.size()) {
      // Reached when only newlines were left after the last full quantum: nothing is appended and
      // the decode succeeds, so "\n\n" yields an empty result.
      if (j == 0) return Error();
      // One symbol carries six bits, too few for a byte, and padded text must not stop
      // mid-quantum. The offset steps back over the symbols read: raw "Zm9vY" ends at 5 with j = 1
      // and reports 4.
      if (j == 1 || a.padded) return Corrupt(si - static_cast<size_t>(j));
      dlen = j;
      break;
    }
    const char in = src[si++];
    const uint8_t v = a.decode[static_cast<unsigned char>(in)];
    if (v != kInvalid) {
      dbuf[j] = v;
      continue;
    }
    if (IsNewline(in)) {
      // Cancels the loop's increment, so the newline does not use up a symbol slot.
      --j;
      continue;
    }
    if (!a.padded || in != '=') return Corrupt(si - 1);
    // Padding: valid only as the third or fourth symbol of a quantum.
    if (j == 0 || j == 1) return Corrupt(si - 1);
    if (j == 2) {
      while (si < src.size() && IsNewline(src[si])) ++si;
      if (si == src.size()) return Corrupt(src.size());
      if (src[si] != '=') return Corrupt(si - 1);
      ++si;
    }
    while (si < src.size() && IsNewline(src[si])) ++si;
    // Padding must end the text. "Zg==Zg==" reports offset 4; the byte decoded before it is still
    // appended, but Base64Decode returns the error instead of the output.
    if (si < src.size()) err = Corrupt(si);
    dlen = j;
    break;
  }
  // Unused slots stay zero. For "Zg==" the values 25 and 32 give 25 * 4 + 32 / 16 = 102, the
  // letter f. The low four bits of the second symbol are not checked, so "Zh==" decodes to the
  // same byte.
  const uint32_t val = (uint32_t{dbuf[0]} << 18) | (uint32_t{dbuf[1]} << 12) | (uint32_t{dbuf[2]} << 6) | dbuf[3];
  if (dlen >= 2) out.push_back(static_cast<char>(val >> 16));
  if (dlen >= 3) out.push_back(static_cast<char>(val >> 8));
  if (dlen >= 4) out.push_back(static_cast<char>(val));
  return err;
}

}  // namespace

std::string CorruptInputError::Message() const { return "illegal base64 data at input byte " + Itoa(offset_); }

void AppendBase64(std::string& out, std::string_view data, Base64Encoding enc) {
  const Alphabet& a = AlphabetOf(enc);
  out.reserve(out.size() + (data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(a.encode[(v >> 18) & 0x3F]);
    out.push_back(a.encode[(v >> 12) & 0x3F]);
    out.push_back(a.encode[(v >> 6) & 0x3F]);
    out.push_back(a.encode[v & 0x3F]);
  }
  const size_t remain = data.size() - i;
  if (remain == 0) return;
  // One or two bytes remain. One byte gives two symbols and two bytes give three; padded variants
  // fill up to four with '='.
  uint32_t v = byte(i) << 16;
  if (remain == 2) v |= byte(i + 1) << 8;
  out.push_back(a.encode[(v >> 18) & 0x3F]);
  out.push_back(a.encode[(v >> 12) & 0x3F]);
  if (remain == 2) {
    out.push_back(a.encode[(v >> 6) & 0x3F]);
    if (a.padded) out.push_back('=');
  } else if (a.padded) {
    out += "==";
  }
}

std::string Base64Encode(std::string_view data, Base64Encoding enc) {
  std::string out;
  AppendBase64(out, data, enc);
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64Encoding enc) {
  const Alphabet& a = AlphabetOf(enc);
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  size_t si = 0;
  while (si < text.size()) {
    Error err = DecodeQuantum(a, text, si, out);
    if (!err.ok()) return err;
  }
  return out;
}

}  // namespace kopa::gotext
