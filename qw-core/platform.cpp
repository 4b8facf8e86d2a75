/*
 * Answers questions about the machine, the environment and the build target, and restricts folders
 * and files to their owner. The identity and data folder each come from an ordered list of
 * sources, where a source that cannot be used gives way to the next. Text from the environment and
 * the host name is refused when it is not valid UTF-8, whereas the id file's text is cleaned
 * instead. The two permission functions share one helper that acts on the mode stat just reported.
 */
#include "qw-core/platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "qw-core/text.h"

namespace qw::platform {

namespace {

std::optional<std::string> read_small_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  // machine-id is 33 bytes; anything far larger is not an identity file.
  char buf[4096];
  // Reading fewer bytes than the buffer holds sets the stream's fail bit but not its bad bit, so a
  // short file still counts as read, and gcount gives its real length.
  in.read(buf, sizeof buf);
  if (in.bad()) return std::nullopt;
  text.assign(buf, static_cast<size_t>(in.gcount()));
  return text;
}

std::optional<std::string> host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte of the zeroed buffer is never offered to the call, so the name stays terminated
  // even if it is cut off.
  if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  std::string name(buf);
  if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace

std::string machine_identity_from(std::optional<std::string> id_file, std::optional<std::string> host) {
  if (id_file) {
    std::string id = std::move(*id_file);
    // Removes one line feed at most: "abc\n\n" becomes "abc\n". An empty file yields an empty
    // identity and does not fall back to the host name.
    if (!id.empty() && id.back() == '\n') id.pop_back();
    // The identity enters a hash as UTF-8 text; a damaged file still identifies the machine the same way.
    return clean_utf8(id);
  }
  if (host) return *host;
  return "unknown";
}

std::string machine_identity() { return machine_identity_from(read_small_file("/etc/machine-id"), host_name()); }

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string text(v);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::filesystem::path> data_home() {
  // A relative or empty XDG_DATA_HOME is passed over and HOME is tried; HOME itself is only
  // required to be non-empty.
  if (auto xdg = env_text("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
    return std::filesystem::path(*xdg);
  }
  if (auto home = env_text("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local" / "share";
  }
  return std::nullopt;
}

std::string_view target_os() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string_view target_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "i686";
#else
  return "unknown";
#endif
}

namespace {

// Reads errno, so it must be called directly after the failed system call, before another call can
// change it.
std::error_code errno_code() { return {errno, std::generic_category()}; }

// Takes group and others' access away when they have any; the owner's bits stay as they are.
std::error_code narrow_to_owner(const std::filesystem::path& p, const struct stat& st) {
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) == 0) return {};
  // The mask keeps only the owner's bits: 0755 becomes 0700 and 0640 becomes 0600.
  if (chmod(p.c_str(), st.st_mode & S_IRWXU) != 0) return errno_code();
  return {};
}

}  // namespace

std::error_code make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) std::filesystem::create_directories(parent, ec);
  if (ec) return ec;
  // An existing name is let through here because the stat below decides whether it is a directory
  // and which mode it has.
  if (mkdir(dir.c_str(), S_IRWXU) != 0 && errno != EEXIST) return errno_code();
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return errno_code();
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  return narrow_to_owner(dir, st);
}

std::error_code keep_file_private(const std::filesystem::path& file) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0) return errno == ENOENT ? std::error_code() : errno_code();
  return narrow_to_owner(file, st);
}

}  // namespace qw::platform
