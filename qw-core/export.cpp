// The export document: reading every table the document carries and assembling it in its fixed order.
// See export.h for the contract.
#include "qw-core/export.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <optional>
#include <vector>

#include <sqlite3.h>

#include "qw-core/records.h"
#include "qw-core/schema.h"
#include "qw-core/text.h"

namespace qw::core {

namespace {

// A column that must hold text.
Result<std::string> required_text(const Stmt& st, int col, std::string_view name) {
  int type = st.column_type(col);
  if (type != SQLITE_TEXT) return fail(column_type_error(name, type));
  return st.column_text(col);
}

// A column that may be NULL; nothing for NULL.
Result<std::optional<std::string>> optional_text(const Stmt& st, int col, std::string_view name) {
  int type = st.column_type(col);
  if (type == SQLITE_NULL) return std::optional<std::string>();
  if (type != SQLITE_TEXT) return fail(column_type_error(name, type));
  return std::optional<std::string>(st.column_text(col));
}

// A REAL column; an INTEGER stored there is read as a floating-point number too, so that a whole amount
// keeps its ".0" in the document.
Result<Json> number_column(const Stmt& st, int col, std::string_view name) {
  int type = st.column_type(col);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return fail(column_type_error(name, type));
  return finite_or_null(st.column_f64(col));
}

// A column holding JSON text, parsed.
Result<Json> json_column(const Stmt& st, int col, std::string_view name) {
  auto text = required_text(st, col, name);
  if (!text) return fail(text.error());
  return parse_json(*text);
}

// A column holding JSON text or NULL; nothing for NULL.
Result<std::optional<Json>> optional_json_column(const Stmt& st, int col, std::string_view name) {
  auto text = optional_text(st, col, name);
  if (!text) return fail(text.error());
  if (!*text) return std::optional<Json>();
  auto value = parse_json(**text);
  if (!value) return fail(value.error());
  return std::optional<Json>(std::move(*value));
}

// Runs `sql` and hands each row to `row_fn`, which appends an item to `out` or fails.
template <class RowFn>
Result<Json> read_list(Db& db, std::string_view sql, RowFn row_fn) {
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  Json out = Json::array();
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    auto item = row_fn(*st);
    if (!item) return fail(item.error());
    out.push_back(std::move(*item));
  }
}

Result<Json> read_contact_log(Db& db) {
  return read_list(db, "SELECT day, fan_id, how, item FROM contact_log ORDER BY seq", [](const Stmt& st) -> Result<Json> {
    Json item = Json::object();
    auto day = required_text(st, 0, "day");
    if (!day) return fail(day.error());
    auto fan_id = required_text(st, 1, "fan_id");
    if (!fan_id) return fail(fan_id.error());
    auto how = optional_text(st, 2, "how");
    if (!how) return fail(how.error());
    auto what = optional_text(st, 3, "item");
    if (!what) return fail(what.error());
    item["day"] = std::move(*day);
    item["fan_id"] = std::move(*fan_id);
    if (*how) item["how"] = std::move(**how);
    if (*what) item["item"] = std::move(**what);
    return item;
  });
}

Result<Json> read_confirmed_days(Db& db) {
  return read_list(db, "SELECT day, at, extra FROM confirmed_days ORDER BY seq", [](const Stmt& st) -> Result<Json> {
    Json item = Json::object();
    auto day = required_text(st, 0, "day");
    if (!day) return fail(day.error());
    auto at = optional_text(st, 1, "at");
    if (!at) return fail(at.error());
    auto extra = optional_json_column(st, 2, "extra");
    if (!extra) return fail(extra.error());
    item["day"] = std::move(*day);
    if (*at) item["at"] = std::move(**at);
    if (*extra) item["extra"] = std::move(**extra);  // the text 'null' gives a member holding null
    return item;
  });
}

Result<Json> read_sessions(Db& db) {
  static constexpr std::string_view kSql =
      "SELECT src_id, platform, start, \"end\", logged_in, minutes, givers, chatters, actions, extra "
      "FROM sessions ORDER BY seq";
  return read_list(db, kSql, [](const Stmt& st) -> Result<Json> {
    Json item = Json::object();
    auto id = required_text(st, 0, "src_id");
    if (!id) return fail(id.error());
    auto platform = required_text(st, 1, "platform");
    if (!platform) return fail(platform.error());
    auto start = number_column(st, 2, "start");
    if (!start) return fail(start.error());
    auto end = number_column(st, 3, "end");
    if (!end) return fail(end.error());
    item["id"] = std::move(*id);
    item["platform"] = std::move(*platform);
    item["start"] = std::move(*start);
    item["end"] = std::move(*end);
    static constexpr std::string_view kJsonColumns[] = {"logged_in", "minutes", "givers", "chatters", "actions", "extra"};
    int col = 4;
    for (std::string_view name : kJsonColumns) {
      auto value = json_column(st, col++, name);
      if (!value) return fail(value.error());
      item[std::string(name)] = std::move(*value);
    }
    return item;
  });
}

Result<Json> read_stream_boards(Db& db) {
  static constexpr std::string_view kSql = "SELECT day, at, platform, yuan, top, extra FROM stream_boards ORDER BY seq";
  return read_list(db, kSql, [](const Stmt& st) -> Result<Json> {
    Json item = Json::object();
    auto day = required_text(st, 0, "day");
    if (!day) return fail(day.error());
    auto at = optional_text(st, 1, "at");
    if (!at) return fail(at.error());
    auto platform = required_text(st, 2, "platform");
    if (!platform) return fail(platform.error());
    auto yuan = number_column(st, 3, "yuan");
    if (!yuan) return fail(yuan.error());
    auto top = json_column(st, 4, "top");
    if (!top) return fail(top.error());
    auto extra = optional_json_column(st, 5, "extra");
    if (!extra) return fail(extra.error());
    item["day"] = std::move(*day);
    if (*at) item["at"] = std::move(**at);
    item["platform"] = std::move(*platform);
    item["yuan"] = std::move(*yuan);
    item["top"] = std::move(*top);
    if (*extra) item["extra"] = std::move(**extra);
    return item;
  });
}

Result<Json> read_all_fans(Db& db) {
  Json out = Json::array();
  auto read = for_each_fan(db, [&out](Json& fan) -> Status {
    out.push_back(std::move(fan));
    return {};
  });
  if (!read) return fail(read.error());
  return out;
}

Result<Json> read_all_seen(Db& db) {
  Json out = Json::array();
  auto read = for_each_seen(db, [&out](int64_t, Json& person) -> Status {
    out.push_back(std::move(person));
    return {};
  });
  if (!read) return fail(read.error());
  return out;
}

Result<Json> read_settings(Db& db) {
  Json settings = Json::object();
  auto hour = read_meta(db, "day_start_hour");
  if (!hour) return fail(hour.error());
  settings["day_start_hour"] = *hour ? parse_day_start_hour_text(**hour) : int64_t{5};
  auto money = read_meta(db, "show_money");
  if (!money) return fail(money.error());
  if (*money) {
    auto value = parse_json(**money);
    if (!value) return fail(value.error());
    settings["show_money"] = std::move(*value);
  }
  return settings;
}

Result<Json> build_document(Db& db, double exported_at) {
  auto settings = read_settings(db);
  if (!settings) return fail(settings.error());
  auto fans = read_all_fans(db);
  if (!fans) return fail(fans.error());
  auto seen = read_all_seen(db);
  if (!seen) return fail(seen.error());
  auto contact_log = read_contact_log(db);
  if (!contact_log) return fail(contact_log.error());
  auto confirmed_days = read_confirmed_days(db);
  if (!confirmed_days) return fail(confirmed_days.error());
  auto sessions = read_sessions(db);
  if (!sessions) return fail(sessions.error());
  auto stream_boards = read_stream_boards(db);
  if (!stream_boards) return fail(stream_boards.error());

  Json counts = Json::object();
  counts["fans"] = static_cast<int64_t>(fans->size());
  counts["seen"] = static_cast<int64_t>(seen->size());
  counts["gift_entries"] = count_gift_entries(*fans, *seen);
  counts["contact_log"] = static_cast<int64_t>(contact_log->size());
  counts["sessions"] = static_cast<int64_t>(sessions->size());
  counts["stream_boards"] = static_cast<int64_t>(stream_boards->size());

  Json doc = Json::object();
  // Room for all twelve members up front: growing an object copies its members, here the whole record.
  doc.get_ref<Json::object_t&>().reserve(12);
  doc["format"] = std::string(kExportFormat);
  doc["format_version"] = kExportFormatVersion;
  doc["exported_at"] = finite_or_null(exported_at);
  doc["source"] = Json{{"app_id", "qw"}, {"app_version", "0.1.0"}};  // fixed by the format, not our version
  doc["settings"] = std::move(*settings);
  doc["counts"] = std::move(counts);
  doc["fans"] = std::move(*fans);
  doc["seen"] = std::move(*seen);
  doc["contact_log"] = std::move(*contact_log);
  doc["confirmed_days"] = std::move(*confirmed_days);
  doc["sessions"] = std::move(*sessions);
  doc["stream_boards"] = std::move(*stream_boards);
  return doc;
}

// --- the document written straight to text -------------------------------------------------------------
//
// The same document as build_document, but each person is written to text as soon as it is read, from the
// whole-table scans, and the texts are joined in the document's order at the end: the store is read in three
// ordered scans a table instead of three statements a person, and the whole record never stands as one
// JSON value. Every part is written at the depth where it stands in the document (append_pretty_text), so
// the bytes are those of the whole document's rendering.

constexpr int kIndent = 2;

// The rendered people of one list, each under the key that gives its place in the list (a fan's rowid,
// a person's sid). The texts share big chunks rather than owning one allocation each. `Escaped`: each text
// as it stands inside a JSON string holding the document (see append_pretty_text_escaped).
template <bool Escaped>
class PersonTexts {
 public:
  void add(int64_t key, const Json& person) {
    if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < kRoomPerPerson) {
      chunks_.emplace_back();
      chunks_.back().reserve(kChunkBytes);
    }
    std::string& chunk = chunks_.back();
    const size_t start = chunk.size();
    // An item of a list that is a member of the document: two levels down.
    if constexpr (Escaped) {
      append_pretty_text_escaped(chunk, person, kIndent, 2);
    } else {
      append_pretty_text(chunk, person, kIndent, 2);
    }
    pieces_.push_back({key, chunks_.size() - 1, start, chunk.size() - start});
    bytes_ += chunk.size() - start;
    if (const Json* gifts = get_array(person, "gifts")) gift_entries_ += static_cast<int64_t>(gifts->size());
  }

