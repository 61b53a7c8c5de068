/*
 * Turns DER and PEM input into owned OpenSSL objects and renders names, times and serial numbers
 * as Go's text. ParseName gathers a name's attributes, regroups them in Go's field order and hands
 * them to RdnSequenceString for the one-line form. LoadX509KeyPair reads two files and passes
 * their text to X509KeyPair, which collects the PEM blocks, parses the leaf through
 * ParseCertificate and checks it against the key. The one state shared between calls is the
 * certificate cache in ParseCertificateCached, guarded by its mutex. OpenSSL's error queue is
 * cleared before a parse so that a message speaks of that parse alone.
 */
#include "platform/x509/certificate.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "platform/base/errno_text.h"
#include "platform/gotext/utf8.h"
#include "platform/x509/pem.h"

namespace kopa::platform::x509 {

std::string LowerHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The loop variable is unsigned: as a signed char, a byte such as 0xc8 would shift to a negative
  // index into kDigits. Here it gives 12 and 8, so "c8".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

namespace {

// The NID of each attribute that Go's pkix.Name keeps in a field of its own,
// in the order Go writes them back into a sequence.
constexpr int kNamedAttributes[] = {NID_countryName,       NID_stateOrProvinceName, NID_localityName,
                                    NID_streetAddress,     NID_postalCode,          NID_organizationName,
                                    NID_organizationalUnitName, NID_commonName,     NID_serialNumber};

bool IsNamedAttribute(int nid) {
  for (int n : kNamedAttributes) {
    if (n == nid) return true;
  }
  return false;
}

const char* ShortTypeName(int nid) {
  switch (nid) {
    case NID_countryName: return "C";
    case NID_organizationName: return "O";
    case NID_organizationalUnitName: return "OU";
    case NID_commonName: return "CN";
    case NID_serialNumber: return "SERIALNUMBER";
    case NID_localityName: return "L";
    case NID_stateOrProvinceName: return "ST";
    case NID_streetAddress: return "STREET";
    case NID_postalCode: return "POSTALCODE";
    // A null result tells RdnSequenceString to write the attribute as its dotted OID and
    // hex-encoded value.
    default: return nullptr;
  }
}

// The attribute value as Go's parser turns it into a string: UCS-2 decoded,
// every other string type taken byte for byte.
std::string ValueText(const ASN1_STRING* value) {
  if (ASN1_STRING_type(value) == V_ASN1_BMPSTRING) {
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n < 0) return {};
    std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return out;
  }
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     static_cast<size_t>(ASN1_STRING_length(value)));
}

std::string ObjectText(const ASN1_OBJECT* obj) {
  char buf[128];
  // The last argument asks for the dotted number even when OpenSSL knows a name. The return value
  // is the full length needed, which can exceed the buffer, so the copy is capped at the 127
  // characters that fit before the terminator.
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  return n > 0 ? std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1)) : std::string();
}

// Go's asn1.Marshal of a string: PrintableString when every character allows
// it, else UTF8String.
std::string MarshalString(const std::string& s) {
  bool printable = true;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("'()+,-./:=? ").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) printable = false;
  }
  // DER tag 0x13 is PrintableString and 0x0c is UTF8String. An empty string counts as printable.
  std::string der(1, printable ? '\x13' : '\x0c');
  size_t len = s.size();
  // DER lengths below 128 take one byte. Longer ones take a byte of 0x80 plus the count of length
  // bytes, then the length in big-endian order: 300 becomes 82 01 2c.
  if (len < 0x80) {
    der.push_back(static_cast<char>(len));
  } else {
    std::string bytes;
    for (size_t l = len; l > 0; l >>= 8) bytes.insert(bytes.begin(), static_cast<char>(l & 0xff));
    der.push_back(static_cast<char>(0x80 | bytes.size()));
    der += bytes;
  }
  return der + s;
}

std::string EscapeValue(const std::string& value) {
  std::string out;
  size_t pos = 0;
  while (pos < value.size()) {
    size_t start = pos;
    auto [c, width] = gotext::DecodeRune(std::string_view(value).substr(pos));
    pos += width;
    bool escape = false;
    switch (c) {
      case ',': case '+': case '"': case '\\': case '<': case '>': case ';':
        escape = true;
        break;
      case ' ':
        escape = start == 0 || start == value.size() - 1;
        break;
      case '#':
        // A leading '#' would otherwise read as the start of a hex-encoded value, the form
        // RdnSequenceString writes for attributes without a short name.
        escape = start == 0;
        break;
      default:
        break;
    }
    if (escape) out.push_back('\\');
    gotext::AppendRune(out, c);
  }
  return out;
}

struct Attribute {
  int nid;
  std::string oid;
  std::string value;
};
using Rdn = std::vector<Attribute>;

