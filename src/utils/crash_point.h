// Named points where a test build can end the process, so that tests can
// crash the real program between two store writes and see what a restart
// makes of it:
//
//   utils::CrashPoint("start/after-post");
//
// The environment variable KOPA_CRASH_AT names the point. The first thread to
// reach it logs an ERROR line, flushes the log and ends the process with
// kCrashPointStatus at once, without unwinding. Builds configured without
// KOPA_CRASH_POINTS compile every point away.
#pragma once

#include <string_view>

namespace kopa::utils {

inline constexpr int kCrashPointStatus = 86;

#ifdef KOPA_CRASH_POINTS
void CrashPoint(std::string_view name);
#else
inline void CrashPoint(std::string_view) {}
#endif

}  // namespace kopa::utils
