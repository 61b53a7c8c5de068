// Signed JSON Web Tokens in compact form (RFC 7515, 7517, 7518) verified on
// OpenSSL: public keys from a JSON Web Key Set (RSA and EC on P-256, P-384,
// P-521) and the RS, PS and ES signature families only. Unsigned tokens and
// MAC algorithms are never accepted, whatever a token or a key set says, and
// a key is only used with an algorithm of its own type.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace kopa::platform::jose {

// "RS256" ... "ES512": the algorithms this layer can verify.
const std::set<std::string>& SupportedAlgorithms();

// Verification contexts of one key, set up once per algorithm: setting one
// up costs OpenSSL 3 about a third of an RSA verification; copying it is
// cheap.
class VerifyContexts;

struct PublicKey {
  std::string kid;
  std::string kty;  // "RSA" or "EC"
  std::string use;  // "" when the key set does not say
  std::string alg;  // "" when the key set does not say
  std::string crv;  // EC only: "P-256", "P-384" or "P-521"
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<VerifyContexts> contexts;
};

struct KeySet {
  std::vector<PublicKey> keys;
  // Keys of the document that were passed over (unknown type or curve,
  // bad numbers), with why.
  std::vector<std::string> skipped;
};

// A JWK Set document ({"keys": [...]}); an unreadable document is an error,
// an unusable key is only skipped.
Result<KeySet> ParseKeySet(std::string_view json);

// The three parts of a compact token, decoded.
struct CompactToken {
  std::string header_json;
  std::string payload;
  std::string signing_input;  // "<header>.<payload>" as sent
  std::string signature;
  std::string alg;
  std::string kid;  // "" when the header names none
};
Result<CompactToken> ParseCompact(std::string_view token);

// Whether a verification failed because no key of the set carries the
// token's key id (the caller may refetch the set).
class UnknownKeyIdError final : public ErrorNode {
 public:
  explicit UnknownKeyIdError(std::string kid) : kid_(std::move(kid)) {}
  std::string Message() const override { return "no key with id \"" + kid_ + "\" in the key set"; }
  std::string TypeName() const override { return "*jose.UnknownKeyIdError"; }

 private:
  std::string kid_;
};

// Verifies the token's signature with a key of the set: the token's "alg"
// must be among allowed (which is cut down to SupportedAlgorithms), the key
// of the right type, its "use" "sig" and its "alg" the token's when they are
// given, and its id the token's "kid" when the token names one (otherwise
// every fitting key is tried). Returns the token's payload.
Result<CompactToken> Verify(std::string_view token, const KeySet& keys, const std::set<std::string>& allowed);

// Checks one signature with one key for alg; false for any mismatch.
bool VerifySignature(const std::string& alg, const PublicKey& key, std::string_view signing_input,
                     std::string_view signature);

}  // namespace kopa::platform::jose
