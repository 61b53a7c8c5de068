// Log lines held back while a store transaction runs: the edit step of a
// transaction that the store may run several times records its lines here
// (emptying the buffer at the start of each attempt), and the caller writes
// them once the transaction has ended, the conditional ones only on success.
#pragma once

#include <string>
#include <vector>

#include "klog/klog.h"

namespace kopa::klog_buf {

// The logging operation of a recorded line: klog::Info, klog::Warning or klog::Error.
using klogFunc = klog::PrintFunc;

struct klogLine {
  klogFunc f;
  std::string message;  // already formatted
  bool isCond = false;
};

// Belongs to one caller and one transaction; not shared between threads.
class KlogBuf {
 public:
  // Empties the buffer, keeping its storage.
  void Reset() { lines_.clear(); }
  // A line logged by Flush only when its cond is true.
  void Cond(klogFunc f, std::string message) { lines_.push_back({f, std::move(message), true}); }
  // A line Flush always logs.
  void Uncond(klogFunc f, std::string message) { lines_.push_back({f, std::move(message), false}); }
  // Logs the lines in the order recorded, each with its message as the one
  // value; the buffer keeps them.
  void Flush(bool cond) const;

 private:
  std::vector<klogLine> lines_;
};

}  // namespace kopa::klog_buf
