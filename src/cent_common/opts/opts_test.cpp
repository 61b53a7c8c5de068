/*
 * Checks the option validators against expected results and, for disks and port forwarding,
 * against a Go peer that receives the same values as JSON. GoValidate sends a whole table in one
 * call and returns the error texts in order; the loops then match reply, case and value by index,
 * so the three must stay aligned. The resize and network mode tests need no peer.
 */
#include "cent_common/opts/opts.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/go_peer.h"

namespace kopa::cent_common::opts {
namespace {

// What Go's declaration of the same option makes of it: the error text of its
// Validate, or "" when it is valid.
std::vector<std::string> GoValidate(const std::string& kind, const std::vector<nlohmann::json>& values) {
  std::vector<std::string> inputs;
  // One input is the kind, a line break and the JSON; dump without an indent writes the JSON on a
  // single line.
  for (const auto& v : values) inputs.push_back(kind + "\n" + v.dump());
  auto replies = kopa::testing::CallGoPeer("records-validate", inputs);
  std::vector<std::string> out;
  for (const auto& r : replies) {
    // Does not stop at a failed reply, so out keeps one entry per reply and later indexes still
    // match.
    EXPECT_TRUE(r.ok) << r.out;
    out.push_back(r.out);
  }
  return out;
}

nlohmann::json ToJson(const PortForwarding& p) {
  nlohmann::json j = {{"name", p.Name}, {"guest_port", p.GuestPort}};
  // Absent members are left out rather than sent as empty text, because the validators treat the
  // two differently: no host_ip is valid, an empty one is not.
  if (p.HostIP) j["host_ip"] = *p.HostIP;
  if (p.HostPort) j["host_port"] = *p.HostPort;
  return j;
}

TEST(DiskTest, Validate) {
  struct Case {
    std::string size;
    std::string want;  // "" when valid
  } cases[] = {
      {"100G", ""},
      {"1T", ""},
      {"512", ""},
      {"9K", ""},
      {"", "missing required argument \"size\""},
      {"G", "invalid size \"G\": missing numeric prefix"},
      {"0", "invalid size \"0\": leading zero is not allowed"},
      {"010G", "invalid size \"010G\": leading zero is not allowed"},
      {"05G", "invalid size \"05G\": leading zero is not allowed"},
      {"100g", "invalid size \"100g\": suffix must be an uppercase letter T, G, M or K"},
      {"100 G", "invalid size \"100 G\": suffix must be an uppercase letter T, G, M or K"},
      {"100GB", "invalid size \"100GB\": suffix must be a single letter"},
      {"100G1", "invalid size \"100G1\": suffix must be a single letter"},
  };
  std::vector<nlohmann::json> values;
  // The nested braces make a JSON object such as {"size":"100G"}.
  for (const auto& c : cases) values.push_back({{"size", c.size}});
  auto go = GoValidate("Disk", values);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    Disk d;
    d.Size = c.size;
    Error err = d.Validate();
    EXPECT_EQ(err.Message(), c.want) << c.size;
    EXPECT_EQ(err.Message(), go[i]) << c.size;
    // An empty size is exempt: its missing argument error is made without a wrapped cause.
    if (!err.ok() && !c.size.empty()) {
      EXPECT_FALSE(err.Unwrap().ok()) << "wraps the cause: " << c.size;
    }
  }
}

TEST(DiskTest, EmptyAndResizeChoice) {
  Disk none;
  EXPECT_TRUE(none.Empty());
  EXPECT_TRUE(none.IsContainerResizeRequested());

  Disk choice_only;
  // A present false is still a choice: the disk is no longer empty, yet the resize stays requested
  // and the size is still required.
  choice_only.SkipContainerResize = false;
  EXPECT_FALSE(choice_only.Empty());
  EXPECT_TRUE(choice_only.IsContainerResizeRequested());
  EXPECT_EQ(choice_only.Validate().Message(), "missing required argument \"size\"");

  Disk skip;
  skip.SkipContainerResize = true;
  EXPECT_FALSE(skip.IsContainerResizeRequested());
}

TEST(NetworkModeTest, ExactModesOnly) {
  for (const char* mode : {"shared", "host", "bridge", "disconnected"}) EXPECT_TRUE(NetworkModeValid(mode)) << mode;
  // The empty text is refused here too, so a caller that allows it for the default has to test for
  // it first.
  for (const char* mode : {"Shared", "", "nat", "host "}) EXPECT_FALSE(NetworkModeValid(mode)) << mode;
}

TEST(PortForwardingTest, Validate) {
  // The last two arguments default to absent, so the row with "" as address tests a present empty
  // host_ip, not a missing one.
  auto rule = [](std::string name, std::string guest, std::optional<std::string> ip = std::nullopt,
                 std::optional<std::string> port = std::nullopt) {
    return PortForwarding{std::move(name), std::move(guest), std::move(ip), std::move(port)};
  };
  struct Case {
    PortForwarding rule;
    bool valid;
  } cases[] = {
      {rule("ssh", "22"), true},
      {rule("", "22"), false},
      {rule("ssh", ""), false},
      {rule("ssh", "65535"), true},
      {rule("ssh", "65536"), false},
      {rule("ssh", "-1"), false},
      {rule("ssh", "+22"), false},
      {rule("ssh", "22 "), false},
      {rule("ssh", "ssh"), false},
      {rule("ssh", "0x16"), false},
      {rule("ssh", "22", ""), false},
      {rule("ssh", "22", "10.0.0.256"), false},
      {rule("ssh", "22", "10.0.0.1"), true},
      {rule("ssh", "22", "010.0.0.1"), false},
      {rule("ssh", "22", "::1"), true},
      {rule("ssh", "22", "fe80::1%eth0"), false},
      {rule("ssh", "22", "::ffff:10.0.0.1"), true},
      {rule("ssh", "22", "1:2:3:4:5:6:7:8:9"), false},
      {rule("ssh", "22", "::"), true},
      {rule("ssh", "22", "0.0.0.0"), true},
      {rule("ssh", "22", "1.2.3.4.5"), false},
      {rule("ssh", "22", "1::2::3"), false},
      {rule("ssh", "22", "::ffff:1.2.3"), false},
      {rule("ssh", "22", "::ffff:010.0.0.1"), false},
      {rule("ssh", "22", " 1.2.3.4"), false},
      {rule("ssh", "22", "1.2.3.04"), false},
      {rule("ssh", "22", "FE80::ABCD"), true},
      {rule("ssh", "22", "1:2:3:4:5:6:1.2.3.4"), true},
      {rule("ssh", "22", std::nullopt, ""), false},
      {rule("ssh", "22", std::nullopt, "2222"), true},
      {rule("ssh", "22", std::nullopt, "70000"), false},
  };
  std::vector<nlohmann::json> values;
  for (const auto& c : cases) values.push_back(ToJson(c.rule));
  auto go = GoValidate("PortForwarding", values);
  for (size_t i = 0; i < std::size(cases); ++i) {
    Error err = cases[i].rule.Validate();
    EXPECT_EQ(err.ok(), cases[i].valid) << values[i].dump() << ": " << err.Message();
    // The table fixes only valid or not; the exact text, the parser's part included, comes from
    // the peer.
    EXPECT_EQ(err.Message(), go[i]) << values[i].dump();
  }
}

TEST(PortForwardingTest, SpecifiedTexts) {
  auto text = [](PortForwarding p) { return p.Validate().Message(); };
  EXPECT_EQ(text({"", "22", {}, {}}), "missing required argument \"name\"");
  EXPECT_EQ(text({"ssh", "", {}, {}}), "missing required argument \"guest_port\"");
  EXPECT_EQ(text({"ssh", "22", std::string("10.0.0.256"), {}}), "invalid host_ip \"10.0.0.256\"");
  // The rest of the message belongs to the number parser, so only the prefix is compared; one
  // Unwrap must reach the parser's error, which %w preserves.
  Error port = PortForwarding{"ssh", "ssh", {}, {}}.Validate();
  EXPECT_TRUE(port.Message().starts_with("invalid guest_port \"ssh\": ")) << port.Message();
  EXPECT_EQ(port.Unwrap().TypeName(), "*strconv.NumError");
}

TEST(PortForwardingOverrideTest, NamesTheFirstFailingIndex) {
  // Rules 2 and 3 both fail; the error has to name 2, where the loop stops.
  PortForwardingOverride rules = {{"ssh", "22", {}, {}}, {"vnc", "5900", {}, {}}, {"web", "http", {}, {}},
                                  {"", "", {}, {}}};
  Error err = ValidatePortForwardingOverride(rules);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.Message().starts_with("invalid port forwarding rule at index 2: invalid guest_port \"http\": "))
      << err.Message();
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : rules) list.push_back(ToJson(r));
  // The whole rule list is one value, so one reply comes back and [0] picks it.
  EXPECT_EQ(err.Message(), GoValidate("PortForwardingOverride", {list})[0]);

  // With no rules the loop never runs, so an empty override is valid.
  EXPECT_TRUE(ValidatePortForwardingOverride({}).ok());
  EXPECT_TRUE(ValidatePortForwardingOverride({{"ssh", "22", {}, {}}}).ok());
}

}  // namespace
}  // namespace kopa::cent_common::opts
