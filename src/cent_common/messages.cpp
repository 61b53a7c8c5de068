/*
 * Decides whether a start request needs a stopped VM, and builds upgrade requests that already
 * carry an id and creation time.
 */
#include "cent_common/messages.h"

namespace kopa::cent_common {

bool StartVmRequest::RequiresStoppedState() const {
  // An engaged optional counts whatever it holds, so VCPU set to 0 still gives true.
  return VRAM.has_value() || VCPU.has_value() || MacAddress.has_value() || !VideoController.empty() ||
         !CsrActiveConfig.empty() || !HwHvapic.empty() || !Disk.Empty();
}

Result<PKGInstallRequest> NewPKGInstallRequest(std::string pkgPath, std::string controllerVersion,
                                               const Clock& clock, utils::RandomSource& source) {
  PKGInstallRequest req;
  // On failure the error is returned before either string is moved into the request.
  if (Error err = req.CreateTimestampAndID(clock, source); !err.ok()) return err;
  req.PKGPath = std::move(pkgPath);
  req.ControllerVersion = std::move(controllerVersion);
  req.Force = false;
  req.StopAgent = true;
  return req;
}

}  // namespace kopa::cent_common
