#include "api/controller_core.h"

namespace kopa::api {

const Error& ErrNotKeptYet() {
  static const Error err = NewError("the controller does not keep instances, distributions or saved images yet");
  return err;
}

Result<std::string> ControllerAdapter::StartVM(const Context&, const StartVMRequest&) { return ErrNotKeptYet(); }

Result<std::unique_ptr<InstanceStream>> ControllerAdapter::StreamVMs(const Context&) { return ErrNotKeptYet(); }

Result<cent_common::Instance> ControllerAdapter::GetVMInstance(const Context&, const std::string&) {
  return ErrNotKeptYet();
}

Error ControllerAdapter::UpdateInstance(const Context&, const cent_common::Instance&) { return ErrNotKeptYet(); }

Error ControllerAdapter::TerminateVM(const Context&, const std::string&) { return ErrNotKeptYet(); }

Error ControllerAdapter::RestartVM(const Context&, const std::string&, const std::optional<std::string>&,
                                   const std::optional<std::string>&) {
  return ErrNotKeptYet();
}

Result<std::string> ControllerAdapter::DistributeTemplateToNodes(const Context&, const std::string&,
                                                                const std::optional<std::string>&,
                                                                const std::optional<uint64_t>&,
                                                                const std::optional<std::string>&,
                                                                const std::optional<std::string>&,
                                                                const std::vector<std::string>&) {
  return ErrNotKeptYet();
}

Result<TemplateDistributionStatus> ControllerAdapter::GetDistributeStatus(const Context&, const std::string&) {
  return ErrNotKeptYet();
}

Result<std::vector<TemplateDistributionStatus>> ControllerAdapter::GetAllDistributeStatuses(const Context&) {
  return ErrNotKeptYet();
}

Result<DistributeRequestStatus> ControllerAdapter::GetDistributionRequest(const Context&, const std::string&) {
  return ErrNotKeptYet();
}

Result<std::string> ControllerAdapter::CancelTemplateDistribution(const Context&, const std::string&,
                                                                 const DistributeRequestStatus&) {
  return ErrNotKeptYet();
}

Result<TemplateDeletion> ControllerAdapter::DeleteTemplateFromNodes(const Context&, const std::string&,
                                                                   const std::vector<std::string>&) {
  return ErrNotKeptYet();
}

Result<std::string> ControllerAdapter::SaveImage(const Context&, const SaveImageRequest&) { return ErrNotKeptYet(); }

std::optional<SaveImageStatus> ControllerAdapter::GetSaveImageStatus(const Context&, const std::string&) {
  return std::nullopt;
}

Result<std::vector<SaveImageStatus>> ControllerAdapter::ListSaveImageStatus(const Context&) {
  return ErrNotKeptYet();
}

}  // namespace kopa::api
