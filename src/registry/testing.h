// Hooks for tests of code that calls the registry.
#pragma once

#include <cstddef>

#include "platform/base/clock.h"

namespace kopa::registry::testing {

// Forgets what the api-version probe learnt and reads the time from clock
// (null: the system clock).
void ResetApiVersionProbe(Clock* clock);

// How much of a registry answer is read before it is refused; 0 restores
// the default.
void SetMaxAnswerBytes(size_t bytes);

}  // namespace kopa::registry::testing
