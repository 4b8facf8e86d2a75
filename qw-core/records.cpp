// Fan and seen records: conversion between JSON members and the generated columns, sealing on the way in
// and opening on the way out, and the days and gifts rows of each person. See records.h for the contract.
#include "qw-core/records.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include <sqlite3.h>

#include "qw-core/schema.h"
#include "qw-core/text.h"
#include "qw-core/vault.h"

namespace qw::core {

namespace {

// The beginning of a sealed value (see vault.h).
constexpr std::string_view kSealedPrefix = "enc:";

// One column value ready to be bound.
struct Bound {
  enum class Type { null, text, real, integer } type = Type::null;
  std::string text;
  double real = 0;
  int64_t integer = 0;
};

// The texts are views into the record the rows were checked from, which outlives them.
struct DayRow {
  std::string_view day;
  double yuan;
};

struct GiftRow {
  std::string_view day;
  std::string_view gift;
  int64_t n;
  double yuan;
};

// A person's money history, checked and ready to be written.
struct Money {
  std::vector<DayRow> days;
  std::vector<GiftRow> gifts;
};

// NaN has no stored form (SQLite keeps it as NULL), so a NaN amount is refused like any other wrong value.
std::optional<double> as_amount(const Json& v) {
  auto x = as_f64(v);
  if (!x || std::isnan(*x)) return std::nullopt;
  return x;
}

// Whether seal_field seals `text` in column `name`.
bool sealed_when_stored(std::string_view name, std::string_view text) {
  if (text.empty()) return false;
  return text.starts_with(kSealedPrefix) ||
         std::find(SEALED_FIELDS.begin(), SEALED_FIELDS.end(), name) != SEALED_FIELDS.end();
}

// seal_field of `text`, or the stored text of the column when it holds that same plain text sealed: sealing it
// again would differ only in the nonce.
std::string seal_or_keep(const Column& col, std::string_view text, const std::optional<SealedField>* kept) {
  if (kept && *kept && (*kept)->plain == text && sealed_when_stored(col.name, text)) return (*kept)->stored;
  return seal_field(col.name, text);
}

// With `seal` false the value is only checked: a text that would be sealed is left out. `kept` is the column
// as read in the same transaction (see SealedFields).
Result<Bound> bind_column_value(const Json& record, const Column& col, bool seal = true,
                                const std::optional<SealedField>* kept = nullptr) {
  const Json* m = member(record, col.name);
  Bound b;
  switch (col.kind) {
    case ColumnKind::text: {
      b.type = Bound::Type::text;
      if (!m) return b;
      const std::string* s = as_str(*m);
      if (!s) return fail(wrong_value_error(col.name, *m));
      if (seal) b.text = seal_or_keep(col, *s, kept);
      return b;
    }
    case ColumnKind::opt_text: {
      if (!m) return b;
      const std::string* s = as_str(*m);
      if (!s) return fail(wrong_value_error(col.name, *m));
      b.type = Bound::Type::text;
      b.text = *s;
      return b;
    }
    case ColumnKind::json:
      b.type = Bound::Type::text;
      if (seal) b.text = seal_or_keep(col, m ? to_text(*m) : std::string("null"), kept);
      return b;
    case ColumnKind::real: {
      b.type = Bound::Type::real;
      if (!m) return b;
      auto x = as_amount(*m);
      if (!x) return fail(wrong_value_error(col.name, *m));
      b.real = *x;
      return b;
    }
    case ColumnKind::integer: {
      b.type = Bound::Type::integer;
      if (!m) return b;
      auto x = as_i64(*m);
      if (!x) return fail(wrong_value_error(col.name, *m));
      b.integer = *x;
      return b;
    }
  }
  return b;
}

Result<std::vector<Bound>> bind_columns(const Json& record, std::span<const Column> cols,
                                        const SealedFields* kept = nullptr) {
  if (kept && kept->size() != cols.size()) kept = nullptr;
  std::vector<Bound> out;
  out.reserve(cols.size());
  for (size_t i = 0; i < cols.size(); ++i) {
    auto b = bind_column_value(record, cols[i], true, kept ? &(*kept)[i] : nullptr);
    if (!b) return fail(b.error());
    out.push_back(std::move(*b));
  }
  return out;
}

// The checks of bind_columns alone, in the same order, so that the first error is the same.
Status check_columns(const Json& record, std::span<const Column> cols) {
  for (const auto& c : cols) {
    if (auto b = bind_column_value(record, c, false); !b) return fail(b.error());
  }
  return {};
}

// The binders of a write's statement. Texts are bound without SQLite's copy of them: what a write binds
// stays unchanged until its run has ended and reset the statement. The first failure is kept as the run's
// error, as Stmt's own binders keep it for the step.
class Binds {
 public:
  explicit Binds(Stmt& st) : st_(st) {}

  Binds& bind(int index, std::string_view text) {
    check(sqlite3_bind_text64(st_.raw(), index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
    return *this;
  }
  Binds& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Binds& bind(int index, double value) {
    check(sqlite3_bind_double(st_.raw(), index, value));
    return *this;
  }
  Binds& bind(int index, int64_t value) {
    check(sqlite3_bind_int64(st_.raw(), index, value));
    return *this;
  }
  Binds& bind_null(int index) {
    check(sqlite3_bind_null(st_.raw(), index));
    return *this;
  }

  const std::string& error() const { return error_; }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK && error_.empty()) error_ = sqlite3_errmsg(sqlite3_db_handle(st_.raw()));
  }

