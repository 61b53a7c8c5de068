/*
 * Wraps each etcd call in a protobuf request, runs it through the shared Core and converts the
 * answer into the client's own types. Core::Call picks the connection and passes it to a lambda
 * that may run more than once, so the lambdas leave the request untouched. The repeatable option
 * marks calls that may be sent again after a lost connection; fixed ties a call to one endpoint.
 * Watches and background keep-alives instead register with Core's watch hub or lease keeper and
 * return a handle sharing that state.
 */
#include "platform/etcd/client.h"

#include "platform/etcd/convert.h"
#include "platform/etcd/core.h"
#include "platform/etcd/lease_keeper.h"
#include "platform/etcd/watch_hub.h"

namespace kopa::platform::etcd {

// The constructor is private, so std::make_shared could not reach it. A configuration that
// Core::New refuses returns before any Client exists, so the other methods use core_ without a
// null check.
Result<std::shared_ptr<Client>> Client::New(Config config) {
  auto core = Core::New(std::move(config));
  if (!core.ok()) return core.error();
  return std::shared_ptr<Client>(new Client(std::move(*core)));
}

// Watchers and keep-alive handles hold core_ too, so dropping this reference would not end them;
// the explicit Close does. When the owner has closed the client already this is a second Close,
// which Core has to tolerate.
Client::~Client() { Close(); }

void Client::Close() { core_->Close(); }

const Config& Client::config() const { return core_->config(); }

// The lambda captures message by reference, so it has to stay alive and unchanged until Call
// returns, repeated attempts included. The two method pointers are the blocking and the callback
// form and must name the same RPC. FromProto moves the keys and values out of response, so nothing
// may read them afterwards.
Result<RangeResponse> Client::Range(const Context& ctx, const RangeRequest& request) {
  pb::RangeRequest message = ToProto(request);
  auto response = core_->Call<pb::RangeResponse>(
      ctx, {.repeatable = true},
      [&](Connection& connection, grpc::ClientContext* call, pb::RangeResponse* out, Done& done) {
        return Unary(*connection.kv, call, message, out, done, &pb::KV::Stub::Range,
                     &pb::KV::StubInterface::async_interface::Range);
      });
  if (!response.ok()) return response.error();
  return FromProto(*response);
}

// Empty options leave repeatable off. If the connection died after the server applied the put, a
// second send would write again: a new key would end at version 2 instead of 1.
Result<PutResponse> Client::Put(const Context& ctx, const PutRequest& request) {
  pb::PutRequest message = ToProto(request);
  auto response = core_->Call<pb::PutResponse>(
      ctx, {}, [&](Connection& connection, grpc::ClientContext* call, pb::PutResponse* out, Done& done) {
        return Unary(*connection.kv, call, message, out, done, &pb::KV::Stub::Put,
                     &pb::KV::StubInterface::async_interface::Put);
      });
  if (!response.ok()) return response.error();
  return FromProto(*response);
}

Result<DeleteResponse> Client::Delete(const Context& ctx, const DeleteRequest& request) {
  pb::DeleteRangeRequest message = ToProto(request);
  auto response = core_->Call<pb::DeleteRangeResponse>(
      ctx, {}, [&](Connection& connection, grpc::ClientContext* call, pb::DeleteRangeResponse* out, Done& done) {
        return Unary(*connection.kv, call, message, out, done, &pb::KV::Stub::DeleteRange,
                     &pb::KV::StubInterface::async_interface::DeleteRange);
      });
  if (!response.ok()) return response.error();
  return FromProto(*response);
}

// A resend could reverse the result: a transaction that creates a key if its version is 0
// succeeds, loses its answer, then finds version 1 and reports succeeded as false.
Result<TxnResponse> Client::Txn(const Context& ctx, const TxnRequest& request) {
  pb::TxnRequest message = ToProto(request);
  auto response = core_->Call<pb::TxnResponse>(
      ctx, {}, [&](Connection& connection, grpc::ClientContext* call, pb::TxnResponse* out, Done& done) {
        return Unary(*connection.kv, call, message, out, done, &pb::KV::Stub::Txn,
                     &pb::KV::StubInterface::async_interface::Txn);
      });
  if (!response.ok()) return response.error();
  return FromProto(*response);
}

// The id stays 0, so the server chooses it. A resend can grant two leases, but nobody learns the
// id of the first, so it simply expires after its TTL.
Result<LeaseGrantResponse> Client::Grant(const Context& ctx, int64_t ttl_seconds) {
  pb::LeaseGrantRequest message;
  message.set_ttl(ttl_seconds);
  auto response = core_->Call<pb::LeaseGrantResponse>(
      ctx, {.repeatable = true},
      [&](Connection& connection, grpc::ClientContext* call, pb::LeaseGrantResponse* out, Done& done) {
        return Unary(*connection.lease, call, message, out, done, &pb::Lease::Stub::LeaseGrant,
                     &pb::Lease::StubInterface::async_interface::LeaseGrant);
      });
  if (!response.ok()) return response.error();
  if (!response->error().empty()) return MakeError<RpcError>(grpc::StatusCode::UNKNOWN, response->error(), true);
  return LeaseGrantResponse{FromProto(response->header()), response->id(), response->ttl()};
}

Result<LeaseRevokeResponse> Client::Revoke(const Context& ctx, int64_t lease_id) {
  pb::LeaseRevokeRequest message;
  message.set_id(lease_id);
  auto response = core_->Call<pb::LeaseRevokeResponse>(
      ctx, {}, [&](Connection& connection, grpc::ClientContext* call, pb::LeaseRevokeResponse* out, Done& done) {
        return Unary(*connection.lease, call, message, out, done, &pb::Lease::Stub::LeaseRevoke,
                     &pb::Lease::StubInterface::async_interface::LeaseRevoke);
      });
  if (!response.ok()) return response.error();
  return LeaseRevokeResponse{FromProto(response->header())};
}

Result<LeaseKeepAliveResponse> Client::KeepAliveOnce(const Context& ctx, int64_t lease_id) {
  pb::LeaseKeepAliveRequest message;
  message.set_id(lease_id);
  // A stream of its own carrying one request, as Go's client does.
  auto response = core_->Call<pb::LeaseKeepAliveResponse>(
      ctx, {.repeatable = true},
      [&](Connection& connection, grpc::ClientContext* call, pb::LeaseKeepAliveResponse* out, Done& done) {
        auto stream = connection.lease->LeaseKeepAlive(call);
        bool answered = stream->Write(message) && stream->WritesDone() && stream->Read(out);
        pb::LeaseKeepAliveResponse rest;
        // A blocking gRPC stream has to be read to its end before Finish. Later messages go to
        // rest, so out keeps the first answer.
        while (stream->Read(&rest)) {
        }
        grpc::Status status = stream->Finish();
        // A stream can close with OK and no message. Without this check, out would have its
        // default ttl of 0 and the test after the call would report a live lease as not found.
        if (status.ok() && !answered) {
          status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "keep-alive stream ended without an answer");
        }
        if (done) done(status);
        return status;
      });
  if (!response.ok()) return response.error();
  if (response->ttl() <= 0) return ErrLeaseNotFound();
  return LeaseKeepAliveResponse{FromProto(response->header()), response->id(), response->ttl()};
}

