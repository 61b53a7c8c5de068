// Authentication and authorization on the request path, each against the
// primitive it is built from, measured in the same run:
//  - requests through the authenticator chain with the root token (Basic),
//    1 and 8 threads, as a ratio to the bcrypt compare rate (target: 50 or
//    more; the spec's form, bcrypt on every request, runs at about 1), and
//    requests with a wrong token (bcrypt every time);
//  - the median time of a wrong root token differing at its first vs its
//    last byte (target: ratio 1.00 +- 0.03);
//  - route checks as the stored groups grow from 10 to 1,000 (target: flat
//    within 2x);
//  - resource filters over 10 to 10,000 nodes, per node as a ratio to a plain
//    unordered_map lookup loop;
//  - cache loads on a second controller while the first writes 100 groups in
//    a burst (target: 3 or fewer), on a private etcd;
//  - API-key logins (hand and shake, in-process) per second as a ratio to
//    the single-client store put rate, and requests with a session
//    credential, 1 and 8 threads, as a ratio to the bcrypt rate (target: 50
//    or more).
// Prints the figures and writes $KOPA_BENCH_RESULTS/auth.json.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>

#include "api_keys/api_keys.h"
#include "auth/authentication/authenticator/authenticator.h"
#include "auth/authentication/authenticators/superUser/superUser.h"
#include "auth/authorization/group/authorize.h"
#include "auth/authorization/resource/resource.h"
#include "db/etcd_client.h"
#include "klog/testing.h"
#include "platform/crypto/bcrypt.h"
#include "platform/gotext/base64.h"
#include "support/etcd_server.h"

namespace {

using namespace kopa;
using namespace std::chrono_literals;
namespace http = platform::http;
using Steady = std::chrono::steady_clock;

const std::string kToken = "bench-root-token-0123456789";

// Calls per second of fn, run by `threads` threads for about `seconds`.
template <class Fn>
double Rate(int threads, double seconds, Fn fn) {
  std::atomic<int64_t> calls{0};
  const auto start = Steady::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      int64_t n = 0;
      while (Steady::now() < until) {
        for (int i = 0; i < 16; ++i) fn();
        n += 16;
      }
      calls += n;
    });
  }
  for (auto& w : workers) w.join();
  return calls / std::chrono::duration<double>(Steady::now() - start).count();
}

http::Request BasicRequest(const std::string& password) {
  http::Request r = http::NewRequest("GET", "/api/v1/vm");
  r.header.Set("Authorization", "Basic " + gotext::Base64Encode("root:" + password));
  return r;
}

// Median nanoseconds of one call of fn, over samples taken in turns with
// other, so that both see the same machine.
std::pair<double, double> InterleavedMedians(int samples, const std::function<void()>& a,
                                             const std::function<void()>& b) {
  std::vector<double> ta, tb;
  for (int i = 0; i < samples; ++i) {
    for (int side = 0; side < 2; ++side) {
      auto t0 = Steady::now();
      (side == i % 2 ? a : b)();
      double ns = std::chrono::duration<double, std::nano>(Steady::now() - t0).count();
      (side == i % 2 ? ta : tb).push_back(ns);
    }
  }
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  return {median(ta), median(tb)};
}

// Groups in memory, for route checks without a store.
class MemoryGroups final : public auth::group::Backend {
 public:
  explicit MemoryGroups(std::vector<auth::group::StoredGroup> groups) : groups_(std::move(groups)) {}
  Error Delete(const std::string&) override { return Error(); }
  Result<std::optional<auth::group::StoredGroup>> Get(const std::string& name) override {
    for (const auto& g : groups_) {
      if (g.group.Name == name) return std::optional(g);
    }
    return std::optional<auth::group::StoredGroup>();
  }
  Result<std::vector<auth::group::StoredGroup>> List() override { return groups_; }
  Error Set(const auth::group::Group&) override { return Error(); }
  db::WatchQueue Watch() override { return std::make_shared<platform::etcd::HandoverQueue<cent_common::DBEvent>>(); }

 private:
  std::vector<auth::group::StoredGroup> groups_;
};

// Resource lists in memory, for filters without a store.
class MemoryLists final : public auth::resource::Backend {
 public:
  std::map<std::string, auth::resource::Resources> all;
  Error Delete(const std::string&) override { return Error(); }
  Result<auth::resource::Resources> Get(const std::string& g) override { return all[g]; }
  Result<std::map<std::string, auth::resource::Resources>> GetAll() override { return all; }
  Error Set(const std::string&, const auth::resource::Resources&, const std::string&) override { return Error(); }
  db::WatchQueue Watch() override { return std::make_shared<platform::etcd::HandoverQueue<cent_common::DBEvent>>(); }
};

