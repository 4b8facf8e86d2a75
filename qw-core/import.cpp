// Import of an export document, the merge of two person records and the joining of two fans.
// See import.h for the contract.
#include "qw-core/import.h"

#include <sqlite3.h>

#include <exception>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qw-core/date.h"
#include "qw-core/export.h"
#include "qw-core/fan_id.h"
#include "qw-core/num.h"
#include "qw-core/records.h"
#include "qw-core/schema.h"
#include "qw-core/text.h"

namespace qw::core {

namespace {

// ---- Merging two records ----

template <size_t H, size_t N>
std::array<std::string_view, H + N + 2> merge_keys(const std::array<std::string_view, H>& head,
                                                   const std::array<Column, N>& columns) {
  // The two extra slots hold "days" and "gifts", which are appended after the columns. The order
  // built here becomes the member order of a merged record, because merge_person_records walks the
  // keys from first to last.
  std::array<std::string_view, H + N + 2> keys{};
  size_t i = 0;
  for (auto k : head) keys[i++] = k;
  for (const auto& c : columns) keys[i++] = c.name;
  keys[i++] = "days";
  keys[i++] = "gifts";
  return keys;
}

// Takes a null pointer as "not there", so the result of member() can be passed straight in.
bool is_filled_text(const Json* v) { return v && v->is_string() && !v->get_ref<const std::string&>().empty(); }

// Earliest or latest of two date texts, compared byte by byte; on a tie the stored one.
std::optional<Json> pick_date(const Json* s, const Json* i, bool earliest) {
  // With earliest set, stored "2024-03-05" and incoming "2024-01-20" give "2024-01-20"; without it
  // the stored text stays. Byte order equals date order only for texts written year first with
  // leading zeros.
  const bool s_ok = is_filled_text(s);
  const bool i_ok = is_filled_text(i);
  if (s_ok && i_ok) {
    const std::string& a = s->get_ref<const std::string&>();
    const std::string& b = i->get_ref<const std::string&>();
    // std::string compares through char_traits<char>, which orders bytes as unsigned char, like memcmp.
    const bool take_incoming = earliest ? b.compare(a) < 0 : b.compare(a) > 0;
    return take_incoming ? *i : *s;
  }
  // One filled text beats an empty or non-text value on the other side. With neither filled, the
  // stored value stays even when it is "" or null, and the incoming one is used only where nothing
  // is stored.
  if (s_ok) return *s;
  if (i_ok) return *i;
  if (s) return *s;
  if (i) return *i;
  return std::nullopt;
}

// The winner is returned as its original JSON value, so an integer stays an integer. Stored 5 with
// incoming 8 gives 8; a tie, or an incoming value that is no number, keeps the stored one. A
// stored value that is not a number counts as absent, so the incoming one is then taken whatever
// its kind.
std::optional<Json> pick_larger(const Json* s, const Json* i) {
  if (s && s->is_number()) {
    auto sv = as_f64(*s);
    auto iv = i ? as_f64(*i) : std::nullopt;
    if (iv && *iv > *sv) return *i;
    return *s;
  }
  if (i) return *i;
  return std::nullopt;
}

// I's members first, then S's over them, so S wins and shared names keep I's position.
std::optional<Json> object_union(const Json* s, const Json* i) {
  // Absent on both sides leaves the member out of the merged record; present on either side, even
  // as a non-object, yields an object, possibly empty. Stored {"a":1} with incoming {"b":2,"a":9}
  // gives {"b":2,"a":1}.
  if (!s && !i) return std::nullopt;
  Json out = (i && i->is_object()) ? *i : Json::object();
  if (s && s->is_object()) {
    for (auto it = s->begin(); it != s->end(); ++it) out[it.key()] = it.value();
  }
  return out;
}

// The larger amount of each day; days only the incoming record has come after the stored ones, in its order.
// Each day is found through an index: a lookup in the insertion-ordered object is linear, which made a
// year of days quadratic to merge.
Json merge_days(const Json* s, const Json* i) {
  // Starts from a copy of the stored days, so days the incoming record lacks keep their value
  // untouched.
  Json out = (s && s->is_object()) ? *s : Json::object();
  if (!i || !i->is_object()) return out;
  auto& members = out.get_ref<Json::object_t&>();
  // Room for every incoming day, so that the members, and the keys the index points into, never move.
  members.reserve(members.size() + i->size());
  // The keys are views of the texts held in `members`. A short std::string keeps its characters
  // inside itself, so a reallocation of `members` would leave these views dangling; the reserve
  // above has to come before the index is filled.
  std::unordered_map<std::string_view, size_t> index;
  index.reserve(members.size() + i->size());
  for (auto it = members.begin(); it != members.end(); ++it)
    index.emplace(it->first, static_cast<size_t>(it - members.begin()));
  for (auto it = i->begin(); it != i->end(); ++it) {
    // An amount that is not a number counts as 0: it still adds a day that is not stored yet, but
    // lowers no stored amount.
    const double amount = as_f64(it.value()).value_or(0.0);
    auto found = index.find(it.key());
    if (found == index.end()) {
      members.emplace_back(it.key(), amount);
      // The view is taken from the copy just placed in `members`, not from the incoming record's
      // key, so the whole index refers to one owner.
      index.emplace(members.back().first, members.size() - 1);
      continue;
    }
    Json& current = members.begin()[static_cast<std::ptrdiff_t>(found->second)].second;
    // Stored 30 and incoming 50 give 50, not 80, so importing the same document again changes
    // nothing. A stored value that is not a number is replaced by the incoming amount.
    auto have = as_f64(current);
    if (!have || amount > *have) current = amount;
  }
  return out;
}

// Keeps the order of first appearance, stored names before incoming ones, and drops everything
// that is not a text. ["A","B"] with ["B","C"] gives ["A","B","C"]. The result is an array even
// when neither side has one, so a merged record with this key always carries the member.
Json merge_aliases(const Json* s, const Json* i) {
  Json out = Json::array();
  std::set<std::string> seen;
  for (const Json* list : {s, i}) {
    if (!list || !list->is_array()) continue;
    for (const Json& v : *list) {
      const std::string* text = as_str(v);
      if (text && seen.insert(*text).second) out.push_back(*text);
    }
  }
  return out;
}

using GiftKey = std::pair<std::string, std::string>;

// The gift name is compared as it stands, without gift_entry_name, so two spellings that differ
// only in outer white space are two entries here.
GiftKey gift_key(const Json& entry) { return {str_or(entry, "day"), str_or(entry, "gift")}; }

// Entries of the same day and gift are one entry: the larger count and the larger amount, never the sum,
// so the same gifts arriving twice are not counted twice.
Json merge_gifts(const Json* s, const Json* i) {
  Json out = (s && s->is_array()) ? *s : Json::array();
  std::map<GiftKey, size_t> index;
  for (size_t k = 0; k < out.size(); ++k) index[gift_key(out[k])] = k;  // a later duplicate wins the key
  // Without an incoming list the stored one is returned as it is; duplicates already in it are not
  // folded together.
  if (!i || !i->is_array()) return out;
  for (const Json& entry : *i) {
    GiftKey key = gift_key(entry);
    auto found = entry.is_object() ? index.find(key) : index.end();
    // The index also holds positions of entries that are not objects, since both places that fill
    // it add every entry. The target must therefore be tested before its members are read and
    // assigned.
    if (found != index.end() && out[found->second].is_object()) {
      Json& target = out[found->second];
      // Count and amount are chosen separately, so the result can mix the two sides: stored n 3,
      // yuan 30 with incoming n 2, yuan 50 gives n 3, yuan 50. Other members of the incoming entry
      // are not carried over.
      for (const char* field : {"n", "yuan"}) {
        const Json* incoming = member(entry, field);
        auto value = incoming ? as_f64(*incoming) : std::nullopt;
        if (!value) continue;
        const Json* have = member(target, field);
        auto current = have ? as_f64(*have) : std::nullopt;
        if (!current || *value > *current) target[field] = *incoming;
      }
      continue;
    }
    // Not an object, or nothing to combine with: kept as it is (the record writer refuses a non-object).
    out.push_back(entry);
    // Indexing the appended entry lets a later incoming entry of the same day and gift combine
    // with it: two new entries with counts 2 and 5 end as one with 5.
    index[key] = out.size() - 1;
  }
  return out;
}

// Decides when a stored value may give way to an incoming one. Absent, null, 0, "", [] and {} are
// empty; false is a real answer and is not.
bool is_empty_value(const Json* v) {
  if (!v || v->is_null()) return true;
  if (v->is_boolean()) return false;
  // A number that has no double form falls back to 1.0 and so counts as filled, which keeps the
  // stored value.
  if (v->is_number()) return as_f64(*v).value_or(1.0) == 0.0;
  if (v->is_string()) return v->get_ref<const std::string&>().empty();
  if (v->is_array() || v->is_object()) return v->empty();
  return false;
}

// Picks the rule for one member by its name; an empty result means the merged record does not get
// the member at all. The named cases must stay ahead of the general rule at the end, which would
// otherwise let any non-empty stored value win.
std::optional<Json> merge_member(std::string_view key, const Json* s, const Json* i) {
  // Identity comes from the stored side alone. A caller therefore decides whose id, platform and
  // nick survive by the order in which it passes the two records.
  if (key == "id" || key == "platform" || key == "nick") {
    if (s) return *s;
    return std::nullopt;
  }
  if (key == "created" || key == "first_seen") return pick_date(s, i, true);
  if (key == "last_seen" || key == "last_gift" || key == "last_contact") return pick_date(s, i, false);
  if (key == "sessions" || key == "auto_yuan") return pick_larger(s, i);
  if (key == "done" || key == "snooze" || key == "extra") return object_union(s, i);
  if (key == "days") return merge_days(s, i);
  if (key == "aliases") return merge_aliases(s, i);
  if (key == "gifts") return merge_gifts(s, i);
  // The general rule: stored "" with incoming "x" gives "x", while stored "y" stays "y". The
  // incoming value is not tested for emptiness, so a null can take the place of a stored 0.
  if (is_empty_value(s) && i) return *i;
  if (s) return *s;
  return std::nullopt;
}

// ---- Import checks ----

// The format_version member as the message shows it: absent, or its JSON value with its kind.
std::string describe_member(const Json* v) {
  if (!v) return "缺少这一项";
  std::string kind;
  if (v->is_null()) kind = "空值";
  else if (v->is_boolean()) kind = "真假值";
  else if (v->is_number_integer()) kind = "整数";  // unsigned included
  else if (v->is_number_float()) kind = "小数";
  else if (v->is_string()) kind = "文本";
  else if (v->is_array()) kind = "列表";
  else kind = "对象";
  std::string shown = to_text(*v);
  // The value comes from the file and may be a whole nested object, so the message shows at most
  // 60 characters of it. Cutting by code points keeps a multi-byte character from being split.
  if (code_point_count(shown) > 60) shown = take_code_points(shown, 60) + "…";
  return shown + "（" + kind + "）";
}

// A written count equals the actual number only as a non-negative JSON integer of that value.
bool count_matches(const Json* written, int64_t actual) {
  // The kind is tested first because a conversion alone could accept a written 5.0; here 5 matches
  // 5 and 5.0 does not.
  if (!written || !written->is_number_integer()) return false;
  auto v = as_i64(*written);
  return v && *v == actual;
}

// A session row far beyond any real stream: a session that continues it would write tens of megabytes at
// each of its steps. Rows of this program come nowhere near these sizes.
Status check_session_size(const Json& entry, size_t index) {
  struct Limit {
    std::string_view member;
    size_t most;
    std::string_view what;
  };
  static constexpr Limit kLimits[] = {{"minutes", kSessionMinutesMost, "分钟"},
                                      {"givers", kSessionPeopleMost, "送礼的人"},
                                      {"chatters", kSessionPeopleMost, "聊天的人"}};
  for (const Limit& l : kLimits) {
    const Json* m = member(entry, l.member);
    // Exactly the limit still passes. A member that is missing or not an object is passed over
    // here; import_sessions is where a missing one is refused.
    if (m == nullptr || !m->is_object() || m->size() <= l.most) continue;
    return fail("第 " + std::to_string(index + 1) + " 场直播记了 " + std::to_string(m->size()) + " 个" +
                std::string(l.what) + "，超过 " + std::to_string(l.most) + " 个，不像真的直播，文件没有导入");
  }
  return {};
}

struct CountRow {
  std::string_view name;
  int64_t actual;
};

// Steps that can fail before the transaction; the document itself when it passes.
Result<Json> check_document(std::string_view text) {
  // Drops a UTF-8 byte order mark, which some editors put before the text and which is not part of
  // the JSON.
  if (text.size() > 2 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  auto parsed = parse_json(text);
  if (!parsed) return fail("文件不是合法的 JSON：" + parsed.error());
  Json doc = std::move(*parsed);
  if (!doc.is_object()) return fail("文件顶层不是对象");
  const std::string* format = get_str(doc, "format");
  if (!format || *format != kExportFormat) return fail("不是粉丝数据通用格式的文件（format 不对）");
  const Json* version = member(doc, "format_version");
  auto version_number = version ? as_i64(*version) : std::nullopt;
  if (!version_number || *version_number != kExportFormatVersion)
    return fail("格式版本不支持：" + describe_member(version));
  const Json* counts = get_object(doc, "counts");
  if (!counts) return fail("文件缺少 counts");
  const Json* fans = get_array(doc, "fans");
  if (!fans) return fail("文件缺少 fans 数组");
  const Json* seen = get_array(doc, "seen");
  if (!seen) return fail("文件缺少 seen 数组");
  // Gift entries have no list of their own in the document: the number is worked out from the fans
  // and the seen together and compared below like the list sizes.
  const int64_t gift_entries = count_gift_entries(*fans, *seen);
  const Json* contact_log = get_array(doc, "contact_log");
  if (!contact_log) return fail("文件缺少 contact_log 数组");
  const Json* sessions = get_array(doc, "sessions");
  if (!sessions) return fail("文件缺少 sessions 数组");
  // Runs over every session before anything is written, so one oversized row refuses the whole
  // file.
  for (size_t i = 0; i < sessions->size(); ++i) {
    if (auto sized = check_session_size((*sessions)[i], i); !sized) return fail(sized.error());
  }

  std::vector<CountRow> rows = {
      {"fans", static_cast<int64_t>(fans->size())},
      {"seen", static_cast<int64_t>(seen->size())},
      {"gift_entries", gift_entries},
      {"contact_log", static_cast<int64_t>(contact_log->size())},
      {"sessions", static_cast<int64_t>(sessions->size())},
  };
  // This list is optional, but once either the document or the counts mention it, both must agree.
  // A written count of 3 without a list is compared with 0 and refused; with neither present
  // nothing is checked.
  if (member(doc, "stream_boards") || member(*counts, "stream_boards")) {
    const Json* boards = get_array(doc, "stream_boards");
    rows.push_back({"stream_boards", boards ? static_cast<int64_t>(boards->size()) : 0});
  }
  // Collects every mismatch before failing, so a single message names all the lists that disagree
  // instead of the first one only.
  std::string lines;
  for (const auto& row : rows) {
    const Json* written = member(*counts, row.name);
    if (count_matches(written, row.actual)) continue;
    if (!lines.empty()) lines += "；";
    lines += std::string(row.name) + "：文件里写 " + (written ? to_text(*written) : std::string("null")) + "，实际 " +
             std::to_string(row.actual);
  }
  if (!lines.empty()) return fail("条数对不上，整份不导入：" + lines);
  // Only the presence of this list is required. It has no row above, so its length is not compared
  // with anything.
  if (!get_array(doc, "confirmed_days")) return fail("文件缺少 confirmed_days 数组");
  // The pointers taken above refer to members of `doc` and are of no use once it is handed out;
  // run_import looks the lists up again in the document it receives.
  return doc;
}

// ---- Import writes (inside the transaction) ----

// A text member, or NULL when it is anything else.
void bind_text_or_null(Stmt& st, int index, const Json& obj, std::string_view key) {
  // A number, an object or a missing member all become NULL. text_or_null sorts values the same
  // way, and the two must stay alike: one builds the key an entry is compared by, the other the
  // row that is written.
  if (const std::string* s = get_str(obj, key)) {
    st.bind(index, *s);
  } else {
    st.bind_null(index);
  }
}

// `extra` of confirmed days and stream boards: its compact JSON text when present (null gives "null").
void bind_json_or_null(Stmt& st, int index, const Json& obj, std::string_view key) {
  if (const Json* m = member(obj, key)) {
    st.bind(index, to_text(*m));
  } else {
    st.bind_null(index);
  }
}

Status import_settings(Db& db, const Json& doc) {
  const Json* settings = get_object(doc, "settings");
  // The settings are optional, and only the two names listed below are taken over; anything else
  // in the object is ignored.
  if (!settings) return {};
  for (const char* key : {"day_start_hour", "show_money"}) {
    const Json* value = member(*settings, key);
    if (!value) continue;
    // What counts is whether a row exists, not what it holds. A setting written here is stored as
    // JSON text, so the number 8 becomes "8".
    auto row = read_meta(db, key);
    if (!row) return fail(row.error());
    if (*row) continue;  // the streamer's own setting stays
    if (auto w = write_meta(db, key, to_text(*value)); !w) return w;
  }
  return {};
}

// Platform and normalised nick of an item, checked; the copy's nick becomes the normalised one.
Status take_identity(Json& copy, const std::string& label) {
  const std::string* platform = get_str(copy, "platform");
  if (!platform || platform->empty()) return fail(label + " 缺平台");
  // Emptiness is tested on the normalised nick, the form that is both looked up and stored.
  std::string nick = normalize_nick(str_or(copy, "nick"));
  if (nick.empty()) return fail(label + " 昵称是空的");
  // Adding a member may move the others, so `platform` must not be read after this assignment.
  // Callers likewise take their pointers into the record only after this function returns.
  copy["nick"] = std::move(nick);
  return {};
}

// What the import steps share. run_import sets `iid` before import_fans needs it for the
// snapshots, and import_fans fills `id_map` before import_contact_log reads it, so the order of
// the steps matters.
struct ImportRun {
  Db& db;
  RecordWriter writer;  // the whole import is one transaction, rolled back on any failure
  ImportReport report;
  int64_t iid = 0;
  std::unordered_map<std::string, std::string> id_map;  // document fan id -> id in the store
};

// Runs a statement prepared once for a whole list and leaves it as the cache hands statements out.
Status run_again(Stmt& st) {
  // The result is kept before the reset so that the run's own outcome is returned. The reset
  // allows the statement to run again, and clearing the bindings makes a parameter that is left
  // unbound next time NULL instead of the previous row's value.
  auto r = st.run();
  sqlite3_reset(st.raw());
  sqlite3_clear_bindings(st.raw());
  return r;
}

// The items are moved out of the document, which is not read again.
Status import_fans(ImportRun& run, Json& fans) {
  // Prepared at the first fan that has a snapshot and reused for the rest; a document without
  // snapshots prepares nothing.
  std::optional<Stmt> snapshot_insert;
  int64_t n = 0;
  for (Json& item : fans) {
    const std::string label = "fans 第 " + std::to_string(++n) + " 条";
    if (!item.is_object()) return fail(label + " 不是对象");
    Json copy = std::move(item);
    std::optional<Json> snapshot;
    // The snapshot is stored in a table of its own, so it is taken out before the copy is merged
    // or inserted as a fan. Its value is moved out first because erasing makes the iterator
    // invalid.
    if (auto it = copy.find("snapshot"); it != copy.end()) {
      snapshot = std::move(it.value());
      copy.erase(it);
    }
    if (auto r = take_identity(copy, label); !r) return r;
    const std::string* doc_id = get_str(copy, "id");
    if (!doc_id || doc_id->empty()) return fail(label + " 缺 id");
    // Copies, not pointers: the id in `copy` is overwritten further down, while the document's id
    // is still needed for the map at the end.
    const std::string document_id = *doc_id;
    const std::string platform = str_or(copy, "platform");
    const std::string nick = str_or(copy, "nick");

    // A person is recognised by platform and normalised nick, not by the document's id, which may
    // belong to somebody else in this store.
    auto found = find_fan_id(run.db, platform, nick);
    if (!found) return fail(found.error());
    std::string store_id;
    if (*found) {
      SealedFields sealed;
      auto stored = read_fan(run.db, **found, &sealed);
      if (!stored) return fail(stored.error());
      // The lookup gave an id but no record came back for it. The import stops here instead of
      // inserting a second fan under the same name.
      if (!*stored) return fail("库里的粉丝读不出来");
      // The stored record goes first, so its id and nick stay and the document's id survives only
      // as a key in `id_map`.
      Json merged = merge_person_records(**stored, copy, fan_merge_keys());
      if (auto w = run.writer.write_fan(merged, &sealed); !w) return w;
      store_id = **found;
      ++run.report.fans_merged;
    } else {
      // No fan has this platform and nick, so if the document's id exists in the store it belongs
      // to another person. Say the file calls X "f1" and the store calls Y "f1": X gets a fresh
      // id, Y is left alone, and the fan counts both as reassigned and as new.
      auto taken = fan_exists(run.db, document_id);
      if (!taken) return fail(taken.error());
      store_id = document_id;
      if (*taken) {
        auto fresh = new_fan_id(run.db, FanIdForm::clock_nanos);
        if (!fresh) return fail(fresh.error());
        store_id = std::move(*fresh);
        ++run.report.fans_reassigned;
      }
      copy["id"] = store_id;
      if (auto w = run.writer.insert_fan(copy); !w) return w;
      ++run.report.fans_new;
    }
    if (snapshot) {
      if (!snapshot_insert) {
        auto st = run.db.prepare("INSERT INTO import_snapshots (iid, fan_id, snapshot) VALUES (?1, ?2, ?3)");
        if (!st) return fail(st.error());
        snapshot_insert.emplace(std::move(*st));
      }
      // The snapshot is filed under the id the fan has in the store, which differs from the
      // document's after a merge or a reassignment.
      snapshot_insert->bind(1, run.iid).bind(2, store_id).bind(3, to_text(*snapshot));
      if (auto r = run_again(*snapshot_insert); !r) return r;
    }
    // Recorded for every fan, also when the id did not change. If the document uses one id twice,
    // the later fan takes the entry.
    run.id_map[document_id] = store_id;
  }
  return {};
}

// Goes the way of import_fans, but a seen person has no id in the document: platform and nick are
// the whole identity. The store's own key travels beside the record, and nothing is added to
// `id_map`.
Status import_seen(ImportRun& run, Json& seen) {
  int64_t n = 0;
  for (Json& item : seen) {
    const std::string label = "seen 第 " + std::to_string(++n) + " 条";
    if (!item.is_object()) return fail(label + " 不是对象");
    Json copy = std::move(item);
    if (auto r = take_identity(copy, label); !r) return r;
    auto found = find_seen_sid(run.db, str_or(copy, "platform"), str_or(copy, "nick"));
    if (!found) return fail(found.error());
    if (*found) {
      SealedFields sealed;
      auto stored = read_seen(run.db, **found, &sealed);
      if (!stored) return fail(stored.error());
      if (!*stored) return fail("库里的 seen 读不出来");
      Json merged = merge_person_records(**stored, copy, seen_merge_keys());
      if (auto w = run.writer.write_seen(**found, merged, &sealed); !w) return fail(w.error());
      ++run.report.seen_merged;
    } else {
      // Without a row key the record is written as a new person.
      if (auto w = run.writer.write_seen(std::nullopt, copy); !w) return fail(w.error());
      ++run.report.seen_new;
    }
  }
  return {};
}

// A contact row as "day = ?1 AND fan_id = ?2 AND how IS ?3 AND item IS ?4" compares it: the exact stored
// bytes, with NULL apart from every text.
using ContactKey = std::tuple<std::string, std::string, std::optional<std::string>, std::optional<std::string>>;

// Every stored contact row that a text (or, for how and item, NULL) can match. The table has no index on
// these columns, so asking the store once per entry read the whole table each time and made a large import
// quadratic; the rows are read once instead and the new ones added as they are written.
Result<std::set<ContactKey>> stored_contact_keys(Db& db) {
  auto st = db.prepare("SELECT day, fan_id, how, item FROM contact_log");
  if (!st) return fail(st.error());
  std::set<ContactKey> keys;
  for (;;) {
    // An empty row result marks the end of the table, and only then is the set returned; an error
    // on the way discards what was collected.
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return keys;
    sqlite3_stmt* raw = st->raw();
    auto bytes = [raw](int col) {
      // The text is fetched before its length, because sqlite3_column_bytes reports the size of
      // the form last asked for. Using that length keeps texts with embedded zero bytes whole.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, col));
      return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(raw, col))) : std::string();
    };
    // A value of another type (a blob) is equal to no text and IS no NULL.
    if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_TEXT) continue;
    std::optional<std::string> optional[2];
    bool comparable = true;
    for (int col = 2; col < 4; ++col) {
      // The type is read before the text is fetched, since SQLite leaves a column's reported type
      // undefined after a conversion.
      int type = st->column_type(col);
      if (type == SQLITE_TEXT)
        optional[col - 2] = bytes(col);
      else if (type != SQLITE_NULL)
        comparable = false;
    }
    if (comparable) keys.emplace(bytes(0), bytes(1), std::move(optional[0]), std::move(optional[1]));
  }
}

