#include "qw-app/live/recorder.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "qw-app/live/feed.h"
#include "qw-app/methods/dispatch.h"
#include "qw-app/live/controller.h"
#include "qw-app/live/live_view.h"
#include "qw-app/server/server.h"
#include "qw-app/methods/settings.h"
#include "qw-app/methods/state.h"
#include "qw-core/clock.h"
#include "qw-core/apply_session.h"
#include "qw-core/num.h"
#include "qw-core/text.h"
#include "qw-danmu/bridge_client.h"

namespace qw::app {

namespace {

using danmu::CaptureEvent;
using danmu::CaptureItem;
using danmu::MoneyItem;

double item_ts(const CaptureItem& item) {
  return std::visit([](const auto& v) { return v.ts; }, item);
}

bool is_masked(std::string_view nick) { return nick.find("***") != std::string_view::npos; }

// The 16 hexadecimal digits of a fingerprint, the highest first.
std::string hex64(uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * (7 - i)));
  return to_hex(std::string_view(b, 8));
}

std::optional<uint64_t> parse_hex64(const std::string* text) {
  if (text == nullptr || text->size() != 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : *text) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

// 云雀台's items are outside input: times that are no time of this stream would reach the session's minute
// index and the business day of the fans. (Money of either source is checked where it is counted.)
void check_bridge_item(CaptureItem& item, double now) {
  double& ts = std::visit([](auto& v) -> double& { return v.ts; }, item);
  if (!std::isfinite(ts) || std::fabs(ts - now) > kBridgeTimeSlack) ts = now;
}

Json bucket_json(const MinuteBucket& b) {
  return Json::object({{"chat", b.chat},
                       {"member", b.member},
                       {"social", b.social},
                       {"gift_yuan", finite_or_null(b.gift_yuan)},
                       {"gift_n", b.gift_n}});
}

Json giver_json(const Giver& g) {
  Json ev = Json::array();
  for (const auto& [t, y] : g.ev) ev.push_back(Json::array({finite_or_null(t), finite_or_null(y)}));
  return Json::object({{"yuan", finite_or_null(g.yuan)},
                       {"n", g.n},
                       {"gifts", g.gifts},
                       {"first", finite_or_null(g.first)},
                       {"last", finite_or_null(g.last)},
                       {"ev", std::move(ev)}});
}

double f64_or(const Json& obj, std::string_view key, double fallback = 0) {
  return get_f64(obj, key).value_or(fallback);
}

// Takes over the row already stored for the recorder's (platform, start), written by an earlier recorder
// of the same session of 云雀台, so that the session continues where it stopped and nothing it recorded is
// written to the fans again.
Status continue_recorded_row(core::Db& db, SessionRecorder& r) {
  auto stmt = db.prepare(
      "SELECT \"end\", minutes, givers, chatters, extra FROM sessions WHERE platform = ?1 AND start = ?2");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, r.platform).bind(2, r.start);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return {};
  double end = stmt->column_f64(0);
  Json minutes = parse_json(stmt->column_text(1)).value_or(Json());
  Json givers = parse_json(stmt->column_text(2)).value_or(Json());
  Json chatters = parse_json(stmt->column_text(3)).value_or(Json());
  Json extra = parse_json(stmt->column_text(4)).value_or(Json());
  if (minutes.is_object()) {
    for (const auto& [key, v] : minutes.items()) {
      r.minutes.update(key, MinuteBucket{}) = MinuteBucket{.chat = get_i64(v, "chat").value_or(0),
                                                           .member = get_i64(v, "member").value_or(0),
                                                           .social = get_i64(v, "social").value_or(0),
                                                           .gift_yuan = f64_or(v, "gift_yuan"),
                                                           .gift_n = get_i64(v, "gift_n").value_or(0)};
    }
  }
  if (givers.is_object()) {
    for (const auto& [nick, v] : givers.items()) {
      Giver g{.yuan = f64_or(v, "yuan"),
              .n = get_i64(v, "n").value_or(0),
              .gifts = Json::object(),
              .first = f64_or(v, "first"),
              .last = f64_or(v, "last"),
              .ev = {}};
      if (const Json* gifts = get_object(v, "gifts")) {
        for (const auto& [name, count] : gifts->items()) {
          if (auto c = as_i64(count)) g.gifts[name] = *c;
        }
      }
      if (const Json* ev = get_array(v, "ev")) {
        for (const Json& pair : *ev) {
          if (!pair.is_array() || pair.size() != 2) continue;
          auto t = as_f64(pair[0]);
          auto y = as_f64(pair[1]);
          if (t && y && g.ev.size() < kGiverEvents) g.ev.emplace_back(*t, *y);
        }
      }
      r.givers.update(nick, g) = g;
    }
  }
  if (chatters.is_object()) {
    for (const auto& [nick, count] : chatters.items()) {
      if (auto c = as_i64(count)) r.chatters[nick] = *c;
    }
  }
  // A time ahead of the clock (an item stamped ahead, a clock set back since, an edited row) says nothing of
  // what was recorded: it would skip every item delivered from now on, so it is not taken as a limit, and
  // the row's last time goes no further than the clock.
  const double now = now_unix_secs();
  const double last = get_f64(extra, "last").value_or(end);
  const bool last_known = std::isfinite(last) && last <= now;
  if (std::isfinite(last)) r.last = std::max(r.last, std::fmin(last, now));
  const Json* recorded = get_object(extra, "recorded");
  const std::optional<double> until = recorded ? get_f64(*recorded, "until") : std::nullopt;
  if (until && std::isfinite(*until) && *until <= now) {
    r.recorded_until = *until;
    r.mark = *until;
  } else if (last_known) {
    r.recorded_until = last;
    r.until_inclusive = true;
  }
  if (recorded != nullptr) {
    if (const Json* tail = get_array(*recorded, "tail")) {
      for (const Json& entry : *tail) {
        if (!entry.is_array() || entry.size() != 2) continue;
        auto t = as_f64(entry[0]);
        auto fp = parse_hex64(as_str(entry[1]));
        if (!t || !fp || r.tail.size() >= kRecordedTail) continue;
        // Kept for the next row only while the mark has not passed it.
        if (!(*t < r.mark)) r.tail.emplace_back(*t, *fp);
        ++r.replayed[*fp];
      }
    }
    if (const Json* seqs = get_object(*recorded, "seqs")) {
      for (const auto& [key, ranges] : seqs->items()) {
        auto session = parse_hex64(&key);
        if (!session || !ranges.is_array()) continue;
        SeqRanges& into = r.seqs[*session];
        for (const Json& range : ranges) {
          if (!range.is_array() || range.size() != 2) continue;
          auto lo = as_u64(range[0]);
          auto hi = as_u64(range[1]);
          if (!lo || !hi || *hi < *lo || into.ranges.size() >= kSeqRanges) continue;
          into.add_range(*lo, *hi);  // ranges of an edited row may overlap
        }
        r.seq_sessions_of_row.insert(*session);
      }
    }
  }
  return {};
}