  // Takes over the people `other` holds, as if each had been added here.
  void absorb(PersonTexts&& other) {
    const size_t first_chunk = chunks_.size();
    for (std::string& chunk : other.chunks_) chunks_.push_back(std::move(chunk));
    pieces_.reserve(pieces_.size() + other.pieces_.size());
    for (Piece p : other.pieces_) {
      p.chunk += first_chunk;
      pieces_.push_back(p);
    }
    bytes_ += other.bytes_;
    gift_entries_ += other.gift_entries_;
    other = PersonTexts();
  }

  int64_t size() const { return static_cast<int64_t>(pieces_.size()); }
  int64_t gift_entries() const { return gift_entries_; }

  // The bytes the list takes in the document, brackets and separators included.
  size_t list_bytes() const {
    if (pieces_.empty()) return 2;  // []
    // "[", a line end and an indent before each item, "," between them, a line end, an indent and "]".
    const size_t n = pieces_.size();
    return 1 + n * (kLineEnd.size() + 2 * kIndent) + bytes_ + (n - 1) + kLineEnd.size() + kIndent + 1;
  }

  // Appends the list as the document's member value, its items in the order of their keys.
  void append_list(std::string& out) {
    if (pieces_.empty()) {
      out += "[]";
      return;
    }
    std::sort(pieces_.begin(), pieces_.end(), [](const Piece& a, const Piece& b) { return a.key < b.key; });
    out += '[';
    for (size_t i = 0; i < pieces_.size(); ++i) {
      const Piece& p = pieces_[i];
      if (i > 0) out += ',';
      out += kLineEnd;
      out.append(2 * kIndent, ' ');
      out.append(chunks_[p.chunk], p.offset, p.size);
    }
    out += kLineEnd;
    out.append(kIndent, ' ');
    out += ']';
  }

