/*
 * Hashes passwords with bcrypt through the system's crypt library and checks candidates against a
 * stored hash. For a new hash, a random salt and the cost form the setting given to Crypt; for a
 * check, the stored hash itself is the setting, and the two results are compared. The verifier
 * adds a shortcut: after a first success it keeps a SHA-256 digest of the password, so that later
 * matches skip the slow hash. Its state goes from kUnknown through kWriting to kKnown and decides
 * which thread may touch the digest.
 */
#include "platform/crypto/bcrypt.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

#include "platform/gotext/print.h"

namespace kopa::platform::crypto {
namespace {

constexpr size_t kSaltBytes = 16;
// Go's minHashSize: "$2a$" and the cost, "$", 22 salt and 31 hash characters,
// less the optional minor version letter.
constexpr size_t kMinHashSize = 59;

// The C library reads the password up to the first NUL and bcrypt uses only 72 bytes, so without
// this test different passwords could give the same hash.
bool Hashable(std::string_view password) {
  return password.size() <= kBcryptMaxPasswordLength && password.find('\0') == std::string_view::npos;
}

// crypt_r's answer, or nothing when it refused the setting. Both arguments
// end in NUL bytes of their own here, never inside.
std::optional<std::string> Crypt(const std::string& password, const std::string& setting) {
  // crypt_data is many kilobytes large, so it goes on the heap; make_unique also zeroes it, which
  // crypt_r needs before its first use.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password.c_str(), setting.c_str(), data.get());
  // Depending on the library, failure is a null pointer or a text starting with '*', which no
  // bcrypt hash does.
  if (out == nullptr || out[0] == '*') return std::nullopt;
  return std::string(out);
}

}  // namespace

const Error& ErrMismatchedHashAndPassword() {
  // One node serves the whole process, because Is compares nodes and a fresh error with the same
  // text would not match.
  static const Error err = NewError("crypto/bcrypt: hashedPassword is not the hash of the given password");
  return err;
}

const Error& ErrPasswordTooLong() {
  static const Error err = NewError("bcrypt: password length exceeds 72 bytes");
  return err;
}

const Error& ErrHashTooShort() {
  static const Error err = NewError("crypto/bcrypt: hashedSecret too short to be a bcrypted password");
  return err;
}

Result<std::string> BcryptHash(std::string_view password, int cost) {
  if (password.size() > kBcryptMaxPasswordLength) return ErrPasswordTooLong();
  if (password.find('\0') != std::string_view::npos) return NewError("bcrypt: password contains a NUL byte");
  // A cost below the minimum, zero and negatives included, selects the default; only one that is
  // too high is an error.
  if (cost < kBcryptMinCost) cost = kBcryptDefaultCost;
  if (cost > kBcryptMaxCost) {
    return gotext::Errorf("crypto/bcrypt: cost %d is outside allowed range (%d,%d)", cost, kBcryptMinCost,
                          kBcryptMaxCost);
  }
  std::array<unsigned char, kSaltBytes> random{};
  // The result must be checked: after a failure the array could still hold its zeros, and hashes
  // would share a salt.
  if (RAND_bytes(random.data(), random.size()) != 1) return NewError("bcrypt: no random bytes for the salt");
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), reinterpret_cast<const char*>(random.data()),
                       random.size(), setting.data(), setting.size()) == nullptr) {
    return NewError("bcrypt: cannot make a salt");
  }
  std::optional<std::string> hash = Crypt(std::string(password), setting.data());
  if (!hash) return NewError("bcrypt: hashing failed");
  return *hash;
}

Error BcryptCompare(std::string_view hash, std::string_view password) {
  // This comes first so that hash[0] below exists even when the hash is empty.
  if (hash.size() < kMinHashSize) return ErrHashTooShort();
  if (hash[0] != '$') {
    return gotext::Errorf("crypto/bcrypt: bcrypt hashes must start with '$', but hashedSecret started with '%c'",
                          static_cast<int32_t>(static_cast<unsigned char>(hash[0])));
  }
  if (!Hashable(password) || hash.find('\0') != std::string_view::npos) return ErrMismatchedHashAndPassword();
  // The stored hash begins with its prefix, cost and salt, and crypt_r takes these from it, so the
  // right password yields the same string again.
  std::optional<std::string> computed = Crypt(std::string(password), std::string(hash));
  if (!computed || !ConstantTimeEqual(*computed, hash)) return ErrMismatchedHashAndPassword();
  return Error();
}

Error BcryptVerifier::Compare(std::string_view candidate) const {
  if (!Hashable(candidate)) return ErrMismatchedHashAndPassword();
  // The acquire pairs with the release store below: a thread that sees kKnown also sees the
  // finished digest_.
  if (state_.load(std::memory_order_acquire) == kKnown) {
    Sha256Digest digest = Sha256(candidate);
    if (CRYPTO_memcmp(digest.data(), digest_.data(), digest.size()) == 0) return Error();
  }
  // A digest that differs is not yet a refusal; the full comparison decides, so a wrong password
  // costs a whole bcrypt run each time.
  if (Error err = BcryptCompare(hash_, candidate); !err.ok()) return err;
  int expected = kUnknown;
  // Only the thread that moves kUnknown to kWriting may write digest_. Others that matched
  // meanwhile return success without storing anything, and callers take the slow way until kKnown
  // is set.
  if (state_.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) {
    digest_ = Sha256(candidate);
    state_.store(kKnown, std::memory_order_release);
  }
  return Error();
}

}  // namespace kopa::platform::crypto
