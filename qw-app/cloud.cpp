// The server methods: the usage counts, the kept advice list, the phone binding and the synchronisation.
// The methods that end with a synchronisation come later; on a build without a server they answer the
// offline message.
#include "qw-app/cloud.h"

#include <array>

#include "qw-app/lib.h"
#include "qw-app/server.h"
#include "qw-app/sync.h"
#include "qw-core/num.h"
#include "qw-core/schema.h"
#include "qw-core/text.h"

namespace qw::app {

namespace {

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

// The request is made with the database lock held, so the binding waits for other methods' writes.
CallResult phone_bind(AppState& state) {
  auto net = require_net(state);
  if (!net) return fail(net.error());
  auto guard = lock_db(state);
  if (!guard) return fail(guard.error());
  auto reply = post_with_mid(**net, "/bind", Json::object());
  guard->release();
  if (!reply) return fail(reply.error());
  return Json{{"url", member_or_null(*reply, "url")}, {"svg", member_or_null(*reply, "svg")}};
}

constexpr std::array<std::string_view, 5> kNeedServer = {
    "cloud.refresh", "guild.consent", "advice.reply", "advice.done", "feedback.send",
};

}  // namespace

CallResult dispatch_cloud_call(const std::shared_ptr<AppState>& state, std::string_view name, const Json& args) {
  if (name == "usage.click") return usage_click(*state, args);
  if (name == "advice.list") return advice_list(*state);
  if (name == "phone.bind") return phone_bind(*state);
  if (name == "cloud.sync") return cloud_sync(*state, false);
  for (std::string_view known : kNeedServer) {
    if (name != known) continue;
    if (!state->net) return fail(std::string(kOfflineText));
    return fail("这一版还连不上服务器");
  }
  return fail(unknown_method_text(name));
}

}  // namespace qw::app