 private:
  struct Piece {
    int64_t key;
    size_t chunk;
    size_t offset;
    size_t size;
  };
  static constexpr std::string_view kLineEnd = Escaped ? "\\n" : "\n";
  // A person seldom takes more than a few kilobytes; one that outgrows its chunk's room only makes that
  // chunk grow.
  static constexpr size_t kChunkBytes = size_t{8} << 20;
  static constexpr size_t kRoomPerPerson = size_t{64} << 10;

  std::vector<std::string> chunks_;
  std::vector<Piece> pieces_;
  size_t bytes_ = 0;
  int64_t gift_entries_ = 0;
};

// Whether the scans give exactly the fans the one-by-one reads give: every fan id is text that is valid
// UTF-8. A stored id that is not is cleaned as it is read, so the one-by-one read looks the fan up by
// another id than its own and fails (or finds another fan); such a store takes the one-by-one path, which
// answers as it always did.
Result<bool> fan_ids_read_back(Db& db) {
  auto st = db.prepare("SELECT id FROM fans");
  if (!st) return fail(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return true;
    if (st->column_type(0) != SQLITE_TEXT) return false;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st->raw(), 0));
    const int n = sqlite3_column_bytes(st->raw(), 0);
    if (p == nullptr || !is_valid_utf8(std::string_view(p, static_cast<size_t>(n)))) return false;
  }
}

