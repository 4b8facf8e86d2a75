#include "shell/platform.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace qw::shell {

Result<std::string> user_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return (std::filesystem::path(home) / ".local" / "share").string();
  return fail(std::string("找不到本机的应用数据文件夹（没有设 HOME）"));
}

Result<std::string> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("找不到程序自己的文件：" + ec.message());
  return p.string();
}

}  // namespace qw::shell
