// The fan record methods and the save of one fan. Runs on the worker of one call with the database lock
// held by the dispatcher; reads arguments and stored records only through the checking accessors.
#include "qw-app/methods/areas/fans.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

#include "qw-app/methods/dispatch.h"
#include "qw-app/methods/record_cache.h"
#include "qw-app/methods/state.h"
#include "qw-core/db.h"
#include "qw-app/methods/settings.h"
#include "qw-core/clock.h"
#include "qw-core/date.h"
#include "qw-core/fan_id.h"
#include "qw-core/gifts.h"
#include "qw-core/import.h"
#include "qw-core/num.h"
#include "qw-core/records.h"
#include "qw-core/rules.h"
#include "qw-core/text.h"

namespace qw::app {

// The whitelist for `patch` in save_fan; names outside it are skipped without an error. So
// `platform` and `nick` count only when a fan is created, and `manual_month_day` is read only
// alongside `manual_month`.
const std::array<std::string_view, 27> PATCH_FIELDS = {
    "call",        "birthday",  "tags",         "note",        "taboo",      "kind",      "need",
    "contact",     "song",      "real_name",    "gender",      "age",        "region",    "job",
    "company",     "badge_level", "in_group",   "admin_role",  "gift_pref",  "fans_club", "wealth_level",
    "wealth_name", "first_known", "manual_yuan", "manual_note", "aliases",   "manual_month",
};

namespace {

constexpr std::string_view kNoSuchFan = "没有这个人";

// --- the fan detail ------------------------------------------------------------------------------------

// A column that must hold text, or may also be NULL; nothing when the stored value is of another type.
std::optional<Json> text_column(const core::Stmt& st, int col, bool nullable) {
  // An empty optional means the stored type is wrong, while a JSON null means an allowed NULL. The
  // caller has to keep the two apart.
  const int type = st.column_type(col);
  if (type == SQLITE_NULL && nullable) return Json(nullptr);
  if (type != SQLITE_TEXT) return std::nullopt;
  return Json(st.column_text(col));
}

// One contact row {day, how, item}, or nothing for a row whose columns do not hold what they should.
std::optional<Json> contact_row_json(const core::Stmt& st) {
  auto day = text_column(st, 0, false);
  auto how = text_column(st, 1, true);
  auto item = text_column(st, 2, true);
  // Only `day` is required; `how` and `item` may be NULL and then show as null. One column of a
  // wrong type drops the whole row.
  if (!day || !how || !item) return std::nullopt;
  Json row = Json::object();
  row["day"] = std::move(*day);
  row["how"] = std::move(*how);
  row["item"] = std::move(*item);
  return row;
}

// --- list rows and their orders ------------------------------------------------------------------------

constexpr std::array<std::string_view, 11> kRowMembers = {
    "id", "nick", "call", "platform", "tags", "kind", "need", "sessions", "last_seen", "birthday", "note",
};
// The members that free-text search looks through. A new searchable field is added here and
// nowhere else in the list code.
constexpr std::array<std::string_view, 6> kSearchMembers = {"nick", "call", "note", "aliases", "tags", "real_name"};
// The order matters: list_fans adds to counts[0] directly, so "all" must stay first. The next four
// names are values of `tier`, the last two of `risk`.
constexpr std::array<std::string_view, 7> kCountNames = {"all", "S", "A", "B", "C", "warning", "lost"};

double number_or_minus_one(const Json& row, std::string_view key) {
  const Json* v = member(row, key);
  // A missing or non-numeric value becomes -1, which puts it behind every real amount or day count
  // of 0 or more when the larger comes first.
  if (v == nullptr) return -1;
  return as_f64(*v).value_or(-1);
}

// -1, 0 or 1 for a before, equal to, after b by last_seen (later first, non-texts last).
int last_seen_order(const FanSortKey& a, const FanSortKey& b) {
  if (a.has_last_seen && b.has_last_seen) {
    // Comparing bytes gives date order for YYYY-MM-DD texts: "2026-05-20" compares greater than
    // "2026-05-03", so the result is -1 and the later date goes first.
    const int c = a.last_seen.compare(b.last_seen);  // byte order
    return c > 0 ? -1 : c < 0 ? 1 : 0;
  }
  if (a.has_last_seen) return -1;
  if (b.has_last_seen) return 1;
  return 0;
}

}  // namespace

FanSortKey fan_sort_key(const Json& row) {
  FanSortKey k;
  // Group 0: a tier text found in "CBAS" (rank = its position); group 1: another text; group 2: no text.
  if (const std::string* t = get_str(row, "tier")) {
    // The position is the rank: "C" is 0, "B" 1, "A" 2 and "S" 3. A letter outside the four, such
    // as "D", goes to group 1 with rank 0.
    const size_t pos = std::string_view("CBAS").find(*t);
    k.tier_group = pos == std::string_view::npos ? 1 : 0;
    k.tier_rank = pos == std::string_view::npos ? 0 : pos;
  } else {
    k.tier_group = 2;
  }
  k.month_yuan = number_or_minus_one(row, "month_yuan");
  // Someone without a known last visit gets -1 here and so ends up at the bottom of the "cold"
  // order, not at the top.
  k.days_since_seen = number_or_minus_one(row, "days_since_seen");
  k.total_yuan = number_or_minus_one(row, "total_yuan");
  if (const std::string* seen = get_str(row, "last_seen")) {
    k.has_last_seen = true;
    k.last_seen = *seen;
  }
  return k;
}

// An empty or unknown sort name falls back to the tier order instead of being refused, so a
// request without `sort` is valid.
FanOrder fan_order_of(std::string_view sort) {
  if (sort == "recent") return FanOrder::recent;
  if (sort == "cold") return FanOrder::cold;
  if (sort == "total") return FanOrder::total;
  return FanOrder::tier;
}

bool fan_sorts_before(FanOrder order, const FanSortKey& a, const FanSortKey& b) {
  switch (order) {
    case FanOrder::recent: return last_seen_order(a, b) < 0;
    // The arguments are swapped to get a descending order: the fan away for 40 days comes before
    // the one away for 3. The `total` case does the same with money.
    case FanOrder::cold: return total_order_less(b.days_since_seen, a.days_since_seen);
    case FanOrder::total: return total_order_less(b.total_yuan, a.total_yuan);
    case FanOrder::tier: break;
  }
  // Smaller groups come first but larger ranks come first, which gives S, A, B, C, then other tier
  // texts, then fans without a tier. Equal tiers are decided by this month's money, and equal
  // money by the later visit.
  if (a.tier_group != b.tier_group) return a.tier_group < b.tier_group;
  if (a.tier_rank != b.tier_rank) return a.tier_rank > b.tier_rank;
  const int money = total_order_cmp(a.month_yuan, b.month_yuan);
  if (money != 0) return money > 0;
  return last_seen_order(a, b) < 0;
}

bool cmp_fans_by_tier(const Json& a, const Json& b) {
  // Builds both keys on every call, which suits single comparisons. For whole lists sort_fan_rows
  // builds each key once.
  return fan_sorts_before(FanOrder::tier, fan_sort_key(a), fan_sort_key(b));
}

bool cmp_fans_by_last_seen(const Json& a, const Json& b) {
  return fan_sorts_before(FanOrder::recent, fan_sort_key(a), fan_sort_key(b));
}

// The larger number comes first, as in the `cold` and `total` orders, but for whichever member
// `key` names.
bool cmp_fans_by_number(const Json& a, const Json& b, std::string_view key) {
  return total_order_less(number_or_minus_one(b, key), number_or_minus_one(a, key));
}

void sort_fan_rows(std::vector<Json>& rows, std::string_view sort) {
  const FanOrder order = fan_order_of(sort);
  std::vector<std::pair<FanSortKey, Json>> keyed;
  keyed.reserve(rows.size());
  for (Json& row : rows) {
    // The key is built in a statement of its own because the row is moved from in the next one,
    // and a key read from a moved row would be empty.
    FanSortKey key = fan_sort_key(row);
    keyed.emplace_back(std::move(key), std::move(row));
  }
  // The stable sort leaves equal fans in the order they arrived, so the same records give the same
  // list on each request.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [order](const auto& a, const auto& b) { return fan_sorts_before(order, a.first, b.first); });
  // Every row was moved into `keyed`, so each slot of `rows` is filled again here; the size does
  // not change.
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = std::move(keyed[i].second);
}

std::string fan_search_text(const Json& fan) {
  std::string joined;
  // Lowercased with the same function as the query in fan_list_filter, which is what makes the
  // search ignore case. A change to one side needs the same change on the other.
  for (std::string_view key : kSearchMembers) joined += lower_full(to_text(member_or_null(fan, key)));
  return joined;
}

Json fan_list_row(const Json& fan, const Json& view) {
  Json row = Json::object();
  for (std::string_view key : kRowMembers) row[std::string(key)] = member_or_null(fan, key);
  // View members are written after the record's own, so a derived value wins where both have the
  // same name.
  for (auto it = view.begin(); it != view.end(); ++it) row[it.key()] = it.value();
  return row;
}

FanListFilter fan_list_filter(const Json& args) {
  // A query of blanks only becomes empty after trimming, and list_fans treats an empty filter as
  // no filter.
  return FanListFilter{.q = lower_full(trim_ws(optional_str_arg(args, "q"))),
                       .tier = optional_str_arg(args, "tier"),
                       .risk = optional_str_arg(args, "risk"),
                       .platform = optional_str_arg(args, "platform"),
                       .order = fan_order_of(optional_str_arg(args, "sort"))};
}

// There is no bounds check: `i` must be below 7, the number of count names.
std::string_view fan_count_name(size_t i) { return kCountNames[i]; }

CallResult list_fans(core::Db& db, const core::RulesConfig& rules, int64_t today, const Json& args) {
  const FanListFilter filter = fan_list_filter(args);

  std::array<uint64_t, kCountNames.size()> counts{};
  auto count = [&](const Json& row, std::string_view key) {
    const std::string* v = get_str(row, key);
    // A missing or non-text member gives an empty name, which matches none of the counters. Such a
    // fan is still counted under "all".
    const std::string_view name = v ? std::string_view(*v) : std::string_view();
    for (size_t i = 0; i < kCountNames.size(); ++i) {
      if (kCountNames[i] == name) ++counts[i];
    }
  };

  std::vector<Json> rows;
  auto read = core::for_each_fan(db, [&](Json& rec) -> Status {
    Json row = fan_list_row(rec, core::derive_fan_view(rules, rec, today));
    // Platform and search are applied before counting, tier and risk after it. With 10 fans
    // matching the search, 3 of them in tier A, a request for tier A returns 3 rows while the
    // counts still say 10 for "all" and 3 for "A". Moving the tier or risk check up would make the
    // other counts drop to the chosen subset.
    if (!filter.platform.empty()) {
      const std::string* p = get_str(row, "platform");
      if (p == nullptr || *p != filter.platform) return {};
    }
    // The search runs on the stored record, not on the row, because `aliases` and `real_name` are
    // not among the row's own members.
    if (!filter.q.empty() && fan_search_text(rec).find(filter.q) == std::string::npos) return {};
    ++counts[0];
    count(row, "tier");
    count(row, "risk");
    if (!filter.tier.empty() && str_or(row, "tier") != filter.tier) return {};
    if (!filter.risk.empty() && str_or(row, "risk") != filter.risk) return {};
    rows.push_back(std::move(row));
    return {};
  }, "读不出");
  if (!read) return fail(read.error());

  sort_fan_rows(rows, optional_str_arg(args, "sort"));
  Json counts_json = Json::object();
  for (size_t i = 0; i < kCountNames.size(); ++i) counts_json[std::string(kCountNames[i])] = counts[i];
  Json reply = Json::object();
  reply["rows"] = Json::array();
  for (Json& row : rows) reply["rows"].push_back(std::move(row));
  reply["counts"] = std::move(counts_json);
  return reply;
}

CallResult get_fan_detail(core::Db& db, const core::RulesConfig& rules, int64_t today, std::string_view id) {
  auto fan = core::read_fan(db, id);
  if (!fan) return fail(fan.error());
  // Two failures are told apart: the outer result is a store error, the empty inner value means
  // that no fan has this id.
  if (!*fan) return fail(std::string(kNoSuchFan));
  Json view = core::derive_fan_view(rules, **fan, today);

  auto st = db.prepare("SELECT day, how, item FROM contact_log WHERE fan_id = ?1 ORDER BY seq DESC LIMIT 50");
  if (!st) return fail(st.error());
  st->bind(1, id);
  Json contacts = Json::array();
  for (bool first = true;; first = false) {
    auto row = st->step();
    // A failed bind only shows at the first step and is the caller's to know; a store that fails later in
    // the list ends it with what was gathered.
    if (!row) {
      if (first) return fail(row.error());
      break;
    }
    if (!*row) break;
    // A row with a wrongly typed column is left out and the loop goes on, so the reply may hold
    // fewer than 50 contacts even when more are stored.
    if (auto contact = contact_row_json(*st)) contacts.push_back(std::move(*contact));
  }

  Json reply = Json::object();
  reply["fan"] = std::move(**fan);
  reply["view"] = std::move(view);
  reply["contact_log"] = std::move(contacts);
  return reply;
}

// --- saving a fan --------------------------------------------------------------------------------------

std::vector<std::string> split_list_text(std::string_view text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  size_t pos = 0;
  auto cut = [&](size_t sep_len) {
    // Takes the text from the end of the last separator up to `pos`. Separators in a row therefore
    // give empty pieces: "a, b" becomes "a", "" and "b". clean_list drops the empty ones.
    pieces.emplace_back(trim_ws(text.substr(start, pos - start)));
    pos += sep_len;
    start = pos;
  };
  while (pos < text.size()) {
    const std::string_view rest = text.substr(pos);
    if (rest.front() == ',' || rest.front() == ' ') {
      cut(1);
    } else if (rest.starts_with("，") || rest.starts_with("、")) {
      // Both full-width separators take three bytes in UTF-8. The step must match that length, or
      // the next piece would begin in the middle of a character.
      cut(3);
    } else {
      ++pos;
    }
  }
  pieces.emplace_back(trim_ws(text.substr(start)));
  return pieces;
}

std::vector<uint32_t> next_number_in_text(std::string_view text) {
  std::vector<uint32_t> numbers;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    uint64_t value = 0;
    bool fits = true;
    // Digits are consumed even after the value stops fitting, so an oversized run is dropped as a
    // whole and its tail is not read as another number. `value` cannot overflow, since adding
    // stops as soon as it passes the 32-bit limit.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (fits) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        if (value > std::numeric_limits<uint32_t>::max()) fits = false;
      }
    }
    if (fits) numbers.push_back(static_cast<uint32_t>(value));
  }
  return numbers;
}

