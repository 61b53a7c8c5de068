/*
 * Puts a registration step in front of the shared task codec, so that the type names are bound
 * before a task is encoded or decoded.
 */
#include "kopaqueue/values.h"

#include <mutex>

#include "cent_common/task_codec.h"
#include "platform/gob/gob.h"

namespace kopa::kopaqueue {

void registerGobTypes() {
  static std::once_flag once;
  // Threads that arrive during the first call wait until it has finished, so none goes on with
  // half the names.
  std::call_once(once, [] {
    cent_common::RegisterTypes();
    gob::Register<PostResponse>(std::string(kImportPath) + ".PostResponse");
    gob::Register<DoneRequest>("*kopaqueue.DoneRequest");
    gob::Register<ReleaseRequest>("*kopaqueue.ReleaseRequest");
    gob::Register<TaskResponse>("*kopaqueue.TaskResponse");
  });
}

Result<std::string> Encode(const std::shared_ptr<cent_common::Task>& task) {
  registerGobTypes();
  return cent_common::Encode(task);
}

Result<std::shared_ptr<cent_common::Task>> Decode(std::string_view text) {
  registerGobTypes();
  return cent_common::Decode(text);
}

}  // namespace kopa::kopaqueue
