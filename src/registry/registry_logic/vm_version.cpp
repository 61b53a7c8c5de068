/*
 * Gathers a version's image names and state file names into two sets, so order and repeats are
 * lost.
 */
#include "registry/registry_logic/vm_version.h"

namespace kopa::registry_logic {

std::pair<FileSet, FileSet> VmVersion::GetVersionFiles() const {
  std::pair<FileSet, FileSet> files;
  for (const std::string& name : Images) files.first.insert(name);
  for (const std::string& name : StateFiles) files.second.insert(name);
  return files;
}

}  // namespace kopa::registry_logic
