// The registry data's storage paths. Nothing in the controller reads them;
// they are declared first on the process flag set so that the listing shows
// them and the command line may carry them.
#pragma once

#include <string>

#include "utils/flag/flags.h"

namespace kopa::disk {

extern std::string basePath;
extern std::string vmDirPath;
extern std::string imagesDirPath;
extern std::string stateFileDirPath;

// Declares base-path, vm-dir-path, image-dir-path and state-file-dir-path.
void DeclareFlags(utils::flag::FlagSet& set = utils::flag::CommandLine());

}  // namespace kopa::disk
