// The cost of the certificate and provider checks, each as a ratio to the
// OpenSSL primitive it is built on, measured in the same run:
//   ID-token verifications per second (RS256, ES256; signature and claims)
//     against `openssl speed` verifications of RSA-2048 and P-256;
//   an authentication whose access token is cached against RSA-2048
//     verifications;
//   one client-certificate authentication against one X509_verify_cert of
//     the same chain.
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/authentication/authenticators/clientCert/clientCert.h"
#include "auth/authentication/authenticators/openIdConnect/openIdConnect.h"
#include "klog/klog.h"
#include "platform/x509/testing/pki.h"
#include "standin_process.h"
#include "support/subprocess.h"

namespace kopa::bench {
namespace {

namespace http = platform::http;
namespace oidc = auth::openIdConnect;

// Operations per second of fn, run for about the given time.
double Rate(const std::function<void()>& fn, std::chrono::milliseconds duration = std::chrono::milliseconds(1500)) {
  using Clock = std::chrono::steady_clock;
  // These 50 calls run before the clock starts, so costs met only on the first calls stay out of
  // the rate.
  for (int i = 0; i < 50; ++i) fn();  // warm-up
  auto start = Clock::now();
  int64_t n = 0;
  // The clock is read once per 64 calls, which keeps its own cost small beside a fast fn. The loop
  // can stop only between batches, so a run may last longer than duration.
  while (Clock::now() - start < duration) {
    for (int i = 0; i < 64; ++i) fn();
    n += 64;
  }
  // The elapsed time is measured again because the last batch ends past duration and n counts it.
  // With batches of 0.4 s and a duration of 1.5 s, four batches run: 256 calls in 1.6 s give
  // 160/s, where dividing by 1.5 would give about 171/s.
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(n) / secs;
}

// The "verify/s" column of `openssl speed` for one line of its table.
double OpensslVerifyRate(const std::string& out, const std::string& line_marker) {
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // The first line that contains the marker decides the result; later matches are not looked at.
    if (line.find(line_marker) == std::string::npos) continue;
    std::istringstream fields(line);
    std::string word, last;
    while (fields >> word) last = word;
    return std::strtod(last.c_str(), nullptr);
  }
  // 0 means that no line held the marker. strtod also gives 0 for a word that is not a number, so
  // Main's check for <= 0 covers both cases.
  return 0;
}

int Main() {
  klog::Info("certificate and provider benchmark");
  kopa::testing::TempDir dir;

  auto speed = kopa::testing::RunProgram({"openssl", "speed", "-seconds", "2", "rsa2048", "ecdsap256"}, "", {},
                                         std::chrono::seconds(120));
  const double rsa_verify = OpensslVerifyRate(speed.out, "rsa 2048 bits");
  const double p256_verify = OpensslVerifyRate(speed.out, "(nistp256)");
  // Both figures are divisors below, so a zero must not get past this point.
  if (rsa_verify <= 0 || p256_verify <= 0) {
    std::fprintf(stderr, "cannot read openssl speed's figures:\n%s\n%s\n", speed.out.c_str(), speed.err.c_str());
    return 1;
  }

  // The authenticator below is given the same secret literal; change the two together.
  kopa::testing::OidcStandin standin("bench-client-secret", dir.path() + "/standin.log");
  if (!standin.ok()) {
    std::fprintf(stderr, "the provider stand-in did not start\n");
    return 1;
  }
  auto client = std::shared_ptr<const http::Client>(http::Client::New({}).value());
  // The lambda holds its own shared_ptr, so the HTTP client lives as long as any copy of plain.
  oidc::DoFunc plain = [client](http::ClientRequest r) { return client->Do(std::move(r)); };
  auto a = oidc::NewAuthenticator({.ProviderUrl = standin.issuer(),
                                   .ClientID = kopa::testing::OidcStandin::kClientId,
                                   .ClientSecret = "bench-client-secret"},
                                  {.provider_client = plain, .introspection_client = plain})
               .value();
  nlohmann::json claims = {{"sub", "user-1"}, {"name", "alice"}, {"groups", {"dev"}}};
  nlohmann::json rs = standin.Mint(claims);
  nlohmann::json es = standin.Mint(claims, {{"id_token", "es256"}});
  const std::string rs_token = rs["id_token"], es_token = es["id_token"];
  // Rate's callers discard the result, so a rejected token would be timed as if it had verified.
  // Each token is therefore checked once before timing.
  if (!a->validateIdToken(rs_token).ok() || !a->validateIdToken(es_token).ok()) {
    std::fprintf(stderr, "the minted ID tokens do not verify\n");
    return 1;
  }
  const double rs256 = Rate([&] { (void)a->validateIdToken(rs_token); });
  const double es256 = Rate([&] { (void)a->validateIdToken(es_token); });

  http::Request cached_request = http::NewRequest("GET", "/api/v1/vm");
  cached_request.header.Set("Authorization", "Bearer " + rs["access_token"].get<std::string>());
  cached_request.header.Set("Cookie", "id_token=" + rs_token);
  // A call can succeed and still yield no user, so both are tested. The timed calls then repeat
  // this same request, with an access token the authenticator has already met.
  if (auto user = a->Authenticate(cached_request); !user.ok() || !*user) {
    std::fprintf(stderr, "the minted access token does not authenticate\n");
    return 1;
  }
  const double cached = Rate([&] { (void)a->Authenticate(cached_request); });

  platform::x509::testing::Fixture pki(dir.path());
  auto cert_auth = auth::clientCert::Authenticator::New(pki.root.cert_pem).value();
  http::Request cert_request = http::NewRequest("GET", "/api/v1/vm");
  auto tls = std::make_shared<http::TlsState>();
  // The leaf comes first, then its issuer. The root is left out because the authenticator already
  // holds it as its trust anchor.
  tls->peer_certificates = {pki.client.der, pki.intermediate.der};
  cert_request.tls = tls;
  const double cert_check = Rate([&] { (void)cert_auth->Authenticate(cert_request); });
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, pki.root.cert.get());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The push stores the bare pointer without taking a reference, so pki still owns the certificate
  // and must outlive the stack.
  sk_X509_push(untrusted, pki.intermediate.cert.get());
  const double chain_verify = Rate([&] {
    // A context serves one verification, so each call makes and frees its own, and that cost is
    // part of the measured rate.
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, pki.client.cert.get(), untrusted);
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT);
    // Only 1 means a verified chain. A failure ends the program, since it would otherwise count as
    // a verification.
    if (X509_verify_cert(ctx) != 1) std::abort();
    X509_STORE_CTX_free(ctx);
  });
  // This frees the stack alone; sk_X509_pop_free would also release the intermediate that pki
  // owns.
  sk_X509_free(untrusted);
  X509_STORE_free(store);

  const double rs_ratio = rs256 / rsa_verify, es_ratio = es256 / p256_verify, cached_ratio = cached / rsa_verify;
  // Both values are rates, so the ratio of times is the inverse ratio of rates: 10000 chain
  // verifications/s against 8000 checks/s means one check costs 1.25 verifications.
  const double cert_cost = chain_verify / cert_check;  // time of one check in chain verifications
  std::printf("openssl speed: RSA-2048 verify %.0f/s, P-256 verify %.0f/s\n", rsa_verify, p256_verify);
  std::printf("ID token RS256: %.0f/s = %.2fx RSA-2048 verify (target >= 0.5)\n", rs256, rs_ratio);
  std::printf("ID token ES256: %.0f/s = %.2fx P-256 verify (target >= 0.5)\n", es256, es_ratio);
  std::printf("cached access token: %.0f/s = %.1fx RSA-2048 verify (target >= 10)\n", cached, cached_ratio);
  std::printf("client certificate: %.0f/s, chain verification %.0f/s: one check costs %.2f chain verifications "
              "(target <= 1.5)\n",
              cert_check, chain_verify, cert_cost);

  nlohmann::ordered_json out = {
      {"openssl_rsa2048_verify_per_s", rsa_verify}, {"openssl_p256_verify_per_s", p256_verify},
      {"id_token_rs256_per_s", rs256},              {"id_token_rs256_ratio", rs_ratio},
      {"id_token_es256_per_s", es256},              {"id_token_es256_ratio", es_ratio},
      {"cached_token_per_s", cached},               {"cached_token_ratio_to_rsa_verify", cached_ratio},
      {"client_cert_per_s", cert_check},            {"chain_verify_per_s", chain_verify},
      {"client_cert_cost_in_chain_verifications", cert_cost}};
  // Without the variable only the printed report remains. The directory must already exist, as
  // ofstream does not create it.
  if (const char* results = std::getenv("KOPA_BENCH_RESULTS")) {
    std::ofstream(std::string(results) + "/cert_oidc.json") << out.dump(2) << "\n";
  }
  // The first three are speeds with lower bounds; cert_cost is a cost, so its bound is an upper
  // one.
  const bool met = rs_ratio >= 0.5 && es_ratio >= 0.5 && cached_ratio >= 10 && cert_cost <= 1.5;
  std::printf("targets %s\n", met ? "met" : "MISSED");
  return 0;
}

}  // namespace
}  // namespace kopa::bench

int main() { return kopa::bench::Main(); }