  Stmt& st_;
  std::string error_;
};

void bind_value(Binds& st, int index, const Bound& b) {
  switch (b.type) {
    case Bound::Type::null: st.bind_null(index); break;
    case Bound::Type::text: st.bind(index, b.text); break;
    case Bound::Type::real: st.bind(index, b.real); break;
    case Bound::Type::integer: st.bind(index, b.integer); break;
  }
}

// The column's stored value as a record member; absent (nothing) for a NULL optional text. With `sealed`,
// a text stored sealed is also kept there with its plain text.
template <class Row>
Result<std::optional<Json>> read_column_value(const Row& st, int index, const Column& col,
                                              std::optional<SealedField>* sealed = nullptr) {
  int type = st.column_type(index);
  // The text as stored, opened.
  auto open = [&]() -> Result<std::string> {
    std::string stored = st.column_text(index);
    auto plain = open_field(col.name, stored);
    if (plain && sealed && stored.starts_with(kSealedPrefix)) sealed->emplace(SealedField{std::move(stored), *plain});
    return plain;
  };
  switch (col.kind) {
    case ColumnKind::text: {
      if (type != SQLITE_TEXT) break;
      auto plain = open();
      if (!plain) return fail(plain.error());
      return std::optional<Json>(Json(std::move(*plain)));
    }
    case ColumnKind::opt_text:
      if (type == SQLITE_NULL) return std::optional<Json>();
      if (type != SQLITE_TEXT) break;
      return std::optional<Json>(Json(st.column_text(index)));
    case ColumnKind::json: {
      if (type != SQLITE_TEXT) break;
      auto plain = open();
      if (!plain) return fail(plain.error());
      auto value = parse_json(*plain);
      if (!value) return fail(value.error());
      return std::optional<Json>(std::move(*value));
    }
    case ColumnKind::real:
      if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) break;
      return std::optional<Json>(finite_or_null(st.column_f64(index)));
    case ColumnKind::integer:
      if (type != SQLITE_INTEGER) break;
      return std::optional<Json>(Json(st.column_i64(index)));
  }
  return fail(column_type_error(col.name, type));
}

// `out` holds none of the column names yet (only the identity members), and the names are distinct, so each
// member is appended without the key lookup of an insertion-ordered object.
template <class Row>
Status read_columns(const Row& st, int first, std::span<const Column> cols, Json& out,
                    SealedFields* sealed = nullptr) {
  if (sealed) sealed->assign(cols.size(), std::nullopt);
  auto& members = out.get_ref<Json::object_t&>();
  for (size_t i = 0; i < cols.size(); ++i) {
    auto v = read_column_value(st, first + static_cast<int>(i), cols[i], sealed ? &(*sealed)[i] : nullptr);
    if (!v) return fail(v.error());
    if (*v) members.emplace_back(std::string(cols[i].name), std::move(**v));
  }
  return {};
}

template <class Row>
Result<std::string> read_text(const Row& st, int index, std::string_view name) {
  int type = st.column_type(index);
  if (type != SQLITE_TEXT) return fail(column_type_error(name, type));
  return st.column_text(index);
}

Result<Money> check_days_and_gifts(const Json& record) {
  Money money;
  if (const Json* days = member(record, "days")) {
    if (!days->is_object()) return fail(wrong_value_error("days", *days));
    money.days.reserve(days->size());
    for (auto it = days->begin(); it != days->end(); ++it) {
      auto yuan = as_amount(it.value());
      if (!yuan) return fail(wrong_value_error("days", it.value()));
      money.days.push_back({it.key(), *yuan});
    }
  }
  if (const Json* gifts = member(record, "gifts")) {
    if (!gifts->is_array()) return fail(wrong_value_error("gifts", *gifts));
    money.gifts.reserve(gifts->size());
    for (const Json& entry : *gifts) {
      const std::string* day = get_str(entry, "day");
      if (!day) return fail(wrong_value_error("gifts.day", entry));
      const std::string* gift = get_str(entry, "gift");
      if (!gift) return fail(wrong_value_error("gifts.gift", entry));
      const Json* n_member = member(entry, "n");
      auto n = n_member ? as_i64(*n_member) : std::nullopt;
      if (!n) return fail(wrong_value_error("gifts.n", entry));
      const Json* yuan_member = member(entry, "yuan");
      auto yuan = yuan_member ? as_amount(*yuan_member) : std::nullopt;
      if (!yuan) return fail(wrong_value_error("gifts.yuan", entry));
      money.gifts.push_back({*day, *gift, *n, *yuan});
    }
  }
  return money;
}

// The rows that `stored` (a record as read) says the store holds; nothing when there is no such record or its
// money does not pass the checks, and then every row is written again.
std::optional<Money> stored_money(const Json* stored) {
  if (!stored) return std::nullopt;
  auto money = check_days_and_gifts(*stored);
  if (!money) return std::nullopt;
  return std::move(*money);
}

Status run_with_text(Db& db, std::string_view sql, std::string_view text) {
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  st->bind(1, text);
  return st->run();
}

}  // namespace

// The statements of one write, or of every write of a RecordWriter: each is taken from the connection's cache
// at its first use and kept to the end, so that a person's hundreds of money rows do not each look their
// statement up and give it back. After each run a kept statement is reset and its bindings cleared, as the
// cache hands it out (and before the bound texts go); one that failed is given back rather than kept.
class WriteStatements {
 public:
  explicit WriteStatements(Db& db) : db_(db) {}

  Db& db() const { return db_; }

  // Set by a RecordWriter that found the days and gifts tables empty when it began: a person it then inserts
  // new has no money rows to remove, since the only rows are those it wrote itself, for people already
  // stored.
  bool money_empty_at_start = false;

  // Binds the statement of `sql` through `bind(Binds&)` and runs it.
  template <class Bind>
  Status run(std::string_view sql, const Bind& bind) {
    auto slot = get(sql);
    if (!slot) return fail(slot.error());
    std::optional<Stmt>& st = **slot;
    Binds binds(*st);
    bind(binds);
    Status r = binds.error().empty() ? st->run() : fail(binds.error());
    sqlite3_reset(st->raw());
    sqlite3_clear_bindings(st->raw());
    if (!r) st.reset();
    return r;
  }

 private:
  Result<std::optional<Stmt>*> get(std::string_view sql) {
    for (auto& [text, slot] : kept_) {
      if (text != sql) continue;
      if (!slot) {
        auto st = db_.prepare(sql);
        if (!st) return fail(st.error());
        slot.emplace(std::move(*st));
      }
      return &slot;
    }
    auto st = db_.prepare(sql);
    if (!st) return fail(st.error());
    kept_.emplace_back(std::string(sql), std::move(*st));
    return &kept_.back().second;
  }

  Db& db_;
  std::vector<std::pair<std::string, std::optional<Stmt>>> kept_;
};