Result<std::string> clean_birthday(std::string_view raw) {
  const std::string text(trim_ws(raw));
  if (text.empty()) return std::string();
  const std::string unreadable = "生日认不出来：" + text + "（写成 5-20 这样）";
  // Only the digit runs count, whatever stands between them: "5-20" and "5月20日" both give 5 and
  // 20.
  const std::vector<uint32_t> nums = next_number_in_text(text);
  std::optional<uint32_t> year;
  uint32_t month = 0;
  uint32_t day = 0;
  switch (nums.size()) {
    case 1:
      // A single number is read as month and day together: 520 gives 520 / 100 = 5 and 520 % 100 =
      // 20. The limits only rule out numbers that cannot be a date; one like 1199 passes here and
      // is refused by the date test below.
      if (nums[0] < 101 || nums[0] > 1231) return fail(unreadable);
      month = nums[0] / 100;
      day = nums[0] % 100;
      break;
    case 2:
      month = nums[0];
      day = nums[1];
      break;
    case 3:
      // With three numbers the first must be the year, so "98-5-20" is refused instead of being
      // guessed at.
      if (nums[0] <= 1900) return fail(unreadable);
      year = nums[0];
      month = nums[1];
      day = nums[2];
      break;
    default:
      return fail(unreadable);
  }
  // The test date must be exactly YYYY-MM-DD: a month or day of three or more digits ("5-123") would
  // otherwise pass on its first two and be kept as a birthday that no reminder can read.
  char buf[40];
  // 2000 stands in for a missing year because it is a leap year, so "2-29" passes as a birthday.
  // The buffer holds even three ten-digit numbers with their dashes.
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", static_cast<unsigned>(year.value_or(2000)),
                static_cast<unsigned>(month), static_cast<unsigned>(day));
  const std::string probe = buf;
  if (probe.size() != 10 || !core::parse_day(probe)) return fail("没有这一天：" + text);
  if (year) return probe;
  return probe.substr(5);
}

