// Writing the people of a live session into fans and people seen. See live.h for the contract.
#include "qw-core/apply_session.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <sqlite3.h>

#include "qw-core/date.h"
#include "qw-core/fan_id.h"
#include "qw-core/gifts.h"
#include "qw-core/num.h"
#include "qw-core/records.h"
#include "qw-core/text.h"

namespace qw::core {

namespace {

constexpr size_t kMaxDays = 400;
constexpr size_t kMaxGifts = 300;
// A gift is merged only into one of the newest entries, so a long list is never searched whole.
constexpr size_t kMergeWindow = 12;
constexpr size_t kNameCut = 20;

// A money sum to cents. Beyond the range where cents mean anything (where x·100 would overflow) the sum is
// kept as it is, so a sum never turns into an infinity that the store reads back as null.
double cents(double x) {
  const double r = round_cents(x);
  return std::isfinite(r) ? r : x;
}

double number_or_zero(const Json& obj, std::string_view key) { return get_f64(obj, key).value_or(0.0); }

bool has_text(const Json& obj, std::string_view key) {
  const std::string* s = get_str(obj, key);
  return s && !s->empty();
}

// The day of an event: its business day in UTC+8 with the day beginning at `day_start_hour`. Times come
// from platform frames, so every step saturates instead of overflowing.
int64_t event_day(double ts, int64_t day_start_hour) {
  const int64_t secs = sat_sub(sat_add(sat_floor_i64(ts), 28800), sat_mul(3600, day_start_hour));
  return floor_div(secs, 86400);
}

// A person of the session: a fan, or a person seen with a row (every person seen has one once their first
// event is written). `stored` holds the identity, days and gifts as the store has them now, so that only the
// rows that changed are written; `pending` says the record has changes the store does not have yet.
struct Person {
  Json rec;
  bool is_fan = false;
  std::optional<int64_t> sid;
  Json stored = nullptr;
  // The sealed fields as read, which the write keeps as they are stored where they did not change.
  SealedFields sealed;
  bool pending = false;
  // The place in this call's list of the person's last event: what the cut knows of who came last, finer
  // than the day the record keeps.
  int64_t last_event = -1;
  // Whether an event of this call gave money.
  bool gave = false;
  // Whether the record passed the write's checks. Events only ever set values the write takes (texts,
  // integers, finite sums, well-formed gift entries), so a record that passed once passes after every later
  // event; one read as it is stored is checked after each event until it passes.
  bool writable = false;
};

// What a rewrite compares with what the store holds: the identity and the money members of a record.
Json stored_part(const Json& rec) {
  Json out = Json::object();
  for (std::string_view key : {"platform", "nick", "days", "gifts"}) {
    if (const Json* v = member(rec, key)) out[std::string(key)] = *v;
  }
  return out;
}

Json new_seen_record(std::string_view platform, const std::string& nick, const std::string& day) {
  Json rec = Json::object();
  rec["platform"] = std::string(platform);
  rec["nick"] = nick;
  rec["uid"] = nullptr;
  rec["first_seen"] = day;
  rec["last_seen"] = day;
  rec["last_gift"] = "";
  rec["sessions"] = 0;
  rec["auto_yuan"] = 0.0;
  rec["days"] = Json::object();
  rec["gifts"] = Json::array();
  rec["extra"] = Json::object();
  return rec;
}

// The person as stored; a new person seen (no sid) when there is neither a fan nor a row of people seen.
Result<Person> find_person(Db& db, std::string_view platform, const std::string& nick, const std::string& day) {
  auto fan_id = find_fan_id(db, platform, nick);
  if (!fan_id) return fail(fan_id.error());
  if (*fan_id) {
    Person p;
    auto rec = read_fan(db, **fan_id, &p.sealed);
    if (!rec) return fail(rec.error());
    if (!*rec || !(*rec)->is_object()) return fail("读不出");
    p.rec = std::move(**rec);
    p.is_fan = true;
    p.stored = stored_part(p.rec);
    return p;
  }
  auto sid = find_seen_sid(db, platform, nick);
  if (!sid) return fail(sid.error());
  if (*sid) {
    Person p;
    auto rec = read_seen(db, **sid, &p.sealed);
    if (!rec) return fail(rec.error());
    if (!*rec || !(*rec)->is_object()) return fail("读不出");
    p.rec = std::move(**rec);
    p.sid = **sid;
    p.stored = stored_part(p.rec);
    return p;
  }
  Person p;
  p.rec = new_seen_record(platform, nick, day);
  return p;
}

// The `extra` object of a person seen, added when missing (stored absence reads back as null). Nothing when
// the stored value is something else, which is then left alone.
Json* seen_extra(Json& rec) {
  auto it = rec.find("extra");
  if (it == rec.end() || it->is_null()) {
    rec["extra"] = Json::object();
    return &rec["extra"];
  }
  return it->is_object() ? &*it : nullptr;
}

// Adds the day (once per business day, which is what `sessions` counts) and moves the first and last days.
Status add_day(Json& rec, const std::string& day) {
  if (!rec.contains("days")) rec["days"] = Json::object();
  Json& days = rec["days"];
  if (!days.is_object()) return fail("days 不对");
  if (!days.contains(day)) {
    days[day] = 0.0;
    if (days.size() > kMaxDays) {
      std::vector<std::string> keys;
      keys.reserve(days.size());
      for (auto it = days.begin(); it != days.end(); ++it) keys.push_back(it.key());
      std::sort(keys.begin(), keys.end());
      for (size_t i = 0; i + kMaxDays < keys.size(); ++i) days.erase(keys[i]);
    }
    rec["sessions"] = sat_add(get_i64(rec, "sessions").value_or(0), 1);
  }
  const std::string* last = get_str(rec, "last_seen");
  if ((last ? std::string_view(*last) : std::string_view()) < std::string_view(day)) rec["last_seen"] = day;
  if (!has_text(rec, "first_seen")) rec["first_seen"] = day;
  return {};
}

void add_levels(Person& person, const PersonEvent& e, const std::string& day) {
  Json& rec = person.rec;
  if (person.is_fan) {
    if (e.fans_level && *e.fans_level > 0) {
      if (!has_text(rec, "join_group_day")) rec["join_group_day"] = day;
      rec["badge_level"] = std::to_string(*e.fans_level);
    }
    if (e.fans_club) {
      std::string club = clean_utf8(*e.fans_club);
      if (!club.empty()) rec["fans_club"] = take_code_points(club, kNameCut);
    }
    if (e.wealth_level && *e.wealth_level > 0) rec["wealth_level"] = *e.wealth_level;
    if (e.wealth_name) {
      std::string name = clean_utf8(*e.wealth_name);
      if (!name.empty()) rec["wealth_name"] = take_code_points(name, kNameCut);
    }
    return;
  }
  // A person seen keeps the platform's texts whole until filing.
  Json* extra = seen_extra(rec);
  if (!extra) return;
  if (e.fans_level && *e.fans_level > 0) (*extra)["fans_level"] = *e.fans_level;
  if (e.fans_club) (*extra)["fans_club"] = clean_utf8(*e.fans_club);
  if (e.wealth_level && *e.wealth_level > 0) (*extra)["wealth_level"] = *e.wealth_level;
  if (e.wealth_name) (*extra)["wealth_name"] = clean_utf8(*e.wealth_name);
}

void add_gift_entry(Json& rec, const std::string& day, const std::string& gift, int64_t n, double amount) {
  if (!rec.contains("gifts")) rec["gifts"] = Json::array();
  Json& gifts = rec["gifts"];
  if (!gifts.is_array()) return;
  const size_t size = gifts.size();
  const size_t window = std::min(size, kMergeWindow);
  for (size_t k = 1; k <= window; ++k) {
    Json& entry = gifts[size - k];
    const std::string* d = get_str(entry, "day");
    const std::string* g = get_str(entry, "gift");
    if (d && g && *d == day && *g == gift) {
      entry["n"] = sat_add(get_i64(entry, "n").value_or(0), n);
      entry["yuan"] = cents(number_or_zero(entry, "yuan") + amount);
      return;
    }
  }
  Json entry = Json::object();
  entry["day"] = day;
  entry["gift"] = gift;
  entry["n"] = n;
  entry["yuan"] = cents(amount);
  gifts.push_back(std::move(entry));
  if (gifts.size() > kMaxGifts) gifts.erase(gifts.begin(), gifts.begin() + (gifts.size() - kMaxGifts));
}

void add_money(Person& person, const PersonEvent& e, const std::string& gift_as_captured, const std::string& day,
               double amount) {
  Json& rec = person.rec;
  Json& days = rec["days"];  // an object: add_day has checked it
  days[day] = cents(number_or_zero(days, day) + amount);
  rec["auto_yuan"] = cents(number_or_zero(rec, "auto_yuan") + amount);
  rec["last_gift"] = day;

  const std::string gift = take_code_points(gift_entry_name(gift_as_captured), kNameCut);
  const int64_t n = e.count < 1 ? 1 : e.count;
  add_gift_entry(rec, day, gift, n, amount);

  if (person.is_fan) {
    note_first_gifts(rec, day, gift_as_captured, amount);
  } else if (Json* extra = seen_extra(rec)) {
    if (amount > number_or_zero(*extra, "max_gift")) (*extra)["max_gift"] = amount;
  }
}

// Files a person seen as a new fan, dated by the event that made them qualify, and makes `seen` that fan, to
// be written at the end of the call. The row of people seen is deleted here, at the event, so that the sids
// of people seen later are those they get when every event is written on its own.
Status file_as_fan(Db& db, std::string_view platform, const std::string& nick, Person& seen, const std::string& day,
                   std::vector<std::string>& filed, std::unordered_set<std::string>& taken_ids) {
  auto id = new_fan_id(db, FanIdForm::random, &taken_ids);
  if (!id) return fail(id.error());
  Json fan = new_fan_record(*id, platform, nick, day);
  for (std::string_view key : {"uid", "first_seen", "last_seen", "last_gift", "sessions", "auto_yuan", "days", "gifts"}) {
    if (const Json* v = member(seen.rec, key)) fan[std::string(key)] = *v;
  }
  const std::string* first_seen = get_str(seen.rec, "first_seen");
  fan["first_known"] = first_seen ? *first_seen : day;

  const Json* seen_extra_obj = get_object(seen.rec, "extra");
  Json extra = seen_extra_obj ? *seen_extra_obj : Json::object();
  extra["auto_filed"] = day;
  if (auto it = extra.find("fans_level"); it != extra.end()) {
    fan["badge_level"] = to_text(*it);
    extra.erase(it);
  }
  for (std::string_view key : {"fans_club", "wealth_level"}) {
    if (auto it = extra.find(key); it != extra.end()) {
      fan[std::string(key)] = *it;
      extra.erase(it);
    }
  }
  // The fan's wealth_name column holds only text; another value stays where it is rather than make the
  // new fan unwritable.
  if (auto it = extra.find("wealth_name"); it != extra.end() && it->is_string()) {
    fan["wealth_name"] = *it;
    extra.erase(it);
  }
  fan["extra"] = std::move(extra);

  // A copy: noting first gifts adds members to the fan, which may move its `gifts` member.
  const Json* gifts_member = get_array(fan, "gifts");
  const Json gifts = gifts_member ? *gifts_member : Json::array();
  for (const Json& entry : gifts) {
    const std::string* d = get_str(entry, "day");
    const std::string* g = get_str(entry, "gift");
    const double n = get_f64(entry, "n").value_or(1.0);
    const double yuan = get_f64(entry, "yuan").value_or(0.0);
    note_first_gifts(fan, d ? *d : day, g ? std::string_view(*g) : std::string_view(), yuan / std::max(n, 1.0) * n);
  }

  // A fan the write would refuse fails the call here, as writing it here would.
  if (auto c = check_fan_record(fan); !c) return c;
  if (seen.sid) {
    if (auto d = delete_seen(db, *seen.sid); !d) return fail(d.error());
  }
  taken_ids.insert(*id);
  filed.push_back(std::move(*id));
  seen.stored = nullptr;
  seen.rec = std::move(fan);
  seen.is_fan = true;
  seen.sid.reset();
  seen.sealed.clear();
  seen.pending = true;
  seen.writable = true;
  return {};
}

// The people of one call, each read once at their first event and kept, with what the events did to them,
// until the end of the call, when each person changed is written once: the fans filed first, in the order
// they were filed (which gives them the rowids they get when every event is written on its own), then the
// others. What adds or removes a row of people seen (a new person seen, a filing) is written at the event
// itself, for the same reason.
class Session {
 public:
  Session(Db& db, std::string_view platform, int64_t day_start_hour, bool chat_auto_file)
      : db_(db), platform_(platform), day_start_hour_(day_start_hour), chat_auto_file_(chat_auto_file) {}