// Whether the continued row recorded an item by its time or by its fingerprint; a replayed item is taken
// off the count, so that the same item delivered once more after it is recorded.
bool recorded_by_row(SessionRecorder& r, double ts, uint64_t fp) {
  if (r.recorded_until) {
    if (r.until_inclusive ? ts <= *r.recorded_until : ts < *r.recorded_until) return true;
    if (r.until_inclusive) return false;
  }
  auto it = r.replayed.find(fp);
  if (it == r.replayed.end()) return false;
  if (--it->second == 0) r.replayed.erase(it);
  return true;
}

// Whether the item was recorded already. An item of 云雀台 with a seq is told by its capture session and
// seq: once recorded in this session, or in the continued row when that row knew the session by seq; a
// session the row did not know (a row of an older version) is told as the row tells it. Every item with a
// seq leaves it recorded.
bool recorded_before(SessionRecorder& r, const CaptureItem& item, double ts) {
  const danmu::ItemOrigin& o = danmu::origin_of(item);
  if (!o.has_seq) return recorded_by_row(r, ts, danmu::origin_key(item));
  SeqRanges& seqs = r.seqs[o.session];
  if (seqs.contains(o.seq)) return true;
  const bool before = !r.seq_sessions_of_row.contains(o.session) && recorded_by_row(r, ts, danmu::origin_key(item));
  seqs.insert(o.seq);
  return before;
}

