// A task held as its Task interface, written in the forms of its concrete
// record: its registered type name, its JSON object and its detailed print
// form for log lines.
#pragma once

#include <string>

#include "cent_common/messages.h"
#include "platform/base/result.h"

namespace kopa::kopaqueue {

// "*cent_common.PullTemplateRequest"; "" for a type that is no task message.
std::string TaskTypeName(const cent_common::Task& task);

// The task's record as a JSON object: each field under its own name, the
// common head's fields at the same level.
Result<std::string> TaskJson(const cent_common::Task& task);

// The task as a pointer to its record prints with %+v: "&{HasRequestId:{...} ...}",
// with VNC passwords and scripts shown as "[REDACTED]" at every depth.
std::string TaskDetail(const cent_common::Task& task);

}  // namespace kopa::kopaqueue
