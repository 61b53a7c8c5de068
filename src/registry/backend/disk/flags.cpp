/*
 * Holds the four storage path strings and binds each to a string flag with its default, so parsing
 * a set given to DeclareFlags writes these process-wide variables directly.
 */
#include "registry/backend/disk/flags.h"

namespace kopa::disk {

std::string basePath;
std::string vmDirPath;
std::string imagesDirPath;
std::string stateFileDirPath;

void DeclareFlags(utils::flag::FlagSet& set) {
  set.StringVar(&basePath, "base-path", ".", "Set the registry data's base path");
  set.StringVar(&vmDirPath, "vm-dir-path", "vm_dir", "Set the path to put vm directory (relative to base)");
  // The flag name says image-dir-path, while its default is images_dir.
  set.StringVar(&imagesDirPath, "image-dir-path", "images_dir",
                "Set the path to put images directory (relative to base)");
  set.StringVar(&stateFileDirPath, "state-file-dir-path", "state_file_dir",
                "Set the path to put the state files directory (relative to base)");
}

}  // namespace kopa::disk
