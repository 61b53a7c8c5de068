/*
 * Turns a client configuration into gRPC channels and gives unary calls what they need: an
 * endpoint, credentials, a token, a deadline and errors in Go's wording. New checks the
 * configuration and loads the TLS files before the constructor builds a pool of channels per
 * endpoint. A call then takes its token from CurrentToken, its endpoint from Pick and a connection
 * from ForCall, and ToError words its failure. Token state sits under two locks, and where both
 * are held authenticating_->mu is taken before token_mu_. Close marks the core closed before it
 * ends the lifetime context and the streams, and later calls rely on that order.
 */
#include "platform/etcd/core.h"

#include <absl/synchronization/mutex.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/etcd/lease_keeper.h"
#include "platform/etcd/watch_hub.h"

namespace kopa::platform::etcd {
namespace {

constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";

// How an endpoint text is dialled: its host:port and whether over TLS.
struct Address {
  std::string target;
  enum class Scheme { kNone, kHttp, kHttps } scheme;
};

Address ParseEndpoint(std::string_view endpoint) {
  Address out{std::string(), Address::Scheme::kNone};
  if (endpoint.substr(0, kHttp.size()) == kHttp) {
    endpoint.remove_prefix(kHttp.size());
    out.scheme = Address::Scheme::kHttp;
  } else if (endpoint.substr(0, kHttps.size()) == kHttps) {
    endpoint.remove_prefix(kHttps.size());
    out.scheme = Address::Scheme::kHttps;
  }
  out.target = std::string(endpoint.substr(0, endpoint.find('/')));
  return out;
}

// Go's texts for file errors: "open <path>: no such file or directory".
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::string reason = std::strerror(errno);
    // strerror starts with a capital where Go's text does not. The cast to unsigned char matters
    // because tolower is undefined for negative values.
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return NewError("open " + path + ": " + reason);
  }
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The BIO reads from pem's own buffer without copying it, so the string must outlive the BIO and
// stay unchanged meanwhile.
BioPtr MemoryBio(const std::string& pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
}

int CountCertificates(const std::string& pem) {
  BioPtr bio = MemoryBio(pem);
  int count = 0;
  // The reader returns null at the end of the input and also at a certificate it cannot parse, so
  // the count covers those before that point. The caller owns what it returns, hence the free on
  // each pass.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  return count;
}

// Checks that the key is a PEM private key matching the chain's first
// certificate, as Go's tls.X509KeyPair does.
Error CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  BioPtr cert_bio = MemoryBio(cert_pem);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr),
                                                   &X509_free);
  if (!cert) return NewError("tls: failed to find any PEM data in certificate input");
  BioPtr key_bio = MemoryBio(key_pem);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) return NewError("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return NewError("tls: private key does not match public key");
  }
  return Error();
}

// The files are read once, here, so a certificate replaced on disk takes effect only in a new
// Core. An empty ca_file leaves roots empty, and on the verifying path gRPC then uses its default
// roots.
Result<std::shared_ptr<grpc::ChannelCredentials>> LoadTls(const TlsConfig& tls) {
  std::string roots;
  if (!tls.ca_file.empty()) {
    auto ca = ReadFile(tls.ca_file);
    if (!ca.ok()) return ca.error();
    if (CountCertificates(*ca) == 0) return NewError("etcdclient: no certificates found in " + tls.ca_file);
    roots = std::move(*ca);
  }
  // The two tests differ exactly when one file is named and the other is not. Both empty is valid
  // and means no client certificate.
  if (tls.cert_file.empty() != tls.key_file.empty()) {
    return NewError("etcdclient: a client certificate needs both a certificate file and a key file");
  }
  std::string cert;
  std::string key;
  if (!tls.cert_file.empty()) {
    auto cert_pem = ReadFile(tls.cert_file);
    if (!cert_pem.ok()) return cert_pem.error();
    auto key_pem = ReadFile(tls.key_file);
    if (!key_pem.ok()) return key_pem.error();
    if (Error err = CheckKeyPair(*cert_pem, *key_pem); !err.ok()) return err;
    cert = std::move(*cert_pem);
    key = std::move(*key_pem);
  }
  // SslCredentialsOptions has no switch for turning verification off, so only the unverified case
  // goes through the experimental TLS options below.
  if (!tls.insecure_skip_verify) {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = roots;
    options.pem_private_key = key;
    options.pem_cert_chain = cert;
    return grpc::SslCredentials(options);
  }
  namespace gx = grpc::experimental;
  std::vector<gx::IdentityKeyCertPair> pairs;
  // The pair takes the private key first and the chain second. Both are strings, so swapping them
  // would still compile.
  if (!cert.empty()) pairs.push_back({key, cert});
  auto provider = std::make_shared<gx::StaticDataCertificateProvider>(roots, pairs);
  gx::TlsChannelCredentialsOptions options;
  options.set_certificate_provider(provider);
  // Watch only the material the provider was given: asking it for roots or an identity it does not
  // hold is an error.
  if (!roots.empty()) options.watch_root_certs();
  if (!pairs.empty()) options.watch_identity_key_cert_pairs();
  // Skipping verification takes three settings: the chain check, the verifier (by default one that
  // compares host names) and the host check per call. Leaving one on would still reject some
  // servers.
  options.set_verify_server_certs(false);
  options.set_certificate_verifier(std::make_shared<gx::NoOpCertificateVerifier>());
  options.set_check_call_host(false);
  return gx::TlsCredentials(options);
}

