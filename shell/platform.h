// What the program asks of the operating system outside the window: the per-user application-data folder
// and the path of its own executable. On this system the application-data folder is the XDG data home.
//
// Thread-safety: any thread (they read the environment, which the program never changes).
#pragma once

#include <string>

#include "qw-core/result.h"

namespace qw::shell {

// The per-user roaming application-data folder: $XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share; an error when neither can be formed.
Result<std::string> user_data_dir();

// The absolute path of the running executable, read once at start-up (after an update has renamed a new file
// over it, this is where the new program is).
Result<std::string> executable_path();

}  // namespace qw::shell