// Writes the RDNs from last to first, joined by ",", while the attributes inside one RDN keep
// their order and are joined by "+". The sequence [C=US] [O=A, O=B] [CN=x] gives
// "CN=x,O=A+O=B,C=US".
std::string RdnSequenceString(const std::vector<Rdn>& rdns) {
  std::string s;
  for (size_t i = 0; i < rdns.size(); ++i) {
    if (i > 0) s += ",";
    const Rdn& rdn = rdns[rdns.size() - 1 - i];
    for (size_t j = 0; j < rdn.size(); ++j) {
      if (j > 0) s += "+";
      const Attribute& a = rdn[j];
      if (const char* type = ShortTypeName(a.nid)) {
        s += std::string(type) + "=" + EscapeValue(a.value);
      } else {
        s += a.oid + "=#" + LowerHex(MarshalString(a.value));
      }
    }
  }
  return s;
}

}  // namespace

Name ParseName(const X509_NAME* name) {
  Name out;
  std::vector<Attribute> all;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
    Attribute a{OBJ_obj2nid(obj), ObjectText(obj), ValueText(X509_NAME_ENTRY_get_data(e))};
    // Plain assignment lets a later common name replace an earlier one, whereas organizations
    // accumulate.
    if (a.nid == NID_commonName) out.common_name = a.value;
    if (a.nid == NID_organizationName) out.organization.push_back(a.value);
    all.push_back(std::move(a));
  }
  // Go prints its parsed fields in a fixed order, several values of one
  // field as one multi-valued RDN, after (that is, to the right of) any
  // attribute it has no field for.
  std::vector<Rdn> rdns;
  for (const Attribute& a : all) {
    // These go in first because RdnSequenceString reverses the sequence, which puts them at the
    // right end of the text. Each one stays an RDN of its own.
    if (!IsNamedAttribute(a.nid)) rdns.push_back({a});
  }
  for (int nid : kNamedAttributes) {
    Rdn rdn;
    for (const Attribute& a : all) {
      if (a.nid == nid) rdn.push_back(a);
    }
    // Go keeps one common name and one serial number.
    if ((nid == NID_commonName || nid == NID_serialNumber) && !rdn.empty()) rdn = {rdn.back()};
    // A last common name or serial number that is empty is dropped from the text, as if the
    // attribute were absent.
    if (nid == NID_commonName && out.common_name.empty()) rdn.clear();
    if (nid == NID_serialNumber && !rdn.empty() && rdn.back().value.empty()) rdn.clear();
    if (!rdn.empty()) rdns.push_back(std::move(rdn));
  }
  out.text = RdnSequenceString(rdns);
  return out;
}

Result<X509Ptr> ParseCertificate(std::string_view der) {
  ERR_clear_error();
  // d2i_X509 moves p past what it consumed. Comparing p with the end of the input afterwards finds
  // bytes that follow a well-formed certificate.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return NewError("x509: malformed certificate: " + TakeOpenSslErrors());
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return NewError("x509: trailing data");
  }
  return cert;
}

Result<std::shared_ptr<X509>> ParseCertificateCached(std::string_view der) {
  static constexpr size_t kCapacity = 4096;
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<X509>> cache;
  {
    // The key is the complete DER, so a hit means byte-identical input. The lock is released
    // before parsing, so that a slow parse does not hold up other threads. Two threads may
    // therefore parse the same certificate at once; emplace keeps the first entry and the other
    // thread still returns its own copy. Failures are not cached.
    std::lock_guard guard(mu);
    if (auto it = cache.find(std::string(der)); it != cache.end()) return it->second;
  }
  auto cert = ParseCertificate(der);
  if (!cert.ok()) return cert.error();
  // Fill the lazily computed fields now, while no other thread sees it.
  X509_get_extension_flags(cert->get());
  std::shared_ptr<X509> shared(cert->release(), X509Free());
  std::lock_guard guard(mu);
  // A full cache is emptied as a whole instead of evicting single entries. Certificates already
  // handed out stay alive through their shared_ptr.
  if (cache.size() >= kCapacity) cache.clear();
  cache.emplace(std::string(der), shared);
  return shared;
}

std::string CertificateDer(X509* cert) {
  // The first call measures and the second writes. i2d_X509 advances the pointer it is given,
  // hence the separate p. A failed measurement gives an empty string.
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return {};
  std::string der(static_cast<size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &p);
  return der;
}

Time TimeOf(const ASN1_TIME* t) {
  struct tm tm {};
  // A missing or unreadable time becomes a default Time, so callers get no error to tell the two
  // apart.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return Time();
  // timegm reads the fields as UTC; mktime would shift the result by the host's time zone.
  return Time::FromUnix(timegm(&tm));
}