std::optional<std::string> text_or_null(const Json& obj, std::string_view key) {
  const std::string* s = get_str(obj, key);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

// Adds the contact entries that are not stored yet. It must run after import_fans, whose id map
// turns the document's fan ids into the store's.
Status import_contact_log(ImportRun& run, const Json& entries) {
  auto keys = stored_contact_keys(run.db);
  if (!keys) return fail(keys.error());
  std::optional<Stmt> insert;
  for (const Json& entry : entries) {
    const std::string* day = get_str(entry, "day");
    if (!day) return fail("contact_log 缺 day");
    const std::string* doc_fan_id = get_str(entry, "fan_id");
    if (!doc_fan_id) return fail("contact_log 缺 fan_id");
    std::string fan_id = *doc_fan_id;
    // The id is translated before the key is built; otherwise rows of merged or reassigned fans
    // would be compared, and written, under the wrong id. An id that no imported fan had is kept
    // as it stands.
    if (auto it = run.id_map.find(fan_id); it != run.id_map.end()) fan_id = it->second;
    ContactKey key{*day, fan_id, text_or_null(entry, "how"), text_or_null(entry, "item")};
    if (keys->contains(key)) continue;
    if (!insert) {
      auto st = run.db.prepare("INSERT INTO contact_log (day, fan_id, how, item) VALUES (?1, ?2, ?3, ?4)");
      if (!st) return fail(st.error());
      insert.emplace(std::move(*st));
    }
    insert->bind(1, *day).bind(2, fan_id);
    bind_text_or_null(*insert, 3, entry, "how");
    bind_text_or_null(*insert, 4, entry, "item");
    if (auto r = run_again(*insert); !r) return r;
    // Adding the new row to the set makes a repeat later in the same document count as stored.
    keys->insert(std::move(key));
    ++run.report.contact_log_new;
  }
  return {};
}

Status import_confirmed_days(ImportRun& run, const Json& entries) {
  for (const Json& entry : entries) {
    const std::string* day = get_str(entry, "day");
    if (!day) return fail("confirmed_days 缺 day");
    // A day that conflicts with a stored one is left as it is, so the stored `at` and `extra` win.
    auto st = run.db.prepare("INSERT OR IGNORE INTO confirmed_days (day, at, extra) VALUES (?1, ?2, ?3)");
    if (!st) return fail(st.error());
    st->bind(1, *day);
    bind_text_or_null(*st, 2, entry, "at");
    bind_json_or_null(*st, 3, entry, "extra");
    if (auto r = st->run(); !r) return r;
    // The change count of the insert is 1 for a new row and 0 for an ignored one, so it can be
    // added without a test.
    run.report.confirmed_days_new = sat_add(run.report.confirmed_days_new, run.db.changes());
  }
  return {};
}

Status import_sessions(ImportRun& run, const Json& entries) {
  static constexpr std::string_view kSql =
      "INSERT OR IGNORE INTO sessions (src_id, platform, start, \"end\", logged_in, minutes, givers, chatters, "
      "actions, extra) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
  // The order must follow the column list in the statement: these texts are bound from ?5 on by
  // their position in this array.
  static constexpr std::string_view kJsonMembers[] = {"logged_in", "minutes", "givers", "chatters", "actions", "extra"};
  for (const Json& entry : entries) {
    // Both times must be present as numbers; the zeros are only initial values and are never
    // stored in place of a missing time.
    double times[2] = {0, 0};
    int t = 0;
    for (std::string_view name : {std::string_view("start"), std::string_view("end")}) {
      const Json* m = member(entry, name);
      if (!m) return fail("sessions 缺 " + std::string(name));
      auto x = as_f64(*m);
      if (!x) return fail("sessions." + std::string(name) + " 不是数");
      times[t++] = *x;
    }
    const std::string* texts[2] = {nullptr, nullptr};
    t = 0;
    for (std::string_view name : {std::string_view("id"), std::string_view("platform")}) {
      const Json* m = member(entry, name);
      if (!m) return fail("sessions 缺 " + std::string(name));
      texts[t] = as_str(*m);
      if (!texts[t]) return fail("sessions." + std::string(name) + " 不是字符串");
      ++t;
    }
    // These six are stored as JSON text, so true becomes "true" and a JSON null becomes "null". A
    // member that is missing altogether fails the import.
    std::vector<std::string> json_texts;
    for (std::string_view name : kJsonMembers) {
      const Json* m = member(entry, name);
      if (!m) return fail("sessions 缺 " + std::string(name));
      json_texts.push_back(to_text(*m));
    }
    auto st = run.db.prepare(kSql);
    if (!st) return fail(st.error());
    st->bind(1, *texts[0]).bind(2, *texts[1]).bind(3, times[0]).bind(4, times[1]);
    // Index 0 goes to ?5 and index 5 to ?10, after the four values bound above.
    for (size_t k = 0; k < json_texts.size(); ++k) st->bind(5 + static_cast<int>(k), json_texts[k]);
    if (auto r = st->run(); !r) return r;
    // An ignored insert changes no row, which is how a session that is already stored is told from
    // a new one. Its members have been checked all the same, since the checks come before the
    // insert.
    if (run.db.changes() > 0) {
      ++run.report.sessions_new;
    } else {
      ++run.report.sessions_dup;
    }
  }
  return {};
}

Status import_stream_boards(ImportRun& run, const Json& entries) {
  for (const Json& entry : entries) {
    const std::string* day = get_str(entry, "day");
    if (!day) return fail("stream_boards 缺 day");
    const std::string* platform = get_str(entry, "platform");
    if (!platform) return fail("stream_boards 缺 platform");
    {
      // `at` may be NULL, and in SQL NULL = NULL is not true. IS makes an entry without a time
      // match a stored row without one, so importing it again adds no second row.
      auto st = run.db.prepare("SELECT seq FROM stream_boards WHERE day = ?1 AND platform = ?2 AND at IS ?3");
      if (!st) return fail(st.error());
      st->bind(1, *day).bind(2, *platform);
      bind_text_or_null(*st, 3, entry, "at");
      auto row = st->step();
      if (!row) return fail(row.error());
      if (*row) continue;  // already stored: the rest of the entry is not looked at
    }
    // Reached only for a board that is not stored yet, so a bad amount in an entry that is already
    // there does not stop the import.
    auto yuan = get_f64(entry, "yuan");
    if (!yuan) return fail("stream_boards.yuan 不是数");
    const Json* top = member(entry, "top");
    if (!top) return fail("stream_boards 缺 top");
    auto st = run.db.prepare(
        "INSERT INTO stream_boards (day, at, platform, yuan, top, extra) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!st) return fail(st.error());
    st->bind(1, *day);
    bind_text_or_null(*st, 2, entry, "at");
    st->bind(3, *platform).bind(4, *yuan).bind(5, to_text(*top));
    bind_json_or_null(*st, 6, entry, "extra");
    if (auto r = st->run(); !r) return r;
    ++run.report.stream_boards_new;
  }
  return {};
}

// A list of the document that check_document found there.
Json& checked_list(Json& doc, std::string_view key) { return *doc.find(key); }

// Checks the document, then does all writing in one transaction: settings, the import's own row,
// the people, the lists, and last the report. A return before the commit leaves none of it in the
// store.
Result<ImportReport> run_import(Db& db, std::string_view text, double now) {
  auto checked = check_document(text);
  if (!checked) return fail(checked.error());
  Json& doc = *checked;

  // An immediate transaction takes SQLite's write lock at the start, so no other connection can
  // change the store between the lookups and the writes based on them.
  Transaction tx(db, Transaction::Kind::immediate);
  if (!tx.started()) return fail(tx.started().error());
  ImportRun run{db, RecordWriter(db), {}, 0, {}};

  if (auto r = import_settings(db, doc); !r) return fail(r.error());
  {
    const Json* source = member(doc, "source");
    // Inserted before the people because their snapshots refer to this row's number. The report is
    // not known yet; an empty object stands in for it until the update at the end.
    auto st = db.prepare("INSERT INTO imports (at, source, counts, report) VALUES (?1, ?2, ?3, '{}')");
    if (!st) return fail(st.error());
    st->bind(1, now).bind(2, source ? to_text(*source) : std::string("null")).bind(3, to_text(*member(doc, "counts")));
    if (auto r = st->run(); !r) return fail(r.error());
    // Read straight after the insert, since every later insert on this connection replaces the
    // value.
    run.iid = db.last_insert_rowid();
  }
  if (auto r = import_fans(run, checked_list(doc, "fans")); !r) return fail(r.error());
  if (auto r = import_seen(run, checked_list(doc, "seen")); !r) return fail(r.error());
  if (auto r = import_contact_log(run, *get_array(doc, "contact_log")); !r) return fail(r.error());
  if (auto r = import_confirmed_days(run, *get_array(doc, "confirmed_days")); !r) return fail(r.error());
  if (auto r = import_sessions(run, *get_array(doc, "sessions")); !r) return fail(r.error());
  // check_document allows this list to be missing, so here its absence means there is nothing to
  // do.
  if (const Json* boards = get_array(doc, "stream_boards")) {
    if (auto r = import_stream_boards(run, *boards); !r) return fail(r.error());
  }
  {
    auto st = db.prepare("UPDATE imports SET report = ?1 WHERE iid = ?2");
    if (!st) return fail(st.error());
    st->bind(1, to_text(run.report.to_json())).bind(2, run.iid);
    if (auto r = st->run(); !r) return fail(r.error());
  }
  if (auto r = tx.commit(); !r) return fail(r.error());
  return run.report;
}

// ---- Joining two fans ----

double amount_or_zero(const Json& obj, std::string_view key) {
  auto x = get_f64(obj, key);
  return x.value_or(0.0);
}

Result<Json> run_merge_fans(Db& db, std::string_view keep_id, std::string_view other_id) {
  // With equal ids the record would be added to itself and its money doubled.
  if (keep_id == other_id) return fail("不能和自己合并");
  Transaction tx(db, Transaction::Kind::immediate);
  if (!tx.started()) return fail(tx.started().error());
  auto keep = read_fan(db, keep_id);
  if (!keep) return fail(keep.error());
  if (!*keep) return fail("要保留的人不存在");
  auto other = read_fan(db, other_id);
  if (!other) return fail(other.error());
  if (!*other) return fail("要并进来的人不存在");
  // The two records stay unchanged while `merged` is built. The sums below must read from them:
  // `merged` already holds the larger of the two values for some of these members.
  const Json& k = **keep;
  const Json& o = **other;

  // Gives the result for everything not set again below, such as dates and gifts. The kept fan
  // goes first, so its id, platform and nick survive.
  Json merged = merge_person_records(k, o, fan_merge_keys());
  // Two fans are two people's worth of history under one name, so unlike an import their money and visits
  // add up.
  Json days = get_object(k, "days") ? *get_object(k, "days") : Json::object();
  if (const Json* other_days = get_object(o, "days")) {
    for (auto it = other_days->begin(); it != other_days->end(); ++it) {
      // A day only the other fan has counts 0 on this side and is added at the end; a shared day
      // with 12.50 and 7.25 becomes 19.75.
      const double mine = amount_or_zero(days, it.key());
      const double theirs = as_f64(it.value()).value_or(0.0);
      days[it.key()] = round_cents(mine + theirs);
    }
  }
  merged["days"] = std::move(days);
  for (const char* key : {"auto_yuan", "manual_yuan"})
    merged[key] = round_cents(amount_or_zero(k, key) + amount_or_zero(o, key));
  // 4 and 3 visits become 7, replacing the larger-of-two value from the merge. The addition
  // saturates instead of overflowing.
  merged["sessions"] = sat_add(get_i64(k, "sessions").value_or(0), get_i64(o, "sessions").value_or(0));
  // The merge has already joined both alias lists. What is still missing is the other fan's
  // current nick, which would otherwise be lost with that record.
  Json aliases = get_array(merged, "aliases") ? *get_array(merged, "aliases") : Json::array();
  const Json other_nick = member_or_null(o, "nick");
  const Json* keep_nick = member(k, "nick");
  // The nick is not added when the kept fan bears it too, as one person on two platforms may, or
  // when it is already among the aliases.
  bool known = keep_nick && *keep_nick == other_nick;
  for (const Json& a : aliases) known = known || a == other_nick;
  if (!known) aliases.push_back(other_nick);
  merged["aliases"] = std::move(aliases);

  if (auto r = delete_fan(db, other_id); !r) return fail(r.error());
  if (auto r = write_fan(db, merged); !r) return fail(r.error());
  {
    // Moves the other fan's contact history to the kept id; left alone, those rows would name a
    // fan that has been deleted.
    auto st = db.prepare("UPDATE contact_log SET fan_id = ?1 WHERE fan_id = ?2");
    if (!st) return fail(st.error());
    st->bind(1, keep_id).bind(2, other_id);
    if (auto r = st->run(); !r) return fail(r.error());
  }
  // The caller gets the record as the store gives it back, not the one assembled above. Reading it
  // before the commit means a failed read undoes the join as well.
  auto stored = read_fan(db, keep_id);
  if (!stored) return fail(stored.error());
  if (!*stored) return fail("要保留的人不存在");
  if (auto r = tx.commit(); !r) return fail(r.error());
  return std::move(**stored);
}

}  // namespace

// This object is both what the caller can show and the text run_import stores in the import's row.
// A fan that was given a fresh id appears in "fans_reassigned" and in "fans_new", so the fan
// numbers do not add up to the list's length.
Json ImportReport::to_json() const {
  Json out = Json::object();
  out["fans_new"] = fans_new;
  out["fans_merged"] = fans_merged;
  out["fans_reassigned"] = fans_reassigned;
  out["seen_new"] = seen_new;
  out["seen_merged"] = seen_merged;
  out["contact_log_new"] = contact_log_new;
  out["confirmed_days_new"] = confirmed_days_new;
  out["sessions_new"] = sessions_new;
  out["sessions_dup"] = sessions_dup;
  out["stream_boards_new"] = stream_boards_new;
  return out;
}

std::span<const std::string_view> fan_merge_keys() {
  // Built at the first call and kept for the life of the process, so the returned span stays valid
  // for every caller.
  static const auto keys = merge_keys(std::array<std::string_view, 3>{"id", "platform", "nick"}, FAN_COLUMNS);
  return keys;
}

std::span<const std::string_view> seen_merge_keys() {
  // As for fans but without "id", so a merged seen record never carries one, even if the incoming
  // record does.
  static const auto keys = merge_keys(std::array<std::string_view, 2>{"platform", "nick"}, SEEN_COLUMNS);
  return keys;
}

// Merges member by member and changes neither input. Only names in `keys` reach the result: a
// member outside the list is dropped, whichever record it came from.
Json merge_person_records(const Json& stored, const Json& incoming, std::span<const std::string_view> keys) {
  Json out = Json::object();
  for (std::string_view key : keys) {
    if (auto value = merge_member(key, member(stored, key), member(incoming, key))) out[std::string(key)] = std::move(*value);
  }
  return out;
}

Result<ImportReport> import_document(Db& db, std::string_view text, double now) {
  // Turns an exception, such as a JSON type error or a failed allocation, into an ordinary error
  // text, so callers have one kind of failure to handle.
  try {
    return run_import(db, text, now);
  } catch (const std::exception& e) {  // the transaction was rolled back while unwinding
    return fail(std::string("导入出错了：") + e.what());
  }
}

Result<Json> merge_fans(Db& db, std::string_view keep_id, std::string_view other_id) {
  // The transaction lives inside run_merge_fans, so by the time the exception is caught here it
  // has already been rolled back and both fans are as they were.
  try {
    return run_merge_fans(db, keep_id, other_id);
  } catch (const std::exception& e) {
    return fail(std::string("合并出错了：") + e.what());
  }
}

}  // namespace qw::core