namespace {

// Removes the owner's days and gifts rows; the caller holds a savepoint. Every write of a person passes here,
// so this is where the person is noted as written.
Status delete_money(WriteStatements& ws, std::string_view owner) {
  ws.db().note_written(owner);
  auto bind_owner = [owner](Binds& st) { st.bind(1, owner); };
  if (auto r = ws.run("DELETE FROM days WHERE owner = ?1", bind_owner); !r) return r;
  return ws.run("DELETE FROM gifts WHERE owner = ?1", bind_owner);
}

bool same_amount(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

bool same_gift(const GiftRow& a, const GiftRow& b) {
  return a.day == b.day && a.gift == b.gift && a.n == b.n && same_amount(a.yuan, b.yuan);
}

// Brings the owner's rows from `before` (what they hold now) to `money`, touching only the rows that differ:
// a person seen again in a live session changes one day and one gift entry of a year of them. The caller
// holds a savepoint.
Status update_days_and_gifts(WriteStatements& ws, std::string_view owner, const Money& before, const Money& money) {
  ws.db().note_written(owner);
  std::unordered_map<std::string_view, double> old_days;
  old_days.reserve(before.days.size());
  for (const auto& d : before.days) old_days.emplace(d.day, d.yuan);
  for (const auto& d : money.days) {
    auto it = old_days.find(d.day);
    if (it != old_days.end()) {
      const bool same = same_amount(it->second, d.yuan);
      old_days.erase(it);
      if (same) continue;
    }
    // An upsert, so a changed day keeps its row.
    auto r = ws.run("INSERT INTO days (owner, day, yuan) VALUES (?1, ?2, ?3) "
                    "ON CONFLICT (owner, day) DO UPDATE SET yuan = excluded.yuan",
                    [&](Binds& st) { st.bind(1, owner).bind(2, d.day).bind(3, d.yuan); });
    if (!r) return r;
  }
  for (const auto& [day, yuan] : old_days) {
    auto r = ws.run("DELETE FROM days WHERE owner = ?1 AND day = ?2",
                    [&](Binds& st) { st.bind(1, owner).bind(2, day); });
    if (!r) return r;
  }
  for (size_t i = 0; i < money.gifts.size(); ++i) {
    const GiftRow& g = money.gifts[i];
    if (i < before.gifts.size() && same_gift(before.gifts[i], g)) continue;
    auto r = ws.run("INSERT INTO gifts (owner, seq, day, gift, n, yuan) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
                    "ON CONFLICT (owner, seq) DO UPDATE SET day = excluded.day, gift = excluded.gift, "
                    "n = excluded.n, yuan = excluded.yuan",
                    [&](Binds& st) {
                      st.bind(1, owner).bind(2, static_cast<int64_t>(i)).bind(3, g.day).bind(4, g.gift);
                      st.bind(5, g.n).bind(6, g.yuan);
                    });
    if (!r) return r;
  }
  if (before.gifts.size() > money.gifts.size()) {
    auto r = ws.run("DELETE FROM gifts WHERE owner = ?1 AND seq >= ?2", [&](Binds& st) {
      st.bind(1, owner).bind(2, static_cast<int64_t>(money.gifts.size()));
    });
    if (!r) return r;
  }
  return {};
}

// The money rows of a RecordWriter go up to 2^kLargestRowShape to a statement: each power of two up to it is
// a statement of its own, so a year of days takes a handful of statements.
constexpr size_t kLargestRowShape = 6;

// "INSERT OR FAIL INTO {head} VALUES (?1, ?2, …), (?1, …), …" for 1, 2, 4, … rows (the index is the power of
// two) of `columns` columns sharing the owner ?1; one row at a time for the plain writes. A statement of
// several rows that may stop half-way would otherwise keep a statement journal to take its earlier rows
// back, and SQLite copies every page such a statement changes into that journal file first; FAIL keeps the
// earlier rows, as one-row statements would, and a failed write is taken back whole by whoever holds it (the
// write's savepoint, or the writer's caller).
std::array<std::string, kLargestRowShape + 1> insert_rows_sqls(std::string_view head, size_t columns) {
  std::array<std::string, kLargestRowShape + 1> sqls;
  for (size_t shape = 0; shape <= kLargestRowShape; ++shape) {
    std::string s = "INSERT OR FAIL INTO " + std::string(head) + " VALUES ";
    int index = 2;
    for (size_t row = 0; row < (size_t{1} << shape); ++row) {
      s += row ? ", (?1" : "(?1";
      for (size_t c = 1; c < columns; ++c) s += ", ?" + std::to_string(index++);
      s += ")";
    }
    sqls[shape] = std::move(s);
  }
  return sqls;
}

const std::string& insert_days_sql(size_t shape) {
  static const auto sqls = insert_rows_sqls("days (owner, day, yuan)", 3);
  return sqls[shape];
}

const std::string& insert_gifts_sql(size_t shape) {
  static const auto sqls = insert_rows_sqls("gifts (owner, seq, day, gift, n, yuan)", 6);
  return sqls[shape];
}

// The shape for the next of `left` rows: the largest power of two not above them, or one row at a time.
size_t row_shape(size_t left, bool batched) {
  if (!batched) return 0;
  return std::min<size_t>(static_cast<size_t>(std::bit_width(left)) - 1, kLargestRowShape);
}

// Replaces the owner's rows; the caller holds a savepoint. With `before` (the rows as they are stored),
// only the rows that differ are written.
// The rows are inserted in their order, several to a statement when `batched` (a RecordWriter's), so their
// rowids come in the same order either way.
// `inserted`: the person's row was inserted new by this write.
Status store_days_and_gifts(WriteStatements& ws, std::string_view owner, const Money& money, const Money* before,
                            bool batched, bool inserted = false) {
  if (before) return update_days_and_gifts(ws, owner, *before, money);
  if (inserted && ws.money_empty_at_start) {
    ws.db().note_written(owner);
  } else if (auto r = delete_money(ws, owner); !r) {
    return r;
  }
  for (size_t i = 0; i < money.days.size();) {
    const size_t shape = row_shape(money.days.size() - i, batched);
    const size_t rows = size_t{1} << shape;
    auto r = ws.run(insert_days_sql(shape), [&](Binds& st) {
      st.bind(1, owner);
      for (size_t k = 0; k < rows; ++k) {
        const DayRow& d = money.days[i + k];
        const int p = 2 + 2 * static_cast<int>(k);
        st.bind(p, d.day).bind(p + 1, d.yuan);
      }
    });
    if (!r) return r;
    i += rows;
  }
  for (size_t i = 0; i < money.gifts.size();) {
    const size_t shape = row_shape(money.gifts.size() - i, batched);
    const size_t rows = size_t{1} << shape;
    auto r = ws.run(insert_gifts_sql(shape), [&](Binds& st) {
      st.bind(1, owner);
      for (size_t k = 0; k < rows; ++k) {
        const GiftRow& g = money.gifts[i + k];
        const int p = 2 + 5 * static_cast<int>(k);
        st.bind(p, static_cast<int64_t>(i + k)).bind(p + 1, g.day).bind(p + 2, g.gift).bind(p + 3, g.n);
        st.bind(p + 4, g.yuan);
      }
    });
    if (!r) return r;
    i += rows;
  }
  return {};
}

Status store_days_and_gifts(Db& db, std::string_view owner, const Money& money) {
  WriteStatements ws(db);
  return store_days_and_gifts(ws, owner, money, nullptr, false);
}

// "\"a\", \"b\", ..."
std::string column_list_sql(std::span<const Column> cols) {
  std::string out;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += cols[i].name;
    out += '"';
  }
  return out;
}

// "?1, ?2, ..., ?n"
std::string placeholders_sql(size_t n) {
  std::string out;
  for (size_t i = 1; i <= n; ++i) {
    if (i > 1) out += ", ";
    out += '?';
    out += std::to_string(i);
  }
  return out;
}

const std::string& read_fan_sql() {
  static const std::string sql = "SELECT id, platform, nick, " + column_list_sql(FAN_COLUMNS) + " FROM fans WHERE id = ?1";
  return sql;
}

const std::string& insert_fan_sql() {
  static const std::string sql = "INSERT INTO fans (id, platform, nick, " + column_list_sql(FAN_COLUMNS) +
                                 ") VALUES (" + placeholders_sql(3 + FAN_COLUMNS.size()) + ")";
  return sql;
}

// The columns of the fan ?1, numbered as in the insert (?2 and ?3, its platform and nick, stay as they are).
const std::string& update_fan_sql() {
  static const std::string sql = [] {
    std::string s = "UPDATE fans SET ";
    int index = 4;
    for (const auto& c : FAN_COLUMNS) {
      if (index > 4) s += ", ";
      s += "\"" + std::string(c.name) + "\" = ?" + std::to_string(index++);
    }
    return s + " WHERE id = ?1";
  }();
  return sql;
}

// An upsert rather than INSERT OR REPLACE: replacing would delete and re-insert the row, giving it a new
// rowid and moving the fan to the end of the order of first insertion.
const std::string& upsert_fan_sql() {
  static const std::string sql = [] {
    std::string s = insert_fan_sql() + " ON CONFLICT (id) DO UPDATE SET platform = excluded.platform, nick = excluded.nick";
    for (const auto& c : FAN_COLUMNS) {
      std::string q = "\"" + std::string(c.name) + "\"";
      s += ", " + q + " = excluded." + q;
    }
    return s;
  }();
  return sql;
}

const std::string& read_seen_sql() {
  static const std::string sql = "SELECT platform, nick, " + column_list_sql(SEEN_COLUMNS) + " FROM seen WHERE sid = ?1";
  return sql;
}

const std::string& insert_seen_sql() {
  static const std::string sql = "INSERT INTO seen (platform, nick, " + column_list_sql(SEEN_COLUMNS) + ") VALUES (" +
                                 placeholders_sql(2 + SEEN_COLUMNS.size()) + ")";
  return sql;
}

const std::string& update_seen_sql() {
  static const std::string sql = [] {
    std::string s = "UPDATE seen SET platform = ?1, nick = ?2";
    int index = 3;
    for (const auto& c : SEEN_COLUMNS) s += ", \"" + std::string(c.name) + "\" = ?" + std::to_string(index++);
    s += " WHERE sid = ?" + std::to_string(index);
    return s;
  }();
  return sql;
}

// The identity members that the read statements select before the generated columns.
constexpr std::string_view kFanIdentity[] = {"id", "platform", "nick"};
constexpr std::string_view kSeenIdentity[] = {"platform", "nick"};

// The identity texts and the columns of the statement's current row, from column `first` on, into `rec`,
// which holds nothing yet and has room for the days and gifts members too.
template <class Row>
Status read_person_row(const Row& st, int first, std::span<const std::string_view> identity,
                       std::span<const Column> cols, Json& rec, SealedFields* sealed = nullptr) {
  // Room for every member up front: growing an object copies its members (their keys are const).
  rec.get_ref<Json::object_t&>().reserve(identity.size() + cols.size() + 2);
  for (size_t i = 0; i < identity.size(); ++i) {
    auto text = read_text(st, first + static_cast<int>(i), identity[i]);
    if (!text) return fail(text.error());
    rec[std::string(identity[i])] = std::move(*text);
  }
  return read_columns(st, first + static_cast<int>(identity.size()), cols, rec, sealed);
}

// One person (a fan by id, a person seen by sid): the row that `sql` selects for `key` (the identity
// texts, then the columns), then the owner's days and gifts; nothing when there is no row.
template <class Key>
Result<std::optional<Json>> read_person(Db& db, const std::string& sql, Key key,
                                        std::span<const std::string_view> identity, std::span<const Column> cols,
                                        const std::string& owner, SealedFields* sealed) {
  Json rec = Json::object();
  {
    auto st = db.prepare(sql);
    if (!st) return fail(st.error());
    st->bind(1, key);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<Json>();
    if (auto r = read_person_row(*st, 0, identity, cols, rec, sealed); !r) return fail(r.error());
  }
  auto days = read_days(db, owner);
  if (!days) return fail(days.error());
  auto gifts = read_gifts(db, owner);
  if (!gifts) return fail(gifts.error());
  rec["days"] = std::move(*days);
  rec["gifts"] = std::move(*gifts);
  return std::optional<Json>(std::move(rec));
}

}  // namespace