grpc::ChannelArguments ChannelArgs(std::chrono::milliseconds dial_timeout) {
  grpc::ChannelArguments args;
  // -1 lifts the size limit. gRPC's default of 4 MB for received messages would fail large range
  // reads.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  // Each client has its own connections, as Go's client does.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Come back quickly after a store restart: watches resume on reconnect.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
  // gRPC also uses this value as the least time a connection attempt is given, which is how the
  // dial timeout takes effect. Zero keeps gRPC's default.
  if (dial_timeout.count() > 0) args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(dial_timeout.count()));
  // Find dead connections under idle watch streams (etcd accepts pings every 5 s).
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 30000);
  // With a ping after 30 s of silence and 10 s to answer it, a dead connection is noticed after
  // about 40 s. The 0 below means no limit on pings without data; with gRPC's default limit they
  // would stop on a quiet stream.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  return args;
}

// Contexts keep steady-clock deadlines and gRPC takes system-clock ones, so only the time left is
// carried over: 300 ms left becomes system now plus 300 ms. A deadline already past gives a time
// in the past, which ends the call at once.
std::chrono::system_clock::time_point ToSystemTime(Context::SteadyTime deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
}

// Puts from 128 concurrent callers on loopback, against Go's client on its one
// connection: 1 connection reaches 0.65 of it, 2 reach 0.9, 4 reach 1.0, and 8
// gain nothing more while costing more CPU per call.
constexpr int kDefaultConnectionsPerEndpoint = 4;

constexpr std::string_view kEtcdServerPrefix = "etcdserver: ";
constexpr std::string_view kAuthNotEnabled = "etcdserver: authentication is not enabled";

}  // namespace

// Members are initialised in declaration order, so channel must stay declared before the stubs
// built from it.
Connection::Connection(std::shared_ptr<grpc::Channel> channel_in)
    : channel(std::move(channel_in)),
      kv(pb::KV::NewStub(channel)),
      watch(pb::Watch::NewStub(channel)),
      lease(pb::Lease::NewStub(channel)),
      cluster(pb::Cluster::NewStub(channel)),
      maintenance(pb::Maintenance::NewStub(channel)),
      auth(pb::Auth::NewStub(channel)) {}

Endpoint::Endpoint(std::string name_in, std::vector<std::unique_ptr<Connection>> connections_in)
    : name(std::move(name_in)), connections(std::move(connections_in)) {}

// With 4 connections and turn at 6, the search starts at 6 % 4 and tries 2, 3, 0, 1; if none is
// ready it returns 2. Relaxed ordering is enough because turn only spreads the load and guards no
// other data.
Connection& Endpoint::ForCall() {
  const size_t count = connections.size();
  if (count == 1) return *connections.front();
  const size_t start = turn.fetch_add(1, std::memory_order_relaxed);
  for (size_t i = 0; i < count; ++i) {
    // Asking also starts connecting an idle connection.
    Connection& connection = *connections[(start + i) % count];
    if (connection.channel->GetState(true) == GRPC_CHANNEL_READY) return connection;
  }
  return *connections[start % count];
}

