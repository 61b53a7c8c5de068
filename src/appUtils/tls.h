// The TLS settings of the controller's listeners and outbound clients, as the
// flags give them, turned into the HTTP server's and client's configurations.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "crl/crl.h"
#include "platform/base/result.h"
#include "platform/http/client.h"
#include "platform/http/server.h"

namespace kopa::appUtils {

// The server side of one listener.
struct ServerTLSConfig {
  std::string CertPath = {};     // PEM certificate (chain)
  std::string CertKeyPath = {};  // PEM private key
  std::string CAFilePath = {};   // PEM CA certificates for client certificates
  std::string CRLFile = {};      // PEM certificate revocation list
  bool AuthenticateClients = false;
  std::string MinTLSVersion = {};  // "tls_1.0" ... "tls_1.3", any case; "" = default
  std::string MaxTLSVersion = {};
  std::vector<std::string> CipherSuitNames = {};
};

// The client side: extra roots, a client certificate, verification.
struct TLSCerts {
  bool UseTLS = false;  // decided by the callers, not read here
  std::string RootCert = {};
  std::string ClientKeyStore = {};
  std::string KeyStorePass = {};
  std::string ClientCert = {};
  std::string ClientCertKey = {};
  std::string CACert = {};
  bool SkipTLSVerification = false;
};

// The listener's TLS configuration. Bad input ends the process (FATAL). With
// a CA file and client authentication on, clients may present a certificate,
// which must verify against the system roots plus the CA file and pass the
// revocation list when one is given; the client-certificate authenticator
// for the CA file is then registered in the authenticator chain.
platform::http::ServerTlsConfig SetTLS(const ServerTLSConfig& config);

// The revocation check of the list in crlFile, whose signer is among the
// certificates of caPem. A list that cannot be read or loaded ends the
// process (FATAL).
crl::PeerCheck RevocationCheck(const std::string& crlFile, std::string_view caPem);

// The outbound clients' TLS configuration.
Result<platform::http::ClientTlsConfig> TLSClientConfiguration(const TLSCerts& certs);

// Adds the certificates of a PEM file to the client's roots: a read failure
// is returned as it is, a file without a usable certificate fails with
// "could not add <path> to Root Certificates".
Error appendRootCert(const std::string& path, platform::http::ClientTlsConfig& pool);

}  // namespace kopa::appUtils
