// Browser search, the free port, the browser process and the DevTools page list, first with stand-ins
// of our own, then end to end with Debian's chromium.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <httplib.h>

#include "core/test_helpers.h"
#include "danmu/capture_support.h"
#include "danmu/wire_support.h"
#include "qw-danmu/devtools.h"
#include "qw-danmu/ws.h"

using namespace qw;
using namespace qw::danmu;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qw::test::J;
using qw::test::eventually;
using qw::test::TempDir;

namespace {

fs::path make_file(const fs::path& p, bool executable) {
  fs::create_directories(p.parent_path());
  qw::test::write_file(p, "#!/bin/sh\n");
  fs::permissions(p, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
  return p;
}

// A process that is gone or only a zombie no one reaped (a container's first process may not reap).
bool process_gone(pid_t pid) {
  std::string stat = qw::test::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace

TEST(BrowserSearch, OrderOfPlaces) {
  TempDir d;
  const fs::path a = d.path / "a", b = d.path / "b";
  BrowserSearch s{.configured = {}, .path_env = "relative:" + a.string() + "::" + b.string(), .folders = {}};
  EXPECT_EQ(find_browser(s), std::nullopt);

  s.folders = {d.path / "opt/none", make_file(d.path / "opt/chrome", true)};
  EXPECT_EQ(find_browser(s), d.path / "opt/chrome");
  make_file(b / "chromium", true);
  EXPECT_EQ(find_browser(s), b / "chromium");
  make_file(b / "google-chrome", true);
  make_file(a / "google-chrome-stable", true);
  EXPECT_EQ(find_browser(s), b / "google-chrome");  // names first, then the PATH order
  make_file(a / "microsoft-edge", false);           // not executable: passed over
  EXPECT_EQ(find_browser(s), b / "google-chrome");
  make_file(b / "microsoft-edge-stable", true);
  EXPECT_EQ(find_browser(s), b / "microsoft-edge-stable");
  fs::create_directories(a / "microsoft-edge-dir");
  s.configured = a / "microsoft-edge-dir";  // a folder is no browser
  EXPECT_EQ(find_browser(s), b / "microsoft-edge-stable");
  s.configured = make_file(d.path / "mine/browser", true);
  EXPECT_EQ(find_browser(s), s.configured);

  // "relative" is never looked up in the current folder.
  TempDir cwd;
  make_file(cwd.path / "relative/chromium", true);
  fs::path before = fs::current_path();
  fs::current_path(cwd.path);
  EXPECT_EQ(find_browser(BrowserSearch{.configured = {}, .path_env = "relative", .folders = {}}), std::nullopt);
  fs::current_path(before);
}

TEST(FreePort, IsOnLoopbackAndFree) {
  auto port = free_loopback_port();
  ASSERT_TRUE(port) << port.error();
  EXPECT_GT(*port, 0);
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor again(io);
  boost::system::error_code ec;
  boost::asio::ip::tcp::endpoint e(boost::asio::ip::make_address_v4("127.0.0.1"), *port);
  again.open(e.protocol(), ec);
  again.bind(e, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(BrowserProcess, StartsInItsOwnGroupAndTakesTheGroupWithIt) {
  TempDir d;
  const fs::path child_file = d.path / "child";
  auto p = BrowserProcess::start("/bin/sh", {"-c", "sleep 30 & echo $! > '" + child_file.string() + "'; wait"});
  ASSERT_TRUE(p) << p.error();
  const pid_t pid = (*p)->pid();
  EXPECT_EQ(::getpgid(pid), pid);
  ASSERT_TRUE(eventually([&] { return !qw::test::read_file(child_file).empty(); }));
  const pid_t child = pid_t(std::stol(qw::test::read_file(child_file)));
  EXPECT_FALSE((*p)->exited());
  p->reset();
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(eventually([&] { return process_gone(child); }));

  auto quick = BrowserProcess::start("/bin/true", {});
  ASSERT_TRUE(quick);
  EXPECT_TRUE(eventually([&] { return (*quick)->exited(); }));
  quick->reset();  // an ended browser is no error

  auto missing = BrowserProcess::start(d.path / "no-such-browser", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(BrowserProcess, DiesWithTheThreadThatStartedIt) {
  BrowserProcess* lost = nullptr;
  std::thread([&] {
    auto p = BrowserProcess::start("/bin/sleep", {"30"});
    ASSERT_TRUE(p) << p.error();
    lost = p->release();  // as if the owner were lost: nothing terminates it on purpose
  }).join();
  ASSERT_TRUE(lost);
  // Taken back once the check is done, so that the handle is not leaked; it has been reaped by then, so
  // releasing it signals nothing.
  std::unique_ptr<BrowserProcess> reclaimed(lost);
  const pid_t pid = reclaimed->pid();
  siginfo_t info{};
  ASSERT_TRUE(eventually([&] {
    return ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }));
  EXPECT_EQ(info.si_code, CLD_KILLED);
  EXPECT_EQ(info.si_status, SIGKILL);
  EXPECT_TRUE(reclaimed->exited());
}

TEST(ProfileLock, OnlyALiveBrowserOnThatProfileHoldsIt) {
  TempDir d;
  const fs::path profile = d.path / "profile";
  fs::create_directories(profile);
  const std::atomic<bool> running{false};
  EXPECT_EQ(profile_lock_holder(profile), std::nullopt);  // no lock at all
  EXPECT_TRUE(wait_for_free_profile(profile, 0ms, running));

  {
    auto holder = test::lock_holder(profile, "30");
    ASSERT_TRUE(holder);
    EXPECT_EQ(profile_lock_holder(profile), holder->pid());
    // The same process for another folder, for another machine, or a lock that names no process.
    const std::string pid = std::to_string(holder->pid());
    fs::create_directories(d.path / "other");
    fs::create_symlink(test::host_name() + "-" + pid, d.path / "other" / "SingletonLock");
    EXPECT_EQ(profile_lock_holder(d.path / "other"), std::nullopt);
    for (const std::string& target : {"elsewhere-" + pid, "x" + test::host_name() + "-" + pid, test::host_name(), test::host_name() + "-",
                                      test::host_name() + "-x" + pid, "-" + pid, test::host_name() + "-99999999999"}) {
      SCOPED_TRACE(target);
      fs::remove(d.path / "other" / "SingletonLock");
      fs::create_symlink(target, d.path / "other" / "SingletonLock");
      EXPECT_EQ(profile_lock_holder(d.path / "other"), std::nullopt);
    }
    fs::remove(d.path / "other" / "SingletonLock");
    fs::create_symlink(test::host_name() + "-" + std::to_string(::getpid()), d.path / "other" / "SingletonLock");
    EXPECT_EQ(profile_lock_holder(d.path / "other"), std::nullopt);  // a number now taken by another program

    // Still held after the wait: the wait fails, saying so; a stop ends it at once without a failure.
    auto held = wait_for_free_profile(profile, 300ms, running);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error(), "上一次的弹幕浏览器还没关掉，等它关掉再点开始");
    const std::atomic<bool> stopped{true};
    EXPECT_TRUE(wait_for_free_profile(profile, 10s, stopped));
  }

  // The holder has ended (it was terminated and left its lock): the lock is stale and nothing waits.
  ASSERT_TRUE(fs::is_symlink(profile / "SingletonLock"));
  EXPECT_EQ(profile_lock_holder(profile), std::nullopt);
  EXPECT_TRUE(wait_for_free_profile(profile, 0ms, running));
}

TEST(ProfileLock, TheWaitEndsWhenTheLockIsLetGo) {
  TempDir d;
  const fs::path profile = d.path / "profile";
  fs::create_directories(profile);
  const std::atomic<bool> running{false};
  auto holder = test::lock_holder(profile, "30");
  ASSERT_TRUE(holder);
  ASSERT_EQ(profile_lock_holder(profile), holder->pid());
  std::atomic<bool> let_go{false};
  bool freed = false, after_let_go = false;
  std::thread waiter([&] {
    freed = bool(wait_for_free_profile(profile, 10s, running));
    after_let_go = let_go.load();
  });
  std::this_thread::sleep_for(300ms);
  // The browser removes its lock as it closes, before it has ended.
  let_go = true;
  fs::remove(profile / "SingletonLock");
  waiter.join();
  EXPECT_TRUE(freed);
  EXPECT_TRUE(after_let_go);
}

TEST(DevtoolsList, GetAndPageTarget) {
  httplib::Server server;
  std::string body = R"([{"type":"page","webSocketDebuggerUrl":"ws://127.0.0.1:1/devtools/page/A"}])";
  std::string host;
  server.Get("/json/list", [&](const httplib::Request& req, httplib::Response& res) {
    host = req.get_header_value("Host");
    res.set_content(body, "application/json");
  });
  server.Get("/gone/json/list", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(1ms);

  auto list = get_devtools_list(uint16_t(port));
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(host, "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(list->is_array());
  body = "not json";
  EXPECT_FALSE(get_devtools_list(uint16_t(port)));
  server.Get("/json/list", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  server.stop();
  t.join();

  // Nothing listening; and a listener that never answers, which the time-out ends.
  EXPECT_FALSE(get_devtools_list(uint16_t(port)));
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(get_devtools_list(silent.local_endpoint().port(), 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
}

TEST(DevtoolsList, OnlyOurOwnPortsFirstPageTarget) {
  struct Case {
    const char* list;
    std::optional<std::string> target;
  } cases[] = {
      {R"([{"type":"page","webSocketDebuggerUrl":"ws://127.0.0.1:9222/devtools/page/A"}])", "/devtools/page/A"},
      {R"([{"type":"other","webSocketDebuggerUrl":"ws://127.0.0.1:9222/x"},
           {"type":"page","webSocketDebuggerUrl":"ws://127.0.0.1:9222/devtools/page/B"}])", "/devtools/page/B"},
      // The first page entry decides, even when a later one has an address.
      {R"([{"type":"page"},{"type":"page","webSocketDebuggerUrl":"ws://127.0.0.1:9222/devtools/page/C"}])", std::nullopt},
      {R"([{"type":"page","webSocketDebuggerUrl":"ws://127.0.0.1:9223/devtools/page/A"}])", std::nullopt},
      {R"([{"type":"page","webSocketDebuggerUrl":"ws://127.0.0.1:92220/devtools/page/A"}])", std::nullopt},
      {R"([{"type":"page","webSocketDebuggerUrl":"ws://evil.example:9222/devtools/page/A"}])", std::nullopt},
      {R"([{"type":"page","webSocketDebuggerUrl":"ws://127.0.0.1:9222@evil/devtools"}])", std::nullopt},
      {R"([{"type":"page","webSocketDebuggerUrl":"wss://127.0.0.1:9222/devtools/page/A"}])", std::nullopt},
      {R"([{"type":"page","webSocketDebuggerUrl":"ws://127.0.0.1:9222/a b"}])", std::nullopt},
      {R"([{"type":"page","webSocketDebuggerUrl":7}])", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"type":"page"})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(page_socket_target(J(c.list), 9222), c.target) << c.list;
}

// The real peer: Debian's chromium started through the browser process, its page list, its DevTools
// socket (which refuses handshakes with an Origin it does not know).
TEST(RealBrowser, ListSocketAndCommand) {
  auto browser_path = find_browser(default_browser_search());
  ASSERT_TRUE(browser_path) << "chromium is missing (scripts/install-deps)";
  TempDir profile;
  auto port = free_loopback_port();
  ASSERT_TRUE(port);
  std::vector<std::string> args = {"--remote-debugging-port=" + std::to_string(*port),
                                   "--user-data-dir=" + profile.path.string(), "--no-first-run",
                                   "--no-default-browser-check", "--headless=new", "--mute-audio", "about:blank"};
  if (::geteuid() == 0) args.insert(args.begin(), "--no-sandbox");
  auto browser = BrowserProcess::start(*browser_path, args);
  ASSERT_TRUE(browser) << browser.error();
  std::optional<std::string> target;
  for (int i = 0; i < 60 && !target; ++i) {
    std::this_thread::sleep_for(250ms);
    if (auto list = get_devtools_list(*port)) target = page_socket_target(*list, *port);
  }
  ASSERT_TRUE(target);
  auto ws = WsClient::connect(*port, *target);
  ASSERT_TRUE(ws) << ws.error();
  ASSERT_TRUE((*ws)->send(R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"6*7"}})"));
  std::optional<Json> reply;
  for (int i = 0; i < 100 && !reply; ++i) {
    auto m = (*ws)->read(100ms);
    ASSERT_TRUE(m) << m.error();
    if (*m) {
      Json j = J((*m)->data);
      if (get_i64(j, "id") == 1) reply = j;
    }
  }
  ASSERT_TRUE(reply);
  EXPECT_EQ(to_text((*reply)["result"]["result"]["value"]), "42");
  const pid_t pid = (*browser)->pid();
  browser->reset();
  EXPECT_TRUE(process_gone(pid));
  // The connection ends with the browser (messages it sent before go first).
  Result<std::optional<WsMessage>> after;
  for (int i = 0; i < 50 && (after = (*ws)->read(100ms)); ++i) {
  }
  EXPECT_FALSE(after);
}
