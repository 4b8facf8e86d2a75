// The memory of a long live session at a big room's size, without a browser: a room of 12,000 viewers at
// 300 messages a second (chats, entries, gifts with names and money; the crowd reached by minute 3 and flat
// after), pushed into the own capture's item queue as the capture thread does, on a simulated clock. The
// live-watch thread's step runs every 2 s of simulated time on a thread of its own, `danmu.status` every
// 3 s (and `danmu.peek` beside it) on one of eight "server" threads in turn, as the panel and qw-serve's
// workers ask them. Every half minute it prints the process's memory (/proc/self/smaps_rollup, and the
// store's -shm mapping) and the allocator's own figures; then it stops the session through `danmu.stop`,
// lets 40 s of idle ticks pass, and prints again.
//
//   qw-bench-live-memory                          10 simulated minutes
//   QW_BENCH_MINUTES=20 qw-bench-live-memory      a longer session
//   QW_BENCH_COLLECT=1 qw-bench-live-memory       mimalloc's forced collection on every thread before each
//                                                 line: what the allocator keeps beyond what it must
//   MIMALLOC_DECOMMIT_DELAY=25 qw-bench-live-memory   freed pages kept a while, as mimalloc does by default
//
// Linked with the allocator qw-serve links (mimalloc), so that the figures are those of that program.
#include <pthread.h>
#include <unistd.h>

#if QW_BENCH_MIMALLOC
#include <mimalloc.h>
#else
#include <malloc.h>
#endif

#include <algorithm>
#include <cctype>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/stores.h"
#include "qw-app/live/controller.h"
#include "qw-app/live/live_watch.h"
#include "qw-app/live/recorder.h"
#include "qw-app/methods/dispatch.h"
#include "qw-app/methods/state.h"
#include "qw-core/clock.h"
#include "qw-core/json.h"
#include "tests/app/fake_capture.h"

namespace {

using namespace qw;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// ---------------------------------------------------------------------------------------------------------
// A thread that runs what it is handed, one at a time, while the caller waits: the live-watch thread and
// the server's worker threads, so that what each allocates and frees happens on the thread it happens on
// in qw-serve.

class Worker {
 public:
  explicit Worker(std::string name) : thread_([this, name = std::move(name)] { loop(name); }) {}
  ~Worker() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void run(std::function<void()> task) {
    std::unique_lock lock(mu_);
    task_ = std::move(task);
    wake_.notify_all();
    wake_.wait(lock, [this] { return !task_; });
  }

 private:
  void loop(const std::string& name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return done_ || task_; });
      if (done_) return;
      task_();
      task_ = nullptr;
      wake_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::function<void()> task_;
  bool done_ = false;
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------------------
// The room.

constexpr int kViewers = 12000;
constexpr double kCrowdFullAt = 180;  // seconds: every viewer has come by minute 3
constexpr int kPerSecond = 300;

struct GiftKind {
  const char* name;
  double price;
  int weight;
};
// Gifts of a bili room with their prices; about 4 yuan a gift on average, as the measured evening.
constexpr GiftKind kGifts[] = {
    {"辣条", 0.1, 30},   {"小花花", 0.1, 20},  {"牛哇牛哇", 0.1, 18}, {"打call", 0.5, 10},  {"这个好诶", 1, 8},
    {"干杯", 1.9, 6},     {"情书", 5.2, 3},     {"告白花束", 22, 2},  {"爱心抱枕", 160, 1}, {"礼花", 28, 2},
};

const char* const kWords[] = {"晚上好", "来了来了", "哈哈哈哈", "主播好", "今天唱什么", "好听", "[doge]", "冲冲冲",
                              "第一次来", "支持一下", "牛", "这首歌叫什么", "晚安", "[笑哭]", "可以可以", "666",
                              "点歌", "前排", "草", "好耶"};
const char* const kNames[] = {"清风", "明月", "小鱼", "阿猫", "星河", "南山", "白露", "青柠", "橘子", "木木",
                              "一只", "今天", "大白", "山海", "夏天", "晚风", "小熊", "云朵", "糖糖", "北辰"};

struct Viewer {
  std::string nick;
  bool giver = false;
  bool chatter = false;
  bool medal = false;
  int64_t level = 0;
};

class Room {
 public:
  Room() : rng_(20260520) {
    viewers_.reserve(kViewers);
    for (int i = 0; i < kViewers; ++i) {
      Viewer v;
      v.nick = std::string(kNames[i % 20]) + kNames[(i / 20) % 20] + "_" + std::to_string(100000 + i * 7);
      v.giver = i % 8 < 3;     // about 4,500 people give in a long evening
      v.chatter = i % 20 != 7;  // 95 % chat
      v.medal = i % 3 == 0;
      v.level = 1 + i % 30;
      viewers_.push_back(std::move(v));
    }
    std::vector<int> weights;
    for (const GiftKind& g : kGifts) weights.push_back(g.weight);
    gift_pick_ = std::discrete_distribution<int>(weights.begin(), weights.end());
  }

