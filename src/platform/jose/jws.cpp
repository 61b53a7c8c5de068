/*
 * Turns a JSON key set into OpenSSL public keys and checks compact tokens against them.
 * ParseKeySet builds the keys through ParseKey and FromParams. Verify then splits a token with
 * ParseCompact, settles its algorithm through FamilyOf, and hands each fitting key to
 * VerifySignature. Each parsed key carries a VerifyContexts, where the first use of an algorithm
 * leaves a prepared context that later checks copy. That cache is the state shared between
 * threads, guarded by its own mutex. Failures come back as Result errors or false, and OpenSSL's
 * error queue is cleared so that nothing stale reaches other users of the thread.
 */
#include "platform/jose/jws.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/gotext/base64.h"

namespace kopa::platform::jose {

// Holds one prepared context per algorithm and hands out copies. The map is keyed by algorithm
// alone, so an instance must serve a single key: a second key would get contexts set up for the
// first.
class VerifyContexts {
 public:
  ~VerifyContexts() {
    // Entries may be null after a failed setup, which EVP_MD_CTX_free accepts.
    for (auto& [alg, ctx] : templates_) EVP_MD_CTX_free(ctx);
  }
  // A fresh context for alg (the caller frees it), or null when the key
  // cannot be set up for it.
  EVP_MD_CTX* New(const std::string& alg, EVP_PKEY* key, EVP_MD_CTX* (*init)(const std::string&, EVP_PKEY*)) {
    // The lock covers the copy as well as the lookup, so no thread uses a template while another
    // is still creating it.
    std::lock_guard guard(mu_);
    auto it = templates_.find(alg);
    // A null from init is stored too, so an algorithm that failed once for this key is refused at
    // once later instead of being set up again.
    if (it == templates_.end()) it = templates_.emplace(alg, init(alg, key)).first;
    if (it->second == nullptr) return nullptr;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx && EVP_MD_CTX_copy_ex(ctx, it->second) == 1) return ctx;
    EVP_MD_CTX_free(ctx);
    return nullptr;
  }

 private:
  std::mutex mu_;
  std::map<std::string, EVP_MD_CTX*> templates_;
};

