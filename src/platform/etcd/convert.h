// Conversions between the plain request/response values and the generated
// protobuf messages. Responses are taken by reference and their strings moved
// out, so large reads are not copied.
#pragma once

#include "etcdserverpb/rpc.pb.h"
#include "platform/etcd/types.h"

namespace kopa::platform::etcd {

namespace pb = ::etcdserverpb;

pb::RangeRequest ToProto(const RangeRequest& request);
pb::PutRequest ToProto(const PutRequest& request);
pb::DeleteRangeRequest ToProto(const DeleteRequest& request);
pb::TxnRequest ToProto(const TxnRequest& request);
pb::WatchCreateRequest ToProto(const WatchRequest& request, int64_t watch_id, int64_t start_revision);

ResponseHeader FromProto(const pb::ResponseHeader& header);
KeyValue FromProto(mvccpb::KeyValue& kv);
RangeResponse FromProto(pb::RangeResponse& response);
PutResponse FromProto(pb::PutResponse& response);
DeleteResponse FromProto(pb::DeleteRangeResponse& response);
TxnResponse FromProto(pb::TxnResponse& response);
Event FromProto(mvccpb::Event& event);
StatusResponse FromProto(pb::StatusResponse& response);
MemberListResponse FromProto(pb::MemberListResponse& response);
LeaseTimeToLiveResponse FromProto(pb::LeaseTimeToLiveResponse& response);

}  // namespace kopa::platform::etcd