namespace {

// tags and aliases: the pieces of a text or the text elements of a list, without empty pieces, pieces
// holding '|' and repeats.
Json clean_list(const Json& value) {
  std::vector<std::string> pieces;
  if (const std::string* s = as_str(value)) {
    pieces = split_list_text(*s);
  } else if (value.is_array()) {
    // List elements are trimmed but not split, so a tag sent in a list may contain a space or a
    // comma. Elements that are not text are skipped.
    for (const Json& element : value) {
      if (const std::string* e = as_str(element)) pieces.emplace_back(trim_ws(*e));
    }
  }
  std::vector<std::string> kept;
  for (std::string& piece : pieces) {
    if (piece.empty() || piece.find('|') != std::string::npos) continue;
    // The first occurrence stays and the order is kept: "vip,new vip" gives "vip" and "new". A
    // value that is neither text nor a list ends up as an empty list.
    if (std::find(kept.begin(), kept.end(), piece) != kept.end()) continue;
    kept.push_back(std::move(piece));
  }
  Json list = Json::array();
  for (std::string& piece : kept) list.push_back(std::move(piece));
  return list;
}

// A number as sent, or a text holding a decimal number; anything else (an unreadable text too) is 0.
double amount_of(const Json& value) {
  if (auto x = as_f64(value)) return *x;
  if (const std::string* s = as_str(value)) return parse_decimal_f64(trim_ws(*s)).value_or(0);
  return 0;
}

// Also false for NaN.
bool amount_in_range(double x) { return x >= 0 && x <= 10000000; }

std::string trimmed_text(const Json& value) {
  // Anything that is not text counts as empty, so a null or a number sent for `birthday` or
  // `first_known` clears that field.
  const std::string* s = as_str(value);
  return s ? std::string(trim_ws(*s)) : std::string();
}

Status apply_manual_month(Json& fan, const Json& patch, const Json& value, int64_t today) {
  const double amount = amount_of(value);
  if (!amount_in_range(amount)) return fail("最近一个月送了多少，填个合理的数");
  const double rounded = round_cents(amount);
  Json& extra = fan["extra"];
  if (!extra.is_object()) extra = Json::object();
  // Checked after rounding, so an amount that rounds to 0 also clears the entry. Amount and day
  // are erased together, since the day has no meaning alone.
  if (rounded <= 0) {
    extra.erase("manual_month");
    extra.erase("manual_month_day");
    return {};
  }
  // Saving the same amount again leaves the stored day alone. Otherwise each save of an unrelated
  // field that sends this one along would move the amount to today. A new `manual_month_day` is
  // not looked at in that case either.
  if (auto stored = get_f64(extra, "manual_month"); stored && *stored == rounded) return {};
  int64_t day = today;
  if (const std::string* given = get_str(patch, "manual_month_day")) {
    // The given day counts only if it is at most 89 days back and not in the future. An unreadable
    // or out-of-range day falls back to today without an error.
    if (auto d = core::parse_day(*given); d && today - 90 < *d && *d <= today) day = *d;
  }
  extra["manual_month"] = rounded;
  extra["manual_month_day"] = core::format_day(day);
  return {};
}

// Applies one PATCH_FIELDS member to the record, or its refusal.
Status apply_patch_member(Json& fan, const Json& patch, const std::string& name, const Json& value,
                          int64_t today) {
  // The fields with their own format are handled first, so the null and text branches below see
  // only the plain ones. A null therefore gives an empty list for `tags` and 0 for `manual_yuan`,
  // not an empty text.
  if (name == "tags" || name == "aliases") {
    fan[name] = clean_list(value);
  } else if (name == "birthday") {
    auto birthday = clean_birthday(trimmed_text(value));
    if (!birthday) return fail(birthday.error());
    fan[name] = std::move(*birthday);
  } else if (name == "first_known") {
    std::string text = trimmed_text(value);
    if (!text.empty() && !core::parse_day(text)) return fail("认识时间写成 2026-05-20 这样");
    fan[name] = std::move(text);
  } else if (name == "manual_yuan") {
    const double amount = amount_of(value);
    if (!amount_in_range(amount)) return fail("入档前累计不对");
    fan[name] = round_cents(amount);
  } else if (name == "manual_month") {
    return apply_manual_month(fan, patch, value, today);
  } else if (value.is_null()) {
    fan[name] = "";
  } else if (const std::string* s = as_str(value)) {
    fan[name] = std::string(trim_ws(*s));
  } else {
    fan[name] = value;  // write_fan refuses what does not suit the column
  }
  return {};
}

bool is_patch_field(std::string_view name) {
  return std::find(PATCH_FIELDS.begin(), PATCH_FIELDS.end(), name) != PATCH_FIELDS.end();
}

bool is_platform_key(std::string_view key) {
  return std::any_of(PLATFORM_NAMES.begin(), PLATFORM_NAMES.end(),
                     [key](const PlatformName& p) { return p.key == key; });
}

// A new, unsaved fan from the patch's platform and nick.
Result<Json> new_fan_from_patch(core::Db& db, const Json& patch, int64_t today) {
  const std::string platform = trimmed_text(member_or_null(patch, "platform"));
  if (!is_platform_key(platform)) return fail("先选平台");
  // The nick is normalized before the lookup and stored in that same form, so spellings that
  // normalize alike are found as the same person.
  const std::string nick = core::normalize_nick(str_or(patch, "nick"));
  if (nick.empty()) return fail("昵称不能空");
  // The same nick may exist on another platform; only the pair of platform and nick has to be new.
  // The refusal names the id already in use.
  auto existing = core::find_fan_id(db, platform, nick);
  if (!existing) return fail(existing.error());
  if (*existing) return fail("这个人已经在档案里了（" + **existing + "）");
  auto id = core::new_fan_id(db, core::FanIdForm::clock_micros);
  if (!id) return fail(id.error());
  return core::new_fan_record(*id, platform, nick, core::format_day(today));
}

}  // namespace

