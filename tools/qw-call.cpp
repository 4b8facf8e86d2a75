// qw-call: the command-line stand-in for the page command `call`, for tests and acceptance checks.
//
//   qw-call --data DIR [--identity TEXT] [--now UNIX_SECS] METHOD [ARGS_JSON]
//
// Opens the application state on DIR/qingwu.sqlite (creating DIR), runs the one method and prints the reply
// as compact JSON (exit 0) or the message text (exit 1). --identity replaces the machine identity, --now
// fixes the clock. Wrong usage exits 2.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "qw-app/methods/dispatch.h"
#include "qw-app/methods/state.h"
#include "qw-core/clock.h"
#include "qw-core/json.h"
#include "qw-core/platform.h"
#include "qw-core/num.h"

namespace {

int usage(const char* why) {
  std::fprintf(stderr, "qw-call: %s\nusage: qw-call --data DIR [--identity TEXT] [--now UNIX_SECS] METHOD [ARGS_JSON]\n",
               why);
  return 2;
}

int answer(const std::string& text, int code) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> data_dir;
  std::optional<std::string> identity;
  std::optional<double> now;
  std::optional<std::string> method;
  std::optional<std::string> args_text;

  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--data") {
      const char* v = value();
      if (v == nullptr) return usage("--data needs a folder");
      data_dir = v;
    } else if (a == "--identity") {
      const char* v = value();
      if (v == nullptr) return usage("--identity needs a text");
      identity = v;
    } else if (a == "--now") {
      const char* v = value();
      if (v == nullptr) return usage("--now needs a number");
      now = qw::parse_decimal_f64(v);
      if (!now) return usage("--now needs a number");
    } else if (!method) {
      method = std::string(a);
    } else if (!args_text) {
      args_text = std::string(a);
    } else {
      return usage("too many arguments");
    }
  }
  if (!data_dir) return usage("--data is required");
  if (!method) return usage("no method given");

  qw::Json args = qw::Json::object();
  if (args_text) {
    auto parsed = qw::parse_json(*args_text);
    // Too deep is no wrong usage but arguments the program refuses, as the pages' call would.
    if (!parsed && parsed.error() == qw::too_deep_json_text()) return answer(parsed.error(), 1);
    if (!parsed) return usage("ARGS_JSON is not JSON");
    args = std::move(*parsed);
  }

  if (now) qw::set_test_clock(*now);

  if (auto ec = qw::platform::make_private_dir(*data_dir)) return answer("建不了数据文件夹：" + ec.message(), 1);

  qw::app::AppOptions options = qw::app::default_app_options();
  if (identity) options.machine_identity = [id = *identity] { return id; };

  auto state = qw::app::open_app_state(std::filesystem::path(*data_dir) / "qingwu.sqlite", options);
  if (!state) return answer(state.error(), 1);

  auto reply = qw::app::dispatch_call_text(*state, *method, args);
  // The state ends with main: its checkpoint thread is stopped after its pass and joined, then the
  // connection closes, which folds the log back when it is the store's last. Not close_store: its
  // checkpoint fails with a message while another qw-call on the same store folds the log in.
  if (!reply) return answer(reply.error(), 1);
  return answer(*reply, 0);
}