Result<std::shared_ptr<Core>> Core::New(Config config) {
  // Debian builds abseil without NDEBUG, so by default every absl::Mutex (all
  // of gRPC's locks) also records its lock order in one process-wide graph
  // under one global lock. That debugging aid serialises the locking of every
  // call in the process: measured here with 128 callers, it costs a third of
  // the client's CPU per call and a quarter of its throughput.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  if (config.endpoints.empty()) return NewError("etcdclient: no available endpoints");
  // Zero is allowed and selects kDefaultConnectionsPerEndpoint in the constructor.
  if (config.connections_per_endpoint < 0) return NewError("etcdclient: negative connections per endpoint");
  std::shared_ptr<grpc::ChannelCredentials> tls;
  if (config.tls) {
    auto loaded = LoadTls(*config.tls);
    if (!loaded.ok()) return loaded.error();
    tls = std::move(*loaded);
  }
  auto plain = grpc::InsecureChannelCredentials();
  // make_shared cannot reach the private constructor, hence the plain new.
  return std::shared_ptr<Core>(new Core(std::move(config), std::move(plain), std::move(tls)));
}

Core::Core(Config config, std::shared_ptr<grpc::ChannelCredentials> plain,
           std::shared_ptr<grpc::ChannelCredentials> tls)
    : config_(std::move(config)), plain_credentials_(std::move(plain)), tls_credentials_(std::move(tls)) {
  auto [lifetime, end] = Context::Background().WithCancel();
  lifetime_ = lifetime;
  end_lifetime_ = end;
  const int connections =
      config_.connections_per_endpoint > 0 ? config_.connections_per_endpoint : kDefaultConnectionsPerEndpoint;
  // Creating a channel does not dial yet; the first call or a GetState(true) does. From here on
  // config_ must be used, since the parameter has been moved from.
  for (const std::string& endpoint : config_.endpoints) endpoints_.push_back(MakeEndpoint(endpoint, connections));
}

// After Close the members go in reverse order of declaration, so the keeper and the hub, which
// were given a raw pointer to this Core, are destroyed before the endpoints and the token.
Core::~Core() { Close(); }

std::shared_ptr<Endpoint> Core::MakeEndpoint(const std::string& endpoint, int connections) const {
  Address address = ParseEndpoint(endpoint);
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  switch (address.scheme) {
    case Address::Scheme::kHttp:
      credentials = plain_credentials_;
      break;
    case Address::Scheme::kHttps:
      credentials = tls_credentials_ ? tls_credentials_ : grpc::SslCredentials(grpc::SslCredentialsOptions());
      break;
    case Address::Scheme::kNone:
      credentials = tls_credentials_ ? tls_credentials_ : plain_credentials_;
      break;
  }
  // The local subchannel pool gives each channel a connection of its own.
  std::vector<std::unique_ptr<Connection>> pool;
  for (int i = 0; i < connections; ++i) {
    pool.push_back(std::make_unique<Connection>(
        grpc::CreateCustomChannel(address.target, credentials, ChannelArgs(config_.dial_timeout))));
  }
  return std::make_shared<Endpoint>(endpoint, std::move(pool));
}

// The exchange lets one caller through; a second returns at once, perhaps before the first has
// finished. closed_ is set before streams_mu_ is taken, so either this finds an existing hub or
// keeper, or the thread making one sees closed() and closes it.
void Core::Close() {
  if (closed_.exchange(true)) return;
  // Call links its gRPC calls to this context, so calls under way are cancelled here.
  end_lifetime_();
  WatchHub* hub;
  LeaseKeeper* keeper;
  {
    std::lock_guard lock(streams_mu_);
    hub = watch_hub_.get();
    keeper = lease_keeper_.get();
  }
  // Closed outside streams_mu_, so users of watch_hub() and lease_keeper() are not held up. The
  // pointers stay valid because neither object is replaced before the destructor.
  if (hub) hub->Close();
  if (keeper) keeper->Close();
}

// Made on first use. One made after Close is closed at once, so late users
// (a Watcher cancelling, a keep-alive stopping) find everything ended.
WatchHub& Core::watch_hub() {
  std::lock_guard lock(streams_mu_);
  if (!watch_hub_) {
    watch_hub_ = std::make_unique<WatchHub>(this);
    // If Close has set closed_ but not yet taken the lock, both this line and Close close the hub,
    // so WatchHub::Close must accept a second call. The same holds for LeaseKeeper below.
    if (closed()) watch_hub_->Close();
  }
  return *watch_hub_;
}