namespace {

using Json = nlohmann::json;

// What an algorithm name stands for: the padding or curve scheme, the digest, and for ECDSA the
// one curve allowed with it.
struct Family {
  enum Kind { kRsaPkcs1, kRsaPss, kEcdsa } kind;
  const char* digest;
  const char* crv;  // ES only
  // Length of r and of s in a signature, zero for RSA. P-521 needs 66 bytes, since 521 bits do not
  // fit in 65 (520 bits).
  size_t coordinate_bytes;
};

// Exact, case-sensitive lookup. Names such as "none" or "HS256" are not in the table and give
// null, which callers treat as a refusal. The table is static, so the returned pointer stays
// valid.
const Family* FamilyOf(std::string_view alg) {
  static const std::pair<std::string_view, Family> kFamilies[] = {
      {"RS256", {Family::kRsaPkcs1, "SHA256", nullptr, 0}}, {"RS384", {Family::kRsaPkcs1, "SHA384", nullptr, 0}},
      {"RS512", {Family::kRsaPkcs1, "SHA512", nullptr, 0}}, {"PS256", {Family::kRsaPss, "SHA256", nullptr, 0}},
      {"PS384", {Family::kRsaPss, "SHA384", nullptr, 0}},   {"PS512", {Family::kRsaPss, "SHA512", nullptr, 0}},
      {"ES256", {Family::kEcdsa, "SHA256", "P-256", 32}},   {"ES384", {Family::kEcdsa, "SHA384", "P-384", 48}},
      {"ES512", {Family::kEcdsa, "SHA512", "P-521", 66}},
  };
  for (const auto& [name, family] : kFamilies) {
    if (name == alg) return &family;
  }
  return nullptr;
}

// The digests, fetched once: an implicit fetch per verification costs more
// than an RSA verification's arithmetic.
const EVP_MD* Digest(const char* name) {
  static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD* sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  static EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  std::string_view n = name;
  // Anything but the first two names ends up as SHA-512, so a new digest in kFamilies needs a
  // branch here too.
  return n == "SHA256" ? sha256 : n == "SHA384" ? sha384 : sha512;
}

Result<std::string> DecodePart(std::string_view part, const char* what) {
  auto decoded = gotext::Base64Decode(part, gotext::Base64Encoding::kRawURL);
  if (!decoded.ok()) return NewError(std::string("malformed jwt: bad base64 in the ") + what + ": " + decoded.error().Message());
  return decoded;
}

// Reads a required binary member of a key. An absent member, a non-string, bad base64 and an empty
// value are all errors, so callers never build a number from nothing.
Result<std::string> Base64UrlField(const Json& jwk, const char* name) {
  auto it = jwk.find(name);
  if (it == jwk.end() || !it->is_string()) return NewError(std::string("missing \"") + name + "\"");
  auto decoded = gotext::Base64Decode(it->get<std::string>(), gotext::Base64Encoding::kRawURL);
  if (!decoded.ok() || decoded->empty()) return NewError(std::string("bad \"") + name + "\"");
  return decoded;
}

// Reads an optional text member. A value of another type counts as absent: "kid": 5 gives "".
std::string StringField(const Json& obj, const char* name) {
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// Reads the bytes as an unsigned big-endian number: the common exponent "AQAB" decodes to 01 00
// 01, which is 65537.
BnPtr Bn(const std::string& bytes) {
  return BnPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

// Builds a public key of the given type and validates it before anyone can use it. The builder
// stays the caller's; the parameters and contexts made here are freed on every path.
Result<std::shared_ptr<EVP_PKEY>> FromParams(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  bool ok = params && ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  if (ok) {
    // The point must lie on the curve, the modulus be sane.
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    ok = check && EVP_PKEY_public_check(check) == 1;
    EVP_PKEY_CTX_free(check);
  }
  // Rejected keys are an expected outcome, so their errors must not linger in the thread's queue.
  ERR_clear_error();
  if (!ok) {
    // The key may exist and still have failed the check, or be null if it was never built; the
    // free handles both.
    EVP_PKEY_free(key);
    return NewError("key rejected by the crypto library");
  }
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// Converts one entry of the set. The text members are copied first, then "kty" picks the branch,
// and an unknown type such as "oct" falls through to the final error.
Result<PublicKey> ParseKey(const Json& jwk) {
  if (!jwk.is_object()) return NewError("not an object");
  PublicKey out;
  out.kty = StringField(jwk, "kty");
  out.kid = StringField(jwk, "kid");
  out.use = StringField(jwk, "use");
  out.alg = StringField(jwk, "alg");
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (out.kty == "RSA") {
    auto n = Base64UrlField(jwk, "n");
    if (!n.ok()) return n.error();
    auto e = Base64UrlField(jwk, "e");
    if (!e.ok()) return e.error();
    // The builder keeps references to these numbers, so they must live until FromParams has turned
    // it into parameters.
    BnPtr bn_n = Bn(*n), bn_e = Bn(*e);
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get());
    auto key = FromParams("RSA", bld.get());
    if (!key.ok()) return key.error();
    out.key = std::move(key).value();
    out.contexts = std::make_shared<VerifyContexts>();
    return out;
  }
  if (out.kty == "EC") {
    out.crv = StringField(jwk, "crv");
    // Maps the JOSE curve name to OpenSSL's group name; null marks a curve that is not supported.
    const char* group = out.crv == "P-256" ? "prime256v1" : out.crv == "P-384" ? "secp384r1" : out.crv == "P-521" ? "secp521r1" : nullptr;
    if (group == nullptr) return NewError("unsupported curve \"" + out.crv + "\"");
    size_t size = out.crv == "P-256" ? 32 : out.crv == "P-384" ? 48 : 66;
    auto x = Base64UrlField(jwk, "x");
    if (!x.ok()) return x.error();
    auto y = Base64UrlField(jwk, "y");
    if (!y.ok()) return y.error();
    // Both coordinates must have the full field width, leading zeros included, because the joined
    // point below has no separator to show where x ends.
    if (x->size() != size || y->size() != size) return NewError("coordinates of the wrong size");
    // The uncompressed point encoding: a 0x04 byte, then x, then y, so 1 + 32 + 32 = 65 bytes on
    // P-256. The builder refers to this buffer, so it must outlive FromParams.
    std::string point = "\x04" + *x + *y;
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    auto key = FromParams("EC", bld.get());
    if (!key.ok()) return key.error();
    out.key = std::move(key).value();
    out.contexts = std::make_shared<VerifyContexts>();
    return out;
  }
  return NewError("unsupported key type \"" + out.kty + "\"");
}

// An ECDSA signature as r || s of fixed size, in the DER form OpenSSL takes.
std::string EcdsaDer(std::string_view raw) {
  // Both halves have equal length: a 64-byte ES256 signature splits into 32 bytes of r and 32 of
  // s.
  size_t half = raw.size() / 2;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data() + half), static_cast<int>(half), nullptr);
  // Ownership of r and s passes to sig, so freeing sig below frees them as well.
  ECDSA_SIG_set0(sig, r, s);
  // The first call only measures. The second writes and advances the pointer it is given, hence
  // the separate p.
  int len = i2d_ECDSA_SIG(sig, nullptr);
  std::string der(len > 0 ? static_cast<size_t>(len) : 0, '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  if (len > 0) i2d_ECDSA_SIG(sig, &p);
  ECDSA_SIG_free(sig);
  return der;
}

// Ties the algorithm to the key's own type, and for ECDSA to the curve: ES256 with a P-384 key is
// refused.
bool KeyFits(const Family& family, const PublicKey& key) {
  if (family.kind == Family::kEcdsa) return key.kty == "EC" && key.crv == family.crv;
  return key.kty == "RSA";
}

}  // namespace

// Must list the same names as kFamilies, since Verify refuses a name that FamilyOf does not know
// even when it is allowed.
const std::set<std::string>& SupportedAlgorithms() {
  static const std::set<std::string> kAll = {"RS256", "RS384", "RS512", "PS256", "PS384",
                                              "PS512", "ES256", "ES384", "ES512"};
  return kAll;
}

Result<KeySet> ParseKeySet(std::string_view json) {
  // With exceptions turned off, bad JSON yields a discarded value rather than a throw.
  Json doc = Json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return NewError("key set is not a JSON object");
  auto keys = doc.find("keys");
  if (keys == doc.end() || !keys->is_array()) return NewError("key set has no \"keys\" array");
  KeySet set;
  for (const Json& jwk : *keys) {
    auto key = ParseKey(jwk);
    if (key.ok()) {
      set.keys.push_back(std::move(key).value());
    } else {
      // An entry that is not an object has no id to report, so it appears as key "".
      set.skipped.push_back("key \"" + (jwk.is_object() ? StringField(jwk, "kid") : std::string()) +
                            "\": " + key.error().Message());
    }
  }
  return set;
}

Result<CompactToken> ParseCompact(std::string_view token) {
  size_t first = token.find('.');
  // Without a first dot, npos is carried over, so the check below covers both missing dots.
  size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return NewError("malformed jwt, expected 3 parts");
  }
  CompactToken out;
  auto header = DecodePart(token.substr(0, first), "header");
  if (!header.ok()) return header.error();
  // The length leaves out both dots: in "aa.bbb.c" first is 2 and second is 6, giving 6 - 2 - 1 =
  // 3 characters.
  auto payload = DecodePart(token.substr(first + 1, second - first - 1), "payload");
  if (!payload.ok()) return payload.error();
  auto signature = DecodePart(token.substr(second + 1), "signature");
  if (!signature.ok()) return signature.error();
  out.header_json = std::move(header).value();
  out.payload = std::move(payload).value();
  out.signature = std::move(signature).value();
  // The signature covers the encoded text exactly as received, so it is kept rather than rebuilt
  // from the decoded parts.
  out.signing_input = std::string(token.substr(0, second));

