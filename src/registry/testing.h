// Hooks for tests of code that calls the registry.
#pragma once

#include "platform/base/clock.h"

namespace kopa::registry::testing {

// Forgets what the api-version probe learnt and reads the time from clock
// (null: the system clock).
void ResetApiVersionProbe(Clock* clock);

}  // namespace kopa::registry::testing
