#include "shell/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qw::shell {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

Result<std::string> write_new_file(std::string pattern, std::string_view bytes, mode_t mode) {
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) return fail(errno_text(errno));
  auto give_up = [&](int err) -> Result<std::string> {
    ::close(fd);
    ::unlink(pattern.c_str());
    return fail(errno_text(err));
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return give_up(n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) return give_up(errno);
  if (::fsync(fd) != 0) return give_up(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(pattern.c_str());
    return fail(errno_text(err));
  }
  return pattern;
}

}  // namespace qw::shell
