// The capture thread: start-up, the DevTools session, the main loop and the end.
#include "qw-danmu/session.h"

#include <random>
#include <thread>

#include "qw-core/base64.h"
#include "qw-core/clock.h"
#include "qw-core/text.h"
#include "qw-danmu/devtools.h"
#include "qw-danmu/rules_store.h"
#include "qw-danmu/ws.h"

namespace qw::danmu {

// ---- the DevTools client ----

Result<uint64_t> CdpClient::send(std::string_view method, Json params) {
  const uint64_t id = next_id_++;
  Json message = Json::object();
  message["id"] = id;
  message["method"] = std::string(method);
  message["params"] = std::move(params);
  if (auto sent = transport_->send_text(to_text(message)); !sent) return fail("调试口断了：" + sent.error());
  return id;
}

Result<std::optional<Json>> CdpClient::read_message() {
  auto text = transport_->read(timings_.read);
  if (!text) return fail("弹幕浏览器连接断了：" + text.error());
  if (!*text) return std::optional<Json>();
  auto parsed = parse_json(**text);
  if (!parsed) return std::optional<Json>();
  return std::optional<Json>(std::move(*parsed));
}

namespace {
// The message's id when it is a non-negative integer.
std::optional<uint64_t> reply_id(const Json& message) {
  const Json* id = member(message, "id");
  if (!id || !id->is_number_integer()) return std::nullopt;
  if (id->is_number_unsigned()) return id->get<uint64_t>();
  const int64_t v = id->get<int64_t>();
  if (v < 0) return std::nullopt;
  return uint64_t(v);
}

// A reply to a body asked for by the frame processing.
void take_body(CaptureSession& session, const PendingBody& pending, const Json& reply) {
  const Json* result = get_object(reply, "result");
  if (!result) return;
  const std::string* body = get_str(*result, "body");
  if (!body) return;
  std::string bytes;
  if (get_bool(*result, "base64Encoded") == true) {
    auto decoded = base64_decode(*body);
    if (!decoded) return;
    bytes = std::move(*decoded);
  } else {
    bytes = *body;
  }
  if (bytes.empty()) return;
  ByteView view(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (pending.special)
    session.platform->on_special_response(pending.url, view);
  else
    process_capture_frame(session, view);
}

// Routes a message no command waits for: an event, or the reply with a body asked for by the frames.
void route_message(CdpClient& client, CaptureSession& session, const Json& message) {
  if (member(message, "method")) {
    dispatch_cdp_event(session, client.sender(), message);
    return;
  }
  const std::optional<uint64_t> id = reply_id(message);
  if (!id) return;
  auto it = session.pending_bodies.find(*id);
  if (it == session.pending_bodies.end()) return;
  PendingBody pending = std::move(it->second);
  session.pending_bodies.erase(it);
  take_body(session, pending, message);
}
}  // namespace

Result<Json> CdpClient::call_reply(std::string_view method, Json params, CaptureSession& session) {
  auto id = send(method, std::move(params));
  if (!id) return fail(id.error());
  const double started = timings_.clock();
  while (timings_.clock() - started < timings_.call_secs) {
    auto message = read_message();
    if (!message) return fail(message.error());
    if (!*message) continue;
    const Json& m = **message;
    if (reply_id(m) == *id) return std::move(**message);
    // Events keep flowing while a command waits, and so do the replies with bodies asked for meanwhile.
    route_message(*this, session, m);
  }
  return fail(std::string(method) + " 没回应");
}

Result<Json> CdpClient::call(std::string_view method, Json params, CaptureSession& session) {
  auto reply = call_reply(method, std::move(params), session);
  if (!reply) return reply;
  return member_or_null(*reply, "result");
}

std::optional<bool> check_login_cookies(CdpClient& client, CaptureSession& session) {
  auto result = client.call("Network.getAllCookies", Json::object(), session);
  if (!result) return std::nullopt;
  const std::string marker = session.platform->login_cookie_domain();
  if (marker.empty()) return std::nullopt;
  const Json* cookies = get_array(*result, "cookies");
  if (!cookies) return std::nullopt;
  const std::vector<std::string> wanted = session.platform->login_cookie_names();
  for (const Json& cookie : *cookies) {
    if (str_or(cookie, "domain").find(marker) == std::string::npos) continue;
    const std::string* name = get_str(cookie, "name");
    if (name && std::find(wanted.begin(), wanted.end(), *name) != wanted.end()) return true;
  }
  return false;
}

namespace {
// A command whose error reply means it did nothing.
Status call_checked(CdpClient& client, std::string_view method, Json params, CaptureSession& session,
                    Json* result = nullptr) {
  auto reply = client.call_reply(method, std::move(params), session);
  if (!reply) return fail(reply.error());
  if (const Json* error = member(*reply, "error")) {
    std::string why = str_or(*error, "message");
    return fail(std::string(method) + " 出错：" + (why.empty() ? to_text(*error) : why));
  }
  if (result) *result = member_or_null(*reply, "result");
  return {};
}
}  // namespace

Status set_browser_window_visible(CdpClient& client, CaptureSession& session, bool show) {
  Json window;
  if (auto got = call_checked(client, "Browser.getWindowForTarget", Json::object(), session, &window); !got)
    return got;
  const Json window_id = member_or_null(window, "windowId");
  auto bounds_of = [&](Json bounds) {
    Json params = Json::object();
    params["windowId"] = window_id;
    params["bounds"] = std::move(bounds);
    return params;
  };
  if (!show)
    return call_checked(client, "Browser.setWindowBounds", bounds_of(Json{{"windowState", "minimized"}}), session);
  if (auto s = call_checked(client, "Browser.setWindowBounds", bounds_of(Json{{"windowState", "normal"}}), session); !s)
    return s;
  if (auto s = call_checked(client, "Browser.setWindowBounds",
                            bounds_of(Json{{"left", 120}, {"top", 80}, {"width", 1180}, {"height", 860}}), session);
      !s)
    return s;
  (void)client.call("Page.bringToFront", Json::object(), session);
  return {};
}

std::string title_guard_script(std::string_view title) {
  return "(function(){window.__qw_title=" + to_text(Json(std::string(title))) +
         ";function pin(){if(document.title!==window.__qw_title)document.title=window.__qw_title;}"
         "function guard(){var el=document.querySelector('title');"
         "if(!el){setTimeout(guard,500);return;}"
         "pin();new MutationObserver(pin).observe(el,{childList:true,characterData:true,subtree:true});}"
         "if(document.readyState==='loading')document.addEventListener('DOMContentLoaded',guard);else guard();})();";
}

std::string_view keep_alive_script() {
  return "(function(){try{"
         "document.dispatchEvent(new MouseEvent('mousemove',{bubbles:true,cancelable:true,"
         "clientX:5+Math.random()*20,clientY:5+Math.random()*20}));"
         "window.dispatchEvent(new Event('focus'));"
         "var v=document.querySelector('video');"
         "if(v&&v.paused){var p=v.play();if(p&&p.catch)p.catch(function(){});}"
         "}catch(e){}})()";
}

std::vector<std::string> capture_browser_args(uint16_t port, const std::filesystem::path& profile_dir) {
  return {"--remote-debugging-port=" + std::to_string(port),
          "--user-data-dir=" + profile_dir.string(),
          "--no-first-run",
          "--no-default-browser-check",
          "--disable-features=Translate,msEdgeSidebarV2",
          "--window-position=-32000,-32000",
          "--window-size=1200,860",
          "--mute-audio",
          "--disable-background-timer-throttling",
          "--disable-renderer-backgrounding",
          "--disable-backgrounding-occluded-windows",
          "about:blank"};
}

// ---- the real browser ----

namespace {

class BrowserTransport final : public CdpTransport {
 public:
  BrowserTransport(std::unique_ptr<BrowserProcess> browser, std::unique_ptr<WsClient> ws)
      : browser_(std::move(browser)), ws_(std::move(ws)) {}
  ~BrowserTransport() override {
    ws_.reset();  // the connection first, then the browser
    browser_.reset();
  }
  Status send_text(std::string_view text) override { return ws_->send(text, true); }
  Result<std::optional<std::string>> read(std::chrono::milliseconds timeout) override {
    auto m = ws_->read(timeout);
    if (!m) return fail(m.error());
    if (!*m || !(*m)->text) return std::optional<std::string>();
    return std::optional<std::string>(std::move((*m)->data));
  }
  void wait_for_exit(std::chrono::milliseconds limit) override {
    for (auto end = std::chrono::steady_clock::now() + limit;
         !browser_->exited() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

 private:
  std::unique_ptr<BrowserProcess> browser_;
  std::unique_ptr<WsClient> ws_;
};

}  // namespace

Result<std::unique_ptr<CdpTransport>> launch_capture_browser(const CaptureEnvironment& env,
                                                             const std::filesystem::path& profile_dir) {
  const std::optional<std::filesystem::path> program =
      env.locate_browser ? env.locate_browser() : find_browser(default_browser_search());
  if (!program) return fail("本机没找到 Edge 或 Chrome，装一个再用");
  std::error_code ec;
  std::filesystem::create_directories(profile_dir, ec);
  if (ec) return fail("建不了浏览器目录：" + ec.message());
  auto port = free_loopback_port();
  if (!port) return fail(port.error());
  auto browser = BrowserProcess::start(*program, capture_browser_args(*port, profile_dir));
  if (!browser) return fail("弹幕浏览器起不来：" + browser.error());
  std::optional<std::string> target;
  for (int i = 0; i < env.timings.list_tries && !target; ++i) {
    std::this_thread::sleep_for(env.timings.list_wait);
    if (auto list = get_devtools_list(*port, env.timings.list_request)) target = page_socket_target(*list, *port);
  }
  // Returning ends the browser (its process is released with it).
  if (!target) return fail("弹幕浏览器没准备好（可能上一次的还没退干净，等几秒再点开始）");
  auto ws = WsClient::connect(*port, *target, env.timings.handshake);
  if (!ws) return fail("接不上弹幕浏览器：" + ws.error());
  return std::unique_ptr<CdpTransport>(new BrowserTransport(std::move(*browser), std::move(*ws)));
}

// ---- the thread ----

namespace {

// What start_capture moves into the thread.
struct CaptureThread {
  ChannelReceiver<WindowCommand> commands;
  CaptureConfig config;
  std::unique_ptr<Platform> platform;
  std::shared_ptr<SharedCaptureStatus> status;
  std::shared_ptr<std::atomic<bool>> stop;
  EventSink sink;
  CaptureEnvironment env;
};

// The browser is driven by DevTools and holds the platform's login: it opens web pages only, never local
// files or script addresses that a room input might carry.
bool is_web_address(std::string_view url) {
  std::string lower = lower_full(url.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

void set_status(CaptureThread& t, const std::function<void(CaptureStatus&)>& change) {
  std::lock_guard lock(t.status->mutex);
  change(t.status->status);
}

Json navigate_params(const std::string& url) { return Json{{"url", url}}; }

// Asks the browser to close by itself, which leaves its profile unlocked and its temporary files removed;
// a browser that is merely terminated leaves both behind.
void close_browser(CdpClient& cdp, const CaptureTimings& timings) {
  if (!cdp.send("Browser.close", Json::object())) return;
  std::this_thread::sleep_for(timings.close_wait);
  cdp.transport().wait_for_exit(timings.exit_wait);
}

// Start-up and the main loop; the error that ends the capture, or nothing for a stop.
Status capture_loop(CaptureThread& t, std::unique_ptr<CdpClient>& client, std::unique_ptr<CaptureSession>& session) {
  const CaptureTimings& timings = t.env.timings;
  const std::string url = t.platform->page_url(t.config.room);
  t.platform->on_start(url);
  const bool needs_login = t.platform->needs_login();
  const bool retries_forever = t.platform->retries_forever();
  if (!is_web_address(url)) return fail("打不开这个直播间地址：要以 http:// 或 https:// 开头");

  // A capture dropped just before may still be closing its browser on the same profile: a browser started
  // now would hand itself over to that one and end.
  if (auto free = wait_for_free_profile(t.config.profile_dir, timings.profile_wait, *t.stop); !free) return free;
  if (t.stop->load()) return {};
  auto transport = t.env.launch ? t.env.launch(t.config.profile_dir) : launch_capture_browser(t.env, t.config.profile_dir);
  if (!transport) return fail(transport.error());
  client = std::make_unique<CdpClient>(std::move(*transport), timings);
  session = std::make_unique<CaptureSession>(std::move(t.platform), t.status, std::move(t.sink));
  CdpClient& cdp = *client;
  CaptureSession& s = *session;

  if (auto r = cdp.call("Network.enable", Json::object(), s); !r) return fail(r.error());
  if (auto r = cdp.call("Page.enable", Json::object(), s); !r) return fail(r.error());
  if (auto r = cdp.call("Page.addScriptToEvaluateOnNewDocument",
                        Json{{"source", title_guard_script(t.config.window_title)}}, s);
      !r)
    return fail(r.error());
  if (auto r = cdp.call("Page.navigate", navigate_params(url), s); !r) return fail(r.error());

  std::optional<bool> logged_in = check_login_cookies(cdp, s);
  set_status(t, [&](CaptureStatus& st) { st.logged_in = logged_in; });
  if (needs_login && logged_in != true && set_browser_window_visible(cdp, s, true))
    set_status(t, [](CaptureStatus& st) { st.visible = true; });

  double last_keep_alive = timings.clock(), last_login_check = last_keep_alive, last_reload = last_keep_alive;
  // When the loop last saw the packet count grow, on the clock of the limits (the status's last_packet_at
  // is a wall-clock time, for showing).
  double last_packet = 0;
  uint64_t packets_seen = 0;
  unsigned reloads = 0;
  while (!t.stop->load()) {
    auto message = cdp.read_message();
    if (!message) return fail(message.error());
    if (*message) route_message(cdp, s, **message);

    double now = timings.clock();
    if (auto command = t.commands.try_recv()) {
      const bool show = *command == WindowCommand::show;
      if (set_browser_window_visible(cdp, s, show)) set_status(t, [&](CaptureStatus& st) { st.visible = show; });
    }

    if (now - last_keep_alive > timings.keep_alive_secs) {
      (void)cdp.send("Runtime.evaluate", Json{{"expression", std::string(keep_alive_script())}});
      last_keep_alive = now;
    }

    bool visible = false;
    std::optional<bool> before;
    set_status(t, [&](CaptureStatus& st) {
      visible = st.visible;
      before = st.logged_in;
    });
    if (now - last_login_check > (visible ? timings.login_shown_secs : timings.login_hidden_secs)) {
      std::optional<bool> after = check_login_cookies(cdp, s);
      set_status(t, [&](CaptureStatus& st) { st.logged_in = after; });
      last_login_check = now;
      // Logged in just now: the page opens again with the login.
      if (before == false && after == true) {
        (void)cdp.send("Page.navigate", navigate_params(url));
        last_reload = now;
      }
    }

    uint64_t packets = 0;
    set_status(t, [&](CaptureStatus& st) { packets = st.packets; });
    if (packets != packets_seen) {
      packets_seen = packets;
      last_packet = now;
    }
    if (last_packet > 0 && now - last_packet < timings.recent_frame_secs) reloads = 0;
    if (now - std::max(last_packet, last_reload) > timings.silence_secs) {
      if (reloads >= reloads_before_giving_up && !retries_forever)
        return fail("连不上这个直播间了（已自动重试 " + std::to_string(reloads_before_giving_up) +
                    " 次）——确认主播在播，或点「停止」再「开始」");
      (void)cdp.send("Page.navigate", navigate_params(url));
      reloads += 1;
      last_reload = now;
    }
  }
  close_browser(cdp, timings);
  return {};
}

void run_capture_thread(CaptureThread t) {
  Status ended;
  {
    std::unique_ptr<CdpClient> client;
    std::unique_ptr<CaptureSession> session;
    try {
      ended = capture_loop(t, client, session);
    } catch (const std::exception& e) {
      // Nothing may escape the thread (a huge message that cannot be held, a sink that throws): the capture
      // ends as after any other error.
      ended = fail(std::string("收弹幕出错了：") + e.what());
    } catch (...) {
      ended = fail("收弹幕出错了");
    }
    // An error ending closes a browser that still listens the same way a stop does.
    if (!ended && client) close_browser(*client, t.env.timings);
    // The session first (it holds the sink), then the connection and the browser with it.
    session.reset();
    client.reset();
  }
  set_status(t, [&](CaptureStatus& st) {
    if (!ended) st.last_error = ended.error();
    st.running = false;
  });
}

}  // namespace

Result<std::unique_ptr<CaptureControl>> start_capture(CaptureConfig config, EventSink sink, CaptureEnvironment env) {
  if (!rules_loaded()) return fail("第一次收弹幕要先联网一次（取最新的平台规则），联上网再点开始");
  std::unique_ptr<Platform> platform =
      env.find_platform ? env.find_platform(config.room, config.platform) : detect_platform(config.room, config.platform);
  if (!platform) return fail("认不出这是哪个平台的直播间：贴直播间地址或手机分享链接");
  auto status = std::make_shared<SharedCaptureStatus>();
  status->status.platform = std::string(platform->platform_id());
  status->status.url = platform->page_url(config.room);
  status->status.started_at = now_unix_secs();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [sender, receiver] = make_channel<WindowCommand>();
  auto thread = start_capture_thread(
      [t = CaptureThread{std::move(receiver), std::move(config), std::move(platform), status, stop, std::move(sink),
                         std::move(env)}]() mutable { run_capture_thread(std::move(t)); });
  if (!thread) return fail(thread.error());
  return std::unique_ptr<CaptureControl>(
      std::make_unique<CaptureHandle>(std::move(sender), std::move(status), std::move(stop), std::move(*thread)));
}

}  // namespace qw::danmu
