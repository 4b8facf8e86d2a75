// settings.get and settings.set.
#include <span>

#include "qw-app/methods/dispatch.h"
#include "qw-app/methods/settings.h"
#include "qw-core/schema.h"
#include "qw-core/text.h"

namespace qw::app {

namespace {

CallResult settings_get(MethodContext& ctx) { return settings_view(ctx.db()); }

bool is_yqt_mode(const Json& v) {
  const std::string* s = as_str(v);
  return s && (*s == "ask" || *s == "off" || *s == "auto");
}

// Applies the arguments in their order; a failing write ends the method, and what was written before it
// stays written (the "settings" row is then not written).
CallResult settings_set(MethodContext& ctx) {
  core::Db& db = ctx.db();
  Json doc = load_settings(db);
  if (ctx.args.is_object()) {
    for (auto it = ctx.args.begin(); it != ctx.args.end(); ++it) {
      const std::string& name = it.key();
      const Json& value = it.value();
      if (name == "danmu") {
        if (!value.is_object()) continue;
        if (!doc["danmu"].is_object()) doc["danmu"] = Json::object();
        Json& danmu = doc["danmu"];
        for (auto m = value.begin(); m != value.end(); ++m) {
          if (m.key() == "yqt_mode" && !is_yqt_mode(m.value())) continue;
          danmu[m.key()] = m.value();
        }
      } else if (name == "ai") {
        if (!value.is_object() && !value.is_null()) continue;
        Json ai = value;
        if (const std::string* key = get_str(ai, "key"); key && *key == "******") {
          // The page sends the mask back: keep the key stored before, or none.
          const std::string* old = get_str(doc["ai"], "key");
          ai["key"] = old && !old->empty() ? Json(*old) : Json(nullptr);
        }
        doc["ai"] = std::move(ai);
      } else if (name == "show_money") {
        if (auto w = core::write_meta(db, "show_money", to_text(value)); !w) return fail(w.error());
        doc["show_money"] = value;
      } else if (name == "day_start_hour") {
        auto hour = as_i64(value);
        if (!hour || *hour < 0 || *hour > 12) return fail("一天从几点开始：0~12");
        if (auto w = core::write_meta(db, "day_start_hour", std::to_string(*hour)); !w) return fail(w.error());
        doc["day_start_hour"] = *hour;
      } else if (name == "chat_auto_file") {
        doc["chat_auto_file"] = as_bool(value).value_or(true);
      } else if (name == "my_name") {
        const std::string* s = as_str(value);
        doc["my_name"] = s ? take_code_points(trim_ws(*s), 32) : std::string();
      }
    }
  }
  if (auto w = store_settings(db, doc); !w) return fail(w.error());
  if (auto c = ctx.release_db(); !c) return fail(c.error());
  return dispatch_call(ctx.state, "settings.get", Json::object());
}

}  // namespace

std::span<const Method> settings_methods() {
  static constexpr Method table[] = {
      {"settings.get", settings_get, Access::reads},
      {"settings.set", settings_set},
  };
  return table;
}

}  // namespace qw::app
