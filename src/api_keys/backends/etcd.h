// API key records in the store, one per key under "/apiKeys/<id>".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api_keys/types/types.h"
#include "db/dao.h"

namespace kopa::api_keys::backends {

// "API Key %s exists": a record of that id is stored.
class APIKeyExistsError final : public ErrorNode {
 public:
  explicit APIKeyExistsError(std::string id) : id_(std::move(id)) {}
  std::string Message() const override { return "API Key " + id_ + " exists"; }
  std::string TypeName() const override { return "*backends.APIKeyExistsError"; }

 private:
  std::string id_;
};

class ApiKeyBackend {
 public:
  virtual ~ApiKeyBackend() = default;
  // An absent record is no error.
  virtual Error DeleteAPIKey(const std::string& id) = 0;
  // ctx: the request the reads are made for (their store deadline).
  virtual Result<std::optional<types::APIKey>> GetAPIKey(const std::string& id, const Context& ctx) = 0;
  // Writes a new record; APIKeyExistsError when the id has one.
  virtual Error SetAPIKey(const types::APIKey& key) = 0;
  // Hands every record, in key order, to each; undecodable ones are logged
  // and passed over. A store failure, also one after some records were
  // handed over, is returned.
  virtual Error StreamAPIKeys(const std::function<void(const types::APIKey&)>& each, const Context& ctx) = 0;
  virtual Error UpdateAPIKey(const types::APIKey& key) = 0;
};

class EtcdBackend final : public ApiKeyBackend {
 public:
  explicit EtcdBackend(std::shared_ptr<db::DAO> dao) : dao_(std::move(dao)) {}
  Error DeleteAPIKey(const std::string& id) override;
  Result<std::optional<types::APIKey>> GetAPIKey(const std::string& id, const Context& ctx) override;
  Error SetAPIKey(const types::APIKey& key) override;
  Error StreamAPIKeys(const std::function<void(const types::APIKey&)>& each, const Context& ctx) override;
  Error UpdateAPIKey(const types::APIKey& key) override;

 private:
  std::shared_ptr<db::DAO> dao_;
};

std::shared_ptr<EtcdBackend> NewEtcdBackend(std::shared_ptr<db::DAO> dao);

// "/apiKeys/<id>"
std::string getApiKeyDBKey(std::string_view id);

}  // namespace kopa::api_keys::backends
