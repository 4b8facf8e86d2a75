// The store schema, the generated column tables and the meta rows. See schema.h for the contract.
#include "qw-core/schema.h"

#include <sqlite3.h>

namespace qw::core {

using K = ColumnKind;

const std::array<Column, 42> FAN_COLUMNS = {{
    {"uid", K::json},
    {"aliases", K::json},
    {"call", K::text},
    {"birthday", K::text},
    {"tags", K::json},
    {"note", K::text},
    {"taboo", K::text},
    {"kind", K::text},
    {"need", K::text},
    {"contact", K::text},
    {"song", K::text},
    {"real_name", K::text},
    {"gender", K::text},
    {"age", K::text},
    {"region", K::text},
    {"job", K::text},
    {"company", K::text},
    {"badge_level", K::json},
    {"in_group", K::json},
    {"admin_role", K::text},
    {"gift_pref", K::text},
    {"fans_club", K::json},
    {"wealth_level", K::json},
    {"wealth_name", K::text},
    {"first_known", K::text},
    {"manual_yuan", K::real},
    {"manual_note", K::text},
    {"created", K::text},
    {"first_seen", K::text},
    {"last_seen", K::text},
    {"last_gift", K::text},
    {"last_contact", K::text},
    {"sessions", K::integer},
    {"auto_yuan", K::real},
    {"first_gift_day", K::opt_text},
    {"first_gift_name", K::opt_text},
    {"first_big_day", K::opt_text},
    {"first_big_name", K::opt_text},
    {"join_group_day", K::opt_text},
    {"done", K::json},
    {"snooze", K::json},
    {"extra", K::json},
}};

// The seen table's dates are optional while a fan's are plain texts that default to empty.
const std::array<Column, 7> SEEN_COLUMNS = {{
    {"uid", K::json},
    {"first_seen", K::opt_text},
    {"last_seen", K::opt_text},
    {"last_gift", K::opt_text},
    {"sessions", K::integer},
    {"auto_yuan", K::real},
    {"extra", K::json},
}};

namespace {

std::string_view sql_type(ColumnKind kind) {
  switch (kind) {
    case K::text: return "TEXT NOT NULL DEFAULT ''";
    case K::opt_text: return "TEXT";
    case K::json: return "TEXT NOT NULL";  // no default: a writer must always give the JSON text
    case K::real: return "REAL NOT NULL DEFAULT 0";
    case K::integer: return "INTEGER NOT NULL DEFAULT 0";
  }
  return "TEXT";
}

std::string_view sql_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    case SQLITE_NULL: return "NULL";
  }
  return "未知";
}

