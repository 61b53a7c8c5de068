/*
 * Runs a body and, when an exception escapes, hands it to a reporter that logs it and ends the
 * process.
 */
#include "utils/panic.h"

#include <unistd.h>

#include <exception>
#include <mutex>
#include <string>

#include "klog/klog.h"

namespace kopa::utils {
namespace {

std::mutex panicLocker;

std::string PanicText(const std::exception_ptr& panic) {
  try {
    // Rethrowing is how the exception's type is recovered from the pointer.
    std::rethrow_exception(panic);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

[[noreturn]] void ReportAndExit(const std::exception_ptr& panic) {
  panicLocker.lock();  // held until the process ends: one report at a time
  klog::Errorf("panic caught: %s", PanicText(panic));
  klog::Error("Stack trace: ", klog::Multiline{klog::Stack()});
  klog::Flush();
  // _exit skips static destructors and atexit handlers, so the logs must be flushed before it.
  _exit(1);
}

}  // namespace

void OutputPanicAndExit(const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    ReportAndExit(std::current_exception());
  }
}

}  // namespace kopa::utils