// Moves the mark up to the latest item, but never past the clock, and keeps the fingerprints of the items
// at or after it (the newest kRecordedTail).
void advance_mark(SessionRecorder& r, double now) {
  const double target = std::isfinite(now) ? std::fmin(r.last, now) : r.last;
  if (std::isfinite(target)) r.mark = std::fmax(r.mark, target);
  std::erase_if(r.tail, [&](const auto& e) { return e.first < r.mark; });
  if (r.tail.size() > kRecordedTail) r.tail.erase(r.tail.begin(), r.tail.end() - kRecordedTail);
}

// The row's `recorded` member: {until: the mark, tail: [[time, fingerprint], …]}, and with items of
// 云雀台 that carried a seq, seqs: {session: [[first, last], …]}.
Json recorded_json(const SessionRecorder& r) {
  Json tail = Json::array();
  for (const auto& [t, fp] : r.tail) tail.push_back(Json::array({finite_or_null(t), hex64(fp)}));
  Json out = Json::object({{"until", finite_or_null(r.mark)}, {"tail", std::move(tail)}});
  if (!r.seqs.empty()) {
    Json seqs = Json::object();
    for (const auto& [session, ranges] : r.seqs) {
      if (ranges.ranges.empty()) continue;
      Json list = Json::array();
      for (const auto& [lo, hi] : ranges.ranges) list.push_back(Json::array({lo, hi}));
      seqs.emplace(hex64(session), std::move(list));
    }
    out["seqs"] = std::move(seqs);
  }
  return out;
}

// Keeps people whose writing was rolled back for the next step, ahead of any kept already; beyond the
// limit the oldest go, so that a store that keeps failing cannot fill the memory.
void keep_unwritten(SessionRecorder& r, std::vector<core::PersonEvent> people) {
  people.insert(people.end(), std::make_move_iterator(r.unwritten.begin()), std::make_move_iterator(r.unwritten.end()));
  if (people.size() > kOwnQueueLimit) people.erase(people.begin(), people.end() - kOwnQueueLimit);
  r.unwritten = std::move(people);
}

std::string_view event_kind_name(uint8_t kind) {
  switch (kind) {
    case danmu::event_kind::chat:
      return "chat";
    case danmu::event_kind::member:
      return "member";
    case danmu::event_kind::social:
      return "social";
    default:
      return "";
  }
}

// The JSON text of the map as an object: the changed entries rendered anew, the others as kept.
template <class V, class Render>
void write_object(OrderedMap<V>& map, std::string& out, Render render) {
  for (size_t i : map.changed) {
    const auto& [key, value] = map.entries[i];
    std::string& text = map.texts[i];
    text = to_text(Json(key));
    text += ':';
    text += to_text(render(value));
  }
  map.changed.clear();
  size_t size = 2 + map.texts.size();
  for (const std::string& t : map.texts) size += t.size();
  out.clear();
  out.reserve(size);
  out += '{';
  for (size_t i = 0; i < map.texts.size(); ++i) {
    if (i > 0) out += ',';
    out += map.texts[i];
  }
  out += '}';
}

// The kRowChatters most active chatters, most first; equal counts in the map's own order (what a stable sort
// of the map's order gives, found without sorting all of them).
std::vector<std::pair<const std::string*, int64_t>> top_chatters(const SessionRecorder& r) {
  std::vector<std::pair<const std::string*, int64_t>> ranked;
  ranked.reserve(r.chatters.size());
  for (const auto& [nick, count] : r.chatters) ranked.emplace_back(&nick, count);
  const size_t keep = std::min(ranked.size(), kRowChatters);
  // The position in the map's order breaks ties, as the stable sort keeps it.
  std::vector<size_t> order(ranked.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto before = [&](size_t a, size_t b) {
    return ranked[a].second != ranked[b].second ? ranked[a].second > ranked[b].second : a < b;
  };
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(), before);
  std::vector<std::pair<const std::string*, int64_t>> top;
  top.reserve(keep);
  for (size_t i = 0; i < keep; ++i) top.push_back(ranked[order[i]]);
  return top;
}

std::string row_chatters_text(const SessionRecorder& r) {
  std::string out = "{";
  for (const auto& [nick, count] : top_chatters(r)) {
    if (out.size() > 1) out += ',';
    out += to_text(Json(*nick));
    out += ':';
    out += std::to_string(count);
  }
  out += '}';
  return out;
}