CallResult save_fan(core::Db& db, const core::RulesConfig& rules, int64_t today, const Json& args) {
  const Json* patch = get_object(args, "patch");
  if (patch == nullptr) return fail("缺参数 patch");

  Json fan;
  const std::string* id = get_str(args, "id");
  // A missing, non-text or empty id means a new fan. An id that is given but not found is an error
  // and does not create one.
  const bool is_new = id == nullptr || id->empty();
  if (!is_new) {
    auto stored = core::read_fan(db, *id);
    if (!stored) return fail(stored.error());
    if (!*stored) return fail(std::string(kNoSuchFan));
    fan = std::move(**stored);
  } else {
    auto fresh = new_fan_from_patch(db, *patch, today);
    if (!fresh) return fail(fresh.error());
    fan = std::move(*fresh);
  }

  // All changes go to the record in memory first. One refused member ends the save before anything
  // is written, so a patch is applied in full or not at all.
  for (auto it = patch->begin(); it != patch->end(); ++it) {
    if (!is_patch_field(it.key())) continue;
    auto applied = apply_patch_member(fan, *patch, it.key(), it.value(), today);
    if (!applied) return fail(applied.error());
  }

  auto written = is_new ? core::insert_fan(db, fan) : core::write_fan(db, fan);
  if (!written) return fail(written.error());
  // The reply is read back from the store, so the page gets what was saved, with the view derived
  // from it.
  return get_fan_detail(db, rules, today, str_or(fan, "id"));
}

