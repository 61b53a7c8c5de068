// One version of a registry template as the registry service reports it.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/fields.h"

namespace kopa::registry_logic {

// A set of file names.
using FileSet = std::set<std::string>;

// A plain record: numbers start at 0, strings and lists empty. Times and size are signed 64-bit
// values kept as the registry sends them.
struct VmVersion {
  static constexpr std::string_view kGoName = "VmVersion";
  int64_t Number = 0;
  std::string Tag;
  std::string ConfigFile;
  std::string NvRamFile;
  std::vector<std::string> Images;
  std::vector<std::string> StateFiles;
  std::string Description;
  // Separate from the StateFiles list, with a JSON key of its own; GetVersionFiles reads only
  // Images and StateFiles, not this one.
  std::string StateFile;
  int64_t Size = 0;
  std::string Arch;
  int64_t LastPull = 0;
  int64_t LastPush = 0;

  // The image files and the state files.
  std::pair<FileSet, FileSet> GetVersionFiles() const;

  // Self may be const or not, so one list can serve reading and writing. The json text is the name
  // on the wire, whatever the member is called: NvRamFile travels as nvram.
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Number", self.Number, {.json = "number"});
    v("Tag", self.Tag, {.json = "tag"});
    v("ConfigFile", self.ConfigFile, {.json = "config_file"});
    v("NvRamFile", self.NvRamFile, {.json = "nvram"});
    v("Images", self.Images, {.json = "images"});
    v("StateFiles", self.StateFiles, {.json = "state_files"});
    v("Description", self.Description, {.json = "description"});
    v("StateFile", self.StateFile, {.json = "state_file"});
    v("Size", self.Size, {.json = "size"});
    v("Arch", self.Arch, {.json = "arch"});
    v("LastPull", self.LastPull, {.json = "last_pull"});
    v("LastPush", self.LastPush, {.json = "last_push"});
  }
};

}  // namespace kopa::registry_logic
