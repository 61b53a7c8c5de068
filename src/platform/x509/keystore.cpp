/*
 * Reads certificates and private keys from PEM, PKCS #7, PKCS #12, bare DER and Java keystores,
 * and returns them in one uniform form: CERTIFICATE and unencrypted PKCS #8 PRIVATE KEY blocks.
 * ReadKeystore picks the reader by looking at the data, not at a file name. Readers pass
 * certificates through CertBlock and keys through KeyBlock, which is what makes the results
 * uniform. Java stores are parsed by hand with JavaReader, and their protected keys are decrypted
 * by RecoverJavaKey before OpenSSL sees them. One password serves both the store and the keys
 * inside it.
 */
#include "platform/x509/keystore.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>

#include "platform/x509/certificate.h"

namespace kopa::platform::x509 {

namespace {

PemBlock CertBlock(std::string der) { return {"CERTIFICATE", {}, std::move(der)}; }

// Encodes any key OpenSSL holds as PKCS #8, whatever format it was read from. The caller keeps
// ownership of key.
Result<PemBlock> KeyBlock(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  if (info == nullptr) return NewError("keystore: cannot encode private key: " + TakeOpenSslErrors());
  int len = i2d_PKCS8_PRIV_KEY_INFO(info, nullptr);
  std::string der(static_cast<size_t>(len > 0 ? len : 0), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_PKCS8_PRIV_KEY_INFO(info, &p);
  PKCS8_PRIV_KEY_INFO_free(info);
  return PemBlock{"PRIVATE KEY", {}, std::move(der)};
}

// Decodes the bytes into a key and encodes it again instead of passing them through, so that bytes
// which are no valid key are reported here. The key does not depend on info, which is freed before
// the result is checked.
Result<PemBlock> KeyBlockFromPkcs8(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  EVP_PKEY* key = info ? EVP_PKCS82PKEY(info) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(info);
  if (key == nullptr) return NewError("keystore: bad private key: " + TakeOpenSslErrors());
  auto block = KeyBlock(key);
  EVP_PKEY_free(key);
  return block;
}

// ---- PEM, DER, PKCS #7, PKCS #12 through OpenSSL ----

int PasswordCallback(char* buf, int size, int, void* u) {
  auto* password = static_cast<std::string_view*>(u);
  // OpenSSL offers size bytes and expects the length back. The password is a view without a
  // terminator, so it is copied by length, and one longer than the buffer is cut.
  int n = static_cast<int>(std::min<size_t>(password->size(), static_cast<size_t>(size)));
  std::memcpy(buf, password->data(), static_cast<size_t>(n));
  return n;
}

Error AppendPkcs7(PKCS7* p7, std::vector<PemBlock>& out) {
  // certs is borrowed from p7 and must not be freed. For a type that carries no certificates it
  // stays null; sk_X509_num then returns -1 and the loop does not run.
  STACK_OF(X509)* certs = nullptr;
  int type = OBJ_obj2nid(p7->type);
  if (type == NID_pkcs7_signed && p7->d.sign) certs = p7->d.sign->cert;
  if (type == NID_pkcs7_signedAndEnveloped && p7->d.signed_and_enveloped) certs = p7->d.signed_and_enveloped->cert;
  for (int i = 0; i < sk_X509_num(certs); ++i) out.push_back(CertBlock(CertificateDer(sk_X509_value(certs, i))));
  return Error();
}

Result<std::vector<PemBlock>> ReadPem(std::string_view data, std::string_view password) {
  std::vector<PemBlock> out;
  // Results keep the order of the blocks in the input. Types that match no branch are skipped
  // without an error.
  for (PemBlock& block : PemDecodeAll(data)) {
    if (block.type == "CERTIFICATE" || block.type == "TRUSTED CERTIFICATE" || block.type == "X509 CERTIFICATE") {
      out.push_back(CertBlock(std::move(block.bytes)));
    } else if (block.type == "PKCS7") {
      const auto* p = reinterpret_cast<const unsigned char*>(block.bytes.data());
      PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(block.bytes.size()));
      if (p7 == nullptr) return NewError("keystore: bad PKCS7 block: " + TakeOpenSslErrors());
      AppendPkcs7(p7, out);
      PKCS7_free(p7);
    } else if (block.type.ends_with("PRIVATE KEY")) {
      // Let OpenSSL read the block again in PEM form: it knows every key
      // format and both kinds of PEM encryption.
      std::string pem_text = PemEncode(block.type, block.bytes, block.headers);
      // The BIO reads pem_text in place, so the string must outlive it. The block's headers were
      // encoded too, because traditional PEM encryption keeps its cipher and IV there.
      BIO* bio = BIO_new_mem_buf(pem_text.data(), static_cast<int>(pem_text.size()));
      std::string_view pass = password;
      EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, PasswordCallback, &pass);
      BIO_free(bio);
      if (key == nullptr) return NewError("keystore: cannot read private key: " + TakeOpenSslErrors());
      auto kb = KeyBlock(key);
      EVP_PKEY_free(key);
      if (!kb.ok()) return kb.error();
      out.push_back(std::move(kb).value());
    }
  }
  return out;
}

// PKCS #12 files made by older tools encrypt with RC2 or 3DES, which OpenSSL
// 3 keeps in its legacy provider.
void LoadLegacyProvider() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The last argument keeps OpenSSL's fallback in force: loading a provider explicitly would
    // otherwise stop the default one from being loaded automatically. The result is ignored, since
    // without the legacy provider the second PKCS12_parse simply fails and reports why.
    OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
    ERR_clear_error();
  });
}

