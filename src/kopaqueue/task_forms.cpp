/*
 * Writes a task known only by its interface as text: VisitTask calls a generic lambda with the
 * concrete record. Each function first sets the result that stands if the lambda is not called.
 */
#include "kopaqueue/task_forms.h"

#include "cent_common/redact.h"
#include "platform/gotext/json.h"
#include "platform/gotext/print.h"

namespace kopa::kopaqueue {

using cent_common::Task;
using cent_common::VisitTask;

std::string TaskTypeName(const Task& task) {
  std::string name;
  VisitTask(task, [&](const auto& typed) {
    name = "*cent_common." + std::string(std::remove_cvref_t<decltype(typed)>::kGoName);
  });
  return name;
}

Result<std::string> TaskJson(const Task& task) {
  Result<std::string> json = NewError("json: unsupported type: " + TaskTypeName(task));
  VisitTask(task, [&](const auto& typed) { json = gotext::MarshalJson(typed); });
  return json;
}

std::string TaskDetail(const Task& task) {
  std::string detail = "&{}";
  VisitTask(task, [&](const auto& typed) {
    // Passwords and scripts never reach a log line.
    auto shown = typed;
    // Redaction changes the copy; the caller's task keeps its values.
    cent_common::RedactSecrets(shown);
    detail = "&" + gotext::Sprintf("%+v", shown);
  });
  return detail;
}

}  // namespace kopa::kopaqueue
