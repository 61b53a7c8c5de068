// The REST face of the controller's API keys under /api/v1/apikey: create
// (with a key pair made here, whose private half is handed back once, or with
// the caller's public key), update, list and delete. Mounted on the "/api"
// router, so each route's name is also the permission it needs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api_keys/api_keys.h"
#include "platform/base/fields.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/http/router.h"

namespace kopa::api {

namespace http = platform::http;

struct createAPIKeyRequest {
  static constexpr std::string_view kGoName = "createAPIKeyRequest";
  std::string Id{};
  int64_t Ttl = 0;  // seconds
  std::vector<std::string> Groups{};
  std::string PublicKey{};  // standard Base64 of a PKIX DER RSA key; optional

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Id", self.Id, {.json = "id"});
    v("Ttl", self.Ttl, {.json = "ttl"});
    v("Groups", self.Groups, {.json = "groups"});
    v("PublicKey", self.PublicKey, {.json = "publicKey"});
  }
};

struct updateAPIKeyRequest {
  static constexpr std::string_view kGoName = "updateAPIKeyRequest";
  std::string Id{};
  int64_t Ttl = 0;
  std::vector<std::string> Groups{};

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Id", self.Id, {.json = "id"});
    v("Ttl", self.Ttl, {.json = "ttl"});
    v("Groups", self.Groups, {.json = "groups"});
  }
};

struct deleteAPIKeyRequest {
  static constexpr std::string_view kGoName = "deleteAPIKeyRequest";
  std::string Id{};

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Id", self.Id, {.json = "id"});
  }
};

class apiKeyV1 {
 public:
  explicit apiKeyV1(std::shared_ptr<api_keys::ApiKeyManager> manager) : manager(std::move(manager)) {}

  // "/v1/apikey": POST "create_api_key", PUT "update_api_key", GET
  // "get_api_key", DELETE "delete_api_key", and its preflight route.
  void RegisterRoutes(http::Router& router) const;

  void handleCreateAPIKey(http::ResponseWriter& w, http::Request& r) const;
  void handleUpdateAPIKey(http::ResponseWriter& w, http::Request& r) const;
  void handleGetAPIKey(http::ResponseWriter& w, http::Request& r) const;
  void handleDeleteAPIKey(http::ResponseWriter& w, http::Request& r) const;

 private:
  std::shared_ptr<api_keys::ApiKeyManager> manager;
  std::string version = "v1";
};

// Key ids: not empty, ASCII letters, digits and "-" only.
bool validateInputString(std::string_view id);

}  // namespace kopa::api
