// The real program in a real window: under Xvfb, driven as a client would drive it through WebKitGTK's
// WebDriver (the program allows automation only when started with --automation). And the program on a
// machine without a display.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <httplib.h>

#include "qw-core/base64.h"
#include "shell_fixture.h"

extern char** environ;

namespace qw::test {
namespace {

namespace fs = std::filesystem;
const std::string kProgram = std::string(QW_BINARY_DIR) + "/shell/qingwu";

// The environment of this process with some variables replaced (a null value removes one).
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, const char*>>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [n, v] : changes) replaced = replaced || n == name;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [n, v] : changes) {
    if (v) env.push_back(n + "=" + v);
  }
  return env;
}

// Starts a program with its output going to files; the process id, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out,
            const fs::path& err, int keep_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&actions, keep_fd, 3);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for a child to end (at most a minute); its exit status, or -1 when it did not end.
int wait_exit(pid_t pid) {
  for (int i = 0; i < 6000; ++i) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (wait_exit(pid) < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

TEST(Program, WithoutADisplayItSaysSoAndCreatesNothing) {
  std::string tmpl = (fs::temp_directory_path() / "qw-nodisplay-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  fs::path dir = tmpl;
  std::string data = (dir / "data").string();
  auto env = environment_with({{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr}, {"QW_DATA_DIR", data.c_str()}});
  pid_t pid = spawn({kProgram}, env, dir / "out", dir / "err");
  ASSERT_GT(pid, 0);
  int code = wait_exit(pid);
  EXPECT_NE(code, 0);
  EXPECT_NE(code, -1);
  std::ifstream in(dir / "err");
  std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(err.starts_with("启动失败")) << err;
  EXPECT_FALSE(fs::exists(data));
  fs::remove_all(dir);
}

// A W3C WebDriver session with WebKitWebDriver on a display of its own.
class WindowTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (!fs::exists(fs::path(QW_UI_DIR) / "index.html")) GTEST_SKIP() << "ui/ has no pages yet";

    // Xvfb picks a free display and tells its number on fd 3.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    xvfb_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                  environment_with({}), dir_ / "xvfb.out", dir_ / "xvfb.err", fds[1]);
    close(fds[1]);
    ASSERT_GT(xvfb_, 0) << "Xvfb is needed";
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << read_file(dir_ / "xvfb.err");
    display_ = ":" + number;

    // The program runs through a small script that records how it ended.
    wrapper_ = dir_ / "qingwu-run";
    write_file(wrapper_, "#!/bin/sh\n\"" + kProgram + "\" \"$@\"\necho $? > \"" + (dir_ / "exit-code").string() + "\"\n");
    fs::permissions(wrapper_, fs::perms::owner_all);
    data_ = dir_ / "data" / "a" / "b";
    fs::create_directory(dir_ / "home");

    port_ = free_port();
    std::string data = data_.string(), home = (dir_ / "home").string();
    driver_ = spawn({"WebKitWebDriver", "--port=" + std::to_string(port_)},
                    environment_with({{"DISPLAY", display_.c_str()},
                                      {"WAYLAND_DISPLAY", nullptr},
                                      {"QW_DATA_DIR", data.c_str()},
                                      {"HOME", home.c_str()},
                                      {"XDG_DATA_HOME", nullptr},
                                      {"XDG_CACHE_HOME", nullptr},
                                      {"XDG_CONFIG_HOME", nullptr}}),
                    dir_ / "driver.out", dir_ / "driver.err");
    ASSERT_GT(driver_, 0) << "WebKitWebDriver is needed";
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(120, 0);
    bool up = false;
    for (int i = 0; i < 3000 && !up; ++i) {
      auto r = client_->Get("/status");
      up = r && r->status == 200;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(up) << read_file(dir_ / "driver.err");
  }

  void TearDown() override {
    if (client_ && !session_.empty()) client_->Delete("/session/" + session_);
    stop(driver_);
    stop(xvfb_);
    TempDirTest::TearDown();
  }

  // One WebDriver command; the reply's "value".
  Json send(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    std::string url = "/session/" + session_ + path;
    httplib::Result r = method == "GET"      ? client_->Get(url)
                        : method == "DELETE" ? client_->Delete(url)
                                             : client_->Post(url, to_text(body), "application/json");
    EXPECT_TRUE(r) << method << " " << path;
    if (!r) return Json();
    auto j = parse_json(r->body);
    EXPECT_TRUE(j) << r->body;
    EXPECT_EQ(r->status, 200) << method << " " << path << ": " << r->body;
    return j ? (*j)["value"] : Json();
  }
  // Runs `body` as an async script in the page; `done(value)` ends it.
  Json run_async(const std::string& body) {
    return send("POST", "/execute/async", Json{{"script", "const done = arguments[0];\n" + body}, {"args", Json::array()}});
  }
  std::string page_url() {
    Json u = send("GET", "/url");
    return u.is_string() ? u.get<std::string>() : std::string();
  }
  Json run_sync(const std::string& body) {
    return send("POST", "/execute/sync", Json{{"script", body}, {"args", Json::array()}});
  }

  pid_t xvfb_ = -1, driver_ = -1;
  std::string display_;
  fs::path wrapper_, data_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
  std::string session_;
};

TEST_F(WindowTest, TheProgramShowsItsPagesAnswersThroughTheRealDispatcherAndEndsWithItsWindow) {
  Json caps = Json{{"capabilities",
                    {{"alwaysMatch",
                      {{"webkitgtk:browserOptions", {{"binary", wrapper_.string()}, {"args", {"--automation"}}}}}}}}};
  auto created = client_->Post("/session", to_text(caps), "application/json");
  ASSERT_TRUE(created);
  auto reply = parse_json(created->body);
  ASSERT_TRUE(reply && created->status == 200) << created->body << read_file(dir_ / "driver.err");
  session_ = str_or((*reply)["value"], "sessionId");
  ASSERT_FALSE(session_.empty());

  EXPECT_EQ(send("GET", "/title"), Json("青梧记"));
  EXPECT_TRUE(page_url().starts_with("qw://app/index.html")) << page_url();
  EXPECT_TRUE(fs::is_regular_file(data_ / "qingwu.sqlite"));
  EXPECT_TRUE(fs::is_directory(data_ / "webview"));

  // The start page asked app.info through the page-API global and the real dispatcher; the page frame
  // keeps the reply. (Compared as text: WebDriver's own serialisation does not keep the members' order.)
  // Waited for until the first page is drawn too, which the fragment follows.
  Json text = run_async(
      "import('./js/app.js').then((m) => {"
      "  const t0 = Date.now();"
      "  const poll = () => m.state.info && location.hash ? done(JSON.stringify(m.state.info))"
      "                   : Date.now() - t0 > 60000 ? done(null) : setTimeout(poll, 20);"
      "  poll();"
      "}, (e) => done(String(e)));");
  ASSERT_TRUE(text.is_string()) << to_text(text);
  auto info = parse_json(text.get<std::string>());
  ASSERT_TRUE(info && info->is_object()) << to_text(text);
  EXPECT_EQ((*info)["version"], "0.1.4");
  EXPECT_EQ((*info)["fans"], 0);
  std::vector<std::string> keys;
  for (auto it = info->begin(); it != info->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "today", "weekday", "fans", "settings", "platforms",
                                            "has_templates", "online"}));
  Json direct = run_async(
      "window.qwHost.invoke('call', {cmd: 'app.info', args: {}}).then((r) => done(r.version), (e) => done(e));");
  EXPECT_EQ(direct, Json("0.1.4"));
  Json rejected = run_async(
      "const t = (p) => p.then((r) => ['resolved', r], (e) => [typeof e, e]);"
      "Promise.all([t(window.qwHost.invoke('exit', {})), t(window.qwHost.invoke('call', {cmd: 'fans.lst', args: {}})),"
      " t(window.qwHost.invoke('call', {cmd: 5, args: {}}))]).then(done);");
  EXPECT_EQ(rejected, J(R"([["string","没有这个页面命令：exit"],["string","不认识的命令：fans.lst"],)"
                        R"(["string","页面命令 call 的参数 cmd 缺了或类型不对"]])"));

  // The policy: no script but the program's files, inline styles and data: images allowed.
  Json policy = run_async(
      "const s = document.createElement('script'); s.textContent = 'window.__inline = 1'; document.body.append(s);"
      "const d = document.createElement('div'); d.setAttribute('style', 'color: rgb(1, 2, 3)'); document.body.append(d);"
      "const img = new Image();"
      "img.onload = () => done([window.__inline || 0, getComputedStyle(d).color, img.naturalWidth]);"
      "img.onerror = () => done([window.__inline || 0, getComputedStyle(d).color, -1]);"
      "img.src = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';");
  EXPECT_EQ(policy, J(R"x([0,"rgb(1, 2, 3)",1])x"));

  // No connection of its own: a loopback server of ours hears nothing.
  httplib::Server listener;
  std::atomic<int> heard{0};
  listener.Get("/.*", [&](const httplib::Request&, httplib::Response& res) {
    ++heard;
    res.set_content("{}", "application/json");
  });
  int lport = listener.bind_to_any_port("127.0.0.1");
  ASSERT_GT(lport, 0);
  std::thread serving([&] { listener.listen_after_bind(); });
  while (!listener.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Json fetched = run_async("fetch('http://127.0.0.1:" + std::to_string(lport) +
                           "/x').then(() => done('reached'), (e) => done('refused'));");
  listener.stop();
  serving.join();
  EXPECT_EQ(fetched, Json("refused"));
  EXPECT_EQ(heard.load(), 0);

  // The navigation lock: no new windows, no leaving the program's pages.
  EXPECT_EQ(run_sync("return String(window.open('https://example.org/'));"), Json("null"));
  Json stayed = run_async(
      "location.href = 'https://example.org/'; setTimeout(() => done(location.origin + location.pathname), 500);");
  EXPECT_EQ(stayed, Json("qw://app/index.html"));
  EXPECT_TRUE(page_url().starts_with("qw://app/index.html#")) << page_url();

  // A click on the rail, as a user would: the fans page is drawn.
  Json button = send("POST", "/element", Json{{"using", "css selector"}, {"value", ".rail .nav[data-page=\"fans\"]"}});
  ASSERT_TRUE(button.is_object() && !button.empty()) << to_text(button);
  send("POST", "/element/" + button.begin().value().get<std::string>() + "/click");
  Json drawn = run_async(
      "const t0 = Date.now();"
      // The fragment follows once the page has finished drawing, which waits for its list.
      "const ready = () => document.getElementById('main')?.dataset.drawn === 'fans' && location.hash === '#fans';"
      "const poll = () => ready() ? done(location.hash)"
      "                 : Date.now() - t0 > 60000 ? done(null) : setTimeout(poll, 20);"
      "poll();");
  EXPECT_EQ(drawn, Json("#fans"));

  // A picture of the window, kept beside the build for a look.
  Json shot = send("GET", "/screenshot");
  ASSERT_TRUE(shot.is_string());
  auto png = base64_decode(shot.get<std::string>());
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(1, 3), "PNG");
  write_file(fs::path(QW_BINARY_DIR) / "tests" / "window.png", *png);

  // A write the store's log holds until it is folded back into the file.
  Json saved = run_async(
      "window.qwHost.invoke('call', {cmd: 'fans.save', args: {patch: {platform: 'douyin', nick: '关窗前'}}})"
      ".then((r) => done(typeof r.fan.id), (e) => done(e));");
  EXPECT_EQ(saved, Json("string"));
  const fs::path wal = data_ / "qingwu.sqlite-wal";
  auto log_bytes = [&] {
    std::error_code ec;
    auto n = fs::file_size(wal, ec);
    return ec ? uintmax_t{0} : n;
  };
  EXPECT_GT(log_bytes(), 0u);

  // Closing the window ends the program, normally, with its store closed: no log is left.
  send("DELETE", "/window");
  for (int i = 0; i < 6000 && !fs::exists(dir_ / "exit-code"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_file(dir_ / "exit-code"), "0\n");
  EXPECT_EQ(log_bytes(), 0u);
}

}  // namespace
}  // namespace qw::test
