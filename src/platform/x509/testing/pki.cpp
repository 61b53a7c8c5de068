/*
 * Makes throwaway keys, certificates and revocation lists with OpenSSL and lays a standard set of
 * them out as PEM files. Issue generates a key, fills in an X509 from the spec, signs it with the
 * issuer's key or its own, and returns the result as object, DER and PEM; MakeCrlDer does the like
 * for a list. The Fixture constructor chains these calls, so an issuer has to exist before what it
 * signs, and then writes the files. Steps wrapped in Check throw with OpenSSL's queued errors.
 */
#include "platform/x509/testing/pki.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

#include "platform/x509/pem.h"

namespace kopa::platform::x509::testing {

namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test pki: ") + what + ": " + TakeOpenSslErrors());
}

// The null check comes before the pointer is wrapped, so a failed generation throws and no empty
// key is passed on. PkeyFree as deleter lets copies of an Issued share one key.
std::shared_ptr<EVP_PKEY> NewKey(KeyType type) {
  EVP_PKEY* key = type == KeyType::kRsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  Check(key != nullptr, "key generation");
  return std::shared_ptr<EVP_PKEY>(key, PkeyFree());
}

// Builds the extension from OpenSSL's configuration syntax. The context names both certificates
// because values such as "hash" and "keyid:always" are computed from them, so whatever they read
// must be set beforehand. X509_add_ext stores a copy, at the end for -1, and ext is therefore
// freed here.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::string Der(X509* cert) { return CertificateDer(cert); }

// With no cipher and no password the key is written as unencrypted PKCS #8. data points into the
// BIO's own buffer, so the text is copied before BIO_free.
std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// The random start is drawn once per process and counted up atomically, so serials do not repeat
// within a run. The shift keeps 48 bits, and the OR rules out zero, which CertSpec reserves for
// "pick one": r = 0 starts at 0x1000, followed by 0x1001.
uint64_t NextSerial() {
  static std::atomic<uint64_t> next{[] {
    uint64_t r = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
    return (r >> 16) | 0x1000;
  }()};
  return next++;
}

void SetTime(ASN1_TIME* field, Time t) { Check(ASN1_TIME_set(field, static_cast<time_t>(t.Unix())) != nullptr, "time"); }

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

Issued Issue(const CertSpec& spec, const Issued* issuer) {
  Issued out;
  out.key = NewKey(spec.key_type);
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), spec.serial ? spec.serial : NextSerial());
  // X509_gmtime_adj adds seconds to the current time; the defaults run from -3600 to 2592000, an
  // hour ago to 30 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.not_before.count());
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.not_after.count());
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const auto& o : spec.organizations) {
    // The final -1, -1, 0 mean: measure the string, append at the end, start a new name component.
    // Two organizations thus become two separate O entries in the order given.
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(o.c_str()), -1, -1, 0);
  }
  if (!spec.common_name.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0);
  }
  X509* issuer_cert = issuer ? issuer->cert.get() : cert.get();
  EVP_PKEY* signing_key = issuer ? issuer->key.get() : out.key.get();
  // Copies the issuer's subject as it stands now. When self-signed that is this certificate's own
  // subject, so the name entries above have to be in place first.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert));
  // Must precede the subject key identifier, whose "hash" is taken over this public key.
  X509_set_pubkey(cert.get(), out.key.get());
  AddExt(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
  // Reads the subject key identifier of the issuer, which Issue puts into each certificate it
  // makes. A self-signed certificate goes without this extension.
  if (issuer) AddExt(cert.get(), issuer_cert, NID_authority_key_identifier, "keyid:always");
  if (spec.is_ca) {
    AddExt(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), issuer_cert, NID_key_usage, spec.crl_sign ? "critical,keyCertSign,cRLSign" : "critical,keyCertSign");
  } else {
    AddExt(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), issuer_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    switch (spec.ext_usage) {
      case ExtUsage::kNone: break;
      case ExtUsage::kClient: AddExt(cert.get(), issuer_cert, NID_ext_key_usage, "clientAuth"); break;
      case ExtUsage::kServer: AddExt(cert.get(), issuer_cert, NID_ext_key_usage, "serverAuth"); break;
      case ExtUsage::kClientAndServer:
        AddExt(cert.get(), issuer_cert, NID_ext_key_usage, "serverAuth,clientAuth");
        break;
    }
  }
  std::string san;
  for (const auto& d : spec.dns_names) san += (san.empty() ? "" : ",") + ("DNS:" + d);
  for (const auto& ip : spec.ip_addresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
  if (!san.empty()) AddExt(cert.get(), issuer_cert, NID_subject_alt_name, san);
  // Signing comes after the last change, because the signature covers all fields and extensions.
  // X509_sign returns the signature's length, or 0 on failure.
  Check(X509_sign(cert.get(), signing_key, EVP_sha256()) > 0, "signing");
  out.der = Der(cert.get());
  out.cert_pem = PemEncode("CERTIFICATE", out.der);
  out.key_pem = KeyPem(out.key.get());
  out.cert = std::shared_ptr<X509>(cert.release(), X509Free());
  return out;
}