std::string fan_owner(std::string_view fan_id) { return "f:" + std::string(fan_id); }
std::string seen_owner(int64_t sid) { return "s:" + std::to_string(sid); }

std::string wrong_value_error(std::string_view name, const Json& value) {
  return std::string(name) + " 的值不对：" + to_text(value);
}

Result<std::optional<Json>> read_fan(Db& db, std::string_view id, SealedFields* sealed) {
  return read_person(db, read_fan_sql(), id, kFanIdentity, FAN_COLUMNS, fan_owner(id), sealed);
}

namespace {

// write_fan, insert_fan and update_fan, which differ only in the statement and the rows and sealed fields known
// stored, and a RecordWriter's writes (`batched`), which hold no savepoint of their own.
Status store_fan(WriteStatements& ws, const Json& record, const std::string& sql, const Json* stored, bool batched,
                 const SealedFields* sealed = nullptr) {
  const std::string* id = get_str(record, "id");
  if (!id) return fail("粉丝缺 id");
  const std::string* platform = get_str(record, "platform");
  if (!platform) return fail("粉丝缺 platform");
  const std::string* nick = get_str(record, "nick");
  if (!nick) return fail("粉丝缺 nick");
  auto values = bind_columns(record, FAN_COLUMNS, sealed);
  if (!values) return fail(values.error());
  auto money = check_days_and_gifts(record);
  if (!money) return fail(money.error());
  auto before = stored_money(stored);

  // A fan read in the same transaction that keeps its platform and nick is updated in place: no insert
  // attempt, and the (platform, nick) index stays as it is. Should its row be gone, the upsert writes it.
  const std::string* stored_platform = stored ? get_str(*stored, "platform") : nullptr;
  const std::string* stored_nick = stored ? get_str(*stored, "nick") : nullptr;
  const bool in_place = stored_platform && stored_nick && *stored_platform == *platform && *stored_nick == *nick;

  std::optional<Savepoint> sp;
  if (!batched) {
    sp.emplace(ws.db());
    if (!sp->started()) return sp->started();
  }
  auto bind = [&](Binds& st) {
    st.bind(1, *id).bind(2, *platform).bind(3, *nick);
    for (size_t i = 0; i < values->size(); ++i) bind_value(st, 4 + static_cast<int>(i), (*values)[i]);
  };
  if (in_place) {
    if (auto r = ws.run(update_fan_sql(), bind); !r) return r;
  }
  if (!in_place || ws.db().changes() == 0) {
    if (auto r = ws.run(sql, bind); !r) return r;
  }
  const bool inserted = !in_place && &sql == &insert_fan_sql();
  if (auto w = store_days_and_gifts(ws, fan_owner(*id), *money, before ? &*before : nullptr, batched, inserted); !w)
    return w;
  return sp ? sp->release() : Status{};
}

Status store_fan(Db& db, const Json& record, const std::string& sql, const Json* stored = nullptr,
                 const SealedFields* sealed = nullptr) {
  WriteStatements ws(db);
  return store_fan(ws, record, sql, stored, false, sealed);
}

}  // namespace

Status write_fan(Db& db, const Json& record) { return store_fan(db, record, upsert_fan_sql()); }

Status update_fan(Db& db, const Json& record, const Json& stored, const SealedFields* sealed) {
  return store_fan(db, record, upsert_fan_sql(), &stored, sealed);
}

Status insert_fan(Db& db, const Json& record) { return store_fan(db, record, insert_fan_sql()); }

Status check_fan_record(const Json& record) {
  if (!get_str(record, "id")) return fail("粉丝缺 id");
  if (!get_str(record, "platform")) return fail("粉丝缺 platform");
  if (!get_str(record, "nick")) return fail("粉丝缺 nick");
  if (auto r = check_columns(record, FAN_COLUMNS); !r) return r;
  if (auto money = check_days_and_gifts(record); !money) return fail(money.error());
  return {};
}

Json new_fan_record(std::string_view id, std::string_view platform, std::string_view nick, std::string_view day) {
  Json rec = Json::object();
  rec["id"] = std::string(id);
  rec["platform"] = std::string(platform);
  rec["nick"] = std::string(nick);
  for (const auto& c : FAN_COLUMNS) {
    std::string name(c.name);
    switch (c.kind) {
      case ColumnKind::json:
        if (name == "uid") {
          rec[name] = nullptr;
        } else if (name == "aliases" || name == "tags") {
          rec[name] = Json::array();
        } else if (name == "done" || name == "snooze" || name == "extra") {
          rec[name] = Json::object();
        } else {
          rec[name] = "";  // the level columns start as an empty text although they hold any JSON value
        }
        break;
      case ColumnKind::text: rec[name] = name == "created" ? std::string(day) : std::string(); break;
      case ColumnKind::opt_text: break;
      case ColumnKind::real: rec[name] = 0.0; break;
      case ColumnKind::integer: rec[name] = int64_t{0}; break;
    }
  }
  rec["days"] = Json::object();
  rec["gifts"] = Json::array();
  return rec;
}

