/*
 * Translates the client's request types into protobuf messages and protobuf answers back into the
 * client's types. Requests are const and copied, so they stay usable after the call. Keys and
 * values in answers are moved out through a non-const reference, so such a message can be
 * converted once. Transactions reuse the conversions of the single operations in both directions.
 * Enums that are cast by number need equal values on both sides.
 */
#include "platform/etcd/convert.h"

namespace kopa::platform::etcd {

pb::RangeRequest ToProto(const RangeRequest& request) {
  pb::RangeRequest out;
  out.set_key(request.key);
  out.set_range_end(request.range_end);
  out.set_limit(request.limit);
  out.set_revision(request.revision);
  // Keys already come back in ascending order, and an explicit sort makes the
  // server read the whole range whatever the limit.
  bool ascending_by_key = request.sort_order == SortOrder::kAscend && request.sort_target == SortTarget::kKey;
  // Skipping both setters leaves the protobuf defaults, no order and the key as target, so the
  // server can stop at the limit. Descending by key still needs them.
  if (!ascending_by_key) {
    out.set_sort_order(static_cast<pb::RangeRequest::SortOrder>(request.sort_order));
    out.set_sort_target(static_cast<pb::RangeRequest::SortTarget>(request.sort_target));
  }
  out.set_serializable(request.serializable);
  out.set_keys_only(request.keys_only);
  out.set_count_only(request.count_only);
  out.set_max_create_revision(request.max_create_revision);
  return out;
}

pb::PutRequest ToProto(const PutRequest& request) {
  pb::PutRequest out;
  out.set_key(request.key);
  out.set_value(request.value);
  // A lease of 0 means none and replaces the old binding: putting a key again with 0 detaches it
  // from its former lease.
  out.set_lease(request.lease);
  out.set_prev_kv(request.prev_kv);
  return out;
}

pb::DeleteRangeRequest ToProto(const DeleteRequest& request) {
  pb::DeleteRangeRequest out;
  out.set_key(request.key);
  out.set_range_end(request.range_end);
  out.set_prev_kv(request.prev_kv);
  return out;
}

namespace {

void AddOp(const Op& op, pb::RequestOp* out) {
  std::visit(
      [out](const auto& request) {
        using T = std::decay_t<decltype(request)>;
        // T has lost its const reference; otherwise neither comparison would match. The last
        // branch takes whatever remains, so a new alternative of Op needs a branch of its own.
        if constexpr (std::is_same_v<T, RangeRequest>) {
          *out->mutable_request_range() = ToProto(request);
        } else if constexpr (std::is_same_v<T, PutRequest>) {
          *out->mutable_request_put() = ToProto(request);
        } else {
          *out->mutable_request_delete_range() = ToProto(request);
        }
      },
      op);
}

pb::Compare ToProto(const Compare& compare) {
  pb::Compare out;
  out.set_key(compare.key);
  out.set_range_end(compare.range_end);
  out.set_result(static_cast<pb::Compare::CompareResult>(compare.result));
  // The target says what is compared and the second setter fills the matching oneof field, so the
  // two have to change together. Three targets share number: kCreate with 0 and an equality result
  // tests that a key does not exist, as an absent key has create revision 0.
  switch (compare.target) {
    case Compare::Target::kVersion:
      out.set_target(pb::Compare::VERSION);
      out.set_version(compare.number);
      break;
    case Compare::Target::kCreate:
      out.set_target(pb::Compare::CREATE);
      out.set_create_revision(compare.number);
      break;
    case Compare::Target::kMod:
      out.set_target(pb::Compare::MOD);
      out.set_mod_revision(compare.number);
      break;
    case Compare::Target::kValue:
      out.set_target(pb::Compare::VALUE);
      out.set_value(compare.value);
      break;
  }
  return out;
}

}  // namespace

pb::TxnRequest ToProto(const TxnRequest& request) {
  pb::TxnRequest out;
  for (const Compare& c : request.compare) *out.add_compare() = ToProto(c);
  for (const Op& op : request.success) AddOp(op, out.add_success());
  for (const Op& op : request.failure) AddOp(op, out.add_failure());
  return out;
}

pb::WatchCreateRequest ToProto(const WatchRequest& request, int64_t watch_id, int64_t start_revision) {
  pb::WatchCreateRequest out;
  out.set_key(request.key);
  out.set_range_end(request.range_end);
  // Passed in beside the request because a resumed watch starts later than it did at first: after
  // delivering revision 41 it asks for 42.
  out.set_start_revision(start_revision);
  out.set_prev_kv(request.prev_kv);
  out.set_watch_id(watch_id);
  return out;
}

ResponseHeader FromProto(const pb::ResponseHeader& header) {
  return ResponseHeader{header.cluster_id(), header.member_id(), header.revision(), header.raft_term()};
}

KeyValue FromProto(mvccpb::KeyValue& kv) {
  KeyValue out;
  out.key = std::move(*kv.mutable_key());
  out.value = std::move(*kv.mutable_value());
  out.create_revision = kv.create_revision();
  out.mod_revision = kv.mod_revision();
  out.version = kv.version();
  out.lease = kv.lease();
  return out;
}

RangeResponse FromProto(pb::RangeResponse& response) {
  RangeResponse out;
  out.header = FromProto(response.header());
  out.kvs.reserve(response.kvs_size());
  for (auto& kv : *response.mutable_kvs()) out.kvs.push_back(FromProto(kv));
  out.more = response.more();
  // The count covers the whole range whatever the limit: with 5 keys and a limit of 2, kvs has 2
  // entries, more is true and count is 5.
  out.count = response.count();
  return out;
}

PutResponse FromProto(pb::PutResponse& response) {
  PutResponse out;
  out.header = FromProto(response.header());
  if (response.has_prev_kv()) out.prev_kv = FromProto(*response.mutable_prev_kv());
  return out;
}

DeleteResponse FromProto(pb::DeleteRangeResponse& response) {
  DeleteResponse out;
  out.header = FromProto(response.header());
  out.deleted = response.deleted();
  for (auto& kv : *response.mutable_prev_kvs()) out.prev_kvs.push_back(FromProto(kv));
  return out;
}

TxnResponse FromProto(pb::TxnResponse& response) {
  TxnResponse out;
  out.header = FromProto(response.header());
  out.succeeded = response.succeeded();
  for (auto& op : *response.mutable_responses()) {
    // A response's position shows which operation it answers. The default case drops an entry
    // without a placeholder, so a new operation type needs a case here as well as in AddOp.
    switch (op.response_case()) {
      case pb::ResponseOp::kResponseRange:
        out.responses.emplace_back(FromProto(*op.mutable_response_range()));
        break;
      case pb::ResponseOp::kResponsePut:
        out.responses.emplace_back(FromProto(*op.mutable_response_put()));
        break;
      case pb::ResponseOp::kResponseDeleteRange:
        out.responses.emplace_back(FromProto(*op.mutable_response_delete_range()));
        break;
      default:  // nested transactions are never sent
        break;
    }
  }
  return out;
}

Event FromProto(mvccpb::Event& event) {
  Event out;
  out.type = event.type() == mvccpb::Event::DELETE ? EventType::kDelete : EventType::kPut;
  // For a delete, kv has the key and the revision of the deletion but an empty value; the old
  // value comes in prev_kv if the watch asked for it.
  out.kv = FromProto(*event.mutable_kv());
  if (event.has_prev_kv()) out.prev_kv = FromProto(*event.mutable_prev_kv());
  return out;
}

StatusResponse FromProto(pb::StatusResponse& response) {
  StatusResponse out;
  out.header = FromProto(response.header());
  out.version = response.version();
  out.db_size = response.dbsize();
  out.leader = response.leader();
  out.raft_index = response.raftindex();
  out.raft_term = response.raftterm();
  out.raft_applied_index = response.raftappliedindex();
  out.errors.assign(response.errors().begin(), response.errors().end());
  // The gap between this and db_size is free space inside the database file, which Defragment can
  // give back.
  out.db_size_in_use = response.dbsizeinuse();
  out.is_learner = response.islearner();
  return out;
}

MemberListResponse FromProto(pb::MemberListResponse& response) {
  MemberListResponse out;
  out.header = FromProto(response.header());
  for (const pb::Member& m : response.members()) {
    Member member;
    member.id = m.id();
    // Empty, like the client URLs, for a member that was added but has not started yet.
    member.name = m.name();
    member.peer_urls.assign(m.peerurls().begin(), m.peerurls().end());
    member.client_urls.assign(m.clienturls().begin(), m.clienturls().end());
    member.is_learner = m.islearner();
    out.members.push_back(std::move(member));
  }
  return out;
}

LeaseTimeToLiveResponse FromProto(pb::LeaseTimeToLiveResponse& response) {
  LeaseTimeToLiveResponse out;
  out.header = FromProto(response.header());
  out.id = response.id();
  out.ttl = response.ttl();
  out.granted_ttl = response.grantedttl();
  for (auto& key : *response.mutable_keys()) out.keys.push_back(std::move(key));
  return out;
}

}  // namespace kopa::platform::etcd
