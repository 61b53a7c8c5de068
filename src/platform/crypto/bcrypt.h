// bcrypt password hashes in the "$2a$" form Go's golang.org/x/crypto/bcrypt
// writes and reads, computed by libxcrypt.
//
// bcrypt reads at most 72 bytes and stops at a NUL byte, so two different
// passwords could share one hash. Hashing refuses such passwords, and a
// candidate over 72 bytes or holding a NUL never matches, without hashing.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/crypto/digest.h"

namespace kopa::platform::crypto {

inline constexpr int kBcryptMinCost = 4;
inline constexpr int kBcryptMaxCost = 31;
inline constexpr int kBcryptDefaultCost = 10;
inline constexpr size_t kBcryptMaxPasswordLength = 72;

// "crypto/bcrypt: hashedPassword is not the hash of the given password"
const Error& ErrMismatchedHashAndPassword();
// "bcrypt: password length exceeds 72 bytes"
const Error& ErrPasswordTooLong();
// "crypto/bcrypt: hashedSecret too short to be a bcrypted password"
const Error& ErrHashTooShort();

// The hash of password with a fresh random salt: 60 bytes, "$2a$" and the
// cost in two digits. A cost below the minimum takes the default, as Go's.
Result<std::string> BcryptHash(std::string_view password, int cost);

// Nothing when password is the one hashed, else ErrMismatchedHashAndPassword
// or why the hash cannot be read. The hash's own bytes are compared in
// constant time.
Error BcryptCompare(std::string_view hash, std::string_view password);

// A hash that remembers the credential it last accepted by its SHA-256
// digest: that credential is accepted again by comparing digests in constant
// time, and only other candidates pay for bcrypt. Safe for concurrent use.
class BcryptVerifier {
 public:
  explicit BcryptVerifier(std::string hash) : hash_(std::move(hash)) {}
  // A hash just made of credential, which it accepts without bcrypt.
  BcryptVerifier(std::string hash, std::string_view credential)
      : hash_(std::move(hash)), state_(kKnown), digest_(Sha256(credential)) {}
  BcryptVerifier(const BcryptVerifier&) = delete;
  BcryptVerifier& operator=(const BcryptVerifier&) = delete;

  const std::string& hash() const { return hash_; }
  // The outcome BcryptCompare(hash(), candidate) has.
  Error Compare(std::string_view candidate) const;

 private:
  enum State : int { kUnknown, kWriting, kKnown };

  std::string hash_;
  // kKnown once digest_ holds the accepted credential's digest; a bcrypt
  // hash accepts one credential only, so it never changes afterwards.
  mutable std::atomic<int> state_{kUnknown};
  mutable Sha256Digest digest_{};
};

}  // namespace kopa::platform::crypto