// Writes the document's own frame and its members' values, plainly or (Escaped) as they stand inside a
// JSON string holding the document.
template <bool Escaped>
struct FrameWriter {
  std::string& out;

  // Text of the frame: line ends, quotes, brackets.
  void frame(std::string_view text) {
    if constexpr (Escaped) {
      append_escaped_utf8(out, text);
    } else {
      out += text;
    }
  }
  // `"key": ` at the document's first level.
  void open_member(std::string_view key) {
    out.append(kIndent, ' ');
    frame("\"");
    out += key;  // our own member names: plain ASCII, nothing to escape
    frame("\": ");
  }
  // A value that is a member of the document.
  void member_value(const Json& value) {
    if constexpr (Escaped) {
      append_pretty_text_escaped(out, value, kIndent, 1);
    } else {
      append_pretty_text(out, value, kIndent, 1);
    }
  }
};

}  // namespace

Result<Json> build_export_document(Db& db, double exported_at) {
  try {
    return build_document(db, exported_at);
  } catch (const std::exception& e) {
    return fail(std::string("导出出错了：") + e.what());
  }
}

namespace {

// Appends the document's text (Escaped: as the content of a JSON string holding it) to `out` and gives
// true, or appends nothing and gives false; see render_export_text. Only the last step appends.
template <bool Escaped>
bool render_text(Db& db, double exported_at, std::string& out) {
  auto ids_ok = fan_ids_read_back(db);
  if (!ids_ok || !*ids_ok) return false;
  auto settings = read_settings(db);
  if (!settings) return false;
  // Each person is built and written on one of several threads while this one reads the store; the texts
  // are put in order by their keys when the lists are joined.
  const size_t threads = scan_threads();
  auto read_people = [&](auto scan, PersonTexts<Escaped>& out) -> bool {
    std::vector<PersonTexts<Escaped>> parts(threads);
    auto read = scan(db, threads, [&parts](size_t worker, int64_t key, Json& person) -> Status {
      parts[worker].add(key, person);
      return {};
    });
    if (!read) return false;
    for (PersonTexts<Escaped>& part : parts) out.absorb(std::move(part));
    return true;
  };
  PersonTexts<Escaped> fans;
  if (!read_people(scan_fans_parallel, fans)) return false;
  PersonTexts<Escaped> seen;
  if (!read_people(scan_seen_parallel, seen)) return false;
  auto contact_log = read_contact_log(db);
  if (!contact_log) return false;
  auto confirmed_days = read_confirmed_days(db);
  if (!confirmed_days) return false;
  auto sessions = read_sessions(db);
  if (!sessions) return false;
  auto stream_boards = read_stream_boards(db);
  if (!stream_boards) return false;

  Json counts = Json::object();
  counts["fans"] = fans.size();
  counts["seen"] = seen.size();
  counts["gift_entries"] = fans.gift_entries() + seen.gift_entries();
  counts["contact_log"] = static_cast<int64_t>(contact_log->size());
  counts["sessions"] = static_cast<int64_t>(sessions->size());
  counts["stream_boards"] = static_cast<int64_t>(stream_boards->size());

  // The members before and after the two lists, each written where it stands.
  std::string head;
  std::string middle;
  std::string tail;
  FrameWriter<Escaped> h{head};
  h.frame("{\n");
  const std::pair<std::string_view, Json> before[] = {
      {"format", std::string(kExportFormat)},
      {"format_version", kExportFormatVersion},
      {"exported_at", finite_or_null(exported_at)},
      {"source", Json{{"app_id", "qw"}, {"app_version", "0.1.0"}}},  // fixed by the format, not our version
      {"settings", std::move(*settings)},
      {"counts", std::move(counts)},
  };
  for (const auto& [key, value] : before) {
    h.open_member(key);
    h.member_value(value);
    h.frame(",\n");
  }
  h.open_member("fans");
  FrameWriter<Escaped> m{middle};
  m.frame(",\n");
  m.open_member("seen");
  FrameWriter<Escaped> t{tail};
  const std::pair<std::string_view, const Json*> after[] = {
      {"contact_log", &*contact_log},
      {"confirmed_days", &*confirmed_days},
      {"sessions", &*sessions},
      {"stream_boards", &*stream_boards},
  };
  for (const auto& [key, value] : after) {
    t.frame(",\n");
    t.open_member(key);
    t.member_value(*value);
  }
  t.frame("\n}");

  // The whole text at its final size, with room for what the caller closes it with: growing a string of
  // hundreds of megabytes copies it.
  out.reserve(out.size() + head.size() + fans.list_bytes() + middle.size() + seen.list_bytes() + tail.size() + 16);
  out += head;
  fans.append_list(out);
  out += middle;
  seen.append_list(out);
  out += tail;
  return true;
}

// Every person of one table written compactly (after `amend`, when given) on several threads; the texts in
// the order of their keys, and the gift entries counted. False when the scan fails.
bool compact_people(Db& db, decltype(scan_fans_parallel)* scan, const std::function<void(Json&)>* amend,
                    std::vector<std::pair<int64_t, std::string>>& texts, int64_t& gift_entries) {
  const size_t threads = scan_threads();
  std::vector<std::vector<std::pair<int64_t, std::string>>> parts(threads);
  std::vector<int64_t> gifts(threads, 0);
  auto read = scan(db, threads, [&](size_t worker, int64_t key, Json& person) -> Status {
    if (const Json* list = get_array(person, "gifts")) gifts[worker] += static_cast<int64_t>(list->size());
    if (amend) (*amend)(person);
    std::string text;
    append_compact_text(text, person);
    parts[worker].emplace_back(key, std::move(text));
    return {};
  });
  if (!read) return false;
  for (auto& part : parts) {
    for (auto& item : part) texts.push_back(std::move(item));
    part = {};
  }
  for (int64_t n : gifts) gift_entries += n;
  std::sort(texts.begin(), texts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return true;
}

// Appends `[a,b,…]` of the texts and gives where it stands.
std::pair<size_t, size_t> append_compact_list(std::string& out, std::vector<std::pair<int64_t, std::string>>& texts) {
  const size_t start = out.size();
  out += '[';
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ',';
    out += texts[i].second;
    texts[i].second = std::string();
  }
  out += ']';
  return {start, out.size() - start};
}

// The whole document built, then rendered: the way for a store the scans do not take, with its errors in
// the order it meets them.
Result<std::string> document_text(Db& db, double exported_at) {
  auto doc = build_export_document(db, exported_at);
  if (!doc) return fail(doc.error());
  return to_pretty_text(*doc, 2);
}

}  // namespace