std::string build_schema() {
  std::string s;
  s += "CREATE TABLE IF NOT EXISTS meta (\n  key TEXT PRIMARY KEY,\n  value TEXT NOT NULL\n);\n";
  s += "CREATE TABLE IF NOT EXISTS fans (\n  id TEXT PRIMARY KEY,\n  platform TEXT NOT NULL,\n  nick TEXT NOT NULL,\n  ";
  s += column_defs_sql(FAN_COLUMNS);
  s += ",\n  UNIQUE (platform, nick)\n);\n";
  s += "CREATE TABLE IF NOT EXISTS seen (\n  sid INTEGER PRIMARY KEY,\n  platform TEXT NOT NULL,\n  nick TEXT NOT NULL,\n  ";
  s += column_defs_sql(SEEN_COLUMNS);
  s += ",\n  UNIQUE (platform, nick)\n);\n";
  // days and gifts belong to a person through the owner key: "f:" + fan id or "s:" + seen sid.
  s += "CREATE TABLE IF NOT EXISTS days (\n  owner TEXT NOT NULL,\n  day TEXT NOT NULL,\n  yuan REAL NOT NULL,\n"
       "  PRIMARY KEY (owner, day)\n);\n";
  s += "CREATE TABLE IF NOT EXISTS gifts (\n  owner TEXT NOT NULL,\n  seq INTEGER NOT NULL,\n  day TEXT NOT NULL,\n"
       "  gift TEXT NOT NULL,\n  n INTEGER NOT NULL,\n  yuan REAL NOT NULL,\n  PRIMARY KEY (owner, seq)\n);\n";
  s += "CREATE TABLE IF NOT EXISTS contact_log (\n  seq INTEGER PRIMARY KEY,\n  day TEXT NOT NULL,\n"
       "  fan_id TEXT NOT NULL,\n  how TEXT,\n  item TEXT\n);\n";
  // A fan's detail reads its newest contacts; without this every read scans the whole log.
  s += "CREATE INDEX IF NOT EXISTS contact_log_fan ON contact_log (fan_id, seq);\n";
  s += "CREATE TABLE IF NOT EXISTS confirmed_days (\n  seq INTEGER PRIMARY KEY,\n  day TEXT NOT NULL UNIQUE,\n"
       "  at TEXT,\n  extra TEXT\n);\n";
  // One row per live session; minutes, givers, chatters, actions and extra hold JSON text as given, with
  // the key names of the export document.
  s += "CREATE TABLE IF NOT EXISTS sessions (\n  seq INTEGER PRIMARY KEY,\n  src_id TEXT NOT NULL,\n"
       "  platform TEXT NOT NULL,\n  start REAL NOT NULL,\n  \"end\" REAL NOT NULL,\n  logged_in TEXT NOT NULL,\n"
       "  minutes TEXT NOT NULL,\n  givers TEXT NOT NULL,\n  chatters TEXT NOT NULL,\n  actions TEXT NOT NULL,\n"
       "  extra TEXT NOT NULL,\n  UNIQUE (platform, start)\n);\n";
  s += "CREATE TABLE IF NOT EXISTS stream_boards (\n  seq INTEGER PRIMARY KEY,\n  day TEXT NOT NULL,\n  at TEXT,\n"
       "  platform TEXT NOT NULL,\n  yuan REAL NOT NULL,\n  top TEXT NOT NULL,\n  extra TEXT\n);\n";
  // The cache of the message-template library as the server sent it for this computer.
  s += "CREATE TABLE IF NOT EXISTS templates (\n  id TEXT PRIMARY KEY,\n  occasion TEXT NOT NULL,\n"
       "  body TEXT NOT NULL\n);\n";
  // Which person has been given which template, so that templates rotate.
  s += "CREATE TABLE IF NOT EXISTS template_use (\n  fan_id TEXT NOT NULL,\n  template_id TEXT NOT NULL,\n"
       "  day TEXT NOT NULL,\n  PRIMARY KEY (fan_id, template_id)\n);\n";
  // Messages the streamer rewrote, offered first next time for the same person and occasion; text is sealed.
  s += "CREATE TABLE IF NOT EXISTS script_edits (\n  fan_id TEXT NOT NULL,\n  occasion TEXT NOT NULL,\n"
       "  text TEXT NOT NULL,\n  day TEXT NOT NULL,\n  PRIMARY KEY (fan_id, occasion)\n);\n";
  s += "CREATE TABLE IF NOT EXISTS imports (\n  iid INTEGER PRIMARY KEY,\n  at REAL NOT NULL,\n"
       "  source TEXT NOT NULL,\n  counts TEXT NOT NULL,\n  report TEXT NOT NULL\n);\n";
  // The other program's tier snapshot, kept for reconciliation only and never taken as true.
  s += "CREATE TABLE IF NOT EXISTS import_snapshots (\n  iid INTEGER NOT NULL,\n  fan_id TEXT NOT NULL,\n"
       "  snapshot TEXT NOT NULL\n);\n";
  return s;
}

}  // namespace

std::string column_type_error(std::string_view column, int sql_type) {
  return "数据库里 " + std::string(column) + " 列的值类型不对（" + std::string(sql_type_name(sql_type)) + "）";
}

std::string column_defs_sql(std::span<const Column> columns) {
  std::string out;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ",\n  ";
    out += '"';
    out += columns[i].name;
    out += "\" ";
    out += sql_type(columns[i].kind);
  }
  return out;
}

const std::string& schema_sql() {
  static const std::string sql = build_schema();
  return sql;
}

Status create_schema(Db& db) { return db.exec(schema_sql()); }

Result<std::optional<std::string>> read_meta(Db& db, std::string_view key) {
  auto st = db.prepare("SELECT value FROM meta WHERE key = ?1");
  if (!st) return fail(st.error());
  st->bind(1, key);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  int type = st->column_type(0);
  if (type != SQLITE_TEXT) return fail(column_type_error("value", type));
  return std::optional<std::string>(st->column_text(0));
}

Status write_meta(Db& db, std::string_view key, std::string_view value) {
  auto st = db.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)");
  if (!st) return fail(st.error());
  st->bind(1, key).bind(2, value);
  return st->run();
}

}  // namespace qw::core