// {last, online_avg, online_max}.
Json extra_json(const SessionRecorder& r) {
  Json avg;
  Json max;
  if (!r.online_samples.empty()) {
    // A sum of 64-bit samples cannot overflow 128 bits.
    __extension__ using Wide = __int128;
    Wide sum = 0;
    for (int64_t s : r.online_samples) sum += s;
    avg = static_cast<int64_t>(sum / static_cast<Wide>(r.online_samples.size()));
    max = *std::max_element(r.online_samples.begin(), r.online_samples.end());
  }
  return Json::object(
      {{"last", finite_or_null(r.last)}, {"online_avg", std::move(avg)}, {"online_max", std::move(max)}});
}

// Steps 8 to 10 for the taken items: the session's figures, the feed, the fans and the row. The people
// written to the fans are moved to `written`; people whose writing was rolled back stay in r.unwritten.
Status record_items(core::Db& db, LiveController& controller, SessionRecorder& r, std::span<const CaptureItem> items,
                    bool final, std::vector<core::PersonEvent>& written) {
  Json settings = load_settings(db);
  int64_t day_start_hour = get_i64(settings, "day_start_hour").value_or(5);
  bool chat_auto_file = get_bool(settings, "chat_auto_file").value_or(true);
  int64_t today = business_day_at(settings, now_unix_secs());
  core::RulesConfig rules = load_rules_config(db);
  FeedContext feed{.db = db, .rules = rules, .today = today, .platform = r.platform};

  if (!r.row_checked) {
    if (auto cont = continue_recorded_row(db, r); !cont) return cont;
    r.row_checked = true;
  }

  // People of an earlier step whose writing was rolled back go first: the session counted them already.
  std::vector<core::PersonEvent> people = std::move(r.unwritten);
  r.unwritten.clear();
  for (const CaptureItem& item : items) {
    const double ts = item_ts(item);
    if (recorded_before(r, item, ts)) continue;
    if (!danmu::origin_of(item).has_seq && !(ts < r.mark)) {
      r.tail.emplace_back(ts, danmu::origin_key(item));
    }
    if (const auto* m = std::get_if<MoneyItem>(&item)) {
      // Platform frames and 云雀台 can carry negative or absurd money; the fans count it as none, so does the
      // session. The item itself still counts.
      const double yuan = core::event_amount(m->yuan);
      add_to_minute_bucket(r, ts, "gift_yuan", yuan);
      add_to_minute_bucket(r, ts, "gift_n", 1);
      Giver& g = r.givers.update(m->nick, Giver{.first = ts, .last = ts, .ev = {}});
      g.yuan = round_cents(g.yuan + yuan);
      g.n = sat_add(g.n, m->count);
      if (!m->gift.empty()) g.gifts[m->gift] = sat_add(get_i64(g.gifts, m->gift).value_or(0), m->count);
      g.last = ts;
      if (g.ev.size() < kGiverEvents) g.ev.emplace_back(std::round(ts * 10) / 10, yuan);
      controller.money_total += yuan;
      if (!is_masked(m->nick)) {
        core::PersonEvent p;
        p.kind = "money";
        p.nick = m->nick;
        p.gift = m->gift;
        p.yuan = yuan;
        p.count = m->count;
        p.ts = ts;
        people.push_back(std::move(p));
      }
      add_feed_item(controller, feed, "gift", m->nick, "送了 " + m->gift + " ×" + std::to_string(m->count), m->gift,
                    yuan, ts);
      continue;
    }
    const auto& e = std::get<CaptureEvent>(item);
    switch (e.kind) {
      case danmu::event_kind::chat:
        add_to_minute_bucket(r, ts, "chat", 1);
        if (!e.nick.empty()) r.chatters[e.nick] = sat_add(r.chatters[e.nick], 1);
        break;
      case danmu::event_kind::member:
        add_to_minute_bucket(r, ts, "member", 1);
        break;
      case danmu::event_kind::social:
        add_to_minute_bucket(r, ts, "social", 1);
        break;
      case danmu::event_kind::online:
        r.online_samples.push_back(e.value);
        continue;
      default:
        continue;
    }
    const bool masked = is_masked(e.nick);
    if (!e.nick.empty() && !e.bot) {
      ++r.nicks_seen;
      if (masked) ++r.masked_nicks;
    }
    std::string_view kind = event_kind_name(e.kind);
    add_feed_item(controller, feed, kind, e.nick, e.text, "", 0, ts);
    if (!masked && !e.bot) {
      people.push_back(core::PersonEvent{.kind = std::string(kind),
                                         .nick = e.nick,
                                         .gift = {},
                                         .fans_level = e.fans_level,
                                         .wealth_level = e.wealth_level,
                                         .fans_club = e.fans_club,
                                         .wealth_name = e.wealth_name,
                                         .yuan = 0,
                                         .count = 0,
                                         .ts = ts});
    }
  }

  // A session of viewer counts only writes no row for long; its tail is kept short all the same.
  if (r.tail.size() > 2 * kRecordedTail) advance_mark(r, now_unix_secs());

  if (!people.empty()) {
    auto applied = core::apply_live_session(db, r.platform, people, day_start_hour, chat_auto_file);
    if (!applied) {
      keep_unwritten(r, std::move(people));
      return fail(applied.error());
    }
    written = std::move(people);
  }

  if (r.minutes.empty()) return {};
  advance_mark(r, now_unix_secs());
  const double end = final ? std::fmax(r.last, r.closing_at.value_or(now_unix_secs())) : r.last;
  // The row is the one written last when no minute or giver changed and its small columns are the same.
  const bool entries_changed = !r.minutes.changed.empty() || !r.givers.changed.empty();
  Json extra = extra_json(r);
  extra["recorded"] = recorded_json(r);
  std::array<std::string, 4> small = {row_chatters_text(r), to_text(extra), to_text(Json(end)),
                                      logged_in_text(r.logged_in, "null")};
  if (!entries_changed && r.written == small) return {};
  r.written.reset();  // until this write is done
  std::string minutes;
  std::string givers;
  write_object(r.minutes, minutes, bucket_json);
  write_object(r.givers, givers, giver_json);
  auto stmt = db.prepare(
      "INSERT INTO sessions (src_id, platform, start, \"end\", logged_in, minutes, givers, chatters, actions, extra) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,'[]',?9) ON CONFLICT(platform, start) DO UPDATE SET "
      "\"end\"=excluded.\"end\", logged_in=excluded.logged_in, minutes=excluded.minutes, givers=excluded.givers, "
      "chatters=excluded.chatters, extra=excluded.extra");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, std::to_string(sat_f64_to_i64(r.start * 1000)))
      .bind(2, r.platform)
      .bind(3, r.start)
      .bind(4, end)
      .bind(5, small[3])
      .bind(6, minutes)
      .bind(7, givers)
      .bind(8, small[0])
      .bind(9, small[1]);
  if (auto ran = stmt->run(); !ran) return ran;
  r.written = std::move(small);
  return {};
}

