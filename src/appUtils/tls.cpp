/*
 * Turns the settings of a listener or an outbound client into the HTTP library's TLS
 * configurations, checking the files it uses on the way. SetTLS, the server side, ends the process
 * on bad input, whereas TLSClientConfiguration hands the error back to its caller. Certificate
 * files are passed on as paths after a trial load, except the client's own certificate and key,
 * which go in as PEM text. SetTLS also has a lasting side effect: with client authentication on
 * and a CA file given, it adds an authenticator to the process-wide chain.
 */
#include "appUtils/tls.h"

#include <openssl/ssl.h>

#include <iostream>

#include "auth/authentication/authenticator/authenticator.h"
#include "auth/authentication/authenticators/clientCert/clientCert.h"
#include "crl/crl.h"
#include "klog/klog.h"
#include "platform/gotext/print.h"
#include "platform/x509/certificate.h"
#include "platform/x509/pem.h"
#include "tls_helper/tls_helper.h"
#include "utils/tls_names.h"

namespace kopa::appUtils {

namespace http = platform::http;
namespace x509 = platform::x509;

namespace {

// Whether the PEM text holds a certificate Go's CertPool.AppendCertsFromPEM
// would add: a CERTIFICATE block without headers that parses.
bool HasUsableCertificate(std::string_view pem) {
  // One good certificate is enough. Other blocks and certificates that fail to parse are passed
  // over, so a file with only a private key gives false.
  for (const auto& block : x509::PemDecodeAll(pem)) {
    if (block.type == "CERTIFICATE" && block.headers.empty() && x509::ParseCertificate(block.bytes).ok()) return true;
  }
  return false;
}

http::TlsVersion VersionOf(uint16_t code) {
  // The codes are the protocol numbers of the handshake, so 0x0303 is TLS 1.2. Whatever is not
  // listed becomes TLS 1.3, so callers must pass a code they have already checked.
  switch (code) {
    case 0x0301: return http::TlsVersion::kTls10;
    case 0x0302: return http::TlsVersion::kTls11;
    case 0x0303: return http::TlsVersion::kTls12;
    default: return http::TlsVersion::kTls13;
  }
}

std::string Join(const std::vector<std::string>& names, const char* sep) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i ? sep : "") + names[i];
  return out;
}

http::TlsVersion ParseVersion(const std::string& name) {
  auto code = utils::TLSVersionToCode(name);
  // An unknown name logs the accepted ones and then ends the process in Fatal, so the dereference
  // below is reached only with a value.
  if (!code.ok()) {
    klog::Error("Could not configure TLS Version, options are: ", Join(utils::GetTLSVersions(), ", "));
    klog::Fatal(code.error().Message());
  }
  return VersionOf(*code);
}

// The OpenSSL names of the suites with these IANA ids; TLS 1.3 suites are
// configured apart from this list and are left out.
std::string OpenSslCipherList(const std::vector<uint16_t>& ids) {
  // SSL_CIPHER_find looks suites up through an SSL object, so a context and a connection are made
  // for the lookup alone.
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  SSL* ssl = SSL_new(ctx);
  std::string list;
  for (uint16_t id : ids) {
    // The high byte marks the TLS 1.3 suites: 4865 is 0x1301 and is skipped, while 49196 is 0xC02C
    // and is looked up as the bytes C0 2C. An id OpenSSL does not know adds nothing to the list.
    if (id >> 8 == 0x13) continue;
    const unsigned char bytes[2] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id & 0xff)};
    if (const SSL_CIPHER* c = SSL_CIPHER_find(ssl, bytes)) list += (list.empty() ? "" : ":") + std::string(SSL_CIPHER_get_name(c));
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return list;
}

}  // namespace