std::string SerialBytesHex(const ASN1_INTEGER* serial) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  if (bn == nullptr) return {};
  // BN_num_bytes is 0 for zero, which yields the empty string. BN_bn2bin writes the magnitude, so
  // a negative number loses its sign here and SerialHex puts it back.
  std::string bytes(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(bn);
  return LowerHex(bytes);
}

std::string SerialHex(const ASN1_INTEGER* serial) {
  std::string hex = SerialBytesHex(serial);
  // Whole bytes can start with a zero digit that "%x" would not print: the number 10 arrives as
  // "0a" and leaves as "a", and -10 as "-a". Zero arrives empty, finds no digit and becomes "0".
  size_t first = hex.find_first_not_of('0');
  hex = first == std::string::npos ? "0" : hex.substr(first);
  if (ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER) hex.insert(0, "-");
  return hex;
}

Result<std::string> ReadFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return PathError("open", path, errno);
  std::string data;
  char buf[16384];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  bool failed = std::ferror(f) != 0;
  // errno is saved before fclose, which may overwrite it.
  int err = errno;
  std::fclose(f);
  if (failed) return PathError("read", path, err);
  return data;
}

namespace {

// Go's print form of a string slice: two types give "[A B]", none gives "[]".
std::string TypeList(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) out += (i ? " " : "") + types[i];
  return out + "]";
}

}  // namespace

Result<KeyPair> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  KeyPair pair;
  std::vector<std::string> skipped;
  for (auto& block : PemDecodeAll(cert_pem)) {
    if (block.type == "CERTIFICATE") {
      // The PEM text is encoded anew from type and bytes, so text between the input's blocks is
      // not carried over. It must run before the next line moves the bytes away.
      pair.cert_pem += PemEncode(block.type, block.bytes);
      pair.chain_der.push_back(std::move(block.bytes));
    } else {
      skipped.push_back(block.type);
    }
  }
  if (pair.chain_der.empty()) {
    // Three different messages: no PEM at all, a lone private key (the two inputs were probably
    // swapped), or other block types, which are listed.
    if (skipped.empty()) return NewError("tls: failed to find any PEM data in certificate input");
    if (skipped.size() == 1 && skipped[0].ends_with("PRIVATE KEY")) {
      return NewError("tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM "
                      "inputs may have been switched");
    }
    return NewError("tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of "
                    "the following types: " + TypeList(skipped));
  }

  skipped.clear();
  std::optional<PemBlock> key_block;
  for (auto& block : PemDecodeAll(key_pem)) {
    // Accepts "PRIVATE KEY" and prefixed forms such as "RSA PRIVATE KEY" or "EC PRIVATE KEY". The
    // first match ends the search, so later blocks are not looked at.
    if (block.type == "PRIVATE KEY" || block.type.ends_with(" PRIVATE KEY")) {
      key_block = std::move(block);
      break;
    }
    skipped.push_back(block.type);
  }
  if (!key_block) {
    if (skipped.empty()) return NewError("tls: failed to find any PEM data in key input");
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
      return NewError("tls: found a certificate rather than a key in the PEM for the private key");
    }
    return NewError("tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping "
                    "PEM blocks of the following types: " + TypeList(skipped));
  }

  // Only the first certificate is parsed, because the key has to match that one. The rest of the
  // chain stays as raw DER, and a malformed certificate further along raises no error here.
  auto leaf = ParseCertificate(pair.chain_der.front());
  if (!leaf.ok()) return leaf.error();
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(key_block->bytes.data());
  PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_block->bytes.size())));
  if (!key) {
    ERR_clear_error();
    return NewError("tls: failed to parse private key");
  }
  // EVP_PKEY_eq returns 0 for different keys and negative values for different key types or
  // unsupported comparisons. Testing for 1 treats them all as a mismatch.
  if (EVP_PKEY_eq(X509_get0_pubkey(leaf->get()), key.get()) != 1) {
    ERR_clear_error();
    return NewError("tls: private key does not match public key");
  }
  pair.key_pem = PemEncode(key_block->type, key_block->bytes);
  pair.leaf = std::shared_ptr<X509>(leaf->release(), X509Free());
  pair.key = std::shared_ptr<EVP_PKEY>(key.release(), PkeyFree());
  return pair;
}

Result<KeyPair> LoadX509KeyPair(const std::string& cert_file, const std::string& key_file) {
  // The certificate file is read first, so its error is the one reported when neither file can be
  // read.
  auto cert = ReadFile(cert_file);
  if (!cert.ok()) return cert.error();
  auto key = ReadFile(key_file);
  if (!key.ok()) return key.error();
  return X509KeyPair(*cert, *key);
}

}  // namespace kopa::platform::x509