Json live_report(LiveController& controller, const SessionRecorder& r, bool final) {
  // The recorder is out of the controller here, so the status object has no session members; only its
  // online, chat and member counters are read.
  Json status = capture_status_json(controller);
  return Json::object({{"running", !final},
                       {"platform", r.platform},
                       {"started_at", finite_or_null(r.start)},
                       {"at", finite_or_null(now_unix_secs())},
                       {"online", member_or_null(status, "online")},
                       {"came", last_came_entries(controller, kReportCame)},
                       {"feed", last_feed_items(controller, kReportFeed)},
                       {"counts", Json::object({{"member", member_or_null(status, "member")},
                                                {"chat", member_or_null(status, "chat")},
                                                {"yuan", finite_or_null(round_cents(controller.money_total))}})}});
}

// Runs record_items for one recorder under the database lock, in one write transaction like the local
// methods. It is committed after a failure too, keeping what was recorded before it, as without one.
Status write_step(AppState& state, LiveController& controller, SessionRecorder& r, std::span<const CaptureItem> items,
                  bool final) {
  auto db = lock_db(state);
  if (!db) return fail(db.error());
  // The open session's row is written again two seconds later, and what a step takes is gone from the
  // queues whether or not it reaches the disk: its commit need not wait for the disk, which takes longer
  // than the whole step at a big room's size. The log keeps the store whole all the same; the closing step
  // waits for the disk as every other write does.
  std::optional<int64_t> level;
  if (!final) {
    if (auto st = db->get().prepare("PRAGMA synchronous"); st && st->step().value_or(false)) level = st->column_i64(0);
  }
  const bool relaxed = level && *level > 1 && db->get().exec("PRAGMA synchronous = NORMAL").has_value();
  std::vector<core::PersonEvent> written;
  Status done;
  Status committed;
  {
    core::Transaction tx(db->get());
    if (!tx.started()) {
      committed = tx.started();
    } else {
      done = record_items(db->get(), controller, r, items, final, written);
      committed = tx.commit();
    }
  }
  if (relaxed) (void)db->get().exec("PRAGMA synchronous = " + std::to_string(*level));
  // A failed commit keeps nothing: the people written in the step are written again at the next one, and
  // so is the row.
  if (!committed) {
    keep_unwritten(r, std::move(written));
    r.written.reset();
  }
  return done ? committed : done;
}