  int present(double t) const {
    return std::clamp(static_cast<int>(kViewers * (t / kCrowdFullAt)), 1, kViewers);
  }

  // The items of the second `elapsed` of the stream (from its start), stamped within [t, t + 1).
  void second(double elapsed, double t, const std::function<void(danmu::CaptureItem)>& push) {
    const int now_present = present(elapsed + 1);
    for (int k = 0; k < kPerSecond; ++k) {
      const double ts = t + (k + 0.5) / kPerSecond;
      if (arrived_ < now_present) {  // a new viewer enters
        push(entry(viewers_[static_cast<size_t>(arrived_++)], ts));
        continue;
      }
      const int roll = static_cast<int>(rng_() % 100);
      if (roll < 55) {
        push(chat(pick([](const Viewer& v) { return v.chatter; }), ts));
      } else if (roll < 69) {
        gift(pick([](const Viewer& v) { return v.giver; }, true), ts, push);
      } else if (roll < 99) {
        push(entry(pick([](const Viewer&) { return true; }), ts));
      } else {
        danmu::CaptureEvent e = danmu::make_capture_event(danmu::event_kind::online, "", "", ts);
        e.value = present(elapsed);
        push(std::move(e));
      }
    }
  }

  // The money counted so far, for the figures.
  double yuan = 0;
  int64_t gifts = 0;

 private:
  // A present viewer who fits: chats and entries come from the whole crowd alike, gifts mostly from the
  // regulars (`skew`, towards the lower indexes).
  template <class Fits>
  const Viewer& pick(Fits fits, bool skew = false) {
    for (;;) {
      const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
      const int i = static_cast<int>(static_cast<double>(arrived_) * (skew ? u * u : u));
      const Viewer& v = viewers_[static_cast<size_t>(std::clamp(i, 0, arrived_ - 1))];
      if (fits(v)) return v;
    }
  }

  danmu::CaptureEvent entry(const Viewer& v, double ts) {
    danmu::CaptureEvent e = danmu::make_capture_event(danmu::event_kind::member, v.nick, "进入直播间", ts);
    if (v.medal) {
      e.fans_level = v.level;
      e.fans_club = "小青梧";
    }
    e.wealth_level = v.level;
    return e;
  }

  danmu::CaptureEvent chat(const Viewer& v, double ts) {
    std::string text = kWords[rng_() % 20];
    if (rng_() % 3 == 0) text += " " + std::to_string(rng_() % 10000);  // a third of the lines are unlike any other
    danmu::CaptureEvent e = danmu::make_capture_event(danmu::event_kind::chat, v.nick, std::move(text), ts);
    if (v.medal) {
      e.fans_level = v.level;
      e.fans_club = "小青梧";
    }
    e.wealth_level = v.level;
    return e;
  }

  // A gift as the capture hands it on: the money item of its gift accounting, then the gift event itself.
  void gift(const Viewer& v, double ts, const std::function<void(danmu::CaptureItem)>& push) {
    const GiftKind& g = kGifts[gift_pick_(rng_)];
    const int64_t count = 1 + static_cast<int64_t>(rng_() % 10 == 0 ? rng_() % 20 : 0);
    const double money = std::round(g.price * static_cast<double>(count) * 100) / 100;
    yuan += money;
    ++gifts;
    push(danmu::MoneyItem{v.nick, g.name, count, money, ts, {}});
    danmu::CaptureEvent e = danmu::make_capture_event(danmu::event_kind::gift, v.nick, "", ts);
    e.gift = g.name;
    e.count = count;
    e.unit_yuan = g.price;
    push(std::move(e));
  }

