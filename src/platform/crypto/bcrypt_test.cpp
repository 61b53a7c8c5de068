/*
 * Checks bcrypt hashing, comparison and the remembering verifier from three sides: literal
 * expected messages, a Go peer process that must agree in both directions, and threads racing on
 * one verifier. Hashes are made here and handed straight to BcryptCompare or to a BcryptVerifier,
 * so most checks are round trips rather than fixed vectors, because each hash carries a new salt.
 * Nearly all of them use cost 4, the lowest allowed, since each step up in cost doubles the work.
 */
#include "platform/crypto/bcrypt.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/go_peer.h"

namespace kopa::platform::crypto {
namespace {

using kopa::testing::CallBcryptPeer;

// The first seven characters hold the version and the two-digit cost, so cost 4 must appear padded
// as "04" and the default as "10". Two hashes of one password differ only through their salts,
// which is why equality of hashes can never stand in for BcryptCompare.
TEST(BcryptTest, HashHasGosFormAndVerifies) {
  auto hash = BcryptHash("root-token-1", 4);
  ASSERT_TRUE(hash.ok()) << hash.error().Message();
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_EQ(hash->substr(0, 7), "$2a$04$");
  EXPECT_TRUE(BcryptCompare(*hash, "root-token-1").ok());
  // Fresh salt every time.
  EXPECT_NE(*hash, *BcryptHash("root-token-1", 4));
  // Go raises a cost below the minimum to its default.
  EXPECT_EQ(BcryptHash("x", 0)->substr(0, 7), "$2a$10$");
}

// Walks both sides of each limit: 72 bytes pass and 73 do not, and cost 32 is one above the
// maximum of 31.
TEST(BcryptTest, HashRefusals) {
  struct Case {
    std::string password;
    int cost;
    std::string error;  // "" when accepted
  };
  // The NUL case gives its length of 7 explicitly, as a string built from the bare literal would
  // end at "abc" and be accepted.
  const std::vector<Case> cases = {
      {std::string(72, 'a'), 4, ""},
      {std::string(73, 'a'), 4, "bcrypt: password length exceeds 72 bytes"},
      {std::string("abc\0def", 7), 4, "bcrypt: password contains a NUL byte"},
      {"fine", 32, "crypto/bcrypt: cost 32 is outside allowed range (4,31)"},
  };
  for (const Case& c : cases) {
    auto hash = BcryptHash(c.password, c.cost);
    if (c.error.empty()) {
      EXPECT_TRUE(hash.ok()) << c.password.size();
    } else {
      // ASSERT rather than EXPECT, because reading error() on the next line makes sense only when
      // the hash failed.
      ASSERT_FALSE(hash.ok()) << c.password.size();
      EXPECT_EQ(hash.error().Message(), c.error);
    }
  }
  // Callers tell this refusal apart with Is, so the sentinel's identity is checked as well as its
  // text.
  EXPECT_TRUE(BcryptHash(std::string(73, 'a'), 4).error().Is(ErrPasswordTooLong()));
}

// The token fills all 72 bytes, so changing its first or its last byte proves that the whole
// length counts towards the hash.
TEST(BcryptTest, CompareOutcomes) {
  const std::string token(72, 'k');
  const std::string hash = *BcryptHash(token, 4);
  const std::string mismatch = "crypto/bcrypt: hashedPassword is not the hash of the given password";
  struct Case {
    std::string name;
    std::string hash;
    std::string candidate;
    std::string error;
  };
  // The garbled hash keeps its full length and its leading '$', so it gets past the checks on
  // length and prefix and must end as a plain mismatch.
  const std::vector<Case> cases = {
      {"right", hash, token, ""},
      {"wrong first byte", hash, "x" + token.substr(1), mismatch},
      {"wrong last byte", hash, token.substr(0, 71) + "x", mismatch},
      // crypt_r reads 72 bytes only: longer candidates must not match.
      {"73 bytes, right prefix", hash, token + "x", mismatch},
      // crypt_r stops at NUL: "kk...\0junk" must not pass for its prefix.
      {"NUL inside", *BcryptHash("prefix-part", 4), std::string("prefix-part\0junk", 16), mismatch},
      {"empty", hash, "", mismatch},
      {"short hash", "$2a$04$abc", token, "crypto/bcrypt: hashedSecret too short to be a bcrypted password"},
      {"bad prefix", "x" + hash.substr(1), token,
       "crypto/bcrypt: bcrypt hashes must start with '$', but hashedSecret started with 'x'"},
      {"garbled hash", "$9z$04$" + hash.substr(7), token, mismatch},
  };
  for (const Case& c : cases) {
    Error err = BcryptCompare(c.hash, c.candidate);
    EXPECT_EQ(err.Message(), c.error) << c.name;
  }
  EXPECT_TRUE(BcryptCompare(hash, "nope").Is(ErrMismatchedHashAndPassword()));
}

// Each password goes through both implementations, so a difference in salt encoding, version tag
// or byte handling shows up in one direction or the other. The set includes a password of exactly
// 72 bytes and one with non-ASCII characters, a space and a colon.
TEST(BcryptTest, GoVerifiesOurHashesAndWeVerifyGos) {
  const std::vector<std::string> passwords = {"root-token-1", std::string(72, 'z'), "päss wörd:colon", "0123456789"};
  // The candidate with its last byte changed.
  auto wrong = [](std::string p) {
    // Flipping the lowest bit keeps the length, so "0123456789" becomes "0123456788" and only the
    // content can cause the refusal.
    p.back() ^= 1;
    return p;
  };
  std::vector<std::string> ours;
  std::vector<std::string> compares;
  for (const auto& p : passwords) {
    ours.push_back(*BcryptHash(p, 4));
    // The peer takes the hash and the candidate split by a newline. Each password adds two
    // entries, the right one at index 2 * i and the wrong one at 2 * i + 1, which the loop below
    // relies on.
    compares.push_back(ours.back() + "\n" + p);
    compares.push_back(ours.back() + "\n" + wrong(p));
  }
  auto go_compares = CallBcryptPeer("compare", compares);
  for (size_t i = 0; i < passwords.size(); ++i) {
    EXPECT_TRUE(go_compares[2 * i].ok) << passwords[i] << ": " << go_compares[2 * i].out;
    EXPECT_FALSE(go_compares[2 * i + 1].ok) << passwords[i];
    EXPECT_EQ(go_compares[2 * i + 1].out, ErrMismatchedHashAndPassword().Message());
  }
  // Where we part from Go on purpose: Go takes a longer candidate for its
  // first 72 bytes.
  const std::string long_candidate = passwords[1] + "!";
  EXPECT_TRUE(CallBcryptPeer("compare", {ours[1] + "\n" + long_candidate})[0].ok);
  EXPECT_TRUE(BcryptCompare(ours[1], long_candidate).Is(ErrMismatchedHashAndPassword()));

  auto go_hashes = CallBcryptPeer("hash", passwords);
  for (size_t i = 0; i < passwords.size(); ++i) {
    ASSERT_TRUE(go_hashes[i].ok) << go_hashes[i].out;
    EXPECT_EQ(go_hashes[i].out.substr(0, 7), "$2a$04$");
    EXPECT_TRUE(BcryptCompare(go_hashes[i].out, passwords[i]).ok()) << passwords[i];
    EXPECT_TRUE(BcryptCompare(go_hashes[i].out, wrong(passwords[i])).Is(ErrMismatchedHashAndPassword()));
  }
}

TEST(BcryptTest, VerifierAcceptsTheKnownCredentialByDigestAndStillRefusesOthers) {
  const std::string token = "the-root-token";
  BcryptVerifier verifier(*BcryptHash(token, 4));
  // The first round starts with nothing remembered and the later ones follow an acceptance, yet
  // all must give the same answer.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(verifier.Compare(token).ok());
  EXPECT_TRUE(verifier.Compare("the-root-tokeN").Is(ErrMismatchedHashAndPassword()));
  // 14 bytes of token and 60 more make 74, over the 72-byte limit, so this candidate must be
  // refused although it starts with the accepted token.
  EXPECT_TRUE(verifier.Compare(token + std::string(60, 'x')).Is(ErrMismatchedHashAndPassword()));
  EXPECT_TRUE(verifier.Compare(std::string("the-root-token\0", 15)).Is(ErrMismatchedHashAndPassword()));
  // Refused candidates in between must not displace the remembered credential.
  EXPECT_TRUE(verifier.Compare(token).ok());

  // One made with its credential knows it from the start.
  BcryptVerifier made(*BcryptHash(token, 4), token);
  EXPECT_TRUE(made.Compare(token).ok());
  EXPECT_TRUE(made.Compare("other-token").Is(ErrMismatchedHashAndPassword()));

  // A verifier that has accepted nothing yet never takes a wrong candidate
  // for the remembered one, also when many threads race to be first.
  BcryptVerifier fresh(*BcryptHash(token, 4));
  std::vector<std::thread> threads;
  std::atomic<int> accepted{0}, refused{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; the rest
    // is captured by reference and outlives them through the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        (fresh.Compare(t % 2 == 0 ? token : token + "?").ok() ? accepted : refused)++;
      }
    });
  }
  for (auto& th : threads) th.join();
  // The four threads with even t offer the right token five times each, giving 20 acceptances, and
  // the four odd ones give 20 refusals.
  EXPECT_EQ(accepted.load(), 20);
  EXPECT_EQ(refused.load(), 20);
}

}  // namespace
}  // namespace kopa::platform::crypto