std::optional<std::string> render_export_text(Db& db, double exported_at) {
  std::string text;
  if (!render_text<false>(db, exported_at, text)) return std::nullopt;
  return text;
}

Result<std::string> export_document_text(Db& db, double exported_at) {
  try {
    std::string text;
    if (render_text<false>(db, exported_at, text)) return text;
  } catch (const std::exception&) {
    // Out of memory, most likely: the whole document meets it again and says so in its own words.
  }
  return document_text(db, exported_at);
}

Status append_export_json_string(Db& db, double exported_at, std::string& out) {
  const size_t start = out.size();
  try {
    out += '"';
    if (render_text<true>(db, exported_at, out)) {
      out += '"';
      return {};
    }
  } catch (const std::exception&) {
    // As in export_document_text.
  }
  out.resize(start);
  auto text = document_text(db, exported_at);
  if (!text) return fail(text.error());
  append_json_string(out, *text);
  return {};
}

std::optional<CompactExport> render_compact_export(Db& db, double exported_at,
                                                   const std::function<void(Json& fan)>& amend_fan) {
  auto ids_ok = fan_ids_read_back(db);
  if (!ids_ok || !*ids_ok) return std::nullopt;
  auto settings = read_settings(db);
  if (!settings) return std::nullopt;
  std::vector<std::pair<int64_t, std::string>> fans, seen;
  int64_t gift_entries = 0;
  if (!compact_people(db, scan_fans_parallel, &amend_fan, fans, gift_entries)) return std::nullopt;
  if (!compact_people(db, scan_seen_parallel, nullptr, seen, gift_entries)) return std::nullopt;
  auto contact_log = read_contact_log(db);
  if (!contact_log) return std::nullopt;
  auto confirmed_days = read_confirmed_days(db);
  if (!confirmed_days) return std::nullopt;
  auto sessions = read_sessions(db);
  if (!sessions) return std::nullopt;
  auto stream_boards = read_stream_boards(db);
  if (!stream_boards) return std::nullopt;

  Json counts = Json::object();
  counts["fans"] = static_cast<int64_t>(fans.size());
  counts["seen"] = static_cast<int64_t>(seen.size());
  counts["gift_entries"] = gift_entries;
  counts["contact_log"] = static_cast<int64_t>(contact_log->size());
  counts["sessions"] = static_cast<int64_t>(sessions->size());
  counts["stream_boards"] = static_cast<int64_t>(stream_boards->size());

  CompactExport out;
  size_t bytes = 4096;
  for (const auto& list : {&fans, &seen}) {
    for (const auto& item : *list) bytes += item.second.size() + 1;
  }
  out.text.reserve(bytes);
  std::string& t = out.text;
  // The members in build_document's order.
  t += "{\"format\":";
  t += to_text(Json(std::string(kExportFormat)));
  t += ",\"format_version\":" + to_text(Json(kExportFormatVersion));
  t += ",\"exported_at\":" + to_text(finite_or_null(exported_at));
  t += ",\"source\":" + to_text(Json{{"app_id", "qw"}, {"app_version", "0.1.0"}});
  t += ",\"settings\":" + to_text(*settings);
  t += ",\"counts\":" + to_text(counts);
  t += ",\"fans\":";
  out.fans = append_compact_list(t, fans);
  t += ",\"seen\":";
  out.seen = append_compact_list(t, seen);
  t += ",\"contact_log\":" + to_text(*contact_log);
  t += ",\"confirmed_days\":" + to_text(*confirmed_days);
  t += ",\"sessions\":";
  const std::string sessions_text = to_text(*sessions);
  out.sessions = {t.size(), sessions_text.size()};
  t += sessions_text;
  t += ",\"stream_boards\":" + to_text(*stream_boards);
  t += '}';
  return out;
}

int64_t count_gift_entries(const Json& fans, const Json& seen) {
  int64_t total = 0;
  for (const Json* list : {&fans, &seen}) {
    if (!list->is_array()) continue;
    for (const Json& item : *list) {
      if (const Json* gifts = get_array(item, "gifts")) total += static_cast<int64_t>(gifts->size());
    }
  }
  return total;
}

int64_t parse_day_start_hour_text(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return 5;
  for (char c : digits) {
    if (c < '0' || c > '9') return 5;
  }
  // from_chars takes a leading "-" but not "+"; the digits were checked above.
  std::string_view number = text.front() == '+' ? digits : text;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return 5;
  return value;
}

}  // namespace qw::core
