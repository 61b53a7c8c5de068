#include "api_keys/backends/etcd.h"

#include "klog/klog.h"

namespace kopa::api_keys::backends {

// Streamed in pages of this many records.
constexpr int64_t kStreamPage = 50;

std::string getApiKeyDBKey(std::string_view id) { return "/apiKeys/" + std::string(id); }

std::shared_ptr<EtcdBackend> NewEtcdBackend(std::shared_ptr<db::DAO> dao) {
  return std::make_shared<EtcdBackend>(std::move(dao));
}

Error EtcdBackend::DeleteAPIKey(const std::string& id) {
  klog::V(4).Infof("ETCD Backend: Deleting api key %s", id);
  return dao_->Remove(getApiKeyDBKey(id));
}

Result<std::optional<types::APIKey>> EtcdBackend::GetAPIKey(const std::string& id, const Context& ctx) {
  klog::V(4).Infof("ETCD Backend: Getting api key %s", id);
  types::APIKey key;
  auto found = dao_->ForRequest(ctx)->Get(getApiKeyDBKey(id), key);
  if (!found.ok()) return found.error();
  if (!*found) return std::optional<types::APIKey>();
  return std::optional(std::move(key));
}

Error EtcdBackend::SetAPIKey(const types::APIKey& key) {
  klog::V(4).Infof("ETCD Backend: Setting new api key %s", key.Id);
  auto encoded = dao_->Encode(key);
  if (!encoded.ok()) return encoded.error();
  auto created = dao_->SetIfNotExists(getApiKeyDBKey(key.Id), *encoded);
  if (!created.ok()) return created.error();
  if (!*created) return MakeError<APIKeyExistsError>(key.Id);
  return Error();
}

Error EtcdBackend::StreamAPIKeys(const std::function<void(const types::APIKey&)>& each, const Context& ctx) {
  klog::V(4).Info("ETCD Backend: Streaming all api keys");
  auto stream = dao_->ForRequest(ctx)->StreamObjects("/apiKeys", kStreamPage);
  if (!stream.ok()) return stream.error();
  while (std::optional<cent_common::KVPair> kv = stream->queue->Pop()) {
    types::APIKey key;
    if (Error err = dao_->Decode(kv->Value, key); !err.ok()) {
      klog::Error("StreamKeys: Failed to decode instance ", kv->Key, " ", err);
      continue;
    }
    each(key);
  }
  return *stream->failure;
}

Error EtcdBackend::UpdateAPIKey(const types::APIKey& key) {
  klog::V(4).Infof("ETCD Backend: Updating api key %s", key.Id);
  return dao_->Set(getApiKeyDBKey(key.Id), key);
}

}  // namespace kopa::api_keys::backends
