// The stored text of a task (the Base64 of one typed stream holding it as a
// Task interface value) and the queue API's records with their registered
// names.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cent_common/task.h"
#include "platform/base/fields.h"
#include "platform/base/result.h"

namespace kopa::kopaqueue {

// The import path that PostResponse, registered as a value, is named under.
inline constexpr std::string_view kImportPath = "kopa/kopaqueue";

struct PostResponse {
  static constexpr std::string_view kGoName = "PostResponse";
  static constexpr std::string_view kGoPackage = "kopaqueue";
  std::string ID;  // queue ID of the posted task

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("ID", self.ID, {.json = "id"});
  }
};

struct DoneRequest {
  static constexpr std::string_view kGoName = "DoneRequest";
  static constexpr std::string_view kGoPackage = "kopaqueue";
  std::string ID;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("ID", self.ID, {.json = "id"});
  }
};

struct ReleaseRequest {
  static constexpr std::string_view kGoName = "ReleaseRequest";
  static constexpr std::string_view kGoPackage = "kopaqueue";
  std::string ID;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("ID", self.ID, {.json = "id"});
  }
};

struct TaskResponse {
  static constexpr std::string_view kGoName = "TaskResponse";
  static constexpr std::string_view kGoPackage = "kopaqueue";
  std::string Task;  // the stored text; empty when there is no task
  std::string ID;    // its queue ID; empty when there is no task

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Task", self.Task, {.json = "task"});
    v("ID", self.ID, {.json = "id"});
  }
};

// Binds every registered name of the typed stream: the shared model's and
// the queue's records. Runs once; later calls do nothing.
void registerGobTypes();

// "" for no task; otherwise the Base64 text of the task's stream.
Result<std::string> Encode(const std::shared_ptr<cent_common::Task>& task);
// No task for ""; otherwise the task the text holds.
Result<std::shared_ptr<cent_common::Task>> Decode(std::string_view text);

}  // namespace kopa::kopaqueue
