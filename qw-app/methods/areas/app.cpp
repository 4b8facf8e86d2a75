// The dispatcher's own methods: app.info, ai.test and ai.polish.
#include <span>

#include "build_config.h"
#include "qw-app/server/ai.h"
#include "qw-app/methods/dispatch.h"
#include "qw-app/methods/settings.h"
#include "qw-core/date.h"
#include "qw-core/records.h"

namespace qw::app {

namespace {

// The weekday character of a day number; day 0 (1970-01-01) was a Thursday.
std::string weekday_text(int64_t day) {
  static constexpr std::string_view kDays = "四五六日一二三";  // three bytes per character
  int64_t i = day % 7;
  if (i < 0) i += 7;
  return std::string(kDays.substr(static_cast<size_t>(i) * 3, 3));
}

CallResult app_info(MethodContext& ctx) {
  core::Db& db = ctx.db();
  auto ids = core::list_fan_ids(db);
  if (!ids) return fail(ids.error());
  auto st = db.prepare("SELECT COUNT(*) FROM templates");
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  const bool has_templates = *row && st->column_i64(0) > 0;

  Json reply = Json::object();
  reply["version"] = build::kVersion;
  reply["today"] = core::format_day(ctx.today);
  reply["weekday"] = weekday_text(ctx.today);
  reply["fans"] = static_cast<int64_t>(ids->size());
  reply["settings"] = settings_view(db);
  reply["platforms"] = platform_list();
  reply["has_templates"] = has_templates;
  reply["online"] = ctx.state->net.has_value();
  return reply;
}

// The stored `ai` member (with the real key), or null.
Json stored_ai(MethodContext& ctx) { return member_or_null(load_settings(ctx.db()), "ai"); }

CallResult ai_test(MethodContext& ctx) {
  Json ai = stored_ai(ctx);
  (void)ctx.release_db();  // a reader: nothing to commit
  auto answer = chat_completion(ai, "只回复两个字：好的");
  if (!answer) return fail(answer.error());
  return Json{{"ok", true}, {"reply", *answer}};
}

CallResult ai_polish(MethodContext& ctx) {
  Json ai = stored_ai(ctx);
  (void)ctx.release_db();  // a reader: nothing to commit
  auto prompt = require_str_arg(ctx.args, "prompt");
  if (!prompt) return fail(prompt.error());
  auto answer = chat_completion(ai, *prompt);
  if (!answer) return fail(answer.error());
  return Json{{"text", *answer}};
}

}  // namespace

std::span<const Method> app_methods() {
  static constexpr Method table[] = {
      {"app.info", app_info, Access::reads},
      {"ai.test", ai_test, Access::reads},
      {"ai.polish", ai_polish, Access::reads},
  };
  return table;
}

}  // namespace qw::app