std::string MakeCrlDer(const CrlSpec& spec, const Issued& issuer) {
  CrlPtr crl(X509_CRL_new());
  // The encoded value 1 stands for version 2, the version that allows extensions such as the list
  // number.
  X509_CRL_set_version(crl.get(), 1);
  X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer.cert.get()));
  // One time object serves all date fields, as the setters below take copies; it is freed once
  // after the loop.
  ASN1_TIME* t = ASN1_TIME_new();
  SetTime(t, spec.this_update);
  X509_CRL_set1_lastUpdate(crl.get(), t);
  if (spec.next_update) {
    SetTime(t, *spec.next_update);
    X509_CRL_set1_nextUpdate(crl.get(), t);
  }
  for (uint64_t serial : spec.revoked_serials) {
    X509_REVOKED* r = X509_REVOKED_new();
    ASN1_INTEGER* s = ASN1_INTEGER_new();
    ASN1_INTEGER_set_uint64(s, serial);
    X509_REVOKED_set_serialNumber(r, s);
    SetTime(t, spec.this_update);
    X509_REVOKED_set_revocationDate(r, t);
    // Ownership of r passes to the list, so r is not freed here, unlike s, which was only copied.
    X509_CRL_add0_revoked(crl.get(), r);
    ASN1_INTEGER_free(s);
  }
  ASN1_TIME_free(t);
  if (spec.number) {
    ASN1_INTEGER* n = ASN1_INTEGER_new();
    ASN1_INTEGER_set_uint64(n, *spec.number);
    X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, n, 0, 0);
    ASN1_INTEGER_free(n);
  }
  // Orders the entries by serial. The order is part of the signed bytes, so this must happen
  // before signing.
  X509_CRL_sort(crl.get());
  Check(X509_CRL_sign(crl.get(), issuer.key.get(), EVP_sha256()) > 0, "signing the list");
  // The first call only measures. The second writes and moves its pointer past the end, hence the
  // separate p.
  int len = i2d_X509_CRL(crl.get(), nullptr);
  std::string der(static_cast<size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_CRL(crl.get(), &p);
  return der;
}

std::string MakeCrlPem(const CrlSpec& spec, const Issued& issuer) {
  return PemEncode("X509 CRL", MakeCrlDer(spec, issuer));
}

// The folder must exist already, since opening a file stream creates no directories.
Fixture::Fixture(std::string folder) : dir(std::move(folder)) {
  using std::chrono::hours;
  root = Issue({.common_name = "Kopa Test Root", .organizations = {"Kopa"}, .is_ca = true, .ext_usage = ExtUsage::kNone});
  intermediate = Issue({.common_name = "Kopa Test Intermediate", .is_ca = true, .ext_usage = ExtUsage::kNone}, &root);
  client = Issue({.common_name = "alice", .organizations = {"dev", "ops"}}, &intermediate);
  expired = Issue({.common_name = "old", .not_before = -hours(48), .not_after = -hours(24)}, &intermediate);
  server_only = Issue({.common_name = "svc", .ext_usage = ExtUsage::kServer}, &intermediate);
  revoked = Issue({.common_name = "mallory", .organizations = {"dev"}}, &intermediate);
  no_cn = Issue({.organizations = {"dev"}}, &intermediate);
  server = Issue({.common_name = "127.0.0.1", .ext_usage = ExtUsage::kServer, .dns_names = {"localhost"},
                  .ip_addresses = {"127.0.0.1"}},
                 &root);
  rogue_ca = Issue({.common_name = "Rogue CA", .is_ca = true, .ext_usage = ExtUsage::kNone});
  rogue_client = Issue({.common_name = "alice", .organizations = {"admins"}}, &rogue_ca);

  WriteText(Path("root.pem"), root.cert_pem);
  WriteText(Path("intermediate.pem"), intermediate.cert_pem);
  WriteText(Path("ca-bundle.pem"), root.cert_pem + intermediate.cert_pem);
  WriteText(Path("rogue-ca.pem"), rogue_ca.cert_pem);
  struct Leaf {
    const char* name;
    const Issued& issued;
  };
  // The same intermediate is appended for each leaf, so the chain files of server, signed by the
  // root, and rogue-client, signed by the rogue CA, carry a certificate that is not their issuer.
  for (const Leaf& leaf : {Leaf{"client", client}, {"expired", expired}, {"server-only", server_only},
                           {"revoked", revoked}, {"no-cn", no_cn}, {"server", server}, {"rogue-client", rogue_client}}) {
    std::string name = leaf.name;
    WriteText(Path(name + ".pem"), leaf.issued.cert_pem);
    WriteText(Path(name + "-key.pem"), leaf.issued.key_pem);
    WriteText(Path(name + "-chain.pem"), leaf.issued.cert_pem + intermediate.cert_pem);
  }
  Time now = Time::FromSys(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  uint64_t revoked_serial = ASN1_INTEGER_get(X509_get0_serialNumber(revoked.cert.get()));
  WriteText(Path("crl.pem"), MakeCrlPem({.revoked_serials = {revoked_serial},
                                         .this_update = now.Add(-hours(1)),
                                         .next_update = now.Add(hours(24)),
                                         .number = 7},
                                        intermediate));
  // Lists the same serial, but under the root's name and signature, while the certificate bearing
  // it was issued by the intermediate. Serials count per issuer, so a match on the number alone
  // proves nothing.
  WriteText(Path("crl-root.pem"), MakeCrlPem({.revoked_serials = {revoked_serial},
                                              .this_update = now.Add(-hours(1)),
                                              .next_update = now.Add(hours(24))},
                                             root));
  WriteText(Path("crl-expired.pem"), MakeCrlPem({.revoked_serials = {revoked_serial},
                                                 .this_update = now.Add(-hours(48)),
                                                 .next_update = now.Add(-hours(24))},
                                                intermediate));
  WriteText(Path("crl-no-next.pem"),
            MakeCrlPem({.revoked_serials = {revoked_serial}, .this_update = now.Add(-hours(1))}, intermediate));
}

}  // namespace kopa::platform::x509::testing
