/*
 * Drives a Manager through chains of scripted authenticators and checks which user or error comes
 * out. Each Fixed member holds one answer, built by the helpers: a user, a decline (ok but no
 * user) or an error. The tests register members, call Authenticate on the chain and compare the
 * outcome; the table also reads the members' call counters, which show who was asked. The last
 * test repeats the walk from several threads while the chain grows.
 */
#include "auth/authentication/authenticator/authenticator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cent_common/errors.h"
#include "support/eventually.h"

namespace kopa::auth::authenticator {
namespace {

using namespace std::chrono_literals;

// An authenticator with a fixed answer that counts its calls.
class Fixed final : public Authenticator {
 public:
  Fixed(std::string name, Result<std::optional<User>> answer) : name_(std::move(name)), answer_(std::move(answer)) {}
  Result<std::optional<User>> Authenticate(const platform::http::Request&) override {
    ++calls;
    return answer_;
  }
  std::string GetName() const override { return name_; }
  // Atomic because the walker threads of the registration test call the same member at once.
  std::atomic<int> calls{0};

 private:
  std::string name_;
  Result<std::optional<User>> answer_;
};

// A cause with its own type, so that As<SessionGone>() has something to find that a plain NewError
// is not.
class SessionGone final : public ErrorNode {
 public:
  std::string Message() const override { return "session does not exist"; }
  std::string TypeName() const override { return "*sessions.SessionGone"; }
};

std::shared_ptr<Fixed> Succeeds(std::string name, std::string user) {
  return std::make_shared<Fixed>(std::move(name), std::optional<User>(User(std::move(user), {"g"})));
}
// A decline is an ok Result around an empty optional. That differs from an error, which would show
// up in the joined message.
std::shared_ptr<Fixed> Declines(std::string name) {
  return std::make_shared<Fixed>(std::move(name), std::optional<User>());
}
std::shared_ptr<Fixed> Fails(std::string name, Error err) { return std::make_shared<Fixed>(std::move(name), err); }

TEST(ManagerTest, EmptyChainIsAConfigurationError) {
  Manager chain;
  auto outcome = chain.Authenticate(platform::http::NewRequest("GET", "/"));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().Message(), "No authentication methods configured");
  EXPECT_NE(outcome.error().As<cent_common::ConfigurationError>(), nullptr);
}

TEST(ManagerTest, ChainWalkTable) {
  const Error gone = MakeError<SessionGone>();
  struct Case {
    std::string name;
    std::vector<std::shared_ptr<Fixed>> members;
    std::vector<std::string> skip;
    std::string user;        // "" when none
    std::string error;       // "" when none
    // Listed in member order: {1, 0} means that the first member was asked and the second was not.
    std::vector<int> calls;  // per member
  };
  // Failures are expected as "name: message", one per line, in the order of registration. A later
  // success hides them: "bad" from A, a decline from B and carol from C give carol and no error,
  // with one call each.
  const std::vector<Case> cases = {
      {"first success wins, later members not asked",
       {Succeeds("A", "alice"), Succeeds("B", "bob")},
       {},
       "alice",
       "",
       {1, 0}},
      {"success after failures drops the failures",
       {Fails("A", NewError("bad")), Declines("B"), Succeeds("C", "carol")},
       {},
       "carol",
       "",
       {1, 1, 1}},
      {"all decline: no user, no error", {Declines("A"), Declines("B")}, {}, "", "", {1, 1}},
      {"failures joined in chain order, declines leave nothing",
       {Fails("SuperUser", NewError("wrong token")), Declines("OpenID"), Fails("Session", gone)},
       {},
       "",
       "SuperUser: wrong token\nSession: session does not exist",
       {1, 1, 1}},
      {"skipped by exact name",
       {Succeeds("SuperUser", "root"), Fails("Session", gone)},
       {"SuperUser"},
       "",
       "Session: session does not exist",
       {0, 1}},
      {"skip names are case-sensitive", {Succeeds("SuperUser", "root")}, {"superuser"}, "root", "", {1}},
      {"everything skipped: nothing", {Succeeds("A", "a")}, {"A"}, "", "", {0}},
  };
  for (const Case& c : cases) {
    Manager chain;
    for (const auto& m : c.members) chain.Register(m);
    auto outcome = chain.Authenticate(platform::http::NewRequest("GET", "/"), c.skip);
    if (!c.error.empty()) {
      ASSERT_FALSE(outcome.ok()) << c.name;
      EXPECT_EQ(outcome.error().Message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.error().Message();
      EXPECT_EQ(outcome->has_value() ? (*outcome)->Name : "", c.user) << c.name;
    }
    // The chain shares its members with the case, so their counters can be read here after the
    // walk; a skipped member must still be at 0.
    for (size_t i = 0; i < c.members.size(); ++i) EXPECT_EQ(c.members[i]->calls, c.calls[i]) << c.name << " #" << i;
  }
}

// The joined text alone could not show this: both original errors must stay reachable by identity
// through Is, and the typed one through As.
TEST(ManagerTest, JoinedFailureKeepsEachCauseFindable) {
  const Error gone = MakeError<SessionGone>();
  const Error wrong = NewError("wrong token");
  Manager chain;
  chain.Register(Fails("SuperUser", wrong));
  chain.Register(Fails("Session", gone));
  auto outcome = chain.Authenticate(platform::http::NewRequest("GET", "/"));
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(outcome.error().Is(wrong));
  EXPECT_TRUE(outcome.error().Is(gone));
  EXPECT_NE(outcome.error().As<SessionGone>(), nullptr);
}

TEST(ManagerTest, RegistrationWhileWalkingIsSafe) {
  Manager chain;
  chain.Register(Declines("first"));
  std::atomic<bool> stop{false};
  std::atomic<int> walks{0};
  std::vector<std::thread> walkers;
  for (int t = 0; t < 4; ++t) {
    walkers.emplace_back([&] {
      while (!stop) {
        auto outcome = chain.Authenticate(platform::http::NewRequest("GET", "/"));
        // Members only decline until "last" joins, so a walk must end ok whether it meets that
        // member or not.
        ASSERT_TRUE(outcome.ok());
        ++walks;
      }
    });
  }
  auto walked = [&](int n) { return kopa::testing::Eventually([&] { return walks.load() >= n; }, 10s); };
  // Registration starts after 100 finished walks, so it surely overlaps with running walkers.
  ASSERT_TRUE(walked(100));
  for (int i = 0; i < 10; ++i) chain.Register(Declines("m" + std::to_string(i)));
  chain.Register(Succeeds("last", "found"));
  // The target counts from the current total. With four walkers, at most four of these 100 walks
  // can have begun before the last registration.
  ASSERT_TRUE(walked(walks.load() + 100));
  stop = true;
  for (auto& w : walkers) w.join();
  // Eleven members decline by now, so "found" proves that a walk gets past all of them to the one
  // registered last.
  auto outcome = chain.Authenticate(platform::http::NewRequest("GET", "/"));
  ASSERT_TRUE(outcome.ok() && outcome->has_value());
  EXPECT_EQ((*outcome)->Name, "found");
}

}  // namespace
}  // namespace kopa::auth::authenticator