Result<LeaseTimeToLiveResponse> Client::TimeToLive(const Context& ctx, int64_t lease_id, bool with_keys) {
  pb::LeaseTimeToLiveRequest message;
  message.set_id(lease_id);
  message.set_keys(with_keys);
  auto response = core_->Call<pb::LeaseTimeToLiveResponse>(
      ctx, {.repeatable = true},
      [&](Connection& connection, grpc::ClientContext* call, pb::LeaseTimeToLiveResponse* out, Done& done) {
        return Unary(*connection.lease, call, message, out, done, &pb::Lease::Stub::LeaseTimeToLive,
                     &pb::Lease::StubInterface::async_interface::LeaseTimeToLive);
      });
  if (!response.ok()) return response.error();
  // An unknown or expired lease arrives here as a successful response with ttl -1, not as
  // ErrLeaseNotFound as in KeepAliveOnce.
  return FromProto(*response);
}

std::shared_ptr<LeaseKeepAlive> Client::KeepAlive(int64_t lease_id, std::chrono::seconds ttl) {
  return std::make_shared<LeaseKeepAlive>(core_, core_->lease_keeper().Add(lease_id, ttl));
}

Result<std::shared_ptr<Watcher>> Client::Watch(const Context& ctx, const WatchRequest& request) {
  auto state = core_->watch_hub().Add(request);
  auto watcher = std::make_shared<Watcher>(core_, state);
  std::unique_lock lock(state->signal->mu);
  // A refused watch passes this wait as well: in the auth test the watch on secret/ is returned,
  // and its denial comes from Next.
  if (!WaitUntil(state->signal, lock, ctx, [&] { return state->registered; })) {
    // Cancel runs without the lock, so it is free to take the same mutex.
    lock.unlock();
    watcher->Cancel();
    return ContextError(ctx.Err());
  }
  return watcher;
}

