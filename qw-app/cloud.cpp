// The server methods. The requests to the maker's server come with the server client; what exists now is
// the part that works without a server: the usage counts, the kept advice list and the offline answers.
#include "qw-app/cloud.h"

#include <array>

#include "qw-app/lib.h"
#include "qw-core/num.h"
#include "qw-core/schema.h"
#include "qw-core/text.h"

namespace qw::app {

namespace {

constexpr std::string_view kOffline = "这是本机演示版，不联网";

CallResult usage_click(AppState& state, const Json& args) {
  auto guard = lock_db(state);
  if (!guard) return fail(guard.error());
  core::Db& db = guard->get();
  std::string name = take_code_points(optional_str_arg(args, "name"), 32);
  auto row = core::read_meta(db, "usage_clicks");
  if (!row) return fail(row.error());
  Json counts = Json::object();
  if (*row) {
    if (auto doc = parse_json(**row); doc && doc->is_object()) counts = std::move(*doc);
  }
  const Json* old = member(counts, name);
  int64_t n = old ? as_i64(*old).value_or(0) : 0;
  counts[name] = sat_add(n, 1);
  if (auto w = core::write_meta(db, "usage_clicks", to_text(counts)); !w) return fail(w.error());
  return Json{{"ok", true}};
}

CallResult advice_list(AppState& state) {
  auto guard = lock_db(state);
  if (!guard) return fail(guard.error());
  auto row = core::read_meta(guard->get(), "advice");
  if (!row) return fail(row.error());
  guard->release();
  Json items = Json::array();
  if (*row) {
    if (auto doc = parse_json(**row)) items = std::move(*doc);
  }
  // The streamer's guild is learnt from the synchronisation; until then there is none.
  return Json{{"items", std::move(items)}, {"joined", false}, {"guild", nullptr}, {"consent", nullptr}};
}

constexpr std::array<std::string_view, 7> kNeedServer = {
    "cloud.sync", "cloud.refresh", "guild.consent", "phone.bind", "advice.reply", "advice.done", "feedback.send",
};

}  // namespace

CallResult dispatch_cloud_call(const std::shared_ptr<AppState>& state, std::string_view name, const Json& args) {
  if (name == "usage.click") return usage_click(*state, args);
  if (name == "advice.list") return advice_list(*state);
  for (std::string_view known : kNeedServer) {
    if (name != known) continue;
    if (!state->net) return fail(std::string(kOffline));
    return fail("这一版还连不上服务器");
  }
  return fail(unknown_method_text(name));
}

}  // namespace qw::app