http::ServerTlsConfig SetTLS(const ServerTLSConfig& config) {
  // The pair is loaded only to prove that it parses and that the key fits the certificate; the
  // configuration below carries the paths.
  if (auto pair = x509::LoadX509KeyPair(config.CertPath, config.CertKeyPath); !pair.ok()) {
    klog::Info("Could not set up tls from given cert files");
    klog::Fatal(pair.error().Message());
  }
  http::ServerTlsConfig tls;
  tls.cert_file = config.CertPath;
  tls.key_file = config.CertKeyPath;
  tls.client_ca_system_roots = true;
  if (!config.MinTLSVersion.empty()) {
    tls.min_version = ParseVersion(config.MinTLSVersion);
    if (tls.min_version == http::TlsVersion::kTls10 || tls.min_version == http::TlsVersion::kTls11) {
      klog::Warning("min-tls-version ", config.MinTLSVersion,
                    ": TLS 1.0 and 1.1 handshakes fail at OpenSSL's default security level; clients need TLS 1.2");
    }
  }
  if (!config.MaxTLSVersion.empty()) tls.max_version = ParseVersion(config.MaxTLSVersion);
  if (!config.CipherSuitNames.empty()) {
    std::cout << gotext::Sprint("Setting cipher suits ", config.CipherSuitNames) << std::endl;
    auto [ids, err] = utils::TLSCipherSuitesNamesToCodes(config.CipherSuitNames);
    if (!err.ok()) {
      klog::Error("Could not configure TLS Ciphers, options are: ", Join(utils::GetTLSCipherSuitesNames(), ", "));
      klog::Fatal(err.Message());
    }
    std::cout << gotext::Sprint("selectedSuites ", ids) << std::endl;
    tls.cipher_list = OpenSslCipherList(ids);
    tls.prefer_server_ciphers = true;
  }
  // Everything below concerns client certificates. Returning here leaves client_auth at its
  // default and opens neither the CA file nor the revocation list.
  if (config.CAFilePath.empty() || !config.AuthenticateClients) return tls;

  klog::Info("Adding ", config.CAFilePath, " to root CA");
  auto ca = x509::ReadFile(config.CAFilePath);
  if (!ca.ok()) klog::Fatal(ca.error().Message());
  if (!HasUsableCertificate(*ca)) klog::Fatal("Could not add ca certificate");
  tls.client_ca_files = {config.CAFilePath};
  // Lets a certificate of the CA file anchor a chain without being self-signed, so a file with
  // only the intermediate is enough.
  tls.client_ca_partial_chain = true;
  if (!config.CRLFile.empty()) tls.verify_peer = RevocationCheck(config.CRLFile, *ca);
  // The handshake trusts the system's roots as well; the authenticator
  // accepts certificates of the CA file only.
  auto clientCert = auth::clientCert::Authenticator::New(*ca);
  if (!clientCert.ok()) klog::Fatal(clientCert.error().Message());
  // Each call that gets this far appends one more authenticator to the shared chain, whose
  // Register throws once 16 are in it.
  auth::authenticator::GetInstance().Register(std::move(clientCert).value());
  tls.client_auth = http::ClientAuth::kVerifyIfGiven;
  return tls;
}

crl::PeerCheck RevocationCheck(const std::string& crlFile, std::string_view caPem) {
  auto list = x509::ReadFile(crlFile);
  if (!list.ok()) klog::Fatalf("Failed to read certificate revocation list %s: %s", crlFile, list.error().Message());
  auto check = crl::NewCRLHandler(*list, caPem);
  if (!check.ok()) klog::Fatalf("Failed to load certificate revocation list %s: %s", crlFile, check.error().Message());
  return std::move(check).value();
}

// The path is added only after both checks, so a failed call leaves the pool as it was.
Error appendRootCert(const std::string& path, http::ClientTlsConfig& pool) {
  auto pem = x509::ReadFile(path);
  if (!pem.ok()) return pem.error();
  if (!HasUsableCertificate(*pem)) return NewError(gotext::Sprintf("could not add %v to Root Certificates", path));
  pool.ca_files.push_back(path);
  return Error();
}

Result<http::ClientTlsConfig> TLSClientConfiguration(const TLSCerts& certs) {
  http::ClientTlsConfig tls;
  tls.use_system_roots = true;
  // RootCert goes in before CACert, and the first file that fails ends the whole configuration
  // with its error.
  for (const std::string* path : {&certs.RootCert, &certs.CACert}) {
    if (path->empty()) continue;
    if (Error err = appendRootCert(*path, tls); !err.ok()) return err;
  }
  if (!certs.ClientKeyStore.empty() && !certs.KeyStorePass.empty()) {
    auto cert = tls_helper::BuildCertificate(certs.ClientKeyStore, certs.KeyStorePass);
    if (!cert.ok()) return cert.error();
    auto pair = cert.value()->Get();
    tls.cert_pem = pair->cert_pem;
    tls.key_pem = pair->key_pem;
  }
  // The pair is loaded even when the keystore has already given a certificate, so a key that does
  // not match is an error in either case.
  if (!certs.ClientCert.empty() && !certs.ClientCertKey.empty()) {
    auto pair = x509::LoadX509KeyPair(certs.ClientCert, certs.ClientCertKey);
    if (!pair.ok()) return pair.error();
    if (tls.cert_pem.empty()) {
      tls.cert_pem = pair->cert_pem;
      tls.key_pem = pair->key_pem;
    } else {
      // The HTTP client presents one certificate; the keystore's comes first.
      klog::Warning("client certificate ", certs.ClientCert, " not used: the keystore ", certs.ClientKeyStore,
                    " already gives one");
    }
  }
  tls.insecure_skip_verify = certs.SkipTLSVerification;
  return tls;
}

}  // namespace kopa::appUtils