Result<std::vector<PemBlock>> ReadPkcs12(PKCS12* p12, std::string_view password) {
  std::string pass(password);
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  // The first failure may mean a wrong password or an old cipher. Either way the legacy provider
  // is loaded and the parse repeated, and just the second failure is reported.
  if (PKCS12_parse(p12, pass.c_str(), &key, &cert, &ca) != 1) {
    ERR_clear_error();
    LoadLegacyProvider();
    if (PKCS12_parse(p12, pass.c_str(), &key, &cert, &ca) != 1) {
      return NewError("keystore: cannot read PKCS12: " + TakeOpenSslErrors());
    }
  }
  std::vector<PemBlock> out;
  Error err;
  // The certificate that belongs to the key comes first, then the others, then the key.
  if (cert) out.push_back(CertBlock(CertificateDer(cert)));
  for (int i = 0; i < sk_X509_num(ca); ++i) out.push_back(CertBlock(CertificateDer(sk_X509_value(ca, i))));
  if (key) {
    // A failure is kept in err instead of being returned at once, so that the key and certificates
    // below are still freed.
    auto kb = KeyBlock(key);
    if (kb.ok()) out.push_back(std::move(kb).value());
    else err = kb.error();
  }
  EVP_PKEY_free(key);
  X509_free(cert);
  sk_X509_pop_free(ca, X509_free);
  if (!err.ok()) return err;
  return out;
}

// Tries one DER structure after another, each from the start of the data, and takes the first that
// decodes. Once the data has decoded as PKCS #12, an error such as a wrong password is final and
// no other format is tried.
Result<std::vector<PemBlock>> ReadDer(std::string_view data, std::string_view password) {
  const auto* start = reinterpret_cast<const unsigned char*>(data.data());
  const long len = static_cast<long>(data.size());
  const unsigned char* p = start;
  if (PKCS12* p12 = d2i_PKCS12(nullptr, &p, len)) {
    auto blocks = ReadPkcs12(p12, password);
    PKCS12_free(p12);
    return blocks;
  }
  p = start;
  if (PKCS7* p7 = d2i_PKCS7(nullptr, &p, len)) {
    std::vector<PemBlock> out;
    AppendPkcs7(p7, out);
    PKCS7_free(p7);
    // Drops the errors that the earlier, failed attempts left in the queue.
    ERR_clear_error();
    return out;
  }
  p = start;
  if (X509* cert = d2i_X509(nullptr, &p, len)) {
    std::vector<PemBlock> out{CertBlock(CertificateDer(cert))};
    X509_free(cert);
    ERR_clear_error();
    return out;
  }
  p = start;
  // An encrypted PKCS #8 key starts with an algorithm identifier, a plain one with a version
  // integer, so a plain key does not decode here and falls through to the next attempt.
  if (X509_SIG* encrypted = d2i_X509_SIG(nullptr, &p, len)) {
    std::string pass(password);
    PKCS8_PRIV_KEY_INFO* info = PKCS8_decrypt(encrypted, pass.c_str(), static_cast<int>(pass.size()));
    X509_SIG_free(encrypted);
    EVP_PKEY* key = info ? EVP_PKCS82PKEY(info) : nullptr;
    PKCS8_PRIV_KEY_INFO_free(info);
    if (key == nullptr) return NewError("keystore: cannot decrypt private key: " + TakeOpenSslErrors());
    auto kb = KeyBlock(key);
    EVP_PKEY_free(key);
    if (!kb.ok()) return kb.error();
    return std::vector<PemBlock>{std::move(kb).value()};
  }
  p = start;
  if (EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, len)) {
    auto kb = KeyBlock(key);
    EVP_PKEY_free(key);
    ERR_clear_error();
    if (!kb.ok()) return kb.error();
    return std::vector<PemBlock>{std::move(kb).value()};
  }
  ERR_clear_error();
  return NewError("keystore: unrecognised format");
}