void Noop(http::ResponseWriter&, http::Request&) {}

[[noreturn]] void Fail(const char* what, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.Message().c_str());
  std::exit(1);
}

// The REST API's route table in size: 48 routes, most of them named.
void AddApiRoutes(http::Router& api) {
  const char* paths[] = {"/v1/status",
                         "/v1/vm",
                         "/v1/vlan",
                         "/v1/image",
                         "/v1/node",
                         "/v1/node/config",
                         "/v1/node/group",
                         "/v1/node/update",
                         "/v1/group",
                         "/v1/registry/vm/remove",
                         "/v1/registry/vm",
                         "/v1/registry/revert",
                         "/v1/registry/vm/distribute",
                         "/v1/registry/disk",
                         "/v1/config",
                         "/v1/userinfo",
                         "/v1/usb",
                         "/v1/stats",
                         "/v1/macaddr",
                         "/v1/registry/apikey",
                         "/v1/registry/permission/group",
                         "/v1/rpc/vm/restart"};
  int n = 0;
  for (const char* path : paths) {
    for (const char* method : {"GET", "POST"}) {
      api.Path(path).Methods({method}).Name("route_" + std::to_string(n++)).SetHandler(Noop);
    }
    api.Path(path).Methods({"OPTIONS"}).SetHandler(Noop);
  }
  // The route checked: late in the table, as "restart_vm" is.
  api.Path("/v1/rpc/vm/restart").Methods({"PUT"}).Name("restart_vm").SetHandler(Noop);
}

}  // namespace

