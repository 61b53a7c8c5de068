// Runtime settings, the caller's permissions, fleet inventory (USB devices,
// VLANs, MAC addresses), task statistics and the forced agent upgrade.
#include <algorithm>
#include <array>

#include "api/api.h"
#include "api/internal.h"
#include "cent_common/store.h"
#include "klog/bounded.h"
#include "klog/klog.h"
#include "platform/gotext/print.h"
#include "platform/gotext/strconv.h"
#include "platform/http/url.h"

namespace kopa::api {

namespace {

using handlers::DecodeJsonBody;
using detail::queryValue;

// Turns HTTP requests into calls on the controller and their results into the JSON envelope. A
// handler checks its input, calls the controller with the request's context, and returns at the
// first error, so that only one answer is written. Two handlers do more: a settings change checks
// the whole map before its first write, and the forced upgrade narrows the node list to what the
// caller may upgrade before it asks for anything. Results wrapped in gotext::NonNil are encoded as
// an empty list or object when there is nothing to show, not as null.
constexpr int64_t kMaxMacAddressPage = 500;

// The settings that name where the controller sends requests (carrying its
// root credentials) and where nodes fetch images from.
constexpr std::array<std::string_view, 3> kAddressSettings = {"LocalRegistryAddress", "RemoteRegistryAddress",
                                                              "EventLogUrl"};

// The match is exact and case-sensitive. A name added to kAddressSettings gets both the URL check
// and the super user check in handleConfigChange.
bool isAddressSetting(std::string_view name) {
  return std::find(kAddressSettings.begin(), kAddressSettings.end(), name) != kAddressSettings.end();
}

// A setting's name becomes a store key under "config/": it must be one
// plain key element.
bool validSettingName(std::string_view name) {
  // A slash would split the name into two key elements. The limit counts bytes, not characters.
  return !name.empty() && name.size() <= cent_common::kMaxKeyElementBytes && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos;
}

// An address setting holds an absolute http or https URL without user
// information; an empty value restores the start-up address.
bool validAddress(std::string_view value) {
  // The empty value must pass before parsing, because it has no scheme or host and would fail the
  // checks below.
  if (value.empty()) return true;
  auto url = http::ParseURL(value);
  return url.ok() && (url->scheme == "http" || url->scheme == "https") && !url->host.empty() && !url->user;
}

// Gives the caller as log text in the form of a Go pointer, such as "&{mia [team]}", or "<nil>"
// when the request has no caller.
std::string userText(const std::shared_ptr<const auth::User>& user) {
  return user ? "&" + gotext::Sprintf("%v", *user) : std::string("<nil>");
}

}  // namespace

// The first loop only checks and the second only writes, so a refused request changes nothing. The
// writes are separate calls made in name order: if one fails, the loop stops with a 500 and the
// settings before it stay written.
void ControllerApiV1::handleConfigChange(http::ResponseWriter& w, http::Request& r) {
  std::map<std::string, std::string> settings;
  // The status depends on the kind of error; a body over the size limit gives 413.
  if (Error err = DecodeJsonBody(r, settings, handlers::kMaxStoredJsonBodyBytes); !err.ok()) {
    return response::ClientRequestError(w, handlers::StatusOfBodyError(err), response::MsgFailedToParseJson(err));
  }
  // Every entry is checked before any is written.
  auto user = detail::caller(r);
  for (const auto& [name, value] : settings) {
    if (!validSettingName(name)) return response::BadRequest(w, gotext::Sprintf("invalid setting name %q", name));
    if (!isAddressSetting(name)) continue;
    // This comes before the check of the caller, so a malformed address gets 400 whoever sends it.
    // An empty address passes here and still needs the super user.
    if (!validAddress(value)) {
      return response::BadRequest(
          w, gotext::Sprintf("invalid value %q for %s: an absolute http or https URL without user information is required",
                             value, name));
    }
    // A caller is known only with authentication on; then only the super
    // user may move the controller's outbound addresses.
    if (user && !user->IsSuperUser()) return response::Forbidden(w, "");
  }
  for (const auto& [name, value] : settings) {
    // An empty value removes the setting, whatever its name, and is not stored as an empty string.
    Error err = value.empty() ? controller->UnsetConfigParam(r.context(), name)
                              : controller->PersistConfigParam(r.context(), name, value);
    if (!err.ok()) return response::InternalError(w, err);
  }
  detail::ok(w);
}

void ControllerApiV1::handleConfigGet(http::ResponseWriter& w, http::Request& r) {
  auto settings = controller->GetConfig(r.context());
  if (!settings.ok()) return response::InternalError(w, gotext::Errorf("failed to get config: %w", settings.error()));
  detail::success(w, gotext::NonNil<std::map<std::string, std::string>>(std::move(*settings)));
}

void ControllerApiV1::handleUserInfo(http::ResponseWriter& w, http::Request& r) {
  gotext::NonNil<std::vector<std::string>> names;
  // The callback is optional. Without it the answer is an empty list and not an error.
  if (userPermissions) {
    auto held = userPermissions(r);
    if (!held.ok()) return response::InternalError(w, gotext::Errorf("failed to list user permissons: %w", held.error()));
    names = std::move(*held);
  }
  detail::success(w, names);
}

void ControllerApiV1::listUSBDevices(http::ResponseWriter& w, http::Request& r) {
  auto devices = controller->ListUsbDevices(r.context());
  if (!devices.ok()) return response::InternalError(w, gotext::Errorf("failed to list usb devices: %w", devices.error()));
  detail::success(w, gotext::NonNil<std::map<std::string, AggregatedUSBDevice>>(std::move(*devices)));
}

// GetStats returns a plain map with no error to check, so this handler has no failure answer.
void ControllerApiV1::HandleStats(http::ResponseWriter& w, http::Request& r) {
  detail::success(w, gotext::NonNil<std::map<std::string, TaskStats>>(controller->GetStats(r.context())));
}

void ControllerApiV1::listVLANs(http::ResponseWriter& w, http::Request& r) {
  auto vlans = controller->ListVLANs(r.context());
  if (!vlans.ok()) return response::InternalError(w, gotext::Errorf("failed to list VLANs: %w", vlans.error()));
  detail::success(w, gotext::NonNil<std::vector<std::string>>(std::move(*vlans)));
}

// Answers two kinds of question. If count or in_use has a value, the answer holds counts, and
// limit and last are ignored; otherwise it is a page of addresses. Only presence matters, so
// "in_use=no" asks for the count too.
void ControllerApiV1::HandleGetMacAddr(http::ResponseWriter& w, http::Request& r) {
  const std::string count = queryValue(r, "count");
  const std::string inUse = queryValue(r, "in_use");
  if (!count.empty() || !inUse.empty()) {
    // Holds only the counts that were asked for, so "count=1" alone gives no "in_use" entry.
    std::map<std::string, int64_t> counts;
    if (!count.empty()) {
      auto available = controller->CountMacAddresses(r.context());
      if (!available.ok()) {
        return response::InternalError(w, gotext::Errorf("failed to get mac address count: %w", available.error()));
      }
      counts["available"] = *available;
    }
    if (!inUse.empty()) {
      auto used = controller->CountInUse(r.context());
      if (!used.ok()) {
        return response::InternalError(w, gotext::Errorf("failed to get mac address count in use: %w", used.error()));
      }
      counts["in_use"] = *used;
    }
    return detail::success(w, counts);
  }
  const std::string limitText = queryValue(r, "limit");
  if (limitText.empty()) return response::BadRequest(w, "Must supply limit between 1 and 500");
  // Text that is not a decimal 64-bit number, such as "abc", is answered with 500, while a missing
  // or out-of-range limit gets 400.
  auto limit = gotext::ParseInt(limitText, 10, 64);
  if (!limit.ok()) {
    // The parser's error repeats the text.
    return response::InternalError(
        w, NewError(klog::Bounded(gotext::Sprintf("failed to parse limit %q: %s", limitText, limit.error()))));
  }
  // Both ends are allowed: 500 passes, 0 and 501 are refused.
  if (*limit < 1 || *limit > kMaxMacAddressPage) {
    return response::BadRequest(w, "Server accepts limit between 1 and 500");
  }
  const std::string last = queryValue(r, "last");
  auto addresses = controller->ListMacAddresses(r.context(), *limit, last);
  if (!addresses.ok()) {
    return response::InternalError(w, gotext::Errorf("failed to list mac addresses: limit \"%d\", last %q: %w", *limit,
                                                     klog::Bounded(last), addresses.error()));
  }
  // This list is not wrapped in NonNil, so an empty page is encoded as null.
  detail::success(w, std::map<std::string, std::vector<std::string>>{{"addresses", std::move(*addresses)}});
}

void ControllerApiV1::HandleMacAddr(http::ResponseWriter& w, http::Request& r) {
  if (Error err = controller->FillMacAddressRangeIfDefined(r.context()); !err.ok()) {
    return response::InternalError(w, gotext::Errorf("failed to fill mac address range: %w", err));
  }
  detail::ok(w);
}

void ControllerApiV1::HandlePurgeMacAddr(http::ResponseWriter& w, http::Request& r) {
  if (Error err = controller->PurgeMacAddresses(r.context()); !err.ok()) {
    return response::InternalError(w, gotext::Errorf("failed to purge mac addresses: %w", err));
  }
  detail::ok(w);
}

// Lists the nodes, drops those the caller may not upgrade, and asks the controller once for the
// rest. Dropped nodes appear only in the log: the caller gets a 200 even if none is left.
void ControllerApiV1::handleForceUpdate(http::ResponseWriter& w, http::Request& r) {
  auto user = detail::caller(r);
  klog::Infof("upgrade requested by user %v", userText(user));
  auto listed = controller->ListNodes(r.context());
  // A fleet that cannot be read whole upgrades none of it.
  if (!listed.ok()) return response::InternalError(w, gotext::Errorf("failed to list nodes: %w", listed.error()));
  std::vector<cent_common::Node> nodes = std::move(*listed);
  if (nodeResourcesChecked()) {
    auth::resource::IdSet ids;
    for (const auto& node : nodes) ids.insert(node.NodeID);
    // Narrows ids in place, so afterwards the set holds just the permitted nodes and the loop
    // below can sort the list by it. The user pointer is null when the request has no caller.
    if (Error err = resourceManagement->FilterResources(user.get(), ids, std::string(auth::resource::kTypeNode),
                                                         std::string(auth::resource::kIdTypeId),
                                                         std::string(kPermissionForceUpgrade));
        !err.ok()) {
      return response::InternalError(w, err);
    }
    std::vector<cent_common::Node> permitted;
    for (auto& node : nodes) {
      if (ids.contains(node.NodeID)) {
        // The node is moved from in this branch alone; the other one still needs its NodeID for
        // the log.
        permitted.push_back(std::move(node));
      } else {
        klog::Warningf("handleForceUpdate: node %q wont be upgraded because user %v doesnt have %q permission",
                       node.NodeID, userText(user), kPermissionForceUpgrade);
      }
    }
    nodes = std::move(permitted);
  }
  if (Error err = controller->ForceUpdateAgents(r.context(), nodes); !err.ok()) {
    return response::InternalError(w, gotext::Errorf("failed to force update agents: %w", err));
  }
  detail::ok(w);
}

}  // namespace kopa::api