Result<std::vector<std::string>> list_fan_ids(Db& db) {
  auto st = db.prepare("SELECT id FROM fans ORDER BY rowid");
  if (!st) return fail(st.error());
  std::vector<std::string> ids;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return ids;
    auto id = read_text(*st, 0, "id");
    if (!id) return fail(id.error());
    ids.push_back(std::move(*id));
  }
}

Result<std::optional<std::string>> find_fan_id(Db& db, std::string_view platform, std::string_view nick) {
  auto st = db.prepare("SELECT id FROM fans WHERE platform = ?1 AND nick = ?2");
  if (!st) return fail(st.error());
  st->bind(1, platform).bind(2, nick);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  auto id = read_text(*st, 0, "id");
  if (!id) return fail(id.error());
  return std::optional<std::string>(std::move(*id));
}

Result<bool> fan_exists(Db& db, std::string_view id) {
  auto st = db.prepare("SELECT 1 FROM fans WHERE id = ?1");
  if (!st) return fail(st.error());
  st->bind(1, id);
  return st->step();
}

Result<bool> delete_fan(Db& db, std::string_view id) {
  Savepoint sp(db);
  if (!sp.started()) return fail(sp.started().error());
  WriteStatements ws(db);
  if (auto r = delete_money(ws, fan_owner(id)); !r) return fail(r.error());
  if (auto r = run_with_text(db, "DELETE FROM template_use WHERE fan_id = ?1", id); !r) return fail(r.error());
  if (auto r = run_with_text(db, "DELETE FROM script_edits WHERE fan_id = ?1", id); !r) return fail(r.error());
  if (auto r = run_with_text(db, "DELETE FROM fans WHERE id = ?1", id); !r) return fail(r.error());
  bool removed = db.changes() > 0;
  if (auto r = sp.release(); !r) return fail(r.error());
  return removed;
}

Result<std::optional<Json>> read_seen(Db& db, int64_t sid, SealedFields* sealed) {
  return read_person(db, read_seen_sql(), sid, kSeenIdentity, SEEN_COLUMNS, seen_owner(sid), sealed);
}

namespace {
Result<int64_t> store_seen(WriteStatements& ws, std::optional<int64_t> sid, const Json& record, const Json* stored,
                           bool batched, const SealedFields* sealed = nullptr);
}  // namespace

Result<int64_t> write_seen(Db& db, std::optional<int64_t> sid, const Json& record) {
  WriteStatements ws(db);
  return store_seen(ws, sid, record, nullptr, false);
}

Result<int64_t> update_seen(Db& db, int64_t sid, const Json& record, const Json& stored,
                            const SealedFields* sealed) {
  WriteStatements ws(db);
  return store_seen(ws, sid, record, &stored, false, sealed);
}

Status check_seen_record(const Json& record) {
  if (!get_str(record, "platform")) return fail("seen 缺 platform");
  if (!get_str(record, "nick")) return fail("seen 缺 nick");
  if (auto r = check_columns(record, SEEN_COLUMNS); !r) return r;
  if (auto money = check_days_and_gifts(record); !money) return fail(money.error());
  return {};
}

namespace {

// Like store_fan.
Result<int64_t> store_seen(WriteStatements& ws, std::optional<int64_t> sid, const Json& record, const Json* stored,
                           bool batched, const SealedFields* sealed) {
  const std::string* platform = get_str(record, "platform");
  if (!platform) return fail("seen 缺 platform");
  const std::string* nick = get_str(record, "nick");
  if (!nick) return fail("seen 缺 nick");
  // Fields kept as stored only belong to the row being updated.
  auto values = bind_columns(record, SEEN_COLUMNS, sid ? sealed : nullptr);
  if (!values) return fail(values.error());
  auto money = check_days_and_gifts(record);
  if (!money) return fail(money.error());
  // Rows known stored only belong to the row being updated.
  auto before = sid ? stored_money(stored) : std::nullopt;

  Db& db = ws.db();
  std::optional<Savepoint> sp;
  if (!batched) {
    sp.emplace(db);
    if (!sp->started()) return fail(sp->started().error());
  }
  int64_t stored_sid = 0;
  bool row_exists = true;
  {
    auto r = ws.run(sid ? update_seen_sql() : insert_seen_sql(), [&](Binds& st) {
      st.bind(1, *platform).bind(2, *nick);
      for (size_t i = 0; i < values->size(); ++i) bind_value(st, 3 + static_cast<int>(i), (*values)[i]);
      if (sid) st.bind(3 + static_cast<int>(values->size()), *sid);
    });
    if (!r) return fail(r.error());
    if (sid) {
      stored_sid = *sid;
      row_exists = db.changes() > 0;
    } else {
      stored_sid = db.last_insert_rowid();
    }
  }
  // An update that matched no row is not an error, but money rows for a person who is not stored would
  // only lie about until a later person happened to get the same sid.
  if (row_exists) {
    auto w = store_days_and_gifts(ws, seen_owner(stored_sid), *money, before ? &*before : nullptr, batched, !sid);
    if (!w) return fail(w.error());
  }
  if (sp) {
    if (auto r = sp->release(); !r) return fail(r.error());
  }
  return stored_sid;
}

}  // namespace

RecordWriter::RecordWriter(Db& db) : statements_(std::make_unique<WriteStatements>(db)) {
  // An import into a new store inserts every person: deleting the money rows of each first is a search
  // of two indexes per person for nothing. Should the question fail, every write deletes as before.
  auto st = db.prepare("SELECT NOT EXISTS (SELECT 1 FROM days) AND NOT EXISTS (SELECT 1 FROM gifts)");
  if (!st) return;
  auto row = st->step();
  if (row && *row) statements_->money_empty_at_start = st->column_i64(0) == 1;
}
RecordWriter::~RecordWriter() = default;

Status RecordWriter::insert_fan(const Json& record) {
  return store_fan(*statements_, record, insert_fan_sql(), nullptr, true);
}

Status RecordWriter::write_fan(const Json& record, const SealedFields* sealed) {
  return store_fan(*statements_, record, upsert_fan_sql(), nullptr, true, sealed);
}

Result<int64_t> RecordWriter::write_seen(std::optional<int64_t> sid, const Json& record, const SealedFields* sealed) {
  return store_seen(*statements_, sid, record, nullptr, true, sealed);
}

Result<std::vector<int64_t>> list_seen_sids(Db& db) {
  auto st = db.prepare("SELECT sid FROM seen ORDER BY sid");
  if (!st) return fail(st.error());
  std::vector<int64_t> sids;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return sids;
    sids.push_back(st->column_i64(0));  // a rowid alias is always an integer
  }
}

Result<std::optional<int64_t>> find_seen_sid(Db& db, std::string_view platform, std::string_view nick) {
  auto st = db.prepare("SELECT sid FROM seen WHERE platform = ?1 AND nick = ?2");
  if (!st) return fail(st.error());
  st->bind(1, platform).bind(2, nick);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<int64_t>();
  return std::optional<int64_t>(st->column_i64(0));
}

