// qw-serve: serves the pages of ui/ and answers their `call` with the real dispatcher, so that the pages
// can be driven in an ordinary browser (page tests, looking at the pages). A test tool: never shipped.
//
//   qw-serve --data DIR [--port N] [--ui DIR] [--identity TEXT] [--now UNIX_SECS]
//            [--server ORIGIN --reply-key BASE64] [--capture-rules FILE] [--capture-browser PROGRAM]
//
// --server and --reply-key point the server methods at a test server (a loopback fake of the maker's
// server) in place of the build's own settings. --capture-rules installs the platform rules of a JSON
// document in place of those kept from the last download, and --capture-browser starts captures with that
// program in place of the browser found on the machine (a test's headless wrapper of Debian's chromium),
// so that a page test can collect a loopback room of its own.
//
// Opens the application state on DIR/qingwu.sqlite (creating DIR), listens on 127.0.0.1 only (port 0 or
// none: a free port) and prints "qw-serve: http://127.0.0.1:PORT/" once it listens. Files are served with
// the program's content types, HTML with the pages' content security policy (both of shell/serving.h; here
// connect-src 'self' is this server, the stand-in for the program's command channel). POST /api/call takes
// {cmd, args} and answers {ok, data} or {ok: false, error}. Every request whose Host is not this server's
// own address, or whose Origin is present and not its own, is refused: no other web page and no rebound
// host name can reach the unsealed record through it. Wrong usage exits 2; a store that cannot be opened
// exits 1 with its message.
//
// SIGTERM and SIGINT end it in order: the server stops taking requests, the running ones end, and the
// store is closed (its write-ahead log folded back into the file), then it exits 0.
//
// The handlers run on the server's worker threads; dispatch_call orders them with its own locks. The live
// watch runs on its own thread as in the program: it moves the collected comments into the open session.
#include <httplib.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "qw-app/methods/dispatch.h"
#include "qw-app/live/live_watch.h"
#include "qw-app/methods/state.h"
#include "qw-core/clock.h"
#include "qw-core/json.h"
#include "qw-core/platform.h"
#include "qw-core/num.h"
#include "qw-danmu/rules_store.h"
#include "qw-danmu/session.h"
#include "shell/serving.h"

namespace {

namespace fs = std::filesystem;

int usage(const char* why) {
  std::fprintf(stderr,
               "qw-serve: %s\nusage: qw-serve --data DIR [--port N] [--ui DIR] [--identity TEXT] [--now UNIX_SECS]"
               " [--server ORIGIN --reply-key BASE64] [--capture-rules FILE] [--capture-browser PROGRAM]\n",
               why);
  return 2;
}

// The file under `root` that a request path names, or nothing for a path that leaves the folder, names a
// hidden or odd component, or is no regular file.
std::optional<fs::path> asset_path(const fs::path& root, std::string_view request_path) {
  if (request_path.empty() || request_path.front() != '/') return std::nullopt;
  std::string_view rest = request_path.substr(1);
  if (rest.empty()) rest = "index.html";
  fs::path rel;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(start, end - start);
    if (part.empty() || part.front() == '.' || part.find('\\') != std::string_view::npos ||
        part.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    rel /= std::string(part);
    start = end + 1;
  }
  std::error_code ec;
  fs::path full = root / rel;
  if (!fs::is_regular_file(fs::symlink_status(full, ec))) return std::nullopt;
  return full;
}

std::optional<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

// The write end of the pipe the stop signals are told through; a handler may only write to it.
int g_stop_fd = -1;

void on_stop_signal(int) {
  const char byte = 's';
  (void)!write(g_stop_fd, &byte, 1);
}

// Stops `server` once SIGTERM or SIGINT comes, from a thread of its own (the server cannot be stopped from
// a signal handler). A handler, not a blocked mask: the capture browsers this starts must keep the signals.
bool stop_on_signals(httplib::Server& server) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  g_stop_fd = fds[1];
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGTERM, &action, nullptr) != 0 || sigaction(SIGINT, &action, nullptr) != 0) return false;
  std::thread([&server, fd = fds[0]] {
    char byte;
    while (read(fd, &byte, 1) < 0 && errno == EINTR) {
    }
    // A signal that came before the server listened stops it as soon as it does.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    server.stop();
  }).detach();
  return true;
}