Result<StatusResponse> Client::Status(const Context& ctx, const std::string& endpoint) {
  // The fixed option carries a raw pointer, so target has to hold the endpoint until Call returns.
  std::shared_ptr<Endpoint> target = core_->EndpointFor(endpoint);
  pb::StatusRequest message;
  auto response = core_->Call<pb::StatusResponse>(
      ctx, {.fixed = target.get(), .repeatable = true},
      [&](Connection& chosen, grpc::ClientContext* call, pb::StatusResponse* out, Done& done) {
        return Unary(*chosen.maintenance, call, message, out, done, &pb::Maintenance::Stub::Status,
                     &pb::Maintenance::StubInterface::async_interface::Status);
      });
  if (!response.ok()) return response.error();
  return FromProto(*response);
}

Result<MemberListResponse> Client::MemberList(const Context& ctx) {
  pb::MemberListRequest message;
  auto response = core_->Call<pb::MemberListResponse>(
      ctx, {.repeatable = true},
      [&](Connection& connection, grpc::ClientContext* call, pb::MemberListResponse* out, Done& done) {
        return Unary(*connection.cluster, call, message, out, done, &pb::Cluster::Stub::MemberList,
                     &pb::Cluster::StubInterface::async_interface::MemberList);
      });
  if (!response.ok()) return response.error();
  return FromProto(*response);
}

// Tied to one endpoint like Status, but not repeatable: defragmenting blocks the member while it
// rebuilds its database, and a resend could cause that twice.
Error Client::Defragment(const Context& ctx, const std::string& endpoint) {
  std::shared_ptr<Endpoint> target = core_->EndpointFor(endpoint);
  pb::DefragmentRequest message;
  auto response = core_->Call<pb::DefragmentResponse>(
      ctx, {.fixed = target.get()},
      [&](Connection& chosen, grpc::ClientContext* call, pb::DefragmentResponse* out, Done& done) {
        return Unary(*chosen.maintenance, call, message, out, done, &pb::Maintenance::Stub::Defragment,
                     &pb::Maintenance::StubInterface::async_interface::Defragment);
      });
  return response.error();
}

Error Client::Compact(const Context& ctx, int64_t revision) {
  pb::CompactionRequest message;
  message.set_revision(revision);
  // Not repeatable: if compacting at revision 100 worked and its answer was lost, sending 100
  // again would fail as already compacted.
  auto response = core_->Call<pb::CompactionResponse>(
      ctx, {}, [&](Connection& connection, grpc::ClientContext* call, pb::CompactionResponse* out, Done& done) {
        return Unary(*connection.kv, call, message, out, done, &pb::KV::Stub::Compact,
                     &pb::KV::StubInterface::async_interface::Compact);
      });
  return response.error();
}

namespace {

// Listing and clearing alarms are one RPC in etcd, told apart by the action in message. Both are
// sent as non-repeatable, so a lost connection fails the listing too.
Result<pb::AlarmResponse> CallAlarm(Core& core, const Context& ctx, const pb::AlarmRequest& message) {
  return core.Call<pb::AlarmResponse>(
      ctx, {}, [&](Connection& connection, grpc::ClientContext* call, pb::AlarmResponse* out, Done& done) {
        return Unary(*connection.maintenance, call, message, out, done, &pb::Maintenance::Stub::Alarm,
                     &pb::Maintenance::StubInterface::async_interface::Alarm);
      });
}

}  // namespace

Result<std::vector<AlarmMember>> Client::Alarms(const Context& ctx) {
  pb::AlarmRequest message;
  message.set_action(pb::AlarmRequest::GET);
  auto response = CallAlarm(*core_, ctx, message);
  if (!response.ok()) return response.error();
  std::vector<AlarmMember> alarms;
  for (const pb::AlarmMember& member : response->alarms()) {
    alarms.push_back({member.memberid(), static_cast<AlarmType>(member.alarm())});
  }
  return alarms;
}

Error Client::Disarm(const Context& ctx, const AlarmMember& alarm) {
  pb::AlarmRequest message;
  message.set_action(pb::AlarmRequest::DEACTIVATE);
  message.set_memberid(alarm.member_id);
  // Reverses the cast in Alarms, so an entry from there can be passed back unchanged. Both casts
  // rely on AlarmType using the protobuf numbers.
  message.set_alarm(static_cast<pb::AlarmType>(alarm.alarm));
  return CallAlarm(*core_, ctx, message).error();
}

Error Client::AuthEnable(const Context& ctx) {
  pb::AuthEnableRequest message;
  auto response = core_->Call<pb::AuthEnableResponse>(
      ctx, {}, [&](Connection& connection, grpc::ClientContext* call, pb::AuthEnableResponse* out, Done& done) {
        return Unary(*connection.auth, call, message, out, done, &pb::Auth::Stub::AuthEnable,
                     &pb::Auth::StubInterface::async_interface::AuthEnable);
      });
  return response.error();
}

}  // namespace kopa::platform::etcd