// ---- Java's JKS and JCEKS, read here ----

class JavaReader {
 public:
  // Walks over big-endian fields and returns views into the data, which must therefore outlive the
  // results. The methods return false when too few bytes remain. Parsing has to stop at that
  // point, as Utf and Blob may already have consumed their length field.
  explicit JavaReader(std::string_view data) : data_(data) {}
  bool U16(uint32_t& v) { return Int(2, v); }
  bool U32(uint32_t& v) { return Int(4, v); }
  bool Bytes(size_t n, std::string_view& out) {
    // pos_ never exceeds the size, so the subtraction cannot wrap. Testing pos_ + n instead could
    // overflow for a huge length.
    if (data_.size() - pos_ < n) return false;
    out = data_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool Utf(std::string_view& out) {
    // A two-byte length and that many raw bytes; Java's modified UTF-8 is not decoded.
    uint32_t n;
    return U16(n) && Bytes(n, out);
  }
  bool Blob(std::string_view& out) {
    uint32_t n;
    return U32(n) && Bytes(n, out);
  }
  size_t pos() const { return pos_; }

 private:
  bool Int(size_t width, uint32_t& v) {
    if (data_.size() - pos_ < width) return false;
    v = 0;
    // Most significant byte first: 01 02 gives 1 * 256 + 2 = 258.
    for (size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(data_[pos_ + i]);
    pos_ += width;
    return true;
  }
  std::string_view data_;
  size_t pos_ = 0;
};

// Hashes the parts as if they were joined into one string, and returns the raw digest: 20 bytes
// for SHA-1, 16 for MD5.
std::string Digest(const char* name, std::initializer_list<std::string_view> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_get_digestbyname(name), nullptr);
  for (auto part : parts) EVP_DigestUpdate(ctx, part.data(), part.size());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(md), n);
}

// The password as Java's UTF-16BE chars (ASCII and Latin-1 passwords).
std::string Utf16Be(std::string_view password) {
  std::string out;
  // Each byte becomes one two-byte char: "ab" turns into 00 61 00 62. The JKS key protection and
  // the store's own digest use this form, while RecoverJceksKey hashes the password bytes as
  // given.
  for (unsigned char c : password) {
    out.push_back('\0');
    out.push_back(static_cast<char>(c));
  }
  return out;
}

constexpr std::string_view kJksKeyProtector = "1.3.6.1.4.1.42.2.17.1.1";
constexpr std::string_view kJceksKeyProtector = "1.3.6.1.4.1.42.2.19.1";

// JKS's own key protection: a SHA-1 keystream seeded by a salt, and a
// SHA-1 check of the plain key.
Result<std::string> RecoverJksKey(std::string_view protected_key, std::string_view password) {
  // The layout is 20 bytes of salt, the encrypted key, then 20 bytes of check value. With 140
  // bytes, the middle 100 are the key. Anything under 40 would make the length below wrap around.
  if (protected_key.size() < 40) return NewError("keystore: JKS key too short");
  const std::string pass = Utf16Be(password);
  std::string_view salt = protected_key.substr(0, 20);
  std::string_view encrypted = protected_key.substr(20, protected_key.size() - 40);
  std::string_view check = protected_key.substr(protected_key.size() - 20);
  std::string plain(encrypted);
  std::string digest(salt);
  for (size_t i = 0; i < plain.size(); i += 20) {
    // Each 20-byte piece of keystream is the SHA-1 of the password and the previous piece, with
    // the salt standing in for the first. A final piece longer than the remaining data is used in
    // part.
    digest = Digest("SHA1", {pass, digest});
    for (size_t j = 0; j < 20 && i + j < plain.size(); ++j) plain[i + j] ^= digest[j];
  }
  // XOR decryption always yields some bytes, so this digest is what tells a wrong password from a
  // right one.
  if (Digest("SHA1", {pass, plain}) != check) return NewError("keystore: wrong password for a JKS key");
  return plain;
}