// The whole reply text: {"ok":true,"data":...} around the reply text as the dispatcher gave it, or
// {"ok":false,"error":...}.
std::string call_reply(const std::shared_ptr<qw::app::AppState>& state, const std::string& body) {
  auto fail = [](std::string text) {
    qw::Json r = qw::Json::object();
    r["ok"] = false;
    r["error"] = std::move(text);
    return qw::to_text(r);
  };
  auto parsed = qw::parse_json(body);
  if (!parsed && parsed.error() == qw::too_deep_json_text()) return fail(parsed.error());
  if (!parsed || !parsed->is_object()) return fail("call 的参数读不懂");
  auto cmd = parsed->find("cmd");
  if (cmd == parsed->end() || !cmd->is_string()) return fail("call 缺参数 cmd");
  auto args = parsed->find("args");
  if (args == parsed->end()) return fail("call 缺参数 args");
  auto reply = qw::app::dispatch_call_text(state, cmd->get_ref<const std::string&>(), *args);
  if (!reply) return fail(reply.error());
  return "{\"ok\":true,\"data\":" + *reply + "}";
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> data_dir;
  std::optional<std::string> identity;
  std::optional<double> now;
  std::optional<std::string> server_origin;
  std::optional<std::string> reply_key;
  std::optional<std::string> capture_rules;
  std::optional<fs::path> capture_browser;
  fs::path ui_dir = QW_UI_DIR;
  int port = 0;

  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--data" || a == "--identity" || a == "--now" || a == "--port" || a == "--ui" || a == "--server" ||
        a == "--reply-key" || a == "--capture-rules" || a == "--capture-browser") {
      if (v == nullptr) return usage("an option lacks its value");
      ++i;
    }
    if (a == "--data") {
      data_dir = v;
    } else if (a == "--identity") {
      identity = v;
    } else if (a == "--ui") {
      ui_dir = v;
    } else if (a == "--server") {
      server_origin = v;
    } else if (a == "--reply-key") {
      reply_key = v;
    } else if (a == "--capture-rules") {
      capture_rules = v;
    } else if (a == "--capture-browser") {
      capture_browser = v;
    } else if (a == "--now") {
      now = qw::parse_decimal_f64(v);
      if (!now) return usage("--now needs a number");
    } else if (a == "--port") {
      auto p = qw::parse_decimal_f64(v);
      if (!p || *p < 0 || *p > 65535 || *p != static_cast<double>(static_cast<int>(*p))) {
        return usage("--port needs a port number");
      }
      port = static_cast<int>(*p);
    } else {
      return usage("unknown argument");
    }
  }
  if (!data_dir) return usage("--data is required");
  if (server_origin.has_value() != reply_key.has_value()) return usage("--server and --reply-key go together");

  std::error_code ec;
  fs::path ui_root = fs::canonical(ui_dir, ec);
  if (ec || !fs::is_directory(ui_root)) return usage("--ui is not a folder");

  std::optional<qw::Json> rules_doc;
  if (capture_rules) {
    if (auto text = read_file(*capture_rules)) {
      if (auto parsed = qw::parse_json(*text)) rules_doc = std::move(*parsed);
    }
    if (!rules_doc) return usage("--capture-rules is no readable JSON file");
  }

  if (now) qw::set_test_clock(*now);
  if (auto made = qw::platform::make_private_dir(*data_dir)) {
    std::fprintf(stderr, "建不了数据文件夹：%s\n", made.message().c_str());
    return 1;
  }
  qw::app::AppOptions options = qw::app::default_app_options();
  if (identity) options.machine_identity = [id = *identity] { return id; };
  if (server_origin) {
    options.server_origin = *server_origin;
    options.reply_key_base64 = *reply_key;
  }
  if (capture_browser) {
    options.capture_starter = [program = *capture_browser](qw::danmu::CaptureConfig config, qw::danmu::EventSink sink) {
      qw::danmu::CaptureEnvironment env;
      env.locate_browser = [program] { return std::optional<fs::path>(program); };
      return qw::danmu::start_capture(std::move(config), std::move(sink), std::move(env));
    };
  }
  auto opened = qw::app::open_app_state(fs::path(*data_dir) / "qingwu.sqlite", options);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    return 1;
  }
  std::shared_ptr<qw::app::AppState> state = std::move(*opened);
  if (rules_doc) {
    auto installed = qw::danmu::install_platform_rules(*rules_doc);
    if (!installed) {
      std::fprintf(stderr, "qw-serve: --capture-rules: %s\n", installed.error().c_str());
      return 1;
    }
  }
  qw::app::start_record_fill(state);
  std::thread([state] { qw::app::run_live_watch_thread(state); }).detach();

  httplib::Server server;
  int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    std::fprintf(stderr, "qw-serve: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  const std::string host_ip = "127.0.0.1:" + std::to_string(bound);
  const std::string host_name = "localhost:" + std::to_string(bound);

  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    const bool own_host = host == host_ip || host == host_name;
    bool own_origin = true;
    if (req.has_header("Origin")) {
      const std::string origin = req.get_header_value("Origin");
      own_origin = origin == "http://" + host_ip || origin == "http://" + host_name;
    }
    if (own_host && own_origin) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    res.set_content("refused: not this server's own address\n", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });

  server.Post("/api/call", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(call_reply(state, req.body), "application/json; charset=utf-8");
  });

  server.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    auto file = asset_path(ui_root, req.path);
    std::optional<std::string> data = file ? read_file(*file) : std::nullopt;
    if (!data) {
      res.status = 404;
      res.set_content("not found\n", "text/plain; charset=utf-8");
      return;
    }
    const std::string type(qw::shell::content_type_for(file->string()));
    if (file->extension() == ".html") {
      res.set_header("Content-Security-Policy", std::string(qw::shell::kContentSecurityPolicy));
    }
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::move(*data), type.c_str());
  });

  if (!stop_on_signals(server)) {
    std::fprintf(stderr, "qw-serve: cannot take the stop signals\n");
    return 1;
  }
  std::printf("qw-serve: http://%s/\n", host_ip.c_str());
  std::fflush(stdout);
  const bool served = server.listen_after_bind();
  qw::app::close_store(*state);
  return served ? 0 : 1;
}
