// The page-command channel without the desktop: the framework's own rejection texts, the argument readers of
// the page commands, the routing of one page message to the invoke handler, the reply envelope, and the
// page-API script that the web view puts into the program's own pages as `window.qwHost`.
//
// Thread-safety: pure functions; `route_message` calls the handler on the calling thread.
#pragma once

#include <string>
#include <string_view>

#include "qw-core/json.h"
#include "qw-core/result.h"
#include "shell/host/host.h"

namespace qw::shell::host {

// "没有这个页面命令：{name}"
std::string unknown_command_text(std::string_view name);
// "页面命令 {command} 的参数 {arg} 缺了或类型不对"
std::string bad_argument_text(std::string_view command, std::string_view arg);

// The string argument `key` of `command`; a missing member or one of another type gives bad_argument_text.
Result<std::string> string_arg(const Json& args, std::string_view command, std::string_view key);
// Any JSON value (null included) under `key`; only a missing member is refused.
Result<Json> json_arg(const Json& args, std::string_view command, std::string_view key);

// Routes one message of the page channel, the JSON text {"command": name, "args": value} that the page-API
// script sends: a message that is not such an object is rejected, a name the handler refuses gets
// unknown_command_text, anything else is the handler's to answer. `reply` is called exactly once.
void route_message(const InvokeHandler& handler, std::string_view message, const Reply& reply);

// The reply text handed back to the page-API script: {"ok":true,"data":…} or {"ok":false,"error":"…"}.
std::string reply_envelope(const Result<ReplyData>& outcome);

// The page-API script: defines `window.qwHost.invoke(command, args)` in the top frame of the program's own
// pages; the promise resolves with the command's JSON reply or rejects with a plain string.
std::string_view page_api_script();

// The name of the script message handler that carries the channel.
inline constexpr std::string_view kMessageHandlerName = "qwHost";

}  // namespace qw::shell::host
