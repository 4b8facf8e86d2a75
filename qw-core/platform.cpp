#include "qw-core/platform.h"

#include <unistd.h>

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
  in.read(buf, sizeof buf);
  if (in.bad()) return std::nullopt;
  text.assign(buf, static_cast<size_t>(in.gcount()));
  return text;
}

std::optional<std::string> host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  std::string name(buf);
  if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace

std::string machine_identity_from(std::optional<std::string> id_file, std::optional<std::string> host) {
  if (id_file) {
    std::string id = std::move(*id_file);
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

}  // namespace qw::platform
