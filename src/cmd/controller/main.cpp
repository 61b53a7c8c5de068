// kopa-controller: the controller of a fleet of Mac hosts running macOS VMs.
#include "api_keys/api_keys.h"
#include "auth/authentication/authenticator/authenticator.h"
#include "auth/authentication/authenticators/superUser/superUser.h"
#include "cmd/controller/controller.h"
#include "internal/controller/metrics/metrics.h"
#include "klog/klog.h"
#include "kopa_agent_packages.h"
#include "kopa_console.h"
#include "registry/backend/disk/flags.h"

int main(int argc, char** argv) {
  using namespace kopa;
  if (Error err = metrics::RegisterCollectors(); !err.ok()) klog::Fatal(err.Message());
  // The root token's authenticator is asked first, whatever the flags say.
  auth::authenticator::GetInstance().Register(std::make_shared<auth::superUser::Authenticator>());
  // Outbound clients that log in with an API key do so through hand/shake.
  api_keys::InstallAPIKeyClient();
  disk::DeclareFlags();
  // Only the storage paths are declared yet: everything else is collected as
  // unknown, and -h lists those four. The real parse follows.
  utils::flag::Parse(argc, argv);
  cmd::controller::DoInit(argc, argv);
  cmd::controller::SetEmbeddedFileSystems(embedded::ConsoleFiles(), embedded::AgentPackages());
  cmd::controller::Main(KOPA_VERSION);
}
