// Benchmarks of the live bookkeeping at a big room's size: the recorder step and the danmu.status reply
// beside an open session of 20,000 givers (one 0.1-yuan gift each), 20,000 chatters (12,000 of them fans
// of the record, which fills the came list with 12,000 entries) and 1,440 minutes, on a store of 50,000
// fans; the step that continues such a row; and a stored row far beyond any real session (300,000 minute
// keys) continued.
//
// Every figure is the time of one call. The session is built once, before the first figure, through the
// same own queue and steps the capture feeds; the capture itself is a stand-in that delivers nothing of its
// own.
//
//   qw-bench-live [--benchmark_filter=REGEX] [google benchmark flags]
//   QW_BENCH_LIVE_FANS=10000 qw-bench-live     (the record's size; default 50000)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/generate.h"
#include "bench/stores.h"
#include "qw-app/live/controller.h"
#include "qw-app/live/recorder.h"
#include "qw-app/methods/dispatch.h"
#include "qw-core/clock.h"
#include "qw-core/db.h"
#include "tests/app/fake_capture.h"

namespace {

using namespace qw;
using namespace qw::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t kGivers = 20000;
constexpr int64_t kChatters = 20000;
constexpr int64_t kCame = 12000;
constexpr int64_t kMinutes = 1440;
constexpr int64_t kNewPerStep = 600;  // two seconds at 300 messages a second
constexpr int64_t kHugeMinutes = 300000;

int64_t record_fans() {
  const char* env = std::getenv("QW_BENCH_LIVE_FANS");
  long long n = env != nullptr ? std::atoll(env) : 0;
  return n > 0 ? n : 50000;
}

danmu::CaptureEvent chat(std::string nick, double ts) {
  return danmu::make_capture_event(danmu::event_kind::chat, std::move(nick), "主播好", ts);
}
danmu::MoneyItem gift(std::string nick, double yuan, double ts) {
  return danmu::MoneyItem{.nick = std::move(nick), .gift = "小心心", .count = 1, .yuan = yuan, .ts = ts, .origin = {}};
}

// One open session of the size above, on its own copy of the store.
struct Room {
  test::FakeCapture capture;
  std::shared_ptr<app::AppState> state;
  double start = 0;
  std::vector<std::string> chatters;
  std::vector<std::string> givers;
  uint64_t new_items = 0;
  double build_seconds = 0;
};

Room* g_room = nullptr;
std::string g_error;

void push(Room& room, danmu::CaptureItem item) { room.capture.push(std::move(item)); }

Status tick(Room& room) { return app::record_session_tick(*room.state); }

// The chatters are the first kCame douyin fans of the record and strangers; the givers strangers and
// fans alike, one gift each; every minute of the day has some of it.
Result<Room*> build_room() {
  if (g_room != nullptr) return g_room;
  if (!g_error.empty()) return fail(g_error);
  auto t0 = Clock::now();
  const int64_t fans = record_fans();
  auto s = store(fans);
  if (!s) return fail(g_error = s.error());
  fs::path db = new_scratch_dir() / "qingwu.sqlite";
  if (auto c = copy_store(**s, db); !c) return fail(g_error = c.error());
  auto* room = new Room();
  app::AppOptions o = bench_app_options();
  o.capture_starter = room->capture.starter();
  auto state = app::open_app_state(db, o);
  if (!state) return fail(g_error = state.error());
  room->state = *state;
  // Strangers who chat stay strangers, so that the came list holds the record's fans alone.
  if (auto set = app::dispatch_call(room->state, "settings.set", Json::object({{"chat_auto_file", false}})); !set) {
    return fail(g_error = set.error());
  }
  room->start = bench_now() - static_cast<double>(kMinutes) * 60;
  {
    auto live = app::lock_live(*room->state);
    if (!live) return fail(g_error = live.error());
    if (auto st = app::start_own_capture(*room->state, **live, "https://live.example/123", "douyin"); !st) {
      return fail(g_error = st.error());
    }
    app::begin_session(**live, "douyin", room->start);
  }
  {
    std::lock_guard lock(room->capture.started.back().shared->mu);
    room->capture.started.back().shared->status.running = true;
  }
  for (int64_t i = 0; i < fans && static_cast<int64_t>(room->chatters.size()) < kCame; ++i) {
    if (fan_platform((*s)->gen, i) == "douyin") room->chatters.push_back(fan_nick(i));
  }
  for (int64_t k = static_cast<int64_t>(room->chatters.size()); k < kChatters; ++k) {
    room->chatters.push_back("路人" + std::to_string(k));
  }
  for (int64_t k = 0; k < kGivers; ++k) {
    room->givers.push_back(k % 2 == 0 ? room->chatters[static_cast<size_t>(k / 2)] : "送礼" + std::to_string(k));
  }
  auto at_minute = [&](int64_t k) { return room->start + static_cast<double>(k % kMinutes) * 60 + 1; };
  int64_t queued = 0;
  auto flush = [&]() -> Status {
    if (++queued < 10000) return {};
    queued = 0;
    return tick(*room);
  };
  for (int64_t k = 0; k < kChatters; ++k) {
    push(*room, chat(room->chatters[static_cast<size_t>(k)], at_minute(k)));
    if (auto f = flush(); !f) return fail(g_error = f.error());
  }
  for (int64_t k = 0; k < kGivers; ++k) {
    push(*room, gift(room->givers[static_cast<size_t>(k)], 0.1, at_minute(k)));
    if (auto f = flush(); !f) return fail(g_error = f.error());
  }
  if (auto f = tick(*room); !f) return fail(g_error = f.error());
  room->build_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  g_room = room;
  return room;
}

void skip(benchmark::State& st, const std::string& why) { st.SkipWithError(why.c_str()); }

void counters(benchmark::State& st, Room& room) {
  auto live = app::lock_live(*room.state);
  if (!live) return;
  const app::LiveController& c = **live;
  if (c.recorder) {
    st.counters["givers"] = static_cast<double>(c.recorder->givers.size());
    st.counters["chatters"] = static_cast<double>(c.recorder->chatters.size());
    st.counters["minutes"] = static_cast<double>(c.recorder->minutes.size());
  }
  st.counters["came"] = static_cast<double>(c.came_ends.size());
}

// A recorder step when nothing new arrived.
void bm_step_idle(benchmark::State& st) {
  auto room = build_room();
  if (!room) return skip(st, room.error());
  for (auto _ : st) {
    if (auto r = tick(**room); !r) return skip(st, r.error());
  }
  counters(st, **room);
}

// A recorder step after `count` new items in the newest minute: chats of people already there, and every
// twentieth a gift (so 10 items are a gift and 9 chats; 600 are two seconds of a busy room).
void bm_step_new(benchmark::State& st, int64_t count) {
  auto room = build_room();
  if (!room) return skip(st, room.error());
  Room& r = **room;
  for (auto _ : st) {
    st.PauseTiming();
    const double ts = bench_now() - 1;
    for (int64_t k = 0; k < count; ++k) {
      const uint64_t n = r.new_items++;
      if (k % 20 == 0) {
        push(r, gift(r.givers[n % r.givers.size()], 0.1, ts));
      } else {
        push(r, chat(r.chatters[n % r.chatters.size()], ts));
      }
    }
    st.ResumeTiming();
    if (auto t = tick(r); !t) return skip(st, t.error());
  }
  counters(st, r);
}

// The floor of a step with new items: the same row written again alone, in a transaction committed as an
// open session's steps commit (without waiting for the disk), nothing else.
void bm_row_floor(benchmark::State& st) {
  auto room = build_room();
  if (!room) return skip(st, room.error());
  Room& r = **room;
  auto db = app::lock_db(*r.state);
  if (!db) return skip(st, db.error());
  core::Db& d = db->get();
  std::string texts[4];
  {
    auto sel = d.prepare("SELECT minutes, givers, chatters, extra FROM sessions WHERE platform = 'douyin' AND start = ?1");
    if (!sel) return skip(st, sel.error());
    sel->bind(1, r.start);
    if (!sel->step().value_or(false)) return skip(st, "no row");
    for (int i = 0; i < 4; ++i) texts[i] = sel->column_text(i);
  }
  st.counters["row_MB"] = static_cast<double>(texts[0].size() + texts[1].size() + texts[2].size() + texts[3].size()) / 1e6;
  if (auto sync = d.exec("PRAGMA synchronous = NORMAL"); !sync) return skip(st, sync.error());
  // Two forms of the givers a few bytes apart, in turn, as a step's new gift makes it: SQLite writes a row of
  // the same size and bytes over in place and only what changed.
  const std::string other = texts[1].substr(0, texts[1].size() - 1) + ",\"新\":{}}";
  int64_t k = 0;
  for (auto _ : st) {
    core::Transaction tx(d);
    auto up = d.prepare(
        "UPDATE sessions SET minutes = ?1, givers = ?2, chatters = ?3, extra = ?4 WHERE platform = 'douyin' AND start = ?5");
    if (!up) return skip(st, up.error());
    up->bind(1, texts[0]).bind(2, k++ % 2 ? other : texts[1]).bind(3, texts[2]).bind(4, texts[3]).bind(5, r.start);
    if (auto ran = up->run(); !ran) return skip(st, ran.error());
    if (auto c = tx.commit(); !c) return skip(st, c.error());
  }
  (void)d.exec("PRAGMA synchronous = FULL");
}

// danmu.status as the live panel asks for it every 3 seconds: the hand-over tick, a recorder step and the
// reply with the whole came list, as the text the page receives.
void bm_status(benchmark::State& st) {
  auto room = build_room();
  if (!room) return skip(st, room.error());
  size_t bytes = 0;
  for (auto _ : st) {
    auto reply = app::dispatch_call_text((*room)->state, "danmu.status", Json::object());
    if (!reply) return skip(st, reply.error());
    bytes = reply->size();
  }
  st.counters["reply_MB"] = static_cast<double>(bytes) / 1e6;
  counters(st, **room);
}

// The first step of a session that continues the stored row of this size (a second start for the room):
// the row is read back into a new recorder, then written.
void bm_continue(benchmark::State& st) {
  auto room = build_room();
  if (!room) return skip(st, room.error());
  Room& r = **room;
  for (auto _ : st) {
    st.PauseTiming();
    {
      auto live = app::lock_live(*r.state);
      if (!live) return skip(st, live.error());
      app::begin_session(**live, "douyin", r.start);
    }
    push(r, chat(r.chatters[0], bench_now() - 1));
    st.ResumeTiming();
    if (auto t = tick(r); !t) return skip(st, t.error());
  }
  counters(st, r);
}

// A stored row of 300,000 minute keys (an imported or edited row, no real session), continued: its first
// step and then a step with new items each time.
void bm_huge_row(benchmark::State& st, bool first) {
  auto room = build_room();
  if (!room) return skip(st, room.error());
  Room& r = **room;
  const double start = r.start - 86400 * 400;
  static bool made = false;
  if (!made) {
    std::string minutes = "{";
    for (int64_t k = 0; k < kHugeMinutes; ++k) {
      if (k > 0) minutes += ',';
      minutes += "\"" + std::to_string(k) + "\":{\"chat\":1,\"member\":0,\"social\":0,\"gift_yuan\":0.0,\"gift_n\":0}";
    }
    minutes += '}';
    auto db = app::lock_db(*r.state);
    if (!db) return skip(st, db.error());
    auto ins = db->get().prepare(
        "INSERT INTO sessions (src_id, platform, start, \"end\", logged_in, minutes, givers, chatters, actions, extra) "
        "VALUES ('huge', 'douyin', ?1, ?2, 'null', ?3, '{}', '{}', '[]', '{}')");
    if (!ins) return skip(st, ins.error());
    ins->bind(1, start).bind(2, start + 60).bind(3, minutes);
    if (auto ran = ins->run(); !ran) return skip(st, ran.error());
    made = true;
  }
  for (auto _ : st) {
    st.PauseTiming();
    if (first) {
      auto live = app::lock_live(*r.state);
      if (!live) return skip(st, live.error());
      app::begin_session(**live, "douyin", start);
    }
    push(r, chat(r.chatters[r.new_items++ % r.chatters.size()], bench_now() - 1));
    st.ResumeTiming();
    if (auto t = tick(r); !t) return skip(st, t.error());
  }
  counters(st, r);
}

}  // namespace

