// The small platform layer: what the program asks of the operating system beyond files and sockets. On
// Linux the machine identity is the text of /etc/machine-id, else the host name, else "unknown"; the
// application-data folder is the XDG data home. Every function is thread-safe and keeps no state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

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

// The program's own folders and store files are for its user alone: the sealing key comes from the machine's
// identity, which every account can read. make_private_dir creates the folder with mode 0700 (its missing
// parents as the system makes them); a folder that exists keeps its mode unless other accounts have any
// access to it, then it is narrowed to its owner's bits, without a word. The system's error when the
// folder cannot be made, or the name is taken by something else.
std::error_code make_private_dir(const std::filesystem::path& dir);
// Narrows an existing file the same way; a missing file is no error.
std::error_code keep_file_private(const std::filesystem::path& file);

// The names of the operating system ("windows", "darwin", "linux") and of the processor architecture
// ("x86_64", "aarch64", "i686", "unknown") this program was built for; fixed when it is compiled.
std::string_view target_os();
std::string_view target_arch();

}  // namespace qw::platform