Status recorder_step(AppState& state, std::optional<uint64_t> close_generation) {
  auto live = lock_live(state);
  if (!live) return fail(live.error());
  LiveController& controller = **live;

  std::vector<CaptureItem> own_items;
  std::vector<CaptureItem> bridge_items;
  {
    std::lock_guard lock(controller.own_queue->mu);
    own_items = take_queued_items(*controller.own_queue);
  }
  {
    std::lock_guard lock(controller.bridge_queue->mu);
    bridge_items = take_queued_items(*controller.bridge_queue);
  }

  // A session whose closing step failed is written first: its people and its last row are not lost.
  Status result;
  if (controller.closing) {
    result = write_step(state, controller, *controller.closing, {}, true);
    if (result) controller.closing.reset();
  }

  std::unique_ptr<SessionRecorder> recorder = std::move(controller.recorder);
  if (!recorder) {
    controller.step_error = result ? std::string() : result.error();
    return result;
  }
  const bool final = close_generation && *close_generation == recorder->generation;
  if (auto known = source_logged_in(controller)) recorder->logged_in = known;
  if (final && !recorder->closing_at) recorder->closing_at = now_unix_secs();

  double last_item_at = 0;
  if (controller.bridge_client) last_item_at = danmu::snapshot_bridge_status(controller.bridge_client->status).last_item_at;

  std::vector<CaptureItem> merged;
  merged.reserve(bridge_items.size() + own_items.size());
  const double now = now_unix_secs();
  for (CaptureItem& item : bridge_items) {
    check_bridge_item(item, now);
    merged.push_back(std::move(item));
  }
  const bool beside_bridge = controller.bridge_client && !controller.close_own_on_welcome && controller.own_capture &&
                             last_item_at > 0;
  for (CaptureItem& item : own_items) {
    const double ts = item_ts(item);
    if (controller.follow_since && ts >= *controller.follow_since) {
      // While the follow waits for its welcome the own capture is still the only source that delivers.
      if (controller.close_own_on_welcome && controller.held_own.size() < kOwnQueueLimit) {
        controller.held_own.push_back(std::move(item));
      }
      continue;
    }
    if (beside_bridge && ts <= last_item_at + state.timings.own_overlap) continue;
    merged.push_back(std::move(item));
  }
  clear_capture_items(own_items);
  clear_capture_items(bridge_items);

  Status step = write_step(state, controller, *recorder, merged, final);
  if (result) result = step;

  if (state.net && (final || now_unix_secs() - controller.report_at > kReportInterval)) {
    controller.report_at = now_unix_secs();
    send_live_report(*state.net, live_report(controller, *recorder, final));
  }

  // Also after a failure: an error never loses an open session, and a closing step that failed is tried
  // again by the next step (the session is closed for the user all the same).
  if (!final) {
    controller.recorder = std::move(recorder);
  } else if (!step) {
    controller.closing = std::move(recorder);
  }
  controller.step_error = result ? std::string() : result.error();
  return result;
}

}  // namespace

bool SeqRanges::contains(uint64_t seq) const {
  auto it = ranges.upper_bound(seq);
  if (it == ranges.begin()) return false;
  return seq <= std::prev(it)->second;
}

void SeqRanges::insert(uint64_t seq) { add_range(seq, seq); }

void SeqRanges::add_range(uint64_t lo, uint64_t hi) {
  // Every range that overlaps or touches [lo, hi] is taken into it.
  auto it = ranges.upper_bound(lo);
  if (it != ranges.begin()) {
    auto before = std::prev(it);
    if (before->second >= lo || before->second + 1 == lo) it = before;
  }
  while (it != ranges.end() && (it->first <= hi || it->first - 1 == hi)) {
    lo = std::min(lo, it->first);
    hi = std::max(hi, it->second);
    it = ranges.erase(it);
  }
  ranges.emplace(lo, hi);
  if (ranges.size() <= kSeqRanges) return;
  // Too many: the two nearest ranges are joined.
  auto nearest = ranges.begin();
  uint64_t gap = std::numeric_limits<uint64_t>::max();
  for (auto a = ranges.begin(), b = std::next(a); b != ranges.end(); a = b++) {
    if (b->first - a->second < gap) {
      gap = b->first - a->second;
      nearest = a;
    }
  }
  auto next = std::next(nearest);
  nearest->second = next->second;
  ranges.erase(next);
}

