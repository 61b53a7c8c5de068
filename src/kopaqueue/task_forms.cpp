#include "kopaqueue/task_forms.h"

#include <optional>

#include "platform/gotext/json.h"
#include "platform/gotext/print.h"

namespace kopa::kopaqueue {
namespace {

using cent_common::Task;

constexpr std::string_view kRedacted = "[REDACTED]";

void Redact(std::string& text) {
  if (!text.empty()) text = kRedacted;
}
void Redact(std::optional<std::string>& text) {
  if (text) text = std::string(kRedacted);
}

// Calls fn with the task as its concrete record type; false when it is none
// of the task messages.
template <class F, class... T>
bool VisitTask(const Task& task, F&& fn, cent_common::TaskTypeList<T...>) {
  return ([&] {
    if (auto* typed = dynamic_cast<const T*>(&task)) {
      fn(*typed);
      return true;
    }
    return false;
  }() || ...);
}

template <class F>
bool VisitTask(const Task& task, F&& fn) {
  return VisitTask(task, std::forward<F>(fn), cent_common::TaskMessageTypes{});
}

}  // namespace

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
    if constexpr (requires { shown.VncPassword; }) Redact(shown.VncPassword);
    if constexpr (requires { shown.Script; }) Redact(shown.Script);
    detail = "&" + gotext::Sprintf("%+v", shown);
  });
  return detail;
}

}  // namespace kopa::kopaqueue
