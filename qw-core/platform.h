// The small platform layer: what the program asks of the operating system beyond files and sockets. On
// Linux the machine identity is the text of /etc/machine-id, else the host name, else "unknown"; the
// application-data folder is the XDG data home. Every function is thread-safe and keeps no state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qw::platform {

// The raw machine identity: /etc/machine-id without its trailing line feed, else the host name, else
// "unknown". Used unchanged (no trimming, no emptiness test beyond "the file could be read").
std::string machine_identity();

// The same rule over given sources, so tests need not touch the real machine: the contents of the id
// file (nothing when it could not be read) and the host name (nothing when unknown).
std::string machine_identity_from(std::optional<std::string> id_file, std::optional<std::string> host_name);

// An environment variable as UTF-8 text; nothing when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// The per-user application-data folder: $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share;
// nothing when neither is known.
std::optional<std::filesystem::path> data_home();

// The names of the operating system ("windows", "darwin", "linux") and of the processor architecture
// ("x86_64", "aarch64", "i686", "unknown") this program was built for; fixed when it is compiled.
std::string_view target_os();
std::string_view target_arch();

}  // namespace qw::platform