  std::mt19937_64 rng_;
  std::vector<Viewer> viewers_;
  std::discrete_distribution<int> gift_pick_;
  int arrived_ = 0;
};

// ---------------------------------------------------------------------------------------------------------
// Memory figures.

struct Memory {
  double rss = 0, pss = 0, private_dirty = 0, lazy_free = 0, anon = 0;
  double shm_rss = 0;  // the store's -shm mapping
  double commit = 0;   // what the allocator holds from the system
  double in_use = 0;   // what it has handed out and not had back
};

double kb_field(const std::string& line) { return std::atof(line.c_str() + line.find(':') + 1) / 1024; }

void read_rollup(Memory& m) {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Rss:")) m.rss = kb_field(line);
    if (line.starts_with("Pss:")) m.pss = kb_field(line);
    if (line.starts_with("Private_Dirty:")) m.private_dirty = kb_field(line);
    if (line.starts_with("LazyFree:")) m.lazy_free = kb_field(line);
    if (line.starts_with("Anonymous:")) m.anon = kb_field(line);
  }
  std::ifstream maps("/proc/self/smaps");
  bool in_shm = false;
  m.shm_rss = 0;
  while (std::getline(maps, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16 &&
        line.find(' ') != std::string::npos && !line.starts_with("Rss")) {
      in_shm = line.ends_with("-shm");
    } else if (in_shm && line.starts_with("Rss:")) {
      m.shm_rss += kb_field(line);
    }
  }
}

#if QW_BENCH_MIMALLOC
// The blocks in use in the calling thread's heap, in MB.
double heap_in_use_here() {
  size_t used = 0;
  mi_heap_visit_blocks(
      mi_heap_get_default(), false,
      [](const mi_heap_t*, const mi_heap_area_t* area, void*, size_t, void* arg) {
        *static_cast<size_t*>(arg) += area->used * area->full_block_size;
        return true;
      },
      &used);
  return static_cast<double>(used) / 1048576;
}
#endif

// ---------------------------------------------------------------------------------------------------------

struct Bench {
  std::shared_ptr<app::AppState> state;
  test::FakeCapture capture;  // starts nothing: the main thread pushes into its sink as a capture thread would
  Worker watch{"qw-live-watch"};
  std::vector<std::unique_ptr<Worker>> server;
  size_t next_server = 0;
  Room room;
  // What the calls cost, between two printed lines.
  double step_ms = 0, step_max = 0, status_ms = 0, status_max = 0;
  int steps = 0, statuses = 0;
  size_t status_bytes = 0;

  Worker& a_server() { return *server[next_server++ % server.size()]; }

  Memory memory() {
    Memory m;
#if QW_BENCH_MIMALLOC
    if (std::getenv("QW_BENCH_COLLECT") != nullptr) {
      mi_collect(true);
      watch.run([] { mi_collect(true); });
      for (auto& w : server) w->run([] { mi_collect(true); });
    }
#endif
    read_rollup(m);
#if QW_BENCH_MIMALLOC
    size_t elapsed, user, sys, rss, peak_rss, commit, peak_commit, faults;
    mi_process_info(&elapsed, &user, &sys, &rss, &peak_rss, &commit, &peak_commit, &faults);
    m.commit = static_cast<double>(commit) / 1048576;
    double in_use = heap_in_use_here();
    watch.run([&] { in_use += heap_in_use_here(); });
    for (auto& w : server) w->run([&] { in_use += heap_in_use_here(); });
    m.in_use = in_use;
#else
    const struct mallinfo2 mi = mallinfo2();
    m.commit = static_cast<double>(mi.arena + mi.hblkhd) / 1048576;
    m.in_use = static_cast<double>(mi.uordblks + mi.hblkhd) / 1048576;
#endif
    return m;
  }

  void watch_step() {
    watch.run([&] {
      auto t0 = Clock::now();
      (void)app::live_watch_tick(*state);
      bool open = false;
      if (auto live = app::lock_live(*state)) open = (*live)->recorder != nullptr || (*live)->closing != nullptr;
      if (open) {
        if (auto r = app::record_session_tick(*state); !r) std::fprintf(stderr, "step: %s\n", r.error().c_str());
      }
      const double ms = ms_since(t0);
      step_ms += ms;
      step_max = std::max(step_max, ms);
      ++steps;
    });
  }

  void status_call() {
    a_server().run([&] {
      auto t0 = Clock::now();
      auto r = app::dispatch_call_text(state, "danmu.status", Json::object());
      const double ms = ms_since(t0);
      if (!r) {
        std::fprintf(stderr, "danmu.status: %s\n", r.error().c_str());
      } else {
        status_bytes = r->size();
      }
      status_ms += ms;
      status_max = std::max(status_max, ms);
      ++statuses;
    });
    a_server().run([&] { (void)app::dispatch_call_text(state, "danmu.peek", Json::object({{"after", 0}})); });
  }

  struct Counts {
    size_t givers = 0, chatters = 0, came = 0;
  };
  Counts counts() {
    Counts c;
    if (auto live = app::lock_live(*state)) {
      c.came = (*live)->came_ends.size();
      if (const app::SessionRecorder* r = (*live)->recorder.get()) {
        c.givers = r->givers.size();
        c.chatters = r->chatters.size();
      }
    }
    return c;
  }