LeaseKeeper& Core::lease_keeper() {
  std::lock_guard lock(streams_mu_);
  if (!lease_keeper_) {
    lease_keeper_ = std::make_unique<LeaseKeeper>(this);
    if (closed()) lease_keeper_->Close();
  }
  return *lease_keeper_;
}

Result<Endpoint*> Core::Pick(const Context& ctx) {
  const size_t count = endpoints_.size();
  if (count == 1) return endpoints_[0].get();
  for (;;) {
    // Read again on each pass, since another caller may have moved current_. With 3 endpoints and
    // current_ at 2 the order is 2, 0, 1, and the one found becomes the start for later calls.
    size_t start = current_.load();
    for (size_t i = 0; i < count; ++i) {
      size_t index = (start + i) % count;
      if (endpoints_[index]->primary().channel->GetState(true) == GRPC_CHANNEL_READY) {
        if (index != start) current_.store(index);
        return endpoints_[index].get();
      }
    }
    if (closed()) return ErrClientClosed();
    if (Error err = ctx.Err(); !err.ok()) return ContextError(err);
    // Wake on a change of the current endpoint, or poll the others shortly.
    // The wait drives the channel's connection attempts, so it cannot park.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    if (auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
    auto& channel = endpoints_[start]->primary().channel;
    // The result is ignored because a change and a timeout both lead to another pass. A change
    // between the scan and this GetState goes unnoticed by the wait, but delays the next pass by
    // 20 ms at most.
    channel->WaitForStateChange(channel->GetState(false), ToSystemTime(until));
  }
}

std::shared_ptr<Endpoint> Core::EndpointFor(const std::string& endpoint) {
  std::string target = ParseEndpoint(endpoint).target;
  for (const auto& known : endpoints_) {
    if (known->name == endpoint || ParseEndpoint(known->name).target == target) return known;
  }
  // A one-off endpoint for a maintenance call needs no more than one.
  return MakeEndpoint(endpoint, 1);
}

Result<Token> Core::CurrentToken(const Context& ctx) {
  if (config_.username.empty()) return Token{};
  {
    std::lock_guard lock(token_mu_);
    if (token_fetched_) return token_;
  }
  // token_mu_ must be free here because RefreshToken locks it. Fetched tokens start at generation
  // 1, so 0 never matches one: if another caller fetched a token meanwhile, this returns without a
  // second authentication.
  if (Error err = RefreshToken(ctx, 0); !err.ok()) return err;
  std::lock_guard lock(token_mu_);
  return token_;
}

// Say two calls are rejected with generation 3. The first authenticates and stores generation 4;
// the second waits, finds 4 instead of 3 and returns success without asking the server again.
Error Core::RefreshToken(const Context& ctx, uint64_t seen_generation) {
  if (config_.username.empty()) return Error();
  // One authentication at a time; the others wait for its token, each within
  // its own deadline and cancellation.
  {
    std::unique_lock lock(authenticating_->mu);
    if (!WaitUntil(authenticating_, lock, ctx, [&] { return !authenticating_now_ || closed(); })) {
      return ContextError(ctx.Err());
    }
    if (closed()) return ErrClientClosed();
    std::lock_guard token_lock(token_mu_);
    if (token_fetched_ && token_.generation != seen_generation) return Error();
    authenticating_now_ = true;
  }
  // Runs with neither lock held, so waiters can still leave when their own context ends.
  Error err = Authenticate(ctx);
  std::lock_guard lock(authenticating_->mu);
  // Cleared after a failure too, or the waiters would stay blocked. The generation is then
  // unchanged, so the next waiter tries for itself.
  authenticating_now_ = false;
  authenticating_->cv.NotifyAll();
  return err;
}

Error Core::Authenticate(const Context& ctx) {
  pb::AuthenticateRequest request;
  request.set_name(config_.username);
  request.set_password(config_.password);
  // with_token must be false: otherwise Call would ask CurrentToken, which would wait for the very
  // authentication running here.
  auto response = Call<pb::AuthenticateResponse>(
      ctx, {.with_token = false},
      [&](Connection& connection, grpc::ClientContext* call, pb::AuthenticateResponse* out, Done& done) {
        return Unary(*connection.auth, call, request, out, done, &pb::Auth::Stub::Authenticate,
                     &pb::Auth::StubInterface::async_interface::Authenticate);
      });
  std::string token;
  if (response.ok()) {
    token = response->token();
  } else if (response.error().Message() != kAuthNotEnabled) {
    return response.error();
  }
  // With authentication off, calls go without a token until the server asks.
  std::lock_guard lock(token_mu_);
  token_.value = std::move(token);
  ++token_.generation;
  token_fetched_ = true;
  return Error();
}