int main(int argc, char** argv) {
  start_run();
  benchmark::RegisterBenchmark("live/step/nothing_new", bm_step_idle)->Unit(benchmark::kMillisecond)->MinTime(2);
  benchmark::RegisterBenchmark("live/step/10_new_items", bm_step_new, 10)->Unit(benchmark::kMillisecond)->MinTime(2);
  benchmark::RegisterBenchmark("live/step/600_new_items", bm_step_new, kNewPerStep)
      ->Unit(benchmark::kMillisecond)
      ->MinTime(2);
  benchmark::RegisterBenchmark("live/floor/the_row_written_alone", bm_row_floor)
      ->Unit(benchmark::kMillisecond)
      ->MinTime(2);
  benchmark::RegisterBenchmark("live/danmu.status", bm_status)->Unit(benchmark::kMillisecond)->MinTime(2);
  benchmark::RegisterBenchmark("live/step/continues_the_row", bm_continue)->Unit(benchmark::kMillisecond)->Iterations(5);
  benchmark::RegisterBenchmark("live/huge_row/first_step", bm_huge_row, true)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  benchmark::RegisterBenchmark("live/huge_row/step_with_new_items", bm_huge_row, false)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(10);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  if (g_room != nullptr) std::printf("session built in %.1f s\n", g_room->build_seconds);
  benchmark::Shutdown();
  delete g_room;
  finish_run();
  return 0;
}
