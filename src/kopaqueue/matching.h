// Start-request matching. Requests to start a VM wait as StartVmRequest tasks
// in the queue "cmd" until a node takes one; a node does not take the next
// task in line but asks with a description of itself (QueueQuery), and the
// queue reserves for it the ready start request that fits it best
// (HTTPQueue::Query).
//
// Filtering and scoring of one ready task for one node, in this order:
//   - a task of a permission group only for a caller without user, the super
//     user, or a member of that group;
//   - a task pinned to a node only for that node: +10;
//   - the architecture must be the node's (both empty counts as equal);
//   - a VLAN tag must be one of the node's VLANs: +10;
//   - a USB device must be one of the node's devices: +2;
//   - a node group must be one of the node's groups: +2;
//   - +1 for every entry of the node's preferred templates that names the
//     task's template.
// The first page of ready tasks that holds any candidate decides; within it
// the highest score wins, and the queue's own order plays no part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "cent_common/messages.h"
#include "cent_common/queue_requests.h"
#include "kopaqueue/ready_index.h"
#include "platform/base/context.h"

namespace kopa::kopaqueue {

// How many ready entries a query looks at per page.
inline constexpr size_t kQueryPageSize = 40;

// One candidate of a query.
struct ScoredTask {
  static constexpr std::string_view kGoName = "ScoredTask";
  int64_t score = 0;  // the fit for the node, higher is better
  ReadyEntry entry;   // store key, stored value and revision, for the move
  std::shared_ptr<const cent_common::StartVmRequest> task;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("score", self.score);
    v("key", self.entry.key);
  }
};

// Filters and scores one page of ready entries for query, in no particular
// order. The caller's user comes from ctx. Entries whose value does not
// decode, and tasks that are not start requests, are logged at ERROR and
// left out; empty values are left out silently.
std::vector<ScoredTask> scoreTasks(const Context& ctx, const std::vector<ReadyEntry>& page,
                                   const cent_common::QueueQuery& query);

}  // namespace kopa::kopaqueue
