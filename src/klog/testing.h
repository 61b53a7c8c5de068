// Hooks for tests of code that logs: a settable clock and a way back to a
// logger with default settings and no open files.
#pragma once

#include <chrono>

#include "platform/base/clock.h"

namespace kopa::klog::testing {

// The clock of headers, file names and day rotation; null restores the
// system clock. Tests that change TZ call it again so that cached local times
// are recomputed.
void SetClock(Clock* clock);

// Flushes and closes every log file, forgets the chosen log directories and
// restores every setting, the verbosity, the vmodule list and the trace point
// to their defaults.
void Reset();

// Reset, then lines go to standard error only, without headers, and V(n)
// logs up to verbosity.
void LogToStderr(int verbosity = 0);

// The period of the background flush (5 s by default).
void SetFlushPeriod(std::chrono::nanoseconds period);

}  // namespace kopa::klog::testing