  void print_header() {
    std::printf("%-14s %7s %7s %7s %7s %6s %7s %7s | %6s %6s %6s | %8s %8s %8s %8s %8s\n", "at", "Rss", "Pss",
                "PrivD", "Lazy", "shm", "commit", "in_use", "givers", "chatrs", "came", "step_ms", "step_mx",
                "stat_ms", "stat_mx", "stat_KB");
  }
  void print_line(const std::string& at) {
    Memory m = memory();
    Counts c = counts();
    std::printf("%-14s %7.1f %7.1f %7.1f %7.1f %6.2f %7.1f %7.1f | %6zu %6zu %6zu | %8.1f %8.1f %8.1f %8.1f %8.0f\n",
                at.c_str(), m.rss, m.pss, m.private_dirty, m.lazy_free, m.shm_rss, m.commit, m.in_use, c.givers,
                c.chatters, c.came, steps ? step_ms / steps : 0, step_max, statuses ? status_ms / statuses : 0,
                status_max, static_cast<double>(status_bytes) / 1024);
    std::fflush(stdout);
    step_ms = step_max = status_ms = status_max = 0;
    steps = statuses = 0;
  }
};

}  // namespace

int main() {
  const char* env = std::getenv("QW_BENCH_MINUTES");
  const int minutes = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 10;

  bench::start_run();
  const fs::path dir = bench::new_scratch_dir();
  auto bench = std::make_unique<Bench>();
  for (int i = 0; i < 8; ++i) bench->server.push_back(std::make_unique<Worker>("qw-serve-" + std::to_string(i)));

  app::AppOptions o = bench::bench_app_options();
  bench->capture.platform = "bili";
  o.capture_starter = bench->capture.starter();
  auto opened = app::open_app_state(dir / "qingwu.sqlite", o);
  if (!opened) {
    std::fprintf(stderr, "open_app_state: %s\n", opened.error().c_str());
    return 1;
  }
  bench->state = *opened;

  const double t_start = bench::bench_now();
  set_test_clock(t_start);
  std::printf("live session memory: %d viewers (all there by minute 3), %d messages a second, %d minutes; MB\n",
              kViewers, kPerSecond, minutes);
  bench->print_header();
  bench->print_line("before start");

  std::string start_error;
  bench->a_server().run([&] {
    auto started = app::dispatch_call_text(bench->state, "danmu.start",
                                           Json::object({{"url", "https://live.bilibili.com/21452505"}}));
    if (!started) start_error = started.error();
  });
  if (!start_error.empty()) {
    std::fprintf(stderr, "danmu.start: %s\n", start_error.c_str());
    return 1;
  }

  test::FakeCapture::Shared& shared = *bench->capture.started.back().shared;
  {
    std::lock_guard lock(shared.mu);
    shared.status.logged_in = true;
  }
  auto push = [&](danmu::CaptureItem item) {
    {
      std::lock_guard lock(shared.mu);
      danmu::CaptureStatus& status = shared.status;
      if (auto* e = std::get_if<danmu::CaptureEvent>(&item)) {
        if (e->kind == danmu::event_kind::chat) ++status.chat;
        if (e->kind == danmu::event_kind::member) ++status.member;
        if (e->kind == danmu::event_kind::gift) ++status.gift;
        if (e->kind == danmu::event_kind::online) status.online = e->value;
      }
      ++status.packets;
      status.last_packet_at = now_unix_secs();
    }
    bench->capture.push(std::move(item));
  };

  const int seconds = minutes * 60;
  for (int s = 0; s < seconds; ++s) {
    const double t = t_start + s;
    bench->room.second(s, t, push);
    set_test_clock(t + 1);
    if ((s + 1) % 2 == 0) bench->watch_step();
    if ((s + 1) % 3 == 0) bench->status_call();
    if ((s + 1) % 30 == 0) {
      char at[32];
      std::snprintf(at, sizeof at, "min %.1f", (s + 1) / 60.0);
      bench->print_line(at);
    }
  }

  // The stop, as the panel's button: the closing step writes the row and the session is over.
  bench->a_server().run([&] {
    if (auto r = app::dispatch_call_text(bench->state, "danmu.stop", Json::object()); !r) {
      std::fprintf(stderr, "danmu.stop: %s\n", r.error().c_str());
    }
  });
  bench->print_line("stopped");
  for (int s = 1; s <= 40; ++s) {
    set_test_clock(t_start + seconds + s);
    if (s % 2 == 0) bench->watch_step();
    if (s % 3 == 0) bench->status_call();
  }
  bench->print_line("40 s later");
  std::printf("gifts %lld, %.2f yuan\n", static_cast<long long>(bench->room.gifts), bench->room.yuan);

  bench.reset();
  bench::finish_run();
  return 0;
}
