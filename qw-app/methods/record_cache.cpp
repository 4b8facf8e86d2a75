#include "qw-app/methods/record_cache.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <mutex>

#include "qw-app/methods/areas/today.h"
#include "qw-core/date.h"
#include "qw-core/todo_list.h"
#include "qw-core/records.h"
#include "qw-core/rules.h"

namespace qw::app {

namespace {

// A planned today entry packed into one text: a plan holds a dozen texts and a map, each its own heap
// block, and is needed whole only for the few entries a list shows. Lengths and counts are written 7 bits a
// byte, low first; numbers as their bytes. Never stored: it lives and dies with the process.
void pack_size(std::string& out, size_t n) {
  for (;; n >>= 7) {
    out += static_cast<char>((n & 0x7F) | (n >= 0x80 ? 0x80 : 0));
    if (n < 0x80) return;
  }
}

void pack_text(std::string& out, const std::string& text) {
  pack_size(out, text.size());
  out += text;
}

template <class T>
void pack_number(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

void pack_placeholders(std::string& out, const core::PlaceholderMap& map) {
  pack_size(out, map.size());
  for (const auto& [name, value] : map) {
    pack_text(out, name);
    pack_text(out, value);
  }
}

std::string pack_plan(const core::FanItemPlan& plan) {
  std::string out;
  pack_text(out, plan.candidate.key);
  pack_text(out, plan.candidate.title);
  pack_text(out, plan.candidate.occasion);
  pack_placeholders(out, plan.candidate.placeholders);
  pack_number(out, plan.candidate.score);
  pack_number(out, plan.candidate.snooze_days);
  pack_text(out, plan.context.tier);
  pack_text(out, plan.context.kind);
  pack_text(out, plan.context.need);
  pack_text(out, plan.context.stage);
  pack_text(out, plan.context.gender);
  pack_placeholders(out, plan.context.placeholders);
  pack_number(out, static_cast<char>(plan.quiet));
  pack_number(out, plan.sort.score);
  pack_number(out, static_cast<int64_t>(plan.sort.tier));
  pack_number(out, plan.sort.sessions);
  out.shrink_to_fit();
  return out;
}

// Reads what pack_plan wrote, in the same order.
class PlanReader {
 public:
  explicit PlanReader(std::string_view packed) : p_(packed.data()) {}

  size_t size() {
    size_t n = 0;
    for (int shift = 0;; shift += 7) {
      const auto b = static_cast<unsigned char>(*p_++);
      n |= static_cast<size_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return n;
    }
  }
  std::string text() {
    const size_t n = size();
    std::string out(p_, n);
    p_ += n;
    return out;
  }
  template <class T>
  T number() {
    T value;
    std::memcpy(&value, p_, sizeof(T));
    p_ += sizeof(T);
    return value;
  }
  core::PlaceholderMap placeholders() {
    core::PlaceholderMap map;
    for (size_t n = size(); n > 0; --n) {
      std::string name = text();
      map.emplace_hint(map.end(), std::move(name), text());
    }
    return map;
  }

 private:
  const char* p_;
};

core::FanItemPlan unpack_plan(const std::string& fan_id, std::string_view packed) {
  PlanReader in(packed);
  core::FanItemPlan plan;
  plan.fan_id = fan_id;
  plan.candidate.key = in.text();
  plan.candidate.title = in.text();
  plan.candidate.occasion = in.text();
  plan.candidate.placeholders = in.placeholders();
  plan.candidate.score = in.number<double>();
  plan.candidate.snooze_days = in.number<int64_t>();
  plan.context.tier = in.text();
  plan.context.kind = in.text();
  plan.context.need = in.text();
  plan.context.stage = in.text();
  plan.context.gender = in.text();
  plan.context.placeholders = in.placeholders();
  plan.quiet = in.number<char>() != 0;
  plan.sort.score = in.number<double>();
  plan.sort.tier = static_cast<int>(in.number<int64_t>());
  plan.sort.sessions = in.number<int64_t>();
  return plan;
}

RecordCache::SeenEntry make_seen_entry(const core::RulesConfig& rules, int64_t sid, const Json& person) {
  return {.sid = sid, .sessions = get_i64(person, "sessions").value_or(0),
          .regular = core::is_regular_candidate(rules, person)};
}

// The rowid of a fan, or nothing when it is gone.
Result<std::optional<int64_t>> fan_rowid(core::Db& db, std::string_view id) {
  auto st = db.prepare("SELECT rowid FROM fans WHERE id = ?1");
  if (!st) return fail(st.error());
  st->bind(1, id);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<int64_t>();
  return std::optional<int64_t>(st->column_i64(0));
}

}  // namespace

Result<int64_t> store_data_version(core::Db& db) {
  auto st = db.prepare("PRAGMA data_version");
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("PRAGMA data_version gave no row");
  return st->column_i64(0);
}

void RecordCache::clear() {
  valid_ = false;
  forget_orders();
  row_keys_.clear();
  key_texts_.clear();
  key_bytes_ = 0;
  texts_.clear();
  text_numbers_.clear();
  fans_.clear();
  fans_.shrink_to_fit();
  by_id_.clear();
  by_id_.shrink_to_fit();
  seen_.clear();
  seen_.shrink_to_fit();
}

uint32_t RecordCache::text_number(std::string_view text) {
  // A platform is whatever the streamer typed or imported, so there may be many: found through the map.
  auto [at, added] = text_numbers_.try_emplace(std::string(text), static_cast<uint32_t>(texts_.size()));
  if (added) texts_.push_back(at->first);
  return at->second;
}

void RecordCache::take_row_keys(const Json& row) {
  if (!row_keys_.empty()) return;
  for (const auto& [key, value] : row.get_ref<const Json::object_t&>()) {
    key_texts_.push_back((row_keys_.empty() ? "{" : ",") + to_text(Json(key)) + ":");
    row_keys_.push_back(key);
    key_bytes_ += key_texts_.back().size();
  }
  key_bytes_ += 1;
}

// The entry of one fan read whole from the store, but for its text numbers: the texts they stand for are
// left in `texts`. Reads only what take_row_keys set, so that several threads may derive entries at once.
RecordCache::FanEntry RecordCache::derive_fan_entry(const core::RulesConfig& rules, int64_t today,
                                                    const std::string& date, int64_t rowid, const Json& fan,
                                                    const Json& row, const Json& view, EntryTexts& texts) const {
  FanEntry e;
  e.rowid = rowid;
  e.id = str_or(fan, "id");
  const auto& members = row.get_ref<const Json::object_t&>();
  bool same_keys = members.size() == row_keys_.size();
  for (size_t i = 0; same_keys && i < members.size(); ++i) same_keys = (members.begin() + i)->first == row_keys_[i];
  if (same_keys) {
    size_t size = key_bytes_;
    for (const auto& [key, value] : members) {
      const std::string text = to_text(value);
      size += text.size();
      // The value's length in 7-bit groups, low first, the high bit set on all but the last.
      for (size_t n = text.size(); ; n >>= 7) {
        e.row += static_cast<char>((n & 0x7F) | (n >= 0x80 ? 0x80 : 0));
        if (n < 0x80) break;
      }
      e.row += text;
    }
    e.row_size = static_cast<uint32_t>(size);
  } else {
    e.row = to_text(row);
    e.full_row = true;
  }
  e.row.shrink_to_fit();
  if (const std::string* p = get_str(row, "platform")) texts.platform = *p;
  texts.tier = str_or(row, "tier");
  texts.risk = str_or(row, "risk");
  e.search = fan_search_text(fan);
  e.search.shrink_to_fit();
  e.sort = fan_sort_key(row);
  if (std::optional<core::TodayCandidate> best = core::best_today_candidate(rules, fan, today)) {
    e.today = pack_plan(core::plan_fan_item(rules, today, fan, std::move(*best)));
  }
  if (const std::string* last_seen = get_str(fan, "last_seen"); last_seen && *last_seen == date) {
    e.seen_today = seen_today_row(fan, view, date);
  }
  return e;
}

void RecordCache::number_texts(FanEntry& e, const EntryTexts& texts) {
  // Tiers, risks and platforms are few texts shared by many fans: each is kept once and numbered.
  if (texts.platform) e.platform = text_number(*texts.platform);
  e.tier = text_number(texts.tier);
  e.risk = text_number(texts.risk);
}

// The entry of one fan read whole from the store.
RecordCache::FanEntry RecordCache::make_fan_entry(const core::RulesConfig& rules, int64_t today,
                                                  const std::string& date, int64_t rowid, const Json& fan) {
  const core::DaySeriesScope series(fan);  // `fan` stays as it is until the entry is made
  Json view = core::derive_fan_view(rules, fan, today);
  Json row = fan_list_row(fan, view);
  take_row_keys(row);
  EntryTexts texts;
  FanEntry e = derive_fan_entry(rules, today, date, rowid, fan, row, view, texts);
  number_texts(e, texts);
  return e;
}

size_t RecordCache::row_size(const FanEntry& e) const { return e.full_row ? e.row.size() : e.row_size; }

char* RecordCache::write_row(char* out, const FanEntry& e) const {
  if (e.full_row) return std::copy(e.row.begin(), e.row.end(), out);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(e.row.data());
  for (const std::string& key : key_texts_) {
    std::memcpy(out, key.data(), key.size());
    out += key.size();
    size_t n = 0;
    for (int shift = 0;; shift += 7) {
      const unsigned char b = *p++;
      n |= static_cast<size_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
    }
    std::memcpy(out, p, n);
    out += n;
    p += n;
  }
  *out++ = '}';
  return out;
}

std::vector<core::FanItemPlan> RecordCache::today_plans() const {
  std::vector<core::FanItemPlan> plans;
  plans.reserve(static_cast<size_t>(
      std::count_if(fans_.begin(), fans_.end(), [](const FanEntry& e) { return !e.today.empty(); })));
  for (const FanEntry& e : fans_) {
    if (!e.today.empty()) plans.push_back(unpack_plan(e.id, e.today));
  }
  return plans;
}

std::string RecordCache::row_text(const FanEntry& e) const {
  std::string out(row_size(e), '\0');
  write_row(out.data(), e);
  return out;
}

Status RecordCache::fill(core::Db& db, const core::RulesConfig& rules, int64_t today, int64_t data_version) {
  clear();
  (void)db.take_written();  // everything is read afresh now
  const std::string date = core::format_day(today);
  // The fans are built and derived on several threads while this one reads the store; each gathers its
  // entries apart, and the texts are numbered here afterwards.
  const size_t threads = core::scan_threads();
  std::vector<std::vector<std::pair<FanEntry, EntryTexts>>> made(threads);
  std::once_flag keys_taken;
  auto fans = core::scan_fans_parallel(db, threads, [&](size_t worker, int64_t rowid, Json& fan) -> Status {
    const core::DaySeriesScope series(fan);  // `fan` stays as it is until the entry is made
    Json view = core::derive_fan_view(rules, fan, today);
    Json row = fan_list_row(fan, view);
    std::call_once(keys_taken, [&] { take_row_keys(row); });
    EntryTexts texts;
    FanEntry e = derive_fan_entry(rules, today, date, rowid, fan, row, view, texts);
    made[worker].emplace_back(std::move(e), std::move(texts));
    return {};
  });
  if (!fans) return fans;
  size_t total = 0;
  for (const auto& list : made) total += list.size();
  fans_.reserve(total);
  for (auto& list : made) {
    for (auto& [e, texts] : list) {
      number_texts(e, texts);
      fans_.push_back(std::move(e));
    }
    list = {};
  }
  // The lists keep the order of first insertion and of sid.
  std::sort(fans_.begin(), fans_.end(), [](const FanEntry& a, const FanEntry& b) { return a.rowid < b.rowid; });
  // What the entry of a person seen reads (sessions, extra) is in the row itself.
  std::vector<std::vector<SeenEntry>> seen_made(threads);
  auto seen = core::scan_seen_rows_parallel(db, threads, [&](size_t worker, int64_t sid, Json& person) -> Status {
    seen_made[worker].push_back(make_seen_entry(rules, sid, person));
    return {};
  });
  if (!seen) return seen;
  for (auto& list : seen_made) {
    seen_.insert(seen_.end(), list.begin(), list.end());
    list = {};
  }
  std::sort(seen_.begin(), seen_.end(), [](const SeenEntry& a, const SeenEntry& b) { return a.sid < b.sid; });
  index_fans();
  data_version_ = data_version;
  today_ = today;
  rules_ = rules;
  valid_ = true;
  return {};
}

void RecordCache::forget_orders() {
  for (std::vector<uint32_t>& order : orders_) {
    order.clear();
    order.shrink_to_fit();
  }
}

void RecordCache::index_fans() {
  by_id_.resize(fans_.size());
  for (size_t i = 0; i < fans_.size(); ++i) by_id_[i] = static_cast<uint32_t>(i);
  std::sort(by_id_.begin(), by_id_.end(), [this](uint32_t a, uint32_t b) { return fans_[a].id < fans_[b].id; });
}

std::optional<size_t> RecordCache::find_fan(std::string_view id) const {
  auto at = std::lower_bound(by_id_.begin(), by_id_.end(), id,
                             [this](uint32_t i, std::string_view key) { return fans_[i].id < key; });
  if (at == by_id_.end() || fans_[*at].id != id) return std::nullopt;
  return *at;
}

Status RecordCache::refresh_fan(core::Db& db, const core::RulesConfig& rules, int64_t today, const std::string& id) {
  forget_orders();
  auto rowid = fan_rowid(db, id);
  if (!rowid) return fail(rowid.error());
  const std::optional<size_t> at = find_fan(id);
  std::optional<Json> fan;
  if (*rowid) {
    auto read = core::read_fan(db, id);
    if (!read) return fail(read.error());
    fan = std::move(*read);
  }
  if (!fan) {
    if (at) erase_fan(*at);
    return {};
  }
  FanEntry entry = make_fan_entry(rules, today, core::format_day(today), **rowid, *fan);
  if (at && fans_[*at].rowid == entry.rowid) {
    fans_[*at] = std::move(entry);
    return {};
  }
  if (at) erase_fan(*at);
  insert_fan(std::move(entry));
  return {};
}

// Both keep by_id_ right in one pass over it rather than sorting it again: a refresh after an import
// inserts thousands of fans one after the other.
void RecordCache::erase_fan(size_t at) {
  fans_.erase(fans_.begin() + static_cast<std::ptrdiff_t>(at));
  std::erase(by_id_, static_cast<uint32_t>(at));
  for (uint32_t& i : by_id_) i -= i > at ? 1 : 0;
}

void RecordCache::insert_fan(FanEntry entry) {
  auto pos = std::lower_bound(fans_.begin(), fans_.end(), entry.rowid,
                              [](const FanEntry& e, int64_t r) { return e.rowid < r; });
  const auto at = static_cast<uint32_t>(pos - fans_.begin());
  fans_.insert(pos, std::move(entry));
  for (uint32_t& i : by_id_) i += i >= at ? 1 : 0;
  const std::string& id = fans_[at].id;
  auto place = std::lower_bound(by_id_.begin(), by_id_.end(), id,
                                [this](uint32_t i, const std::string& key) { return fans_[i].id < key; });
  by_id_.insert(place, at);
}

Status RecordCache::refresh_seen(core::Db& db, const core::RulesConfig& rules, int64_t sid) {
  auto person = core::read_seen(db, sid);
  if (!person) return fail(person.error());
  // seen_ is in sid order.
  auto at = std::lower_bound(seen_.begin(), seen_.end(), sid, [](const SeenEntry& e, int64_t s) { return e.sid < s; });
  const bool kept = at != seen_.end() && at->sid == sid;
  if (!*person) {
    if (kept) seen_.erase(at);
  } else if (kept) {
    *at = make_seen_entry(rules, sid, **person);
  } else {
    seen_.insert(at, make_seen_entry(rules, sid, **person));
  }
  return {};
}

Status RecordCache::refresh(core::Db& db, const core::RulesConfig& rules, int64_t today) {
  // Read before anything else, so that a write by another connection that lands during the reads below
  // shows as a change at the next call.
  auto version = store_data_version(db);
  if (!version) {
    clear();
    return fail(version.error());
  }
  core::Db::WrittenOwners written = db.take_written();
  Status status;
  // Past a quarter of the record, reading it whole in its three scans is cheaper than one fan at a time.
  const bool many = written.owners.size() > fans_.size() / 4 + 256;
  if (!valid_ || written.everyone || many || *version != data_version_ || today != today_ || !(rules == rules_)) {
    status = fill(db, rules, today, *version);
  } else {
    for (const std::string& owner : written.owners) {
      if (owner.starts_with("f:")) {
        status = refresh_fan(db, rules, today, owner.substr(2));
      } else if (owner.starts_with("s:")) {
        int64_t sid = 0;
        const char* first = owner.data() + 2;
        const char* last = owner.data() + owner.size();
        if (auto [end, ec] = std::from_chars(first, last, sid); ec == std::errc() && end == last) {
          status = refresh_seen(db, rules, sid);
        }
      }
      if (!status) break;
    }
  }
  if (!status) clear();
  return status;
}

std::string RecordCache::list_fans_text(const Json& args) const {
  const FanListFilter filter = fan_list_filter(args);
  // The numbers of the filter's texts (kNoText: no entry has that text) and the count each text adds to.
  auto number_of = [&](const std::string& text) -> uint32_t {
    auto at = text_numbers_.find(text);
    return at == text_numbers_.end() ? kNoText : at->second;
  };
  const uint32_t platform = number_of(filter.platform);
  const uint32_t tier = number_of(filter.tier);
  const uint32_t risk = number_of(filter.risk);
  std::vector<int> count_of(texts_.size(), -1);
  for (size_t t = 0; t < texts_.size(); ++t) {
    for (size_t i = 0; i < kFanCountNames; ++i) {
      if (fan_count_name(i) == texts_[t]) count_of[t] = static_cast<int>(i);
    }
  }
  std::array<uint64_t, kFanCountNames> counts{};
  auto count = [&](uint32_t text) {
    if (text < count_of.size() && count_of[text] >= 0) ++counts[static_cast<size_t>(count_of[text])];
  };
  // The entries in the list's order, sorted once for each order until the entries change: a stable sort
  // of the whole list, filtered, is the stable sort of the filtered rows.
  std::vector<uint32_t>& order = orders_[static_cast<size_t>(filter.order)];
  if (order.size() != fans_.size()) {
    order.resize(fans_.size());
    for (size_t i = 0; i < fans_.size(); ++i) order[i] = static_cast<uint32_t>(i);
    std::stable_sort(order.begin(), order.end(), [&, by = filter.order](uint32_t a, uint32_t b) {
      return fan_sorts_before(by, fans_[a].sort, fans_[b].sort);
    });
  }
  std::vector<const FanEntry*> rows;
  rows.reserve(fans_.size());
  for (uint32_t i : order) {
    const FanEntry& e = fans_[i];
    if (!filter.platform.empty() && (e.platform == kNoText || e.platform != platform)) continue;
    if (!filter.q.empty() && e.search.find(filter.q) == std::string::npos) continue;
    ++counts[0];
    count(e.tier);
    count(e.risk);
    if (!filter.tier.empty() && e.tier != tier) continue;
    if (!filter.risk.empty() && e.risk != risk) continue;
    rows.push_back(&e);
  }
  // The rows are written straight into a buffer of their exact size: at 50,000 fans that is more than a
  // million small pieces, and appending each to a string would check its capacity every time.
  size_t size = std::strlen("{\"rows\":[") + (rows.empty() ? 0 : rows.size() - 1);
  for (const FanEntry* e : rows) size += row_size(*e);
  std::string out;
  out.reserve(size + 160);
  out.resize_and_overwrite(size, [&](char* buf, size_t n) {
    char* p = std::copy_n("{\"rows\":[", std::strlen("{\"rows\":["), buf);
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i) *p++ = ',';
      p = write_row(p, *rows[i]);
    }
    (void)n;  // exactly n: the size was summed from the same rows
    return static_cast<size_t>(p - buf);
  });
  out += "],\"counts\":{";
  for (size_t i = 0; i < kFanCountNames; ++i) {
    if (i) out += ',';
    out += '"';
    out += fan_count_name(i);
    out += "\":";
    out += std::to_string(counts[i]);
  }
  out += "}}";
  return out;
}

size_t RecordCache::bytes() const {
  // Each heap block as the allocator hands it out: at least 32 bytes, 16 more than asked, in steps of 16.
  auto block = [](size_t n) -> size_t { return n == 0 ? 0 : std::max<size_t>(32, (n + 16 + 15) / 16 * 16); };
  auto text = [&](const std::string& s) { return s.capacity() > 15 ? block(s.capacity() + 1) : 0; };
  size_t n = block(fans_.capacity() * sizeof(FanEntry)) + block(seen_.capacity() * sizeof(SeenEntry));
  n += block(by_id_.capacity() * sizeof(uint32_t));
  for (const std::vector<uint32_t>& order : orders_) n += block(order.capacity() * sizeof(uint32_t));
  for (const FanEntry& e : fans_) {
    n += text(e.id) + text(e.row) + text(e.search) + text(e.sort.last_seen);
    n += text(e.today);
    if (e.seen_today) n += 2048;  // a few dozen members; only the fans seen today have one
  }
  return n;
}

}  // namespace qw::app