int main() {
  klog::testing::LogToStderr(0);
  const char* results_dir = std::getenv("KOPA_BENCH_RESULTS");
  const double seconds = std::getenv("KOPA_BENCH_SECONDS") ? std::atof(std::getenv("KOPA_BENCH_SECONDS")) : 1;
  nlohmann::ordered_json out = {{"benchmark", "auth"}};

  // --- the chain with the root token ---
  const std::string hash = *platform::crypto::BcryptHash(kToken, auth::superUser::kTokenCost);
  const double bcrypt = Rate(1, seconds, [&] { (void)platform::crypto::BcryptCompare(hash, kToken); });
  if (!auth::superUser::SetToken(kToken).ok()) return 1;
  auth::authenticator::Manager chain;
  chain.Register(std::make_shared<auth::superUser::Authenticator>());
  const http::Request right = BasicRequest(kToken);
  const http::Request wrong = BasicRequest("bench-root-token-012345678X");
  if (!chain.Authenticate(right).ok()) return 1;
  printf("authentication with the root token (Basic), %.0f s per figure\n", seconds);
  printf("  bcrypt compare (cost 4), 1 thread   %9.0f/s\n", bcrypt);
  nlohmann::ordered_json chain_results = nlohmann::ordered_json::array();
  bool missed = false;
  for (int threads : {1, 8}) {
    const double ok = Rate(threads, seconds, [&] { (void)chain.Authenticate(right); });
    const double bad = Rate(threads, seconds, [&] { (void)chain.Authenticate(wrong); });
    missed = missed || ok / bcrypt < 50;
    printf("  chain, right token, %d thread(s)     %9.0f/s  ratio to bcrypt %7.1f\n", threads, ok, ok / bcrypt);
    printf("  chain, wrong token, %d thread(s)     %9.0f/s  ratio to bcrypt %7.2f\n", threads, bad, bad / bcrypt);
    chain_results.push_back({{"threads", threads},
                             {"right_token_per_second", ok},
                             {"right_ratio_to_bcrypt", ok / bcrypt},
                             {"wrong_token_per_second", bad},
                             {"wrong_ratio_to_bcrypt", bad / bcrypt}});
  }
  printf("  target: right token at 50x the bcrypt rate or more%s\n", missed ? " (missed)" : "");
  out["bcrypt_compares_per_second"] = bcrypt;
  out["chain"] = chain_results;

  // --- timing of wrong tokens ---
  std::string first = kToken, last = kToken;
  first.front() ^= 1;
  last.back() ^= 1;
  const http::Request wrong_first = BasicRequest(first), wrong_last = BasicRequest(last);
  auto [first_ns, last_ns] = InterleavedMedians(
      400, [&] { (void)chain.Authenticate(wrong_first); }, [&] { (void)chain.Authenticate(wrong_last); });
  printf("  wrong token, median: first byte %.0f ns, last byte %.0f ns, ratio %.3f (target 1.00 +- 0.03)\n", first_ns,
         last_ns, first_ns / last_ns);
  out["wrong_token_timing"] = {
      {"first_byte_median_ns", first_ns}, {"last_byte_median_ns", last_ns}, {"ratio", first_ns / last_ns}};

  // --- route checks as groups grow ---
  printf("route checks (user in 3 groups, the last one grants), 1 thread\n");
  nlohmann::ordered_json check_results = nlohmann::ordered_json::array();
  double lowest = 0, highest = 0;
  for (int count : {10, 100, 1000}) {
    std::vector<auth::group::StoredGroup> groups;
    for (int i = 0; i < count; ++i) {
      auth::group::Group g{.Name = "group" + std::to_string(i)};
      for (int p = 0; p < 20; ++p) g.Permissions.push_back("route_" + std::to_string(p));
      if (i == count - 1) g.Permissions.push_back("restart_vm");
      groups.push_back({g, "permissionGroups/" + g.Name + "/1"});
    }
    auto controller = std::make_shared<auth::group::Controller>(std::make_shared<MemoryGroups>(groups));
    http::Router root;
    AddApiRoutes(root.PathPrefix("/api").Subrouter());
    auth::group::RouteAuthorizer authorizer;
    authorizer.RegisterPermissions(root);
    authorizer.InitAuthorization(controller);
    http::Request r = http::NewRequest("PUT", "/api/v1/rpc/vm/restart");
    r.set_context(auth::ContextWithUser(
        r.context(), auth::User("alice", {"group0", "group1", "group" + std::to_string(count - 1)})));
    if (!authorizer.Check(r).allowed) return 1;
    const double rate = Rate(1, seconds, [&] { (void)authorizer.Check(r); });
    lowest = lowest == 0 ? rate : std::min(lowest, rate);
    highest = std::max(highest, rate);
    printf("  %5d groups  %10.0f checks/s\n", count, rate);
    check_results.push_back({{"groups", count}, {"checks_per_second", rate}});
  }
  printf("  spread %.2fx (target: within 2x)\n", highest / lowest);
  out["route_checks"] = check_results;
  out["route_check_spread"] = highest / lowest;

  // --- resource filters as nodes grow ---
  printf("resource filter (user in 3 groups, each granting a third of the nodes), 1 thread\n");
  nlohmann::ordered_json filter_results = nlohmann::ordered_json::array();
  for (int nodes : {10, 1000, 10000}) {
    auto lists = std::make_shared<MemoryLists>();
    std::vector<std::string> ids;
    std::unordered_map<std::string, std::vector<std::string>> plain;
    for (int i = 0; i < nodes; ++i) {
      ids.push_back("node-" + std::to_string(i));
      lists->all["g" + std::to_string(i % 3)].push_back(
          {.Id = ids.back(), .IdType = "id", .Type = "node", .Permissions = {"list", "create_instance"}});
      plain[ids.back()] = {"list", "create_instance"};
    }
    auth::resource::Controller rc(lists);
    const std::vector<std::string> user_groups = {"g0", "g1", "g2"};
    const double ours = Rate(1, seconds, [&] {
      auth::resource::IdSet set(ids.begin(), ids.end());
      (void)rc.FilterResourcesWithPermission(user_groups, set, "node", "id", "list");
    });
    const double reference = Rate(1, seconds, [&] {
      auth::resource::IdSet set(ids.begin(), ids.end());
      std::erase_if(set, [&](const std::string& id) {
        auto it = plain.find(id);
        return it == plain.end() || std::find(it->second.begin(), it->second.end(), "list") == it->second.end();
      });
    });
    printf("  %6d nodes  %9.0f filters/s  reference %9.0f/s  ratio %.2f\n", nodes, ours, reference, ours / reference);
    filter_results.push_back({{"nodes", nodes},
                              {"filters_per_second", ours},
                              {"reference_per_second", reference},
                              {"ratio", ours / reference}});
  }
  out["resource_filters"] = filter_results;

  // --- reloads during a burst of writes, two controllers on one etcd ---
  kopa::testing::EtcdServer server;
  if (!server.Start()) return 1;
  auto dao = [&] {
    db::etcd::Config config;
    config.endpoints = {server.endpoint()};
    config.RequestTimeout = 20s;
    return std::make_shared<db::EtcdClient>(config, *platform::etcd::Client::New(config));
  };
  auth::group::Controller writer(auth::group::NewDBBackend(dao()));
  auth::group::Controller reader(auth::group::NewDBBackend(dao()));
  const uint64_t loads_before = reader.Loads();
  const auto burst_start = Steady::now();
  for (int i = 0; i < 100; ++i) {
    auth::group::Group g{.Name = "burst" + std::to_string(i % 10), .Permissions = {"p" + std::to_string(i)}};
    if (!writer.Set(g).ok()) return 1;
  }
  const double burst_ms = std::chrono::duration<double, std::milli>(Steady::now() - burst_start).count();
  // Wait until the reader holds the last write, then for any reload still due.
  for (auto until = Steady::now() + 20s; Steady::now() < until;) {
    auto got = reader.Get("burst9");
    if (got.ok() && *got && auth::group::HasPermission((*got)->group, "p99")) break;
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(500ms);
  const uint64_t reloads = reader.Loads() - loads_before;
  printf("100 group writes in %.0f ms on one controller: %llu cache loads on the other (target: 3 or fewer)\n",
         burst_ms, static_cast<unsigned long long>(reloads));
  out["burst"] = {{"writes", 100}, {"burst_ms", burst_ms}, {"reader_loads", reloads}};

  // --- API-key logins and session requests ---
  {
    auto store = dao();
    const std::string value(256, 'v');
    int puts = 0;
    const double put_rate =
        Rate(1, seconds, [&] { (void)store->Put("bench/put/" + std::to_string(puts++ % 100), value); });
    auto sessions = std::make_shared<auth::sessions::Authenticator>(
        std::make_shared<auth::sessions::backends::etcdBackend>(store, 300s), 300s);
    auto tap = std::make_shared<tap::Manager>(std::make_shared<tap::ETCDBackend>(store));
    api_keys::ApiKeyManager keys(api_keys::backends::NewEtcdBackend(store), sessions, tap);
    // A key id may make only so many hands in a window: a new key id (with
    // the same pair, made before the clock runs) every so many logins.
    const auto key = platform::crypto::GenerateRsaKey(2048);
    if (!key.ok()) Fail("generate", key.error());
    std::string id;
    int logins = 0;
    std::string credential;
    auto login = [&] {
      if (logins++ % tap::kHandsPerWindow == 0) {
        id = "bench-key-" + std::to_string(logins);
        if (Error err = keys.CreateAPIKeyWithPublicKey(id, {"ops"}, 1h, key->Public()); !err.ok()) {
          Fail("create key", err);
        }
      }
      // A login as the client makes it, without the HTTP in between.
      auto hand = tap->GetToken(id, "127.0.0.1");
      if (!hand.ok()) Fail("hand", hand.error());
      auto challenge = platform::crypto::DecryptOAEP(*key, *gotext::Base64Decode(*hand));
      auto data = tap->GetUserData(id, *challenge);
      if (!data.ok()) Fail("shake", data.error());
      credential = gotext::Base64Encode(data->dump() + "\n");
    };
    const double login_rate = Rate(1, seconds, login);
    printf("API-key logins (hand + shake, in-process), 1 thread: %.0f/s; store puts, 1 client: %.0f/s; ratio %.3f\n",
           login_rate, put_rate, login_rate / put_rate);
    login();
    http::Request r = http::NewRequest("GET", "/api/v1/vm");
    r.header.Set("Authorization", "Bearer " + credential);
    if (!sessions->Authenticate(r).ok()) return 1;
    nlohmann::ordered_json session_results = nlohmann::ordered_json::array();
    for (int threads : {1, 8}) {
      const double rate = Rate(threads, seconds, [&] { (void)sessions->Authenticate(r); });
      printf("  session requests, %d thread(s)   %9.0f/s  ratio to bcrypt %7.1f (target >= 50)\n", threads, rate,
             rate / bcrypt);
      session_results.push_back({{"threads", threads}, {"per_second", rate}, {"ratio_to_bcrypt", rate / bcrypt}});
    }
    out["api_keys"] = {{"logins_per_second", login_rate},
                       {"store_puts_per_second", put_rate},
                       {"login_ratio_to_put", login_rate / put_rate},
                       {"session_requests", session_results}};
  }

  if (results_dir != nullptr) std::ofstream(std::string(results_dir) + "/auth.json") << out.dump(2) << "\n";
  return 0;
}