// JCEKS's PBEWithMD5AndTripleDES: an MD5 chain over each salt half derives
// the 3DES key and IV.
Result<std::string> RecoverJceksKey(std::string_view salt_in, long iterations, std::string_view encrypted,
                                    std::string_view password) {
  // The salt must split into two halves of four bytes. The upper limit on iterations bounds the
  // hashing a file can demand, and the lower one also catches the -1 that ASN1_INTEGER_get returns
  // on failure.
  if (salt_in.size() != 8 || iterations < 1 || iterations > 10'000'000) return NewError("keystore: bad JCEKS key parameters");
  std::string salt(salt_in);
  // Equal halves change the first one: Java's loop meant to reverse it and,
  // writing one index wrong, turns [a b c d] into [d a b d]; stores follow Java.
  if (salt.substr(0, 4) == salt.substr(4, 4)) salt = {salt[3], salt[0], salt[1], salt[3], salt[4], salt[5], salt[6], salt[7]};
  // Collects two MD5 results, 32 bytes in all: the first 24 are the 3DES key and the last 8 the
  // IV.
  std::string derived;
  for (int half = 0; half < 2; ++half) {
    std::string hashed = salt.substr(static_cast<size_t>(half) * 4, 4);
    // The first round hashes the four salt bytes with the password, later rounds the previous
    // 16-byte digest with the password.
    for (long i = 0; i < iterations; ++i) hashed = Digest("MD5", {hashed, password});
    derived += hashed;
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Leaves room for more than one extra cipher block. The string is cut to the n1 + n2 bytes
  // really written once decryption succeeds.
  std::string plain(encrypted.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, reinterpret_cast<const unsigned char*>(derived.data()),
                               reinterpret_cast<const unsigned char*>(derived.data() + 24)) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n1,
                              reinterpret_cast<const unsigned char*>(encrypted.data()), static_cast<int>(encrypted.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // A wrong password normally shows up as bad padding in the final step. Padding can also come out
  // right by chance; the bytes then still have to decode as a key in KeyBlockFromPkcs8.
  if (!ok) {
    ERR_clear_error();
    return NewError("keystore: wrong password for a JCEKS key");
  }
  plain.resize(static_cast<size_t>(n1 + n2));
  return plain;
}

// Unwraps the algorithm identifier and encrypted bytes, then chooses the decryption by the
// algorithm's OID. What comes back is the plain PKCS #8 encoding, not yet checked to be a key.
Result<std::string> RecoverJavaKey(std::string_view encrypted_info, std::string_view password) {
  const auto* p = reinterpret_cast<const unsigned char*>(encrypted_info.data());
  X509_SIG* sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(encrypted_info.size()));
  if (sig == nullptr) return NewError("keystore: bad protected key: " + TakeOpenSslErrors());
  const X509_ALGOR* alg = nullptr;
  const ASN1_OCTET_STRING* data = nullptr;
  // alg, data and the pointers taken from them belong to sig, so sig is freed only after
  // decryption. The result owns its own bytes.
  X509_SIG_get0(sig, &alg, &data);
  const ASN1_OBJECT* oid = nullptr;
  int param_type = 0;
  const void* param = nullptr;
  X509_ALGOR_get0(&oid, &param_type, &param, alg);
  char oid_text[64];
  OBJ_obj2txt(oid_text, sizeof oid_text, oid, 1);
  std::string_view bytes(reinterpret_cast<const char*>(data->data), static_cast<size_t>(data->length));
  // Starts out as the error for an unknown algorithm and is replaced when a branch below applies.
  // A JCEKS key whose parameters are not a sequence keeps this message.
  Result<std::string> plain = NewError(std::string("keystore: unsupported key protection ") + oid_text);
  if (oid_text == kJksKeyProtector) {
    plain = RecoverJksKey(bytes, password);
  } else if (oid_text == kJceksKeyProtector && param_type == V_ASN1_SEQUENCE) {
    const auto* seq = static_cast<const ASN1_STRING*>(param);
    const unsigned char* q = ASN1_STRING_get0_data(seq);
    PBEPARAM* pbe = d2i_PBEPARAM(nullptr, &q, ASN1_STRING_length(seq));
    if (pbe == nullptr) {
      plain = NewError("keystore: bad JCEKS key parameters");
    } else {
      plain = RecoverJceksKey(std::string_view(reinterpret_cast<const char*>(pbe->salt->data), static_cast<size_t>(pbe->salt->length)),
                              ASN1_INTEGER_get(pbe->iter), bytes, password);
      PBEPARAM_free(pbe);
    }
  }
  X509_SIG_free(sig);
  ERR_clear_error();
  return plain;
}

constexpr uint32_t kJksMagic = 0xFEEDFEED;
constexpr uint32_t kJceksMagic = 0xCECECECE;

Result<std::vector<PemBlock>> ReadJava(std::string_view data, std::string_view password) {
  const Error truncated = NewError("keystore: truncated Java keystore");
  // The least a store can hold is three four-byte header fields and the 20-byte digest at the end.
  // The check also keeps the subtraction below from wrapping.
  if (data.size() < 20 + 12) return truncated;
  // The whole store is covered by a SHA-1 over the password, a fixed
  // phrase and the contents.
  std::string_view body = data.substr(0, data.size() - 20);
  // Checked before any field is parsed, so a wrong password is reported as such and not as a
  // damaged entry.
  if (Digest("SHA1", {Utf16Be(password), "Mighty Aphrodite", body}) != data.substr(data.size() - 20)) {
    return NewError("keystore: Java keystore password incorrect or store tampered with");
  }
  JavaReader in(body);
  uint32_t magic, version, count;
  if (!in.U32(magic) || !in.U32(version) || !in.U32(count)) return truncated;
  if (version != 1 && version != 2) return NewError("keystore: unsupported Java keystore version");
  std::vector<PemBlock> out;
  // Reads one certificate at the current position. Version 2 stores put a type name before it,
  // version 1 stores do not, so reading the wrong layout would take one length for the other.
  auto read_cert = [&](std::vector<PemBlock>& into) -> Error {
    std::string_view type, der;
    if (version == 2 && !in.Utf(type)) return truncated;
    if (!in.Blob(der)) return truncated;
    if (version == 2 && type != "X.509") return NewError("keystore: unsupported certificate type");
    into.push_back(CertBlock(std::string(der)));
    return Error();
  };
  for (uint32_t i = 0; i < count; ++i) {
    // hi and lo are the halves of the entry's eight-byte creation date. Date and alias are read
    // merely to move past them.
    uint32_t tag, hi, lo;
    std::string_view alias;
    if (!in.U32(tag) || !in.Utf(alias) || !in.U32(hi) || !in.U32(lo)) return truncated;
    if (tag == 1) {
      std::string_view key;
      uint32_t chain;
      // The protected key precedes its chain in the store. It is held as a view while the
      // certificates are read, and decrypted after them.
      if (!in.Blob(key) || !in.U32(chain)) return truncated;
      // The certificates first, as every other store kind yields them.
      for (uint32_t c = 0; c < chain; ++c) {
        if (Error err = read_cert(out); !err.ok()) return err;
      }
      auto plain = RecoverJavaKey(key, password);
      if (!plain.ok()) return plain.error();
      auto kb = KeyBlockFromPkcs8(*plain);
      if (!kb.ok()) return kb.error();
      out.push_back(std::move(kb).value());
    } else if (tag == 2) {
      if (Error err = read_cert(out); !err.ok()) return err;
    } else {
      // JCEKS secret keys are serialized Java objects: no client
      // certificate store holds them.
      return NewError("keystore: unsupported Java keystore entry (tag " + std::to_string(tag) + ")");
    }
  }
  // In a JKS store the entries must fill the body exactly. The check does not apply to JCEKS.
  if (magic == kJksMagic && in.pos() != body.size()) return NewError("keystore: data after the last JKS entry");
  return out;
}

}  // namespace

// The Java magic is tested first, then the PEM marker, and DER takes whatever is left, including
// input shorter than four bytes. The marker may stand anywhere, so text ahead of the first PEM
// block does no harm.
Result<std::vector<PemBlock>> ReadKeystore(std::string_view data, std::string_view password) {
  ERR_clear_error();
  if (data.size() >= 4) {
    uint32_t magic = 0;
    for (int i = 0; i < 4; ++i) magic = (magic << 8) | static_cast<unsigned char>(data[static_cast<size_t>(i)]);
    if (magic == kJksMagic || magic == kJceksMagic) return ReadJava(data, password);
  }
  if (data.find("-----BEGIN ") != std::string_view::npos) return ReadPem(data, password);
  return ReadDer(data, password);
}

}  // namespace kopa::platform::x509
