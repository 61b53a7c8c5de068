/*
 * Compares switch texts and VM states and copies a script outcome into its JSON form. The switch
 * checks share one case-insensitive comparison, and no function here keeps state.
 */
#include "cent_common/vm.h"

#include <algorithm>
#include <cctype>

namespace kopa::cent_common {
namespace {

// Only s is lowered, so lower must already be lower case. The size test comes first because
// std::equal is given no end for lower.
bool EqualsLowered(std::string_view s, std::string_view lower) {
  return s.size() == lower.size() && std::equal(s.begin(), s.end(), lower.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

}  // namespace

bool IsForceOn(std::string_view s) { return EqualsLowered(s, "forceon"); }
bool IsForceOff(std::string_view s) { return EqualsLowered(s, "forceoff"); }
bool ForceOnOffSwitchValid(std::string_view s) { return IsForceOn(s) || IsForceOff(s); }

bool IsStopped(const std::optional<FullVmInfo>& info) { return info && info->Brief.Status == "stopped"; }

JsonScriptResponse RunScriptResponse::ToJsonReport() const {
  JsonScriptResponse report;
  report.ReturnCode = ReturnCode;
  report.DidTimeout = DidTimeout;
  report.Stdout = Stdout;
  report.Stderr = Stderr;
  for (const Error& err : Errors) report.Errors.push_back(err.Message());
  return report;
}

}  // namespace kopa::cent_common
