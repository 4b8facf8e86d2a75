#include "shell/host/router.h"

namespace qw::shell::host {

std::string unknown_command_text(std::string_view name) { return "没有这个页面命令：" + std::string(name); }

std::string bad_argument_text(std::string_view command, std::string_view arg) {
  return "页面命令 " + std::string(command) + " 的参数 " + std::string(arg) + " 缺了或类型不对";
}

Result<std::string> string_arg(const Json& args, std::string_view command, std::string_view key) {
  const std::string* s = get_str(args, key);
  if (!s) return fail(bad_argument_text(command, key));
  return *s;
}

Result<Json> json_arg(const Json& args, std::string_view command, std::string_view key) {
  const Json* v = member(args, key);
  if (!v) return fail(bad_argument_text(command, key));
  return *v;
}

void route_message(const InvokeHandler& handler, std::string_view message, const Reply& reply) {
  auto parsed = parse_json(message);
  if (!parsed && parsed.error() == too_deep_json_text()) {
    reply(fail(parsed.error()));
    return;
  }
  const std::string* command = parsed ? get_str(*parsed, "command") : nullptr;
  if (!command) {
    reply(fail(std::string("页面命令的格式不对")));
    return;
  }
  // A request without arguments carries an empty object, so that each command's own readers decide.
  const Json* args = member(*parsed, "args");
  Json empty = Json::object();
  bool taken = false;
  try {
    taken = handler && handler(*command, args ? *args : empty, reply);
  } catch (...) {
    // A handler that throws before it took the request on leaves it to be answered here.
    reply(fail("页面命令 " + *command + " 出错了"));
    return;
  }
  if (!taken) reply(fail(unknown_command_text(*command)));
}

std::string reply_envelope(const Result<ReplyData>& outcome) {
  // The same bytes as the envelope written whole: {"ok":true,"data":...}.
  if (outcome && outcome->text) return "{\"ok\":true,\"data\":" + *outcome->text + "}";
  Json envelope = Json::object();
  if (outcome) {
    envelope["ok"] = true;
    envelope["data"] = outcome->value;
  } else {
    envelope["ok"] = false;
    envelope["error"] = outcome.error();
  }
  return to_text(envelope);
}

std::string_view page_api_script() {
  // Runs at document start, before any module of the page. The origin test repeats what the web view's
  // allow-list already ensures; frames never get the global.
  static constexpr std::string_view kScript = R"JS((() => {
  if (window.top !== window || location.protocol !== "qw:" || location.host !== "app") return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qwHost;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const text = (e) => (typeof e === "string" ? e : String((e && e.message) || e));
  const invoke = (command, args) => {
    let message;
    try {
      message = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(text(e));
    }
    return post(message).then(
      (reply) => {
        let r;
        try { r = JSON.parse(reply); } catch (e) { throw "页面命令的回复看不懂"; }
        if (r && r.ok === true) return r.data;
        throw r && typeof r.error === "string" ? r.error : "页面命令的回复看不懂";
      },
      (e) => { throw text(e); });
  };
  Object.defineProperty(window, "qwHost", {
    value: Object.freeze({ invoke }), writable: false, enumerable: false, configurable: false,
  });
})();
)JS";
  return kScript;
}

}  // namespace qw::shell::host
