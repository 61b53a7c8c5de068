// kopa-controller: the controller of a fleet of Mac hosts running macOS VMs.
#include "cmd/controller/controller.h"
#include "internal/controller/metrics/metrics.h"
#include "klog/klog.h"

int main(int argc, char** argv) {
  using namespace kopa;
  if (Error err = metrics::RegisterCollectors(); !err.ok()) klog::Fatal(err.Message());
  cmd::controller::DoInit(argc, argv);
  cmd::controller::Main(KOPA_VERSION);
}
