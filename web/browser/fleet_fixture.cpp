/*
 * Makes up JSON lists of groups, nodes and instances from loop indexes, so equal counts give an
 * equal fleet apart from the report times, which are taken back from the current clock. The
 * constructor builds the groups first, because nodes embed them and instances refer to their ids.
 * Install then hands the three lists to a fake controller as its canned answers.
 */
#include "fleet_fixture.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace kopa::browser {

namespace {

// Pads to at least four digits, so that ids sort by number up to 9999: 7 becomes "node-0007".
// Instances name their node through this same function, which keeps the references matching.
std::string Id(const char* prefix, int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s-%04d", prefix, i);
  return buf;
}

// RFC 3339 in UTC with nanoseconds, as the controller writes report times.
std::string SecondsAgo(int seconds) {
  // The age is subtracted in whole seconds. The fraction in the format below is fixed text, since
  // strftime has no field for it.
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) - seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.123456789Z", &tm);
  return buf;
}

}  // namespace

FleetFixture::FleetFixture(int nodes, int instances) {
  const char* group_names[] = {"ci", "build", "release", "qa"};
  for (int g = 0; g < 4; ++g) {
    // Only the first group has a fallback, "g-build"; the others carry a JSON null there.
    groups_.push_back({{"id", std::string("g-") + group_names[g]}, {"name", group_names[g]}, {"description", ""},
                       {"fallback_group_id", g == 0 ? Json("g-build") : Json()}});
  }
  // Mostly active nodes, a few of every other state.
  const char* states[] = {"Active", "Active", "Active", "Active", "Active", "Active", "Active", "Drain Mode",
                          "Offline", "Active", "Updating", "Unhealthy"};
  // Every twelve nodes hold eight active ones and one of each other state, so a fleet needs at
  // least nine to include an offline node and twelve to show all states. The load figures agree
  // with each other: node 5 reports 2 machines, 8 virtual CPUs and 16384 of 65536 memory, which is
  // its ram_util of 0.25. Addresses move to the next third octet after 250 nodes, so node 250 gets
  // 10.0.1.1. An offline node reports no load and was last heard from at least ten minutes ago.
  for (int i = 0; i < nodes; ++i) {
    std::string state = states[i % 12];
    bool offline = state == "Offline";
    nodes_.push_back({{"node_id", Id("node", i)},
                      {"node_name", "mac-" + std::to_string(i)},
                      {"cpu_count", 12},
                      {"ram", 65536},
                      {"vm_count", offline ? 0 : i % 3},
                      {"vcpu_count", offline ? 0 : (i % 3) * 4},
                      {"vram", offline ? 0 : (i % 3) * 8192},
                      {"cpu_util", offline ? 0.0 : 0.1 * (i % 9)},
                      {"ram_util", offline ? 0.0 : 0.125 * (i % 3)},
                      {"ip_address", "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)},
                      {"state", state},
                      {"capacity", 2 + i % 2},
                      {"groups", Json::array({groups_[i % 4]})},
                      {"kopa_version", {{"product", "agent"}, {"version", "1.4.0"}, {"build", "77"}}},
                      {"capacity_mode", "number"},
                      {"vcpu_override", 0},
                      {"ram_override", 0},
                      {"disk_size", 1000000000000ULL},
                      {"free_disk_space", 400000000000ULL},
                      {"kopa_disk_usage", 350000000000ULL},
                      {"host_arch", i % 5 == 0 ? "amd64" : "arm64"},
                      {"last_updated", SecondsAgo(offline ? 600 + i : i % 20)},
                      {"timestamp", 1714564800},
                      {"agent_version", "1.4.0-77"}});
  }
  const char* vm_states[] = {"Started", "Started", "Started", "Started", "Started", "Scheduling", "Pulling",
                             "Started", "Error",   "Terminating", "Restarting", "Started"};
  // Instances go round the nodes by index, whatever a node's state or vm_count says. With no nodes
  // the node_id is empty, which also avoids a remainder by zero.
  for (int i = 0; i < instances; ++i) {
    std::string id = Id("inst", i);
    Json vm = {{"instance_id", id},
               {"instance_state", vm_states[i % 12]},
               {"vmid", i % 2 ? "tmpl-macos-15" : "tmpl-macos-14"},
               {"tag", "latest"},
               {"node_id", nodes > 0 ? Id("node", i % nodes) : ""},
               {"group_id", groups_[i % 4]["id"]},
               {"ts", 1714564800 + i},
               {"cr_time", 1714560000 + i},
               {"progress", 0},
               {"name", "runner-" + std::to_string(i)},
               {"metadata", {{"job", i}, {"branch", "main"}}},
               {"arch", "arm64"},
               {"vlan", ""},
               {"vminfo", {{"uuid", "4f1c" + id}, {"Status", "running"}}}};
    // The list element repeats the id and name beside the full "vm" object, so a change to either
    // must keep both places equal.
    instances_.push_back({{"external_id", nullptr}, {"instance_id", id}, {"name", vm["name"]}, {"vm", vm}});
  }
}

// The paths carry no query, so a request with any query gets the whole list unless the test
// scripts that exact target.
void FleetFixture::Install(FakeController& fake) const {
  fake.Answer("GET", "/api/v1/node", nodes_);
  fake.Answer("GET", "/api/v1/group", groups_);
  fake.Answer("GET", "/api/v1/vm", instances_);
}

}  // namespace kopa::browser
