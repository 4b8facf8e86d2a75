#include "qw-app/record_cache.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "qw-app/methods/today.h"
#include "qw-core/date.h"
#include "qw-core/homework.h"
#include "qw-core/records.h"
#include "qw-core/rules.h"

namespace qw::app {

namespace {

// The entry of one fan read whole from the store.
RecordCache::FanEntry make_fan_entry(const core::RulesConfig& rules, int64_t today, const std::string& date,
                                     int64_t rowid, const Json& fan) {
  const core::DaySeriesScope series(fan);  // `fan` stays as it is until the entry is made
  RecordCache::FanEntry e;
  e.rowid = rowid;
  e.id = str_or(fan, "id");
  Json view = core::derive_fan_view(rules, fan, today);
  Json row = fan_list_row(fan, view);
  e.row_text = to_text(row);
  if (const std::string* p = get_str(row, "platform")) e.platform = *p;
  e.search = fan_search_text(fan);
  e.tier = str_or(row, "tier");
  e.risk = str_or(row, "risk");
  e.sort = fan_sort_key(row);
  if (std::optional<core::TodayCandidate> best = core::best_today_candidate(rules, fan, today)) {
    e.today = core::plan_fan_item(rules, today, fan, std::move(*best));
  }
  if (const std::string* last_seen = get_str(fan, "last_seen"); last_seen && *last_seen == date) {
    e.seen_today = seen_today_row(fan, view, date);
  }
  return e;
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
  fans_.clear();
  fans_.shrink_to_fit();
  fan_index_.clear();
  seen_.clear();
  seen_.shrink_to_fit();
  seen_index_.clear();
}

Status RecordCache::fill(core::Db& db, const core::RulesConfig& rules, int64_t today, int64_t data_version) {
  clear();
  (void)db.take_written();  // everything is read afresh now
  const std::string date = core::format_day(today);
  auto fans = core::scan_fans(db, [&](int64_t rowid, Json& fan) -> Status {
    fans_.push_back(make_fan_entry(rules, today, date, rowid, fan));
    return {};
  });
  if (!fans) return fans;
  // The scans read in the order of the owner keys; the lists keep the order of first insertion and of sid.
  std::sort(fans_.begin(), fans_.end(), [](const FanEntry& a, const FanEntry& b) { return a.rowid < b.rowid; });
  auto seen = core::scan_seen(db, [&](int64_t sid, Json& person) -> Status {
    seen_.push_back(make_seen_entry(rules, sid, person));
    return {};
  });
  if (!seen) return seen;
  std::sort(seen_.begin(), seen_.end(), [](const SeenEntry& a, const SeenEntry& b) { return a.sid < b.sid; });
  fan_index_.reserve(fans_.size());
  for (size_t i = 0; i < fans_.size(); ++i) fan_index_.emplace(fans_[i].id, i);
  seen_index_.reserve(seen_.size());
  for (size_t i = 0; i < seen_.size(); ++i) seen_index_.emplace(seen_[i].sid, i);
  data_version_ = data_version;
  today_ = today;
  rules_ = rules;
  valid_ = true;
  return {};
}

Status RecordCache::refresh_fan(core::Db& db, const core::RulesConfig& rules, int64_t today, const std::string& id,
                                bool& order_changed) {
  auto rowid = fan_rowid(db, id);
  if (!rowid) return fail(rowid.error());
  auto at = fan_index_.find(id);
  std::optional<Json> fan;
  if (*rowid) {
    auto read = core::read_fan(db, id);
    if (!read) return fail(read.error());
    fan = std::move(*read);
  }
  if (!fan) {
    if (at != fan_index_.end()) {
      fans_.erase(fans_.begin() + static_cast<std::ptrdiff_t>(at->second));
      order_changed = true;
    }
    return {};
  }
  FanEntry entry = make_fan_entry(rules, today, core::format_day(today), **rowid, *fan);
  if (at != fan_index_.end() && fans_[at->second].rowid == entry.rowid) {
    fans_[at->second] = std::move(entry);
    return {};
  }
  if (at != fan_index_.end()) fans_.erase(fans_.begin() + static_cast<std::ptrdiff_t>(at->second));
  auto pos = std::lower_bound(fans_.begin(), fans_.end(), entry.rowid,
                              [](const FanEntry& e, int64_t r) { return e.rowid < r; });
  fans_.insert(pos, std::move(entry));
  order_changed = true;
  // The index is rebuilt by the caller before the next lookup.
  fan_index_.clear();
  for (size_t i = 0; i < fans_.size(); ++i) fan_index_.emplace(fans_[i].id, i);
  return {};
}

Status RecordCache::refresh_seen(core::Db& db, const core::RulesConfig& rules, int64_t sid) {
  auto person = core::read_seen(db, sid);
  if (!person) return fail(person.error());
  auto at = seen_index_.find(sid);
  if (!*person) {
    if (at == seen_index_.end()) return {};
    seen_.erase(seen_.begin() + static_cast<std::ptrdiff_t>(at->second));
  } else if (at != seen_index_.end()) {
    seen_[at->second] = make_seen_entry(rules, sid, **person);
    return {};
  } else {
    auto pos = std::lower_bound(seen_.begin(), seen_.end(), sid,
                                [](const SeenEntry& e, int64_t s) { return e.sid < s; });
    seen_.insert(pos, make_seen_entry(rules, sid, **person));
  }
  seen_index_.clear();
  for (size_t i = 0; i < seen_.size(); ++i) seen_index_.emplace(seen_[i].sid, i);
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
  if (!valid_ || written.everyone || *version != data_version_ || today != today_ || !(rules == rules_)) {
    status = fill(db, rules, today, *version);
  } else {
    for (const std::string& owner : written.owners) {
      if (owner.starts_with("f:")) {
        bool order_changed = false;
        status = refresh_fan(db, rules, today, owner.substr(2), order_changed);
        if (status && order_changed) {
          fan_index_.clear();
          for (size_t i = 0; i < fans_.size(); ++i) fan_index_.emplace(fans_[i].id, i);
        }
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
  std::array<uint64_t, kFanCountNames> counts{};
  auto count = [&](const std::string& name) {
    for (size_t i = 0; i < kFanCountNames; ++i) {
      if (fan_count_name(i) == name) ++counts[i];
    }
  };
  std::vector<const FanEntry*> rows;
  rows.reserve(fans_.size());
  for (const FanEntry& e : fans_) {
    if (!filter.platform.empty() && (!e.platform || *e.platform != filter.platform)) continue;
    if (!filter.q.empty() && e.search.find(filter.q) == std::string::npos) continue;
    ++counts[0];
    count(e.tier);
    count(e.risk);
    if (!filter.tier.empty() && e.tier != filter.tier) continue;
    if (!filter.risk.empty() && e.risk != filter.risk) continue;
    rows.push_back(&e);
  }
  std::stable_sort(rows.begin(), rows.end(), [order = filter.order](const FanEntry* a, const FanEntry* b) {
    return fan_sorts_before(order, a->sort, b->sort);
  });
  size_t size = 64;
  for (const FanEntry* e : rows) size += e->row_text.size() + 1;
  std::string out;
  out.reserve(size);
  out += "{\"rows\":[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ',';
    out += rows[i]->row_text;
  }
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
  size_t n = fans_.capacity() * sizeof(FanEntry) + seen_.capacity() * sizeof(SeenEntry);
  n += fan_index_.size() * (sizeof(std::string) + 32) + seen_index_.size() * 32;
  auto text = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
  for (const FanEntry& e : fans_) {
    n += text(e.id) + text(e.row_text) + text(e.search) + text(e.sort.last_seen);
    if (e.today) {
      n += sizeof(core::FanItemPlan) + text(e.today->candidate.title) + text(e.today->candidate.key);
      n += e.today->context.placeholders.size() * 96;
    }
    if (e.seen_today) n += 256;
  }
  return n;
}

}  // namespace qw::app