Result<bool> delete_seen(Db& db, int64_t sid) {
  Savepoint sp(db);
  if (!sp.started()) return fail(sp.started().error());
  WriteStatements ws(db);
  if (auto r = delete_money(ws, seen_owner(sid)); !r) return fail(r.error());
  {
    auto st = db.prepare("DELETE FROM seen WHERE sid = ?1");
    if (!st) return fail(st.error());
    st->bind(1, sid);
    if (auto r = st->run(); !r) return fail(r.error());
  }
  bool removed = db.changes() > 0;
  if (auto r = sp.release(); !r) return fail(r.error());
  return removed;
}

Status delete_seen_people(Db& db, std::span<const int64_t> sids) {
  if (sids.empty()) return {};
  // The sids go in as one bound JSON array; the deletes find their rows through the keys.
  std::string list = "[";
  for (int64_t sid : sids) list += std::to_string(sid) + ",";
  list.back() = ']';
  Savepoint sp(db);
  if (!sp.started()) return sp.started();
  for (int64_t sid : sids) db.note_written(seen_owner(sid));
  for (std::string_view sql : {
           "DELETE FROM days WHERE owner IN (SELECT 's:' || value FROM json_each(?1))",
           "DELETE FROM gifts WHERE owner IN (SELECT 's:' || value FROM json_each(?1))",
           "DELETE FROM seen WHERE sid IN (SELECT value FROM json_each(?1))",
       }) {
    if (auto r = run_with_text(db, sql, list); !r) return r;
  }
  return sp.release();
}

Status for_each_fan(Db& db, const std::function<Status(Json& fan)>& fn, std::string_view missing_text) {
  auto ids = list_fan_ids(db);
  if (!ids) return fail(ids.error());
  for (const std::string& id : *ids) {
    auto fan = read_fan(db, id);
    if (!fan) return fail(fan.error());
    if (!*fan) return fail(std::string(missing_text));
    if (auto r = fn(**fan); !r) return r;
  }
  return {};
}

Status for_each_seen(Db& db, const std::function<Status(int64_t sid, Json& seen)>& fn,
                     std::string_view missing_text) {
  auto sids = list_seen_sids(db);
  if (!sids) return fail(sids.error());
  for (int64_t sid : *sids) {
    auto seen = read_seen(db, sid);
    if (!seen) return fail(seen.error());
    if (!*seen) return fail(std::string(missing_text));
    if (auto r = fn(sid, **seen); !r) return r;
  }
  return {};
}

std::string unreadable_seen_error() { return "seen 读不出来"; }

namespace {

using DayRows = std::vector<std::pair<std::string, double>>;

// The (day, yuan) columns of a days row, from column `first` on.
template <class Row>
Status take_day_row(const Row& st, int first, DayRows& rows) {
  auto day = read_text(st, first, "day");
  if (!day) return fail(day.error());
  int type = st.column_type(first + 1);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return fail(column_type_error("yuan", type));
  rows.emplace_back(std::move(*day), st.column_f64(first + 1));
  return {};
}

// The days object of rows read in ascending day order. The rows are gathered first so that the object is
// built at its final size: growing an object copies its members (their keys are const).
Json days_object(DayRows& rows) {
  Json days = Json::object();
  auto& members = days.get_ref<Json::object_t&>();
  members.reserve(rows.size());
  // A day greater than every day so far is a new member and is appended without the key lookup, which is
  // linear in an insertion-ordered object and made a long history quadratic to read. Any other day (texts
  // cleaned of bad UTF-8 can repeat or fall out of order) takes the lookup as before.
  const std::string* greatest = nullptr;
  for (auto& [day, yuan] : rows) {
    if (greatest == nullptr || day > *greatest) {
      members.emplace_back(std::move(day), finite_or_null(yuan));
      greatest = &members.back().first;
    } else {
      days[day] = finite_or_null(yuan);
    }
  }
  return days;
}

// The gift entry of a gifts row's (day, gift, n, yuan) columns, from column `first` on.
template <class Row>
Result<Json> gift_entry(const Row& st, int first) {
  auto day = read_text(st, first, "day");
  if (!day) return fail(day.error());
  auto gift = read_text(st, first + 1, "gift");
  if (!gift) return fail(gift.error());
  if (int type = st.column_type(first + 2); type != SQLITE_INTEGER) return fail(column_type_error("n", type));
  int type = st.column_type(first + 3);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return fail(column_type_error("yuan", type));
  // Four distinct names into an empty object: appended without the key lookups of operator[].
  Json entry = Json::object();
  auto& members = entry.get_ref<Json::object_t&>();
  members.reserve(4);
  members.emplace_back("day", std::move(*day));
  members.emplace_back("gift", std::move(*gift));
  members.emplace_back("n", st.column_i64(first + 2));
  members.emplace_back("yuan", finite_or_null(st.column_f64(first + 3)));
  return entry;
}

// The raw bytes of a text column, as stored (the owner keys are compared as SQLite orders them).
std::string_view raw_text(const Stmt& st, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), col));
  if (!p) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(st.raw(), col))};
}

// Walks the days or gifts rows of every owner under one prefix in owner order, alongside people read in the
// same order: take(owner) hands the rows of that owner, skipping those of owners before it (rows whose
// person is gone).
class OwnerRows {
 public:
  OwnerRows(Stmt st) : st_(std::move(st)) {}

  Status start(std::string_view prefix) {
    // Every owner under the prefix: from "f:" up to "f;" (':' + 1), in the primary key's order.
    std::string upper(prefix);
    upper.back() = static_cast<char>(upper.back() + 1);
    st_.bind(1, prefix).bind(2, upper);
    return next();
  }

  // Calls row(stmt) for each row of `owner`.
  template <class Fn>
  Status take(std::string_view owner, Fn&& row) {
    while (has_ && raw_text(st_, 0) < owner) {
      if (auto r = next(); !r) return r;
    }
    while (has_ && raw_text(st_, 0) == owner) {
      if (auto r = row(st_); !r) return r;
      if (auto r = next(); !r) return r;
    }
    return {};
  }

 private:
  Status next() {
    auto row = st_.step();
    if (!row) return fail(row.error());
    has_ = *row;
    return {};
  }

  Stmt st_;
  bool has_ = false;
};

