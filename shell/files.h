// Writing whole files the safe way for the shell: the bytes go into a new file of their own first, so that a
// failed write never leaves a half-written file under the name that matters.
//
// Thread-safety: any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "qw-core/result.h"

namespace qw::shell {

// The system's message for an errno value.
std::string errno_text(int err);

// Writes `bytes` into a new file made from `pattern` (mkstemp form, ending in XXXXXX), with permissions
// `mode`, flushed to the disk. The new file's path, or the system's message (the file is then removed).
Result<std::string> write_new_file(std::string pattern, std::string_view bytes, mode_t mode);

}  // namespace qw::shell
