/*
 * Replays held-back log lines; their headers name this file, not the recorder's.
 */
#include "klog_buf/klog_buf.h"

namespace kopa::klog_buf {

void KlogBuf::Flush(bool cond) const {
  for (const klogLine& line : lines_) {
    if (!line.isCond || cond) line.f(line.message);
  }
}

}  // namespace kopa::klog_buf