namespace {

// --- the methods ---------------------------------------------------------------------------------------

constexpr std::array<std::string_view, 10> kSeenCopyMembers = {
    "platform", "nick", "uid", "first_seen", "last_seen", "last_gift", "sessions", "auto_yuan", "days", "gifts",
};

// Removes the fan and, unless that person is already among the people seen, keeps a hidden seen copy of
// its visits and money. Both happen or neither.
Result<bool> delete_fan_keeping_history(core::Db& db, const std::optional<Json>& fan, std::string_view id) {
  core::Savepoint savepoint(db, "fan_delete");
  if (!savepoint.started()) return fail(savepoint.started().error());
  auto removed = core::delete_fan(db, id);
  if (!removed) return fail(removed.error());
  if (*removed && fan) {
    // A seen entry with the same platform and nick is left untouched and no copy is made, so an
    // existing history is not overwritten.
    auto sid = core::find_seen_sid(db, str_or(*fan, "platform"), str_or(*fan, "nick"));
    if (!sid) return fail(sid.error());
    if (!*sid) {
      Json seen = Json::object();
      // Only present members: a seen text column refuses null.
      for (std::string_view key : kSeenCopyMembers) {
        if (const Json* v = member(*fan, key)) seen[std::string(key)] = *v;
      }
      // Set after the members are copied. The `ignored` mark is what makes the copy a hidden one.
      seen["extra"] = Json{{"ignored", true}};
      auto written = core::write_seen(db, std::nullopt, seen);
      if (!written) return fail(written.error());
    }
  }
  auto released = savepoint.release();
  // A failed release is reported as a failed deletion, so the caller does not answer ok for
  // something that was not completed.
  if (!released) return fail(released.error());
  return *removed;
}

CallResult fans_list(MethodContext& ctx) {
  // One read transaction for the whole record instead of one per statement (tens of thousands of them);
  // it only reads, so ending it either way changes nothing.
  core::Savepoint read(ctx.db(), "qw_read");
  RecordCache* cache = ctx.state->records.get();
  // The cache answers only if it exists and could be refreshed against this database, rules and
  // day. Otherwise the list is built from the store, so a missing cache costs time and not the
  // answer.
  if (cache && cache->refresh(ctx.db(), ctx.rules, ctx.today)) {
    ctx.reply_with_text(cache->list_fans_text(ctx.args));
    return Json();
  }
  return list_fans(ctx.db(), ctx.rules, ctx.today, ctx.args);
}

CallResult fans_get(MethodContext& ctx) {
  auto id = require_str_arg(ctx.args, "id");
  if (!id) return fail(id.error());
  return get_fan_detail(ctx.db(), ctx.rules, ctx.today, *id);
}

CallResult fans_save(MethodContext& ctx) { return save_fan(ctx.db(), ctx.rules, ctx.today, ctx.args); }

CallResult fans_delete(MethodContext& ctx) {
  auto id = require_str_arg(ctx.args, "id");
  if (!id) return fail(id.error());
  // Read before the deletion because the history copy is made from this record, which is gone from
  // the store afterwards.
  auto fan = core::read_fan(ctx.db(), *id);
  if (!fan) return fail(fan.error());
  auto removed = delete_fan_keeping_history(ctx.db(), *fan, *id);
  if (!removed) return fail(removed.error());
  // `ok` tells whether a row was removed. An unknown id gives false here and not an error, unlike
  // in fans_get.
  return Json{{"ok", *removed}};
}

namespace {
// The gift entry a correction names: `id`, `day` and `gift`, read in that order so the first missing one is named.
struct GiftArgs {
  std::string id, day, gift;
};

Result<GiftArgs> read_gift_args(const Json& args) {
  auto id = require_str_arg(args, "id");
  if (!id) return fail(id.error());
  auto day = require_str_arg(args, "day");
  if (!day) return fail(day.error());
  auto gift = require_str_arg(args, "gift");
  if (!gift) return fail(gift.error());
  return GiftArgs{std::move(*id), std::move(*day), std::move(*gift)};
}
}  // namespace

CallResult fans_del_gift(MethodContext& ctx) {
  auto a = read_gift_args(ctx.args);
  if (!a) return fail(a.error());
  auto removed = core::delete_gift_entry(ctx.db(), a->id, a->day, a->gift);
  if (!removed) return fail(removed.error());
  if (!*removed) return fail("这一笔已经不在了");
  return get_fan_detail(ctx.db(), ctx.rules, ctx.today, a->id);
}

CallResult fans_edit_gift(MethodContext& ctx) {
  const Json* n_arg = member(ctx.args, "n");
  // A missing or non-integer `n` counts as 1. A missing or non-numeric `yuan` stays empty, so
  // edit_gift_entry can tell "no amount sent" from an amount of 0.
  const int64_t n = n_arg ? as_i64(*n_arg).value_or(1) : 1;
  const Json* yuan_arg = member(ctx.args, "yuan");
  const std::optional<double> yuan = yuan_arg ? as_f64(*yuan_arg) : std::nullopt;
  auto a = read_gift_args(ctx.args);
  if (!a) return fail(a.error());
  auto changed = core::edit_gift_entry(ctx.db(), a->id, a->day, a->gift, n, yuan);
  if (!changed) return fail(changed.error());
  if (!*changed) return fail("这一笔已经不在了，刷新一下再改");
  return get_fan_detail(ctx.db(), ctx.rules, ctx.today, a->id);
}

CallResult fans_merge(MethodContext& ctx) {
  auto keep = require_str_arg(ctx.args, "keep");
  if (!keep) return fail(keep.error());
  auto other = require_str_arg(ctx.args, "other");
  if (!other) return fail(other.error());
  auto merged = core::merge_fans(ctx.db(), *keep, *other);
  if (!merged) return fail(merged.error());
  // The reply shows the fan under `keep`, the id to go on using after the merge.
  return get_fan_detail(ctx.db(), ctx.rules, ctx.today, *keep);
}

// Only methods that change no records carry Access::reads. The others leave the access at its
// default, and a new method that writes must do so too.
constexpr Method kFanMethods[] = {
    {"fans.list", fans_list, Access::reads},
    {"fans.get", fans_get, Access::reads},
    {"fans.save", fans_save},
    {"fans.delete", fans_delete},
    {"fans.del_gift", fans_del_gift},
    {"fans.edit_gift", fans_edit_gift},
    {"fans.merge", fans_merge},
};

}  // namespace

std::span<const Method> fans_methods() { return kFanMethods; }

}  // namespace qw::app