  Json h = Json::parse(out.header_json, nullptr, false);
  if (h.is_discarded() || !h.is_object()) return NewError("malformed jwt: header is not a JSON object");
  auto alg = h.find("alg");
  if (alg == h.end() || !alg->is_string()) return NewError("malformed jwt: header names no algorithm");
  out.alg = alg->get<std::string>();
  out.kid = StringField(h, "kid");
  // No extension is understood, so none may be critical.
  if (h.contains("crit")) return NewError("malformed jwt: unsupported critical header parameters");
  return out;
}

namespace {

// Makes the template that VerifyContexts::New stores. The returned context belongs to the caller,
// and pctx belongs to ctx, so it is not freed separately.
EVP_MD_CTX* InitContext(const std::string& alg, EVP_PKEY* key) {
  const Family* family = FamilyOf(alg);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = family && ctx && EVP_DigestVerifyInit(ctx, &pctx, Digest(family->digest), nullptr, key) == 1;
  if (ok && family->kind == Family::kRsaPss) {
    // PSS settings can only follow the init call, which fills pctx. The salt must be as long as
    // the digest, 32 bytes for PS256.
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  ERR_clear_error();
  if (ok) return ctx;
  EVP_MD_CTX_free(ctx);
  return nullptr;
}

}  // namespace

bool VerifySignature(const std::string& alg, const PublicKey& key, std::string_view signing_input,
                     std::string_view signature) {
  const Family* family = FamilyOf(alg);
  if (family == nullptr || !key.key || !key.contexts) return false;
  std::string der;
  if (family->kind == Family::kEcdsa) {
    // The size is checked before the split, so a short, long or DER-encoded signature of another
    // length never reaches EcdsaDer.
    if (signature.size() != 2 * family->coordinate_bytes) return false;
    der = EcdsaDer(signature);
    // The view now points into der, which is declared outside this block so that it lives until
    // the check below.
    signature = der;
  }
  EVP_MD_CTX* ctx = key.contexts->New(alg, key.key.get(), &InitContext);
  bool ok = ctx && EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                    reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

Result<CompactToken> Verify(std::string_view token, const KeySet& keys, const std::set<std::string>& allowed) {
  auto parsed = ParseCompact(token);
  if (!parsed.ok()) return parsed.error();
  const Family* family = FamilyOf(parsed->alg);
  // The algorithm is settled before any key is looked at, so the token's own header cannot widen
  // what the caller allows.
  if (family == nullptr || !allowed.contains(parsed->alg)) {
    return NewError("token signed with unsupported algorithm \"" + parsed->alg + "\"");
  }
  bool kid_seen = false;
  for (const PublicKey& key : keys.keys) {
    if (!parsed->kid.empty() && key.kid != parsed->kid) continue;
    // Set before the fitness checks: a key with the right id but the wrong type, use or algorithm
    // gives the general error below, not UnknownKeyIdError.
    kid_seen = true;
    if (!KeyFits(*family, key) || (!key.use.empty() && key.use != "sig") ||
        (!key.alg.empty() && key.alg != parsed->alg)) {
      continue;
    }
    if (VerifySignature(parsed->alg, key, parsed->signing_input, parsed->signature)) return parsed;
  }
  // Only a token that names an id can report it as unknown; without one, every failure is the
  // general error.
  if (!parsed->kid.empty() && !kid_seen) return MakeError<UnknownKeyIdError>(parsed->kid);
  return NewError("no key of the set verifies the signature");
}

}  // namespace kopa::platform::jose