uint64_t begin_session(LiveController& controller, std::string platform, double started_at) {
  auto r = std::make_unique<SessionRecorder>();
  r->platform = std::move(platform);
  r->start = started_at;
  r->last = started_at;
  r->generation = ++controller.session_seq;
  controller.recorder = std::move(r);
  controller.feed.clear();
  controller.came_text.clear();
  controller.came_ends.clear();
  controller.came_set.clear();
  controller.money_total = 0;
  controller.wait_until.reset();
  return controller.session_seq;
}

std::optional<uint64_t> open_session_generation(const LiveController& controller) {
  if (!controller.recorder) return std::nullopt;
  return controller.recorder->generation;
}

Status record_session_tick(AppState& state) { return recorder_step(state, std::nullopt); }

Status close_session(AppState& state, uint64_t generation) { return recorder_step(state, generation); }

void add_to_minute_bucket(SessionRecorder& r, double ts, std::string_view which, double amount) {
  if (!std::isnan(ts)) r.last = std::max(r.last, ts);
  const double offset = (ts - r.start) / 60;
  const int64_t index = std::isnan(offset) || offset < 0 ? 0 : sat_floor_i64(offset);
  MinuteBucket& b = r.minutes.update(std::to_string(index), MinuteBucket{});
  auto add_count = [amount](int64_t& v) { v = sat_f64_to_i64(static_cast<double>(v) + amount); };
  if (which == "chat") {
    add_count(b.chat);
  } else if (which == "member") {
    add_count(b.member);
  } else if (which == "social") {
    add_count(b.social);
  } else if (which == "gift_n") {
    add_count(b.gift_n);
  } else if (which == "gift_yuan") {
    // A sum that stopped being finite reads as 0, as a member that is not a number does.
    const double base = std::isfinite(b.gift_yuan) ? b.gift_yuan : 0;
    b.gift_yuan = round_cents(base + amount);
  }
}

Json summarize_session(const SessionRecorder& r) {
  Json minutes = Json::object();
  for (const auto& [key, b] : r.minutes.entries) minutes[key] = bucket_json(b);
  Json givers = Json::object();
  for (const auto& [nick, g] : r.givers.entries) givers[nick] = giver_json(g);
  Json chatters = Json::object();
  for (const auto& [nick, count] : top_chatters(r)) chatters[*nick] = count;
  return Json::object({{"minutes", std::move(minutes)},
                       {"givers", std::move(givers)},
                       {"chatters", std::move(chatters)},
                       {"extra", extra_json(r)}});
}

std::optional<bool> source_logged_in(LiveController& controller) {
  if (controller.bridge_client) {
    return get_bool(danmu::snapshot_bridge_status(controller.bridge_client->status).capture, "logged_in");
  }
  if (controller.own_capture) return controller.own_capture->status().logged_in;
  return std::nullopt;
}

std::string logged_in_text(std::optional<bool> value, std::string_view fallback) {
  if (!value) return std::string(fallback);
  return *value ? "true" : "false";
}

Json last_came_entries(const LiveController& controller, size_t n) {
  Json out = Json::array();
  const std::vector<size_t>& ends = controller.came_ends;
  for (size_t i = ends.size() > n ? ends.size() - n : 0; i < ends.size(); ++i) {
    const size_t begin = i == 0 ? 0 : ends[i - 1] + 1;
    out.push_back(parse_json(std::string_view(controller.came_text).substr(begin, ends[i] - begin)).value_or(Json()));
  }
  return out;
}
Json last_feed_items(const LiveController& controller, size_t n) {
  Json out = Json::array();
  const std::deque<Json>& feed = controller.feed;
  for (size_t i = feed.size() > n ? feed.size() - n : 0; i < feed.size(); ++i) out.push_back(feed[i]);
  return out;
}

}  // namespace qw::app