// The texts are compared whole. The "user name is empty" case covers calls sent without a token,
// such as when authentication was switched on after Authenticate had stored an empty one.
bool Core::NeedsNewToken(const grpc::Status& status) const {
  if (config_.username.empty() || status.ok()) return false;
  const std::string& message = status.error_message();
  return message == "etcdserver: invalid auth token" || message == "etcdserver: user name is empty" ||
         message == "etcdserver: revision of auth store is old";
}

// A ClientContext serves a single call, so Call prepares a new one per attempt. The deadline is
// ctx's own, so retries share the remaining time instead of starting afresh.
void Core::Prepare(grpc::ClientContext& call, const Context& ctx, const std::string& token) {
  call.set_wait_for_ready(true);
  if (auto deadline = ctx.Deadline()) call.set_deadline(ToSystemTime(*deadline));
  if (!token.empty()) call.AddMetadata("token", token);
}

bool Pause(const Context& ctx, std::chrono::nanoseconds pause) {
  http::ParkingSpot spot;
  auto subscription = ctx.OnCancel([waker = spot.waker()] { waker.Wake(); });
  auto until = std::chrono::steady_clock::now() + pause;
  if (auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
  spot.Park(until);
  // The answer comes from ctx and not from what ended the parking, which may be the pause, the
  // deadline or a cancellation.
  return ctx.Done();
}

// Anything other than an expired deadline is reported as CANCELLED. ctx_err is kept as the cause,
// so Is(ContextCanceled()) still holds on the result.
Error ContextError(const Error& ctx_err) {
  grpc::StatusCode code =
      ctx_err.Is(ContextDeadlineExceeded()) ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED;
  return MakeError<RpcError>(code, ctx_err.Message(), false, ctx_err);
}

// For an expired deadline it is enough that ctx has one: gRPC runs its own timer and may end the
// call just before ctx counts as ended. A CANCELLED that neither ctx nor Close explains falls
// through and is reported like other statuses.
Error Core::ToError(const grpc::Status& status, const Context& ctx) const {
  grpc::StatusCode code = status.error_code();
  const std::string& message = status.error_message();
  // The caller's own deadline or cancellation, as Go's client reports them.
  if (code == grpc::StatusCode::DEADLINE_EXCEEDED && ctx.Deadline()) return ContextError(ContextDeadlineExceeded());
  if (code == grpc::StatusCode::CANCELLED) {
    if (Error err = ctx.Err(); !err.ok()) return ContextError(err);
    if (closed()) return ErrClientClosed();
  }
  // rfind with position 0 tests for the prefix only. Texts with it come from etcd and keep their
  // wording; others are wrapped as Go prints them, as in "rpc error: code = Unavailable desc =
  // ...".
  if (message.rfind(kEtcdServerPrefix, 0) == 0) {
    if (message == ErrLeaseNotFound().Message()) return ErrLeaseNotFound();
    if (message == ErrCompacted().Message()) return ErrCompacted();
    if (message == ErrNoSpace().Message()) return ErrNoSpace();
    return MakeError<RpcError>(code, message, true);
  }
  return MakeError<RpcError>(code, "rpc error: code = " + GoCodeName(code) + " desc = " + message, false);
}

CancelLink::CancelLink(const Context& a, const Context& b, grpc::ClientContext* call)
    : target_(std::make_shared<Target>()) {
  // Set before the callbacks are registered, so one that fires during registration already finds
  // the call.
  target_->call = call;
  auto cancel = [target = target_] {
    std::lock_guard lock(target->mu);
    // TryCancel runs under the lock, so the destructor waits for it and the ClientContext cannot
    // go away in the middle.
    if (target->call) target->call->TryCancel();
  };
  first_ = a.OnCancel(cancel);
  second_ = b.OnCancel(cancel);
}

CancelLink::~CancelLink() {
  std::lock_guard lock(target_->mu);
  // A callback that fires later finds null and does nothing; its own shared_ptr keeps Target
  // alive. The subscriptions are dropped after this body, when the lock is already released.
  target_->call = nullptr;
}

}  // namespace kopa::platform::etcd