// Every person of one table as read_person gives them, in the byte order of their owner keys, in three
// ordered scans instead of three statements a person. `people_sql` selects the key column, then the identity
// texts and the columns, in owner order; owner_of gives a row's owner key.
template <class OwnerOf>
Status scan_people(Db& db, const std::string& people_sql, std::string_view prefix,
                   std::span<const std::string_view> identity, std::span<const Column> cols, OwnerOf&& owner_of,
                   const std::function<Status(int64_t key, Json& person)>& fn) {
  auto people = db.prepare(people_sql);
  if (!people) return fail(people.error());
  auto days_st = db.prepare("SELECT owner, day, yuan FROM days WHERE owner >= ?1 AND owner < ?2 ORDER BY owner, day");
  if (!days_st) return fail(days_st.error());
  auto gifts_st =
      db.prepare("SELECT owner, day, gift, n, yuan FROM gifts WHERE owner >= ?1 AND owner < ?2 ORDER BY owner, seq");
  if (!gifts_st) return fail(gifts_st.error());
  OwnerRows days(std::move(*days_st));
  OwnerRows gifts(std::move(*gifts_st));
  if (auto r = days.start(prefix); !r) return r;
  if (auto r = gifts.start(prefix); !r) return r;
  DayRows day_rows;
  for (;;) {
    auto row = people->step();
    if (!row) return fail(row.error());
    if (!*row) return {};
    Json rec = Json::object();
    if (auto r = read_person_row(*people, 1, identity, cols, rec); !r) return r;
    const std::string owner = owner_of(*people);
    day_rows.clear();
    if (auto r = days.take(owner, [&](const Stmt& st) { return take_day_row(st, 1, day_rows); }); !r) return r;
    Json gift_list = Json::array();
    auto take_gift = [&](const Stmt& st) -> Status {
      auto entry = gift_entry(st, 1);
      if (!entry) return fail(entry.error());
      gift_list.push_back(std::move(*entry));
      return {};
    };
    if (auto r = gifts.take(owner, take_gift); !r) return r;
    // The columns hold neither name, so both are appended without a lookup.
    auto& members = rec.get_ref<Json::object_t&>();
    members.emplace_back("days", days_object(day_rows));
    members.emplace_back("gifts", std::move(gift_list));
    if (auto r = fn(people->column_i64(0), rec); !r) return r;
  }
}

// The columns of statement rows copied as SQLite gives them, read back through the same four calls as a
// Stmt (column_type, column_text, column_i64, column_f64), so that a record is built from the copy exactly
// as from the statement: the copy is cheap and made in the scan's order on the connection's thread, the
// building (opening sealed fields, parsing JSON columns, the objects) happens on other threads.
class RawRow {
 public:
  void clear() {
    types_.clear();
    numbers_.clear();
    texts_.clear();
    ends_.clear();
  }

  // Appends the columns [first, first + n) of the statement's current row.
  void add(const Stmt& st, int first, int n) {
    sqlite3_stmt* raw = st.raw();
    for (int c = first; c < first + n; ++c) {
      const int type = sqlite3_column_type(raw, c);
      types_.push_back(static_cast<unsigned char>(type));
      Number v{};
      if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
        v.integer = sqlite3_column_int64(raw, c);
        v.real = sqlite3_column_double(raw, c);
      } else if (type == SQLITE_TEXT) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, c));
        if (p) texts_.append(p, static_cast<size_t>(sqlite3_column_bytes(raw, c)));
      }
      numbers_.push_back(v);
      ends_.push_back(texts_.size());
    }
  }

  int column_type(int col) const { return types_[static_cast<size_t>(col)]; }
  int64_t column_i64(int col) const { return numbers_[static_cast<size_t>(col)].integer; }
  double column_f64(int col) const { return numbers_[static_cast<size_t>(col)].real; }
  std::string column_text(int col) const {
    const auto i = static_cast<size_t>(col);
    const size_t start = i == 0 ? 0 : ends_[i - 1];
    return clean_utf8(std::string_view(texts_).substr(start, ends_[i] - start));
  }

 private:
  struct Number {
    int64_t integer;
    double real;
  };
  std::vector<unsigned char> types_;
  std::vector<Number> numbers_;
  std::string texts_;
  std::vector<size_t> ends_;
};

// One person as the scan read it: the row's columns from the identity texts on, then two columns for each
// day row and four for each gift row.
struct RawPerson {
  int64_t key = 0;
  size_t days = 0;
  size_t gifts = 0;
  RawRow row;
};

// The record of a person copied by the parallel scan, as scan_people builds it from the statements.
Result<Json> build_person(const RawPerson& raw, std::span<const std::string_view> identity,
                          std::span<const Column> cols, bool with_money, DayRows& day_rows) {
  Json rec = Json::object();
  if (auto r = read_person_row(raw.row, 0, identity, cols, rec); !r) return fail(r.error());
  int at = static_cast<int>(identity.size() + cols.size());
  day_rows.clear();
  for (size_t i = 0; i < raw.days; ++i, at += 2) {
    if (auto r = take_day_row(raw.row, at, day_rows); !r) return fail(r.error());
  }
  Json gift_list = Json::array();
  gift_list.get_ref<Json::array_t&>().reserve(raw.gifts);
  for (size_t i = 0; i < raw.gifts; ++i, at += 4) {
    auto entry = gift_entry(raw.row, at);
    if (!entry) return fail(entry.error());
    gift_list.push_back(std::move(*entry));
  }
  if (!with_money) return rec;
  auto& members = rec.get_ref<Json::object_t&>();
  members.emplace_back("days", days_object(day_rows));
  members.emplace_back("gifts", std::move(gift_list));
  return rec;
}

