// What the shell asks of the operating system beyond qw-core/platform.h: the path of its own executable,
// for restarting after an update.
//
// Thread-safety: any thread.
#pragma once

#include <string>

#include "qw-core/result.h"

namespace qw::shell {

// The absolute path of the running executable, read at start-up (after an update has renamed a new file
// over it, this is where the new program is).
Result<std::string> executable_path();

// The per-user application-data folder (qw-core's platform layer), or why it is unknown.
Result<std::string> user_data_dir();

}  // namespace qw::shell
