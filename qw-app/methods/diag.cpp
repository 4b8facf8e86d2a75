// Session records and their diagnosis. See diag.h for the contract.
#include "qw-app/methods/diag.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "qw-core/num.h"
#include "qw-core/text.h"

namespace qw::app {

namespace {

// `end` is an SQL keyword, hence the quotes.
constexpr std::string_view kListSql =
    "SELECT seq, platform, start, \"end\", minutes, givers, chatters, extra FROM sessions "
    "ORDER BY start DESC LIMIT ?1";
// The first eight columns stand in the same order as in the list query, because read_session_row
// reads both results by position; `actions` comes last so that the list can do without it.
constexpr std::string_view kDetailSql =
    "SELECT seq, platform, start, \"end\", minutes, givers, chatters, extra, actions FROM sessions WHERE seq = ?1";
constexpr std::string_view kExtraSql = "SELECT extra FROM sessions WHERE seq = ?1";
constexpr std::string_view kUpdateExtraSql = "UPDATE sessions SET extra = ?1 WHERE seq = ?2";

// In the order both queries select them, starting at result column 4. Moving a name here without
// moving the column would file one column's JSON under another's name.
constexpr std::array<std::string_view, 5> kJsonColumns = {"minutes", "givers", "chatters", "extra", "actions"};

std::string unreadable_text(std::string_view column) {
  return "这场直播的记录读不出来（" + std::string(column) + " 的类型不对）";
}

// A JSON column read as text and parsed; text that does not parse gives null. A value stored as something
// other than text cannot be read.
Result<Json> read_json_column(const core::Stmt& st, int col, std::string_view name) {
  // An SQL NULL is not text either, so it is refused here rather than read as JSON null.
  if (st.column_type(col) != SQLITE_TEXT) return fail(unreadable_text(name));
  auto parsed = parse_json(st.column_text(col));
  // Text that does not parse does not cost the whole session: the diagnosis finds no object under
  // that name and counts nothing for it.
  return parsed ? std::move(*parsed) : Json(nullptr);
}

// The session row of the current result row: the four plain columns, then `json_columns` JSON columns.
Result<Json> read_session_row(const core::Stmt& st, size_t json_columns) {
  if (st.column_type(0) != SQLITE_INTEGER) return fail(unreadable_text("seq"));
  if (st.column_type(1) != SQLITE_TEXT) return fail(unreadable_text("platform"));
  // SQLite may hold a whole number as an integer, so both number types pass, and column_f64
  // converts either. A NULL in `start` or `end` makes the row unreadable.
  for (int col : {2, 3}) {
    const int type = st.column_type(col);
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return fail(unreadable_text(col == 2 ? "start" : "end"));
  }
  Json row = Json::object();
  row["seq"] = st.column_i64(0);
  row["platform"] = st.column_text(1);
  row["start"] = finite_or_null(st.column_f64(2));
  row["end"] = finite_or_null(st.column_f64(3));
  for (size_t i = 0; i < json_columns; ++i) {
    auto value = read_json_column(st, static_cast<int>(4 + i), kJsonColumns[i]);
    if (!value) return fail(value.error());
    row[std::string(kJsonColumns[i])] = std::move(*value);
  }
  return row;
}

// Sum of one number member over the minute buckets; buckets and members of other types add nothing.
double sum_minute_field(const Json& row, std::string_view name) {
  double sum = 0;
  const Json* minutes = get_object(row, "minutes");
  if (!minutes) return 0;
  // Iterating an object yields its values, so the minute keys are not looked at: a bucket whose
  // key curve() skips still adds to the totals.
  for (const auto& bucket : *minutes) {
    if (auto v = get_f64(bucket, name)) sum += *v;
  }
  return sum;
}

// The number of people is the number of keys in the object; a value that is not an object, such as
// an array, gives 0.
double member_count(const Json& row, std::string_view name) {
  const Json* obj = get_object(row, name);
  return obj ? static_cast<double>(obj->size()) : 0.0;
}

// A manual figure wins even when it is 0. A manual null is no number, so the estimate takes over
// again, or the empty entry when there is none.
Json metric_entry(const Json& manual, std::string_view key, std::optional<double> estimate) {
  Json entry = Json::object();
  if (auto v = get_f64(manual, key)) {
    entry["value"] = finite_or_null(*v);
    entry["source"] = std::string(kSourceManual);
  } else if (estimate) {
    entry["value"] = finite_or_null(*estimate);
    entry["source"] = std::string(kSourceEstimate);
  } else {
    entry["value"] = nullptr;
    entry["source"] = "";
  }
  return entry;
}

// round(part / whole × 1000) / 10: per cent with one decimal, in this order of operations.
std::optional<double> rate(double part, double whole) {
  // Written as a negation so that a NaN is turned away along with zero and negative values. A
  // session without entries thus has no rate instead of a division by zero.
  if (!(whole > 0)) return std::nullopt;
  // For example 37 of 120: 308.33 rounds to 308, which gives 30.8.
  return std::round(part / whole * 1000) / 10;
}

// A curve key: an optional sign and decimal digits only, within the 64-bit range.
std::optional<int64_t> parse_curve_key(std::string_view key) {
  std::string_view digits = key;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // This also catches the empty key, which keeps key[0] below within range.
  if (digits.empty()) return std::nullopt;
  // Needed besides from_chars: with its plus removed, "+-5" would otherwise be read as -5.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a leading '-' but not a '+'.
  std::string_view text = key[0] == '+' ? key.substr(1) : key;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits beyond the 64-bit range, such as 9223372036854775808, end here with an error code.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// At most ten givers, the largest sum first. One without a `yuan` number counts as 0 and may still
// fill a place.
Json top_givers(const Json& row) {
  std::vector<std::pair<std::string, double>> givers;
  if (const Json* obj = get_object(row, "givers")) {
    for (auto it = obj->begin(); it != obj->end(); ++it) {
      givers.emplace_back(it.key(), get_f64(it.value(), "yuan").value_or(0.0));
    }
  }
  // The arguments are swapped to sort downwards; equal sums keep the order in which the object
  // lists them.
  std::stable_sort(givers.begin(), givers.end(),
                   [](const auto& a, const auto& b) { return total_order_less(b.second, a.second); });
  Json out = Json::array();
  for (size_t i = 0; i < givers.size() && i < 10; ++i) {
    Json g = Json::object();
    g["nick"] = givers[i].first;
    g["yuan"] = finite_or_null(givers[i].second);
    out.push_back(std::move(g));
  }
  return out;
}

Json curve(const Json& row) {
  struct Point {
    int64_t minute;
    double chat;
    double yuan;
  };
  std::vector<Point> points;
  if (const Json* minutes = get_object(row, "minutes")) {
    for (auto it = minutes->begin(); it != minutes->end(); ++it) {
      auto minute = parse_curve_key(it.key());
      if (!minute) continue;
      points.push_back({*minute, get_f64(it.value(), "chat").value_or(0.0), get_f64(it.value(), "gift_yuan").value_or(0.0)});
    }
  }
  // Sorted as numbers, so minute 2 comes before minute 10. Keys such as "5" and "+5" name the same
  // minute; both points stay, in the object's order, and are not added up.
  std::stable_sort(points.begin(), points.end(), [](const Point& a, const Point& b) { return a.minute < b.minute; });
  Json out = Json::array();
  for (const Point& p : points) {
    out.push_back(Json::array({Json(p.minute), finite_or_null(p.chat), finite_or_null(p.yuan)}));
  }
  return out;
}

Json list_row(const Json& row) {
  // Not const: operator[] of a const object has no answer for a missing key (undefined behaviour), while
  // that of a mutable one adds null.
  Json diag = diagnose_session(row);
  Json out = Json::object();
  for (std::string_view key : {"seq", "platform", "start", "end"}) out[std::string(key)] = member_or_null(row, key);
  // In the stored row `minutes` holds the buckets; in the answer it is the length of the session.
  out["minutes"] = diag["minutes"];
  out["yuan"] = diag["metrics"]["yuan"]["value"];
  out["entries"] = diag["metrics"]["entries"]["value"];
  out["chat_people"] = diag["chat_people"];
  out["givers"] = diag["givers"];
  return out;
}

}  // namespace

Json diagnose_session(const Json& row) {
  const double start = get_f64(row, "start").value_or(0.0);
  // Without an end the session counts as ending at its start, which gives 0 minutes.
  const double end = get_f64(row, "end").value_or(start);
  double span = (end - start) / 60;
  // std::max(NaN, 0.0) returns its first argument, so a NaN would pass through the clamp below.
  if (std::isnan(span)) span = 0;
  // An end before the start gives 0. With times in seconds, 1000 to 6430 is 90.5 minutes, rounded
  // to 91.
  const double minutes = std::round(std::max(span, 0.0));

  const double entries = sum_minute_field(row, "member");
  const double social = sum_minute_field(row, "social");
  const double gift_yuan = sum_minute_field(row, "gift_yuan");
  const double chat_people = member_count(row, "chatters");
  const double givers = member_count(row, "givers");

  Json manual = Json::object();
  if (const Json* extra = get_object(row, "extra")) {
    if (const Json* m = get_object(*extra, "manual")) manual = *m;
  }
  std::optional<double> acu;
  if (const Json* extra = get_object(row, "extra")) acu = get_f64(*extra, "online_avg");

  Json metrics = Json::object();
  metrics["entries"] = metric_entry(manual, "entries", entries);
  metrics["acu"] = metric_entry(manual, "acu", acu);
  // Nothing in the row yields an estimate for this one, so it stays empty until the streamer
  // enters it.
  metrics["avg_stay"] = metric_entry(manual, "avg_stay", std::nullopt);
  // The rates divide by the counted entries, not by a manual figure: 50 chatters with 200 counted
  // entries give 25, even if the streamer entered 500.
  metrics["interact_rate"] = metric_entry(manual, "interact_rate", rate(chat_people, entries));
  metrics["pay_rate"] = metric_entry(manual, "pay_rate", rate(givers, entries));
  metrics["follow_rate"] = metric_entry(manual, "follow_rate", rate(social, entries));
  metrics["yuan"] = metric_entry(manual, "yuan", round_cents(gift_yuan));

  Json diag = Json::object();
  diag["minutes"] = finite_or_null(minutes);
  diag["metrics"] = std::move(metrics);
  diag["chat_people"] = chat_people;
  diag["givers"] = givers;
  diag["top_givers"] = top_givers(row);
  diag["curve"] = curve(row);
  return diag;
}

std::optional<double> is_numeric_value(const Json& value) {
  if (auto v = as_f64(value)) return v;
  if (const std::string* s = as_str(value)) return parse_decimal_f64(trim_ws(*s));
  return std::nullopt;
}

Result<Json> list_sessions(core::Db& db) {
  auto st = db.prepare(kListSql);
  if (!st) return fail(st.error());
  st->bind(1, kSessionListLimit);
  Json rows = Json::array();
  while (true) {
    auto has_row = st->step();
    if (!has_row) return fail(has_row.error());
    if (!*has_row) break;
    // Four JSON columns, as the list query does not select `actions`.
    auto row = read_session_row(*st, 4);
    if (!row) continue;  // an unreadable row is left out rather than hide the others
    rows.push_back(list_row(*row));
  }
  Json out = Json::object();
  out["rows"] = std::move(rows);
  return out;
}

Result<Json> get_session_detail(core::Db& db, int64_t seq) {
  auto st = db.prepare(kDetailSql);
  if (!st) return fail(st.error());
  st->bind(1, seq);
  auto has_row = st->step();
  if (!has_row) return fail(has_row.error());
  if (!*has_row) return fail(std::string(kNoRowsText));
  auto row = read_session_row(*st, 5);
  // Unlike in the list, an unreadable row is reported here, since it is the one that was asked
  // for.
  if (!row) return fail(row.error());
  Json session = Json::object();
  for (std::string_view key : {"seq", "platform", "start", "end"}) session[std::string(key)] = (*row)[std::string(key)];
  Json out = Json::object();
  out["session"] = std::move(session);
  out["diag"] = diagnose_session(*row);
  return out;
}

// Reads the whole `extra`, changes only its `manual` member and writes it back, so that other
// members such as `online_avg` survive.
Result<Json> set_session_manual(core::Db& db, int64_t seq, const Json& values) {
  std::string extra_text;
  {
    // The block ends the read statement's life before the update is prepared; the text is copied
    // out for use afterwards.
    auto st = db.prepare(kExtraSql);
    if (!st) return fail(st.error());
    st->bind(1, seq);
    auto has_row = st->step();
    if (!has_row) return fail(has_row.error());
    if (!*has_row) return fail(std::string(kNoRowsText));
    if (st->column_type(0) != SQLITE_TEXT) return fail(unreadable_text("extra"));
    extra_text = st->column_text(0);
  }
  auto parsed = parse_json(extra_text);
  // Stricter than the reading side, which takes such text as null: going on would replace the
  // stored text with a new object.
  if (!parsed) return fail(parsed.error());
  Json extra = std::move(*parsed);

  Json manual = Json::object();
  // Starts from the stored figures, so those not named in `values` keep their value.
  if (const Json* m = get_object(extra, "manual")) manual = *m;

  // Every figure is checked before anything is written.
  if (values.is_object()) {
    for (auto it = values.begin(); it != values.end(); ++it) {
      const Json& v = it.value();
      const std::string* text = as_str(v);
      if (v.is_null() || (text && text->empty())) {
        manual.erase(it.key());
        continue;
      }
      auto number = is_numeric_value(v);
      // Only the local copy has changed so far, so one bad figure also drops the good ones before
      // it.
      if (!number) return fail(it.key() + " 要填数字");
      manual[it.key()] = finite_or_null(*number);
    }
  }

  // A stored extra that is not an object cannot hold the figures; it becomes one.
  if (!extra.is_object()) extra = Json::object();
  extra["manual"] = std::move(manual);

  auto st = db.prepare(kUpdateExtraSql);
  if (!st) return fail(st.error());
  st->bind(1, to_text(extra)).bind(2, seq);
  if (auto r = st->run(); !r) return fail(r.error());
  // Read back from the store, so the answer shows the figures as saved. If this reading fails, the
  // update stands all the same, since the dispatcher commits whatever the method answers.
  return get_session_detail(db, seq);
}

}  // namespace qw::app
