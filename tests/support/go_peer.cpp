/*
 * Runs a peer program on a batch of inputs, one Base64 line each on its stdin, and reads back
 * lines of a status word and a Base64 result, matched to the inputs by position. A failed run or a
 * wrong number of answers fails the test, yet the replies are still brought to the input count so
 * that callers can index them.
 */
#include "go_peer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "subprocess.h"

namespace kopa::testing {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(const std::string& in) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts keep bytes from 0x80 up from sign-extending over their neighbours. "Man"
    // packs to 0x4D616E and is cut into 19, 22, 5 and 46, giving "TWFu".
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string Unbase64(const std::string& in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const char* p = std::strchr(kAlphabet, c);
    // strchr also matches the terminating NUL, so a NUL byte needs its own check. Characters
    // outside the alphabet are skipped.
    if (p == nullptr || c == '\0') continue;
    acc = (acc << 6) | static_cast<uint32_t>(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      // For "TQ==", two letters hold 12 bits; dropping the low 4 leaves 0x4D, "M".
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::vector<PeerReply> CallPeer(const std::string& program, const std::string& command,
                                const std::vector<std::string>& inputs) {
  std::string input;
  // Encoding keeps an input that contains a newline on a single line.
  for (const auto& in : inputs) input += Base64(in) + "\n";
  RunResult run = RunProgram({program, command}, input);
  std::vector<PeerReply> replies;
  if (run.exit_status != 0) {
    ADD_FAILURE() << program << " " << command << " exited with " << run.exit_status << ": " << run.err;
    return std::vector<PeerReply>(inputs.size());
  }
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    auto space = line.find(' ');
    PeerReply reply;
    // Without a space the whole line is the status, so a bare "ok" is a success with empty output.
    reply.ok = line.substr(0, space) == "ok";
    reply.out = space == std::string::npos ? "" : Unbase64(line.substr(space + 1));
    replies.push_back(std::move(reply));
  }
  if (replies.size() != inputs.size()) {
    ADD_FAILURE() << program << " " << command << " answered " << replies.size() << " of " << inputs.size()
                  << " cases: " << run.err;
    replies.resize(inputs.size());
  }
  return replies;
}

}  // namespace

std::vector<PeerReply> CallGoPeer(const std::string& command, const std::vector<std::string>& inputs) {
  return CallPeer(KOPA_GOPEER_PATH, command, inputs);
}

std::vector<PeerReply> CallBcryptPeer(const std::string& command, const std::vector<std::string>& inputs) {
  return CallPeer(KOPA_BCRYPTPEER_PATH, command, inputs);
}

PeerReply CallGoPeer(const std::string& command, const std::string& input) {
  // front() is valid even after a failed run, since one input yields one reply.
  return CallGoPeer(command, std::vector<std::string>{input}).front();
}

}  // namespace kopa::testing
