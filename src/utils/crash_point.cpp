/*
 * Ends the process at the point the environment variable names; the variable is read once, at the
 * first call, so later changes to it have no effect.
 */
#include "utils/crash_point.h"

#ifdef KOPA_CRASH_POINTS

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "klog/klog.h"

namespace kopa::utils {

void CrashPoint(std::string_view name) {
  static const std::string chosen = [] {
    const char* value = std::getenv("KOPA_CRASH_AT");
    return std::string(value == nullptr ? "" : value);
  }();
  if (chosen.empty() || chosen != name) return;
  klog::Error("crash point ", name, " reached: ending the process");
  klog::Flush();
  _exit(kCrashPointStatus);
}

}  // namespace kopa::utils

#endif
