// The names under which task messages and the errors inside them travel in
// the typed stream, and the stored text form of a task: the standard Base64
// of one stream holding the task as a Task interface value.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cent_common/task.h"
#include "platform/base/result.h"

namespace kopa::cent_common {

// The import path that value-registered option types are named under.
inline constexpr std::string_view kOptsImportPath = "kopa/cent_common/opts";

// Binds the registered names of this package's types (and of the reply
// envelope and the option types)
// for interface values of the typed stream, and makes the typed errors write
// their fields in JSON. Runs once; later calls do nothing. The queue
// registers its own records.
void RegisterTypes();

// "" for no task; otherwise the Base64 text of the task's stream.
Result<std::string> Encode(const std::shared_ptr<Task>& task);
// No task for ""; otherwise the task the text holds.
Result<std::shared_ptr<Task>> Decode(std::string_view text);

}  // namespace kopa::cent_common