// scan_people with the records built and handed to `fn` on `threads` worker threads: this thread steps
// the three statements and copies each person's rows, a batch of people at a time, and the workers build
// and hand them on. Only a few batches wait at any time, so the copies stay a small part of the record.
// Without `with_money`, the people's rows alone, as scan_seen_rows reads them.
template <class OwnerOf>
Status scan_people_parallel(Db& db, const std::string& people_sql, std::string_view prefix,
                            std::span<const std::string_view> identity, std::span<const Column> cols,
                            OwnerOf&& owner_of, bool with_money, size_t threads, const ParallelPersonFn& fn) {
  constexpr size_t kBatch = 64;
  const size_t max_waiting = 4 * threads;
  const int row_columns = static_cast<int>(identity.size() + cols.size());

  std::mutex mutex;
  std::condition_variable ready;    // a batch waits, or the reading ended
  std::condition_variable has_room;  // fewer than max_waiting batches wait
  std::deque<std::pair<size_t, std::vector<RawPerson>>> waiting;  // batches by their number in the scan
  std::vector<std::vector<RawPerson>> spare;  // handled batches, their buffers kept for the next ones
  bool reading_done = false;
  // The number of the earliest batch that failed: the batches after it are not read nor built any more,
  // those before it are built to their end, since one of them may fail earlier in the scan's order.
  constexpr size_t kNone = static_cast<size_t>(-1);
  std::atomic<size_t> stop_at{kNone};
  // The first failure in the scan's order: the number of the batch it came in (a failure of the reading
  // itself counts after every batch read before it), and its text.
  std::optional<std::pair<size_t, std::string>> failure;
  auto note_failure = [&](size_t batch, std::string text) {
    {
      std::lock_guard lock(mutex);
      if (!failure || batch < failure->first) failure.emplace(batch, std::move(text));
      if (batch < stop_at) stop_at = batch;
    }
    has_room.notify_all();
  };

  auto work = [&](size_t worker) {
    DayRows day_rows;
    for (;;) {
      std::pair<size_t, std::vector<RawPerson>> batch;
      {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return !waiting.empty() || reading_done; });
        if (waiting.empty()) return;
        batch = std::move(waiting.front());
        waiting.pop_front();
      }
      has_room.notify_one();
      for (const RawPerson& raw : batch.second) {
        if (batch.first > stop_at) break;
        Status r;
        // Nothing may leave a worker thread: a throw (memory running out) is this scan's failure.
        try {
          auto rec = build_person(raw, identity, cols, with_money, day_rows);
          r = rec ? fn(worker, raw.key, *rec) : fail(rec.error());
        } catch (const std::exception& e) {
          r = fail(std::string("读记录出错了：") + e.what());
        }
        if (!r) {
          note_failure(batch.first, r.error());
          break;
        }
      }
      std::lock_guard lock(mutex);
      spare.push_back(std::move(batch.second));
    }
  };
  std::vector<std::thread> workers;
  workers.reserve(threads);
  for (size_t i = 0; i < threads; ++i) workers.emplace_back(work, i);

  size_t batches = 0;
  std::vector<RawPerson> batch;
  size_t used = 0;  // the people of `batch` filled so far (the rest are spare buffers)
  auto hand_over = [&] {
    batch.resize(used);
    {
      std::unique_lock lock(mutex);
      has_room.wait(lock, [&] { return waiting.size() < max_waiting || stop_at != kNone; });
      waiting.emplace_back(batches++, std::move(batch));
      batch.clear();
      if (!spare.empty()) {
        batch = std::move(spare.back());
        spare.pop_back();
      }
    }
    used = 0;
    ready.notify_one();
  };
  auto read_all = [&]() -> Status {
    auto people = db.prepare(people_sql);
    if (!people) return fail(people.error());
    std::optional<OwnerRows> days, gifts;
    if (with_money) {
      auto days_st =
          db.prepare("SELECT owner, day, yuan FROM days WHERE owner >= ?1 AND owner < ?2 ORDER BY owner, day");
      if (!days_st) return fail(days_st.error());
      auto gifts_st = db.prepare(
          "SELECT owner, day, gift, n, yuan FROM gifts WHERE owner >= ?1 AND owner < ?2 ORDER BY owner, seq");
      if (!gifts_st) return fail(gifts_st.error());
      days.emplace(std::move(*days_st));
      gifts.emplace(std::move(*gifts_st));
      if (auto r = days->start(prefix); !r) return r;
      if (auto r = gifts->start(prefix); !r) return r;
    }
    std::string owner;
    while (stop_at == kNone) {
      auto row = people->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      if (used == batch.size()) batch.emplace_back();
      RawPerson& raw = batch[used++];
      raw.key = people->column_i64(0);
      raw.days = 0;
      raw.gifts = 0;
      raw.row.clear();
      raw.row.add(*people, 1, row_columns);
      if (!with_money) {
        if (used == kBatch) hand_over();
        continue;
      }
      owner = owner_of(*people);
      auto take_day = [&](const Stmt& st) -> Status {
        raw.row.add(st, 1, 2);
        ++raw.days;
        return {};
      };
      if (auto r = days->take(owner, take_day); !r) return r;
      auto take_gift = [&](const Stmt& st) -> Status {
        raw.row.add(st, 1, 4);
        ++raw.gifts;
        return {};
      };
      if (auto r = gifts->take(owner, take_gift); !r) return r;
      if (used == kBatch) hand_over();
    }
    return {};
  };
  Status read = read_all();
  if (used > 0 && stop_at == kNone) hand_over();
  if (!read) note_failure(batches, read.error());
  {
    std::lock_guard lock(mutex);
    reading_done = true;
  }
  ready.notify_all();
  for (std::thread& t : workers) t.join();
  if (failure) return fail(std::move(failure->second));
  return {};
}

const std::string& scan_fans_sql() {
  static const std::string sql =
      "SELECT rowid, id, platform, nick, " + column_list_sql(FAN_COLUMNS) + " FROM fans ORDER BY id";
  return sql;
}

const std::string& scan_seen_sql() {
  // The owner key "s:" + sid sorts as text, so the people are read in the order of their sid's text.
  static const std::string sql =
      "SELECT sid, platform, nick, " + column_list_sql(SEEN_COLUMNS) + " FROM seen ORDER BY CAST(sid AS TEXT)";
  return sql;
}

const std::string& scan_seen_rows_sql() {
  static const std::string sql =
      "SELECT sid, platform, nick, " + column_list_sql(SEEN_COLUMNS) + " FROM seen ORDER BY sid";
  return sql;
}

std::string scanned_fan_owner(const Stmt& st) { return "f:" + std::string(raw_text(st, 1)); }
std::string scanned_seen_owner(const Stmt& st) { return seen_owner(st.column_i64(0)); }

}  // namespace

size_t scan_threads() {
  // The reading thread is the slower side; past a handful of builders the copies only wait longer.
  const unsigned n = std::thread::hardware_concurrency();
  return std::clamp<size_t>(n > 1 ? n - 1 : 1, 1, 6);
}

Status scan_fans_parallel(Db& db, size_t threads, const ParallelPersonFn& fn) {
  return scan_people_parallel(db, scan_fans_sql(), "f:", kFanIdentity, FAN_COLUMNS, scanned_fan_owner, true,
                              std::max<size_t>(threads, 1), fn);
}

Status scan_seen_parallel(Db& db, size_t threads, const ParallelPersonFn& fn) {
  return scan_people_parallel(db, scan_seen_sql(), "s:", kSeenIdentity, SEEN_COLUMNS, scanned_seen_owner, true,
                              std::max<size_t>(threads, 1), fn);
}

Status scan_seen_rows_parallel(Db& db, size_t threads, const ParallelPersonFn& fn) {
  return scan_people_parallel(db, scan_seen_rows_sql(), "s:", kSeenIdentity, SEEN_COLUMNS, scanned_seen_owner,
                              false, std::max<size_t>(threads, 1), fn);
}

Status scan_fans(Db& db, const std::function<Status(int64_t rowid, Json& fan)>& fn) {
  return scan_people(db, scan_fans_sql(), "f:", kFanIdentity, FAN_COLUMNS, scanned_fan_owner, fn);
}

Status scan_seen(Db& db, const std::function<Status(int64_t sid, Json& seen)>& fn) {
  return scan_people(db, scan_seen_sql(), "s:", kSeenIdentity, SEEN_COLUMNS, scanned_seen_owner, fn);
}

Status scan_seen_rows(Db& db, const std::function<Status(int64_t sid, Json& seen)>& fn) {
  auto st = db.prepare(scan_seen_rows_sql());
  if (!st) return fail(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return {};
    Json rec = Json::object();
    if (auto r = read_person_row(*st, 1, kSeenIdentity, SEEN_COLUMNS, rec); !r) return r;
    if (auto r = fn(st->column_i64(0), rec); !r) return r;
  }
}

Result<Json> read_days(Db& db, std::string_view owner) {
  auto st = db.prepare("SELECT day, yuan FROM days WHERE owner = ?1 ORDER BY day");
  if (!st) return fail(st.error());
  st->bind(1, owner);
  DayRows rows;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    if (auto r = take_day_row(*st, 0, rows); !r) return fail(r.error());
  }
  return days_object(rows);
}

Result<Json> read_gifts(Db& db, std::string_view owner) {
  auto st = db.prepare("SELECT day, gift, n, yuan FROM gifts WHERE owner = ?1 ORDER BY seq");
  if (!st) return fail(st.error());
  st->bind(1, owner);
  Json gifts = Json::array();
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return gifts;
    auto entry = gift_entry(*st, 0);
    if (!entry) return fail(entry.error());
    gifts.push_back(std::move(*entry));
  }
}

Status write_days_and_gifts(Db& db, std::string_view owner, const Json& record) {
  auto money = check_days_and_gifts(record);
  if (!money) return fail(money.error());
  Savepoint sp(db);
  if (!sp.started()) return sp.started();
  if (auto r = store_days_and_gifts(db, owner, *money); !r) return r;
  return sp.release();
}

}  // namespace qw::core
