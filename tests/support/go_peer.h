// Calls the Go peer program, which answers with what Go's standard library
// makes of each input: the reference for every wire and text format.
#pragma once

#include <string>
#include <vector>

namespace kopa::testing {

struct PeerReply {
  bool ok = false;
  std::string out;  // the output, or the error text when !ok
};

// Runs one peer command over all inputs in one process; one reply per input,
// in order. Fails the current test when the peer cannot run.
std::vector<PeerReply> CallGoPeer(const std::string& command, const std::vector<std::string>& inputs);

// One input, one reply.
PeerReply CallGoPeer(const std::string& command, const std::string& input);

// The same for bcryptpeer, which answers with Go's golang.org/x/crypto/bcrypt:
// "hash" (a password, hashed at cost 4) and "compare" ("<hash>\n<password>":
// "match" or Go's error).
std::vector<PeerReply> CallBcryptPeer(const std::string& command, const std::vector<std::string>& inputs);

}  // namespace kopa::testing
