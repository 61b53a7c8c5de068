// What the queue operations take, as the queue HTTP API reads them from JSON
// bodies (durations as numbers of nanoseconds).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cent_common/task.h"
#include "platform/base/fields.h"

namespace kopa::cent_common {

struct ReserveRequest {
  static constexpr std::string_view kGoName = "ReserveRequest";
  std::chrono::nanoseconds Timeout{0};

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Timeout", self.Timeout, {.json = "timeout"});
  }
};

struct ReserveManyRequest {
  static constexpr std::string_view kGoName = "ReserveManyRequest";
  std::chrono::nanoseconds Timeout{0};
  int64_t Count = 0;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Timeout", self.Timeout, {.json = "timeout"});
    v("Count", self.Count, {.json = "count"});
  }
};

// Spelled so: the name is part of the queue API.
struct TimoutExtensionRequst {
  static constexpr std::string_view kGoName = "TimoutExtensionRequst";
  std::string ID;  // queue ID of the reserved task
  std::chrono::nanoseconds Timeout{0};

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("ID", self.ID, {.json = "id"});
    v("Timeout", self.Timeout, {.json = "timeout"});
  }
};

struct PostRequest {
  static constexpr std::string_view kGoName = "PostRequest";
  std::shared_ptr<cent_common::Task> Task;
  std::chrono::nanoseconds TTL{0};  // 0: no time to live
  std::vector<std::string> Cancels = {};  // queue IDs of the tasks the new one replaces

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Task", self.Task, {.json = "task"});
    v("TTL", self.TTL, {.json = "ttl"});
    v("Cancels", self.Cancels, {.json = "cancels"});
  }
};

// A node asking for a start request that suits it.
struct QueueQuery {
  static constexpr std::string_view kGoName = "QueueQuery";
  std::vector<std::string> Groups;
  std::vector<std::string> Prefer;
  std::vector<std::string> USBDevices;
  std::string NodeID;
  std::chrono::nanoseconds ReserveTimeout{0};
  std::string Arch;
  std::vector<std::string> VLANs;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Groups", self.Groups, {.json = "groups"});
    v("Prefer", self.Prefer, {.json = "prefer"});
    v("USBDevices", self.USBDevices, {.json = "usb_devices"});
    v("NodeID", self.NodeID, {.json = "node_id"});
    v("ReserveTimeout", self.ReserveTimeout, {.json = "reserve_timeout"});
    v("Arch", self.Arch, {.json = "arch"});
    v("VLANs", self.VLANs, {.json = "vlans"});
  }
};

}  // namespace kopa::cent_common
