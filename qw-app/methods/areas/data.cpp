// data.export and data.import: the whole record out to one export document and back in.
#include <span>

#include "qw-app/methods/dispatch.h"
#include "qw-core/db.h"
#include "qw-core/clock.h"
#include "qw-core/date.h"
#include "qw-core/export.h"
#include "qw-core/import.h"

namespace qw::app {

namespace {

CallResult data_export(MethodContext& ctx) {
  // One read transaction for the whole record instead of one per statement (tens of thousands of them);
  // it only reads, so ending it either way changes nothing.
  core::Savepoint read(ctx.db(), "qw_read");
  // The reply {"name": ..., "text": ...} written here as compact text: the document is the whole record,
  // and it is escaped as it is written instead of being built, written and escaped again as a value.
  std::string reply = "{\"name\":";
  append_json_string(reply, "粉丝数据导出_" + strip_date_dashes(core::format_day(ctx.today)) + ".json");
  reply += ",\"text\":";
  if (auto r = core::append_export_json_string(ctx.db(), now_unix_secs(), reply); !r) return fail(r.error());
  reply += '}';
  ctx.reply_with_text(std::move(reply));
  return Json();
}

CallResult data_import(MethodContext& ctx) {
  // Read where it stands in the arguments: the document may be hundreds of megabytes.
  const std::string* text = get_str(ctx.args, "text");
  if (!text) return fail(require_str_arg(ctx.args, "text").error());
  auto report = core::import_document(ctx.db(), *text, now_unix_secs());
  if (!report) return fail(report.error());
  // The page shows these six; the rest stays in the imports row.
  Json reply = Json::object();
  reply["fans_new"] = report->fans_new;
  reply["fans_merged"] = report->fans_merged;
  reply["seen_new"] = report->seen_new;
  reply["seen_merged"] = report->seen_merged;
  reply["sessions_new"] = report->sessions_new;
  reply["contact_log_new"] = report->contact_log_new;
  return reply;
}

}  // namespace

std::span<const Method> data_methods() {
  static constexpr Method table[] = {
      {"data.export", data_export, Access::reads},
      {"data.import", data_import},
  };
  return table;
}

}  // namespace qw::app
