// Browser search, the free port, the browser process and the DevTools page list.
#include "qw-danmu/devtools.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "qw-core/platform.h"

namespace qw::danmu {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

BrowserSearch default_browser_search(std::filesystem::path configured) {
  return BrowserSearch{
      .configured = std::move(configured),
      .path_env = platform::env_text("PATH").value_or(""),
      .folders = {"/opt/microsoft/msedge/msedge", "/opt/google/chrome/chrome", "/usr/lib/chromium/chromium",
                  "/snap/bin/chromium"},
  };
}

namespace {
bool is_executable_file(const std::filesystem::path& p) {
  std::error_code ec;
  return !p.empty() && std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}
}  // namespace

std::optional<std::filesystem::path> find_browser(const BrowserSearch& search) {
  if (is_executable_file(search.configured)) return search.configured;
  static const char* const names[] = {"microsoft-edge", "microsoft-edge-stable", "google-chrome",
                                      "google-chrome-stable", "chromium", "chromium-browser"};
  std::vector<std::filesystem::path> dirs;
  for (size_t start = 0; start <= search.path_env.size();) {
    size_t end = search.path_env.find(':', start);
    if (end == std::string::npos) end = search.path_env.size();
    std::string dir = search.path_env.substr(start, end - start);
    // Only absolute entries: an empty or relative one would mean the current folder.
    if (!dir.empty() && dir[0] == '/') dirs.emplace_back(dir);
    start = end + 1;
  }
  for (const char* name : names)
    for (const auto& dir : dirs)
      if (is_executable_file(dir / name)) return dir / name;
  for (const auto& p : search.folders)
    if (is_executable_file(p)) return p;
  return std::nullopt;
}

Result<uint16_t> free_loopback_port() {
  net::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  tcp::endpoint any(net::ip::make_address_v4("127.0.0.1"), 0);
  if (acceptor.open(any.protocol(), ec); ec) return fail(ec.message());
  if (acceptor.bind(any, ec); ec) return fail(ec.message());
  tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) return fail(ec.message());
  acceptor.close(ec);
  return bound.port();
}

Result<std::unique_ptr<BrowserProcess>> BrowserProcess::start(const std::filesystem::path& program,
                                                              const std::vector<std::string>& args) {
  // Everything the child needs is made before fork: between fork and exec only system calls run.
  std::vector<std::string> words;
  words.push_back(program.string());
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return fail(std::strerror(errno));
  int report[2];  // the child writes errno here when exec fails; closed on exec when it succeeds
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(devnull);
    return fail(std::strerror(e));
  }
  const pid_t parent = ::getpid();
  sigset_t none;
  sigemptyset(&none);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // Killed when the starting thread ends, and so when the program dies in any way.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    // No descriptor of the program (its database, its sockets) reaches the browser.
    ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
    ::execv(argv[0], argv.data());
    int e = errno;
    [[maybe_unused]] ssize_t n = ::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  int fork_error = errno;
  ::close(devnull);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return fail(std::strerror(fork_error));
  }
  ::setpgid(pid, pid);  // also here, so the group exists whichever side runs first
  int exec_error = 0;
  ssize_t n;
  do n = ::read(report[0], &exec_error, sizeof exec_error);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(std::strerror(exec_error));
  }
  return std::unique_ptr<BrowserProcess>(new BrowserProcess(pid));
}

bool BrowserProcess::exited() {
  if (reaped_) return true;
  int status;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
  return reaped_;
}

BrowserProcess::~BrowserProcess() {
  if (reaped_) return;
  ::kill(-pid_, SIGTERM);
  // A second to leave cleanly (the profile stays tidy), then no more waiting. The leader is not reaped
  // before the group is killed, so its group id cannot have been given to anyone else.
  for (int i = 0; i < 100; ++i) {
    siginfo_t info{};
    if (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid_, SIGKILL);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::optional<pid_t> profile_lock_holder(const std::filesystem::path& profile_dir) {
  std::error_code ec;
  const std::string target = std::filesystem::read_symlink(profile_dir / "SingletonLock", ec).string();
  if (ec) return std::nullopt;
  // The host name may itself hold dashes: the number is what follows the last one.
  const size_t dash = target.rfind('-');
  if (dash == std::string::npos || dash == 0) return std::nullopt;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || target.compare(0, dash, host) != 0) return std::nullopt;
  const std::string digits = target.substr(dash + 1);
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const pid_t pid = pid_t(std::stol(digits));
  if (pid <= 0) return std::nullopt;
  // The command line of a process that has ended (a zombie included) reads empty.
  std::ifstream in("/proc/" + digits + "/cmdline", std::ios::binary);
  const std::string wanted = "--user-data-dir=" + profile_dir.string();
  for (std::string arg; std::getline(in, arg, '\0');)
    if (arg == wanted) return pid;
  return std::nullopt;
}

Status wait_for_free_profile(const std::filesystem::path& profile_dir, std::chrono::milliseconds limit,
                             const std::atomic<bool>& stop) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!stop.load() && profile_lock_holder(profile_dir)) {
    if (std::chrono::steady_clock::now() >= end) return fail("上一次的弹幕浏览器还没关掉，等它关掉再点开始");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

Result<Json> get_devtools_list(uint16_t port, std::chrono::milliseconds timeout) {
  net::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(timeout);
  http::request<http::empty_body> request{http::verb::get, "/json/list", 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(http::field::connection, "close");
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(16 * 1024 * 1024);
  beast::error_code result;
  stream.async_connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port), [&](beast::error_code ec) {
    if (ec) {
      result = ec;
      return;
    }
    http::async_write(stream, request, [&](beast::error_code wec, size_t) {
      if (wec) {
        result = wec;
        return;
      }
      http::async_read(stream, buffer, parser, [&](beast::error_code rec, size_t) { result = rec; });
    });
  });
  io.run();
  if (result) return fail(result.message());
  const auto& response = parser.get();
  if (response.result_int() != 200) return fail("HTTP " + std::to_string(response.result_int()));
  return parse_json(response.body());
}

std::optional<std::string> page_socket_target(const Json& list, uint16_t port) {
  if (!list.is_array()) return std::nullopt;
  for (const Json& entry : list) {
    const std::string* type = get_str(entry, "type");
    if (!type || *type != "page") continue;
    const std::string* url = get_str(entry, "webSocketDebuggerUrl");
    if (!url) return std::nullopt;
    const std::string prefix = "ws://127.0.0.1:" + std::to_string(port) + "/";
    if (!url->starts_with(prefix)) return std::nullopt;
    std::string target = url->substr(prefix.size() - 1);
    // A path only: no second authority, no white space or control characters.
    for (unsigned char c : target)
      if (c <= 0x20 || c == 0x7F || c == '\\') return std::nullopt;
    return target;
  }
  return std::nullopt;
}

}  // namespace qw::danmu