  // One event; true when it was applied, false when it was skipped.
  Result<bool> apply(const PersonEvent& e, std::vector<std::string>& filed);
  // Writes every person whose record has changes the store does not have yet.
  Status flush();
  const std::unordered_map<std::string, Person>& people() const { return people_; }

 private:
  Result<Person*> person(const std::string& nick, const std::string& day);

  Db& db_;
  std::string_view platform_;
  int64_t day_start_hour_;
  bool chat_auto_file_;
  std::unordered_map<std::string, Person> people_;
  std::vector<Person*> filed_;             // the fans filed, in filing order
  std::unordered_set<std::string> filed_ids_;
  int64_t events_ = 0;  // events looked at so far, skipped ones too
};

Result<Person*> Session::person(const std::string& nick, const std::string& day) {
  if (auto it = people_.find(nick); it != people_.end()) return &it->second;
  auto found = find_person(db_, platform_, nick, day);
  if (!found) return fail(found.error());
  return &people_.emplace(nick, std::move(*found)).first->second;
}

Result<bool> Session::apply(const PersonEvent& e, std::vector<std::string>& filed) {
  const int64_t place = events_++;
  const std::string nick = normalize_nick(e.nick);
  if (nick.empty()) return false;
  if (e.kind != "chat" && e.kind != "money" && e.kind != "member" && e.kind != "social") return false;
  const std::string day = format_day(event_day(e.ts, day_start_hour_));
  const double amount = event_amount(e.yuan);

  auto found = person(nick, day);
  if (!found) return fail(found.error());
  Person& person = **found;

  person.last_event = place;
  if (auto d = add_day(person.rec, day); !d) return fail(d.error());
  add_levels(person, e, day);
  if (amount > 0) {
    add_money(person, e, clean_utf8(e.gift), day, amount);
    person.gave = true;
  }

  if (person.is_fan) {
    // A record the write would refuse fails the call at this event, as writing it here would.
    if (!person.writable) {
      if (auto c = check_fan_record(person.rec); !c) return fail(c.error());
      person.writable = true;
    }
    person.pending = true;
    return true;
  }
  const Json* extra = get_object(person.rec, "extra");
  const bool ignored = extra && get_bool(*extra, "ignored").value_or(false);
  const bool qualifies = get_f64(person.rec, "auto_yuan").value_or(0.0) >= 1 || (chat_auto_file_ && e.kind == "chat");
  if (!ignored && qualifies) {
    if (auto f = file_as_fan(db_, platform_, nick, person, day, filed, filed_ids_); !f) return fail(f.error());
    filed_.push_back(&person);
    return true;
  }
  if (!person.sid) {
    auto sid = write_seen(db_, std::nullopt, person.rec);
    if (!sid) return fail(sid.error());
    person.sid = *sid;
    person.stored = stored_part(person.rec);
    person.writable = true;
    return true;
  }
  if (!person.writable) {
    if (auto c = check_seen_record(person.rec); !c) return fail(c.error());
    person.writable = true;
  }
  person.pending = true;
  return true;
}

Status Session::flush() {
  for (Person* p : filed_) {
    if (auto w = insert_fan(db_, p->rec); !w) return w;
    p->pending = false;
  }
  // The others in the order of their keys, which is the order of their rows in the indexes of fans, days
  // and gifts: each page is then changed in one go. (Updates give out no rowids, so their order changes
  // nothing else.)
  std::vector<std::pair<std::string_view, Person*>> fans;
  std::vector<std::pair<int64_t, Person*>> seen;
  for (auto& [nick, p] : people_) {
    if (!p.pending) continue;
    if (p.is_fan) {
      const std::string* id = get_str(p.rec, "id");
      fans.emplace_back(id ? std::string_view(*id) : std::string_view(), &p);
    } else {
      seen.emplace_back(*p.sid, &p);  // only a person seen with a row is ever pending
    }
  }
  std::sort(fans.begin(), fans.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [id, p] : fans) {
    if (auto w = update_fan(db_, p->rec, p->stored, &p->sealed); !w) return w;
    p->pending = false;
  }
  for (auto& [sid, p] : seen) {
    if (auto w = update_seen(db_, sid, p->rec, p->stored, &p->sealed); !w) return fail(w.error());
    p->pending = false;
  }
  return {};
}

// A value of one of the cut's first two keys, so that values SQLite's order holds equal compare equal here.
struct KeyValue {
  int kind = 0;  // 0 NULL, 1 a number, 2 a text, 3 a blob: SQLite's order of the classes
  double number = 0;
  std::string bytes;
  bool operator==(const KeyValue&) const = default;
};

KeyValue key_value(const Stmt& st, int col) {
  KeyValue v;
  switch (st.column_type(col)) {
    case SQLITE_NULL: break;
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      v.kind = 1;
      v.number = st.column_f64(col);
      break;
    default:
      v.kind = st.column_type(col) == SQLITE_TEXT ? 2 : 3;
      v.bytes = st.column_text(col);
  }
  return v;
}

// Cuts the list of people seen back to its limit: those never seen on a day first, then the longest gone,
// then those seen on the fewest days. Everyone seen today ties on those two, so within a tie those who gave
// nothing on their last day go first, then those whose last appearance is oldest: the people of this call
// after everyone else, the later their last event the later; among the others, whose records keep no time
// finer than the day, the earliest listed (smallest sid) first. A person who has just given is then never
// cut while someone of the same last day and sessions who gave nothing, or came earlier, stays.
//
// SQLite orders by the first two keys; only the people up to the end of the tie the cut falls in are read,
// and they are put in the rest of the order here, from the row itself and what this call knows.
Status cull_seen(Db& db, const std::unordered_map<std::string, Person>& people) {
  int64_t count = 0;
  {
    auto st = db.prepare("SELECT COUNT(*) FROM seen");
    if (!st) return fail(st.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    if (*row) count = st->column_i64(0);
  }
  if (count <= kSeenLimit) return {};
  const auto drop = static_cast<size_t>(count - kSeenLimit);

  // The people seen of this call who still have a row: when their last event came, and whether they gave.
  struct InCall {
    int64_t last_event;
    bool gave;
  };
  std::unordered_map<int64_t, InCall> in_call;
  in_call.reserve(people.size());
  for (const auto& [nick, p] : people) {
    if (!p.is_fan && p.sid) in_call.emplace(*p.sid, InCall{p.last_event, p.gave});
  }

  struct Candidate {
    int64_t tie;  // the place of (last_seen, sessions) in SQLite's order
    bool gave;
    int64_t last_event;  // -1: not in this call
    int64_t sid;
    auto key() const { return std::tuple(tie, gave, last_event, sid); }
  };
  std::vector<Candidate> candidates;
  candidates.reserve(std::min(static_cast<size_t>(count), drop + 1024));
  {
    auto st = db.prepare(
        "SELECT sid, last_seen, sessions, coalesce(last_gift = last_seen, 0) FROM seen "
        "ORDER BY last_seen ASC, sessions ASC");
    if (!st) return fail(st.error());
    KeyValue last_seen, sessions;
    int64_t tie = -1;
    while (true) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      KeyValue day = key_value(*st, 1), times = key_value(*st, 2);
      if (tie < 0 || day != last_seen || times != sessions) {
        // Everyone from here on sorts after the people already read.
        if (candidates.size() >= drop) break;
        ++tie;
        last_seen = std::move(day);
        sessions = std::move(times);
      }
      const int64_t sid = st->column_i64(0);
      Candidate c{tie, st->column_i64(3) != 0, -1, sid};
      if (auto it = in_call.find(sid); it != in_call.end()) {
        c.last_event = it->second.last_event;
        c.gave = c.gave || it->second.gave;
      }
      candidates.push_back(c);
    }
  }
  const size_t n = std::min(drop, candidates.size());
  if (n == 0) return {};
  auto by_key = [](const Candidate& a, const Candidate& b) { return a.key() < b.key(); };
  std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n - 1), candidates.end(),
                   by_key);
  std::vector<int64_t> sids;
  sids.reserve(n);
  for (size_t i = 0; i < n; ++i) sids.push_back(candidates[i].sid);
  std::sort(sids.begin(), sids.end());
  return delete_seen_people(db, sids);
}

}  // namespace

double event_amount(double yuan) {
  if (!std::isfinite(yuan) || yuan < 0 || yuan > kMaxEventYuan) return 0;
  return yuan;
}

Result<LiveApplyResult> apply_live_session(Db& db, std::string_view platform, std::span<const PersonEvent> events,
                                           int64_t day_start_hour, bool chat_auto_file) {
  Transaction tx(db, Transaction::Kind::immediate);
  if (!tx.started()) return fail(tx.started().error());
  LiveApplyResult out;
  Session session(db, platform, day_start_hour, chat_auto_file);
  for (const PersonEvent& e : events) {
    auto applied = session.apply(e, out.filed);
    if (!applied) return fail(applied.error());
    if (*applied) out.applied = sat_add(out.applied, 1);
  }
  if (auto f = session.flush(); !f) return fail(f.error());
  if (auto c = cull_seen(db, session.people()); !c) return fail(c.error());
  if (auto c = tx.commit(); !c) return fail(c.error());
  return out;
}

}  // namespace qw::core
