// The panic catcher at the top of the program's entry and of every
// long-lived thread: an exception that escapes the body is a programming
// fault, so it is logged with the thread's stack and the process ends.
#pragma once

#include <functional>

namespace kopa::utils {

// Runs body. When an exception escapes it: logs at ERROR "panic caught: "
// with the exception's text and "Stack trace: " with the current thread's
// stack, flushes the logs and ends the process with status 1. Reports of
// threads that fail at the same time are written one after the other.
void OutputPanicAndExit(const std::function<void()>& body);

}  // namespace kopa::utils
