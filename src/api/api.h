// The controller's REST API, mounted by start-up on the "/api" router: the
// route table, the preflight answers, and the handlers over the controller
// core, the registry service and resource management.
//
// Route names double as permission names, so they are spelled exactly as
// callers' permission groups know them ("view_prmission_groups" included).
// Every answer but the preflight and the two proxies is the JSON envelope;
// a 500 says only "Internal server error", its detail goes to the ERROR log.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/access.h"
#include "api/core.h"
#include "auth/authorization/resource/resource.h"
#include "feature/feature.h"
#include "platform/http/router.h"

namespace kopa::api {

namespace http = platform::http;

// The path variable "groupName", trimmed and lower-cased; nothing when the
// route has none or it is blank.
std::optional<std::string> getGroupFromRequest(const http::Request& r);

class ControllerApiV1 {
 public:
  ControllerApiV1(std::shared_ptr<ControllerCore> controller, std::shared_ptr<feature::Flags> features,
                  std::string version, double vramThreshold);

  // Adds the route table to router, each path's routes followed by its
  // preflight route. The routes call this object, which must outlive them.
  void RegisterRoutes(http::Router& router);
  // Resource management in force: the group and node permission tests apply.
  void SetResourceManagement(std::shared_ptr<auth::resource::Management> management);
  // Where the user-info route reads the caller's permissions (the process's
  // permission groups unless set).
  void SetUserPermissions(UserPermissionsFunc userPermissions);

  using HandlerMethod = void (ControllerApiV1::*)(http::ResponseWriter&, http::Request&);

  // Status, nodes and node groups.
  void controllerStatus(http::ResponseWriter& w, http::Request& r);
  void showNodes(http::ResponseWriter& w, http::Request& r);
  void showNode(http::ResponseWriter& w, http::Request& r);
  void deleteNode(http::ResponseWriter& w, http::Request& r);
  void configNodeSet(http::ResponseWriter& w, http::Request& r);
  void handleCreateGroup(http::ResponseWriter& w, http::Request& r);
  void handleGetGroups(http::ResponseWriter& w, http::Request& r);
  void handleDeleteGroup(http::ResponseWriter& w, http::Request& r);
  void handleUpdateGroup(http::ResponseWriter& w, http::Request& r);
  void addNodeToGroup(http::ResponseWriter& w, http::Request& r);
  void handleRemoveGroupFromNode(http::ResponseWriter& w, http::Request& r);

  // Instances.
  void StartVM(http::ResponseWriter& w, http::Request& r);
  void listVMs(http::ResponseWriter& w, http::Request& r);
  void getVMStatus(http::ResponseWriter& w, http::Request& r);
  void updateVM(http::ResponseWriter& w, http::Request& r);
  void terminateVM(http::ResponseWriter& w, http::Request& r);
  void handleRestartVM(http::ResponseWriter& w, http::Request& r);

  // Registry pass-through and proxies.
  void handleRegistryList(http::ResponseWriter& w, http::Request& r);
  void handleRegistryVMInfo(http::ResponseWriter& w, http::Request& r);
  void handleRegistryDelete(http::ResponseWriter& w, http::Request& r);
  void handleRegistryDiskInfo(http::ResponseWriter& w, http::Request& r);
  void handleRegistryGetAPIKey(http::ResponseWriter& w, http::Request& r);
  void handleRegistryDeleteAPIKey(http::ResponseWriter& w, http::Request& r);
  void handleRegistryCreateAPIKey(http::ResponseWriter& w, http::Request& r);
  void handleRegistryUpdateAPIKey(http::ResponseWriter& w, http::Request& r);
  void GetRegistryPermissionGroups(http::ResponseWriter& w, http::Request& r);
  void SetRegistryPermissionGroups(http::ResponseWriter& w, http::Request& r);
  void DeleteRegistryPermissionGroups(http::ResponseWriter& w, http::Request& r);
  void GetRegistryPermissionsList(http::ResponseWriter& w, http::Request& r);
  void ListRegistryAvailablePermissions(http::ResponseWriter& w, http::Request& r);
  void GetRegistryResources(http::ResponseWriter& w, http::Request& r);
  void SetRegistryResources(http::ResponseWriter& w, http::Request& r);
  void handleRegistryRevertProxy(http::ResponseWriter& w, http::Request& r);
  void handleRegistryFilesProxy(http::ResponseWriter& w, http::Request& r);

  // Distribution and image saving.
  void handleRegistryDistribute(http::ResponseWriter& w, http::Request& r);
  void handleRegistryDistributeStatus(http::ResponseWriter& w, http::Request& r);
  void handleRegistryCancelDistribution(http::ResponseWriter& w, http::Request& r);
  void handleRegistryVMRemove(http::ResponseWriter& w, http::Request& r);
  void HandleSaveImage(http::ResponseWriter& w, http::Request& r);
  void GetSaveImageStatus(http::ResponseWriter& w, http::Request& r);

  // Settings, inventory and statistics.
  void handleConfigChange(http::ResponseWriter& w, http::Request& r);
  void handleConfigGet(http::ResponseWriter& w, http::Request& r);
  void handleUserInfo(http::ResponseWriter& w, http::Request& r);
  void listUSBDevices(http::ResponseWriter& w, http::Request& r);
  void HandleStats(http::ResponseWriter& w, http::Request& r);
  void HandleGetMacAddr(http::ResponseWriter& w, http::Request& r);
  void HandleMacAddr(http::ResponseWriter& w, http::Request& r);
  void HandlePurgeMacAddr(http::ResponseWriter& w, http::Request& r);
  void handleForceUpdate(http::ResponseWriter& w, http::Request& r);
  void listVLANs(http::ResponseWriter& w, http::Request& r);

 private:
  // Answers a failed registry call: the registry's 403, 404 and other 4xx
  // pass through; anything else is an internal error logged under the
  // calling handler's name.
  void handleRegistryError(http::ResponseWriter& w, const Error& err, std::string_view handler);

  // Whether resource management is in force.
  bool resourcesManaged() const;
  // Whether the node resource tests are made: resource management in force
  // and the switch "resource-management" on.
  bool nodeResourcesChecked() const;
  // Whether the node groups feature is on; answers 400 when it is not.
  bool groupsEnabled(http::ResponseWriter& w);
  // The node resource test: true when the caller may act; otherwise answered.
  bool nodeAccessGranted(http::ResponseWriter& w, const http::Request& r, const std::string& nodeId,
                         std::string_view permission);
  // Whether the caller belongs to the permission group (the super user
  // belongs to every group).
  static bool callerInGroup(const http::Request& r, std::string_view group);
  // The test of actions on an instance, distribution or save request: a
  // group that is not empty must hold the caller (absent reads as empty).
  static bool mayActOnGroup(const http::Request& r, std::string_view group);
  // The caller's name for refusal texts ("" when none).
  static std::string callerName(const http::Request& r);

  std::shared_ptr<ControllerCore> controller;
  std::shared_ptr<feature::Flags> features;
  std::string version;
  double vramThreshold;
  std::shared_ptr<auth::resource::Management> resourceManagement;
  UserPermissionsFunc userPermissions = GroupUserPermissions;
};

}  // namespace kopa::api
