// Benchmarks of the fan record at a big streamer's size: the methods the streamer waits for, at 1,000,
// 10,000 and 50,000 fans (and as many people seen), with the raw ceilings of the same machine beside them:
// opening the same number of sealed fields with AES-256-GCM alone, and plain SQLite scans of the tables
// the methods read.
//
// Every figure is the time of one call. The stores are generated and imported once per run (see
// bench/stores.h); a figure that writes more than one fan works on a fresh copy each time, outside the
// measured time. At the end a summary table is printed, the one bench/README.md keeps.
//
//   qw-bench-record [--benchmark_filter=REGEX] [google benchmark flags]
//   QW_BENCH_SIZES=1000,10000 qw-bench-record     (the sizes to run; default 1000,10000,50000)
#include <malloc.h>
#include <sched.h>

#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/generate.h"
#include "bench/stores.h"
#include "qw-app/methods/dispatch.h"
#include "qw-app/methods/settings.h"
#include "qw-app/server/sync.h"
#include "qw-core/base64.h"
#include "qw-core/crypto.h"
#include "qw-core/apply_session.h"
#include "qw-core/schema.h"
#include "qw-core/vault.h"

namespace {

using namespace qw;
using namespace qw::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

constexpr int64_t kLiveEvents = 5000;

std::vector<int64_t> bench_sizes() {
  std::vector<int64_t> out;
  const char* env = std::getenv("QW_BENCH_SIZES");
  std::string text = env != nullptr && *env != '\0' ? env : "1000,10000,50000";
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    long long n = std::atoll(text.substr(pos, comma - pos).c_str());
    if (n > 0) out.push_back(n);
    pos = comma + 1;
  }
  return out;
}

// Ends the benchmark with the reason; a method that is not registered yet says so plainly.
void skip(benchmark::State& st, const std::string& why) { st.SkipWithError(why.c_str()); }

// --- the methods, on the shared work state -------------------------------------------------------------

// A spread of fans: fan k of 64 evenly over the record.
std::string spread_fan_id(int64_t n, int64_t k) { return fan_id((k % 64) * n / 64); }

void bm_call(benchmark::State& st, int64_t n, const std::string& method, const std::function<Json(int64_t)>& args_of) {
  auto w = work_state(n);
  if (!w) return skip(st, w.error());
  // The second call onwards: the first one fills what the state keeps between calls. A list's row count is
  // shown beside its figure, so that a filter that finds nothing is seen for what it measures.
  auto first = app::dispatch_call_text(*w, method, args_of(0));
  if (!first) return skip(st, first.error());
  if (auto reply = parse_json(*first); reply && reply->is_object()) {
    if (const Json* rows = get_array(*reply, "rows")) st.counters["rows"] = static_cast<double>(rows->size());
    if (const Json* items = get_array(*reply, "items")) st.counters["rows"] = static_cast<double>(items->size());
  }
  int64_t k = 0;
  for (auto _ : st) {
    Json args = args_of(k++);
    auto r = app::dispatch_call_text(*w, method, args);
    if (!r) {
      skip(st, method + ": " + r.error());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}

// The bytes the allocator has handed out and not had back, small blocks and mapped ones.
double heap_bytes() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks) + static_cast<double>(m.hblkhd);
}

// The first list of a state: on a state just opened (the kept lists are empty), and after the start-up
// fill on its thread; `save_first` times a fans.save and the fans.list right after it instead.
void bm_first_list(benchmark::State& st, int64_t n, bool background) {
  auto s = store(n);
  if (!s) return skip(st, s.error());
  fs::path db = new_scratch_dir() / "qingwu.sqlite";
  if (auto c = copy_store(**s, db); !c) return skip(st, c.error());
  for (auto _ : st) {
    auto state = open_state(db);
    if (!state) return skip(st, state.error());
    malloc_trim(0);
    const double heap_before = heap_bytes();
    auto t0 = Clock::now();
    if (background) {
      app::start_record_fill(*state);
      app::wait_record_fill(**state);
    } else {
      auto r = app::dispatch_call_text(*state, "fans.list", Json::object());
      if (!r) return skip(st, r.error());
    }
    st.SetIterationTime(seconds_since(t0));
    st.counters["cache_MB"] = static_cast<double>((*state)->records->bytes()) / 1e6;
    // What the allocator holds for the program after the call, less what it held before: the kept lists,
    // and for the first list its reply text too.
    st.counters["heap_MB"] = (heap_bytes() - heap_before) / 1e6;
  }
}

void bm_save_then_list(benchmark::State& st, int64_t n) {
  auto w = work_state(n);
  if (!w) return skip(st, w.error());
  if (auto first = app::dispatch_call_text(*w, "fans.list", Json::object()); !first) return skip(st, first.error());
  int64_t k = 0;
  for (auto _ : st) {
    Json args = Json::object();
    args["id"] = spread_fan_id(n, k);
    args["patch"] = Json{{"note", "列表前改的第 " + std::to_string(k) + " 次"}};
    ++k;
    auto saved = app::dispatch_call_text(*w, "fans.save", args);
    if (!saved) return skip(st, saved.error());
    auto r = app::dispatch_call_text(*w, "fans.list", Json::object());
    if (!r) return skip(st, r.error());
    benchmark::DoNotOptimize(r);
  }
}


// cloud.sync's snapshot of the whole record and its digest, written as text from the scans, or (`as_value`)
// built as one JSON value of the export and then written, as it was.
void bm_sync_snapshot(benchmark::State& st, int64_t n, bool as_value) {
  auto w = work_state(n);
  if (!w) return skip(st, w.error());
  auto guard = app::lock_db(**w);
  if (!guard) return skip(st, guard.error());
  core::Db& db = guard->get();
  const core::RulesConfig rules = app::load_rules_config(db);
  const int64_t today = app::current_business_day(db);
  for (auto _ : st) {
    core::Savepoint read(db, "qw_read");
    std::string text, digest;
    if (as_value) {
      auto doc = app::build_sync_snapshot(db, rules, today);
      if (!doc) return skip(st, doc.error());
      text = to_text(*doc);
      digest = sha256(to_text((*doc)["fans"]) + to_text((*doc)["seen"]) + to_text((*doc)["sessions"]));
    } else {
      auto snapshot = app::build_sync_snapshot_text(db, rules, today);
      if (!snapshot) return skip(st, snapshot.error());
      digest = sha256({snapshot->part(snapshot->fans), snapshot->part(snapshot->seen),
                       snapshot->part(snapshot->sessions)});
      text = std::move(snapshot->text);
    }
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(digest);
  }
}

// --- whole-document import -----------------------------------------------------------------------------

// Into a new empty store (every fan new), or into a copy of the full store (every fan merged). `as_page`:
// the call's body as the pages send it ({"cmd", "args": {"text"}}) is read within the measured time too,
// as qw-serve and the window program read it.
void bm_import(benchmark::State& st, int64_t n, bool into_full, bool as_page = false) {
  auto s = store(n);
  if (!s) return skip(st, s.error());
  Json args = Json::object();
  args["text"] = (*s)->document;
  std::string body;
  if (as_page) {
    body = to_text(Json{{"cmd", "data.import"}, {"args", args}});
    args = Json();
  }
  for (auto _ : st) {
    fs::path dir = new_scratch_dir();
    fs::path db = dir / "qingwu.sqlite";
    if (into_full) {
      if (auto c = copy_store(**s, db); !c) return skip(st, c.error());
    }
    auto state = open_state(db);
    if (!state) return skip(st, state.error());
    auto t0 = Clock::now();
    Result<Json> call = as_page ? parse_json(body) : Result<Json>(Json());
    if (!call) return skip(st, "the body: " + call.error());
    auto r = app::dispatch_call(*state, "data.import", as_page ? (*call)["args"] : args);
    st.SetIterationTime(seconds_since(t0));
    if (!r) return skip(st, "data.import: " + r.error());
    const char* key = into_full ? "fans_merged" : "fans_new";
    if (get_i64(*r, key).value_or(-1) != n) return skip(st, "data.import gave " + to_text(*r));
    state->reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

// --- live session ----------------------------------------------------------------------------------------

// The store after one earlier session: the first session after an import cuts the people seen back to the
// limit, which a streamer meets once; the figure that matters is every later session.
struct LiveBase {
  fs::path db;
  double first_seconds = 0;
};
std::map<int64_t, LiveBase> g_live_bases;

Result<const LiveBase*> live_base(int64_t n) {
  if (auto it = g_live_bases.find(n); it != g_live_bases.end()) return &it->second;
  auto s = store(n);
  if (!s) return fail(s.error());
  LiveBase base;
  base.db = new_scratch_dir() / "qingwu.sqlite";
  if (auto c = copy_store(**s, base.db); !c) return fail(c.error());
  auto state = open_state(base.db);
  if (!state) return fail(state.error());
  // Yesterday evening's session.
  auto events = make_live_session((*s)->gen, kLiveEvents, bench_now() - 86400 - 3600, 1);
  {
    auto guard = app::lock_db(**state);
    if (!guard) return fail(guard.error());
    auto t0 = Clock::now();
    auto r = core::apply_live_session(guard->get(), "douyin", events, 5, true);
    base.first_seconds = seconds_since(t0);
    if (!r) return fail("apply_live_session: " + r.error());
    if (auto c = guard->get().exec("PRAGMA wal_checkpoint(TRUNCATE);"); !c) return fail(c.error());
  }
  return &g_live_bases.emplace(n, base).first->second;
}

void bm_live_first(benchmark::State& st, int64_t n) {
  auto base = live_base(n);
  if (!base) return skip(st, base.error());
  for (auto _ : st) st.SetIterationTime((*base)->first_seconds);
}

// One apply_live_session of `events` timed on a fresh copy of the store `base` at each iteration.
void time_live_apply(benchmark::State& st, const fs::path& base, const std::vector<core::PersonEvent>& events,
                     bool chat_auto_file) {
  fs::path db = new_scratch_dir() / "qingwu.sqlite";
  for (auto _ : st) {
    if (auto c = copy_db_file(base, db); !c) return skip(st, c.error());
    auto state = open_state(db);
    if (!state) return skip(st, state.error());
    auto guard = app::lock_db(**state);
    if (!guard) return skip(st, guard.error());
    auto t0 = Clock::now();
    auto r = core::apply_live_session(guard->get(), "douyin", events, 5, chat_auto_file);
    st.SetIterationTime(seconds_since(t0));
    if (!r) return skip(st, "apply_live_session: " + r.error());
    if (r->applied != static_cast<int64_t>(events.size())) return skip(st, "applied " + std::to_string(r->applied));
    st.counters["filed"] = static_cast<double>(r->filed.size());
  }
}

void bm_live(benchmark::State& st, int64_t n) {
  auto s = store(n);
  if (!s) return skip(st, s.error());
  auto base = live_base(n);
  if (!base) return skip(st, base.error());
  // This evening's session, started two hours ago.
  time_live_apply(st, (*base)->db, make_live_session((*s)->gen, kLiveEvents, bench_now() - 7200, 2), true);
}

// A big stream at the limit of people seen: every person seen was seen today, once, so that the cut's first
// two keys tie for all of them, and a tenth of them gave a little. One call is two seconds of the stream at
// 300 messages a second: 600 events of people the record has never met (entries, chats with filing by chat
// off, a tenth small gifts), so the cut takes about 600 people out of 3,600 each time.
constexpr int64_t kCapCrowd = 3000;
constexpr int64_t kCapBatch = 600;

std::vector<core::PersonEvent> passers_by(const std::string& prefix, int64_t people, double ts) {
  std::vector<core::PersonEvent> out;
  out.reserve(static_cast<size_t>(people));
  for (int64_t i = 0; i < people; ++i) {
    core::PersonEvent e;
    e.nick = prefix + std::to_string(i);
    e.ts = ts + static_cast<double>(i) * 0.003;
    e.kind = i % 10 == 3 ? "money" : i % 2 ? "chat" : "member";
    if (e.kind == "money") {
      e.gift = "小心心";
      e.yuan = 0.1;
      e.count = 1;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::map<int64_t, fs::path> g_cap_bases;

Result<fs::path> cap_base(int64_t n) {
  if (auto it = g_cap_bases.find(n); it != g_cap_bases.end()) return it->second;
  auto base = live_base(n);
  if (!base) return fail(base.error());
  fs::path db = new_scratch_dir() / "qingwu.sqlite";
  if (auto c = copy_db_file((*base)->db, db); !c) return fail(c.error());
  auto state = open_state(db);
  if (!state) return fail(state.error());
  auto guard = app::lock_db(**state);
  if (!guard) return fail(guard.error());
  auto crowd = passers_by("过客", kCapCrowd, bench_now() - 1800);
  auto r = core::apply_live_session(guard->get(), "douyin", crowd, 5, false);
  if (!r) return fail("apply_live_session: " + r.error());
  if (auto c = guard->get().exec("PRAGMA wal_checkpoint(TRUNCATE);"); !c) return fail(c.error());
  return g_cap_bases.emplace(n, db).first->second;
}

void bm_live_at_cap(benchmark::State& st, int64_t n) {
  auto base = cap_base(n);
  if (!base) return skip(st, base.error());
  time_live_apply(st, *base, passers_by("新客", kCapBatch, bench_now() - 60), false);
}

// --- opening the application state --------------------------------------------------------------------

void bm_open(benchmark::State& st, int64_t n) {
  auto s = store(n);
  if (!s) return skip(st, s.error());
  fs::path db = new_scratch_dir() / "qingwu.sqlite";
  if (auto c = copy_store(**s, db); !c) return skip(st, c.error());
  // Once before measuring: a first opening may still compact the store after sealing.
  if (auto first = open_state(db); !first) return skip(st, first.error());
  for (auto _ : st) {
    auto t0 = Clock::now();
    auto state = open_state(db);
    st.SetIterationTime(seconds_since(t0));
    if (!state) return skip(st, state.error());
  }
}

// --- raw ceilings ----------------------------------------------------------------------------------------

struct SealedField {
  std::string nonce, cipher, tag;
};

// Every sealed value of the fans table, decoded: exactly the fields a read of every fan opens.
Result<std::vector<SealedField>> sealed_fan_fields(core::Db& db) {
  std::string sql = "SELECT ";
  bool first = true;
  for (auto name : core::SEALED_FIELDS) {
    if (!first) sql += ", ";
    sql += '"';
    sql += name;
    sql += '"';
    first = false;
  }
  sql += " FROM fans";
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(stmt.error());
  std::vector<SealedField> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    for (int c = 0; c < static_cast<int>(core::SEALED_FIELDS.size()); ++c) {
      if (stmt->is_null(c)) continue;
      std::string v = stmt->column_text(c);
      if (!v.starts_with("enc:")) continue;
      auto raw = base64_decode(std::string_view(v).substr(4));
      if (!raw || raw->size() < 28) return fail("a sealed value that is not one");
      out.push_back({raw->substr(0, 12), raw->substr(12, raw->size() - 28), raw->substr(raw->size() - 16)});
    }
  }
  return out;
}

void bm_aes_ceiling(benchmark::State& st, int64_t n) {
  auto w = work_state(n);
  if (!w) return skip(st, w.error());
  std::vector<SealedField> fields;
  {
    auto guard = app::lock_db(**w);
    if (!guard) return skip(st, guard.error());
    auto f = sealed_fan_fields(guard->get());
    if (!f) return skip(st, f.error());
    fields = std::move(*f);
  }
  auto key = core::vault_key();
  if (!key) return skip(st, "no sealing key");
  for (auto _ : st) {
    size_t bytes = 0;
    for (const auto& f : fields) {
      auto plain = aes256gcm_decrypt(*key, f.nonce, f.cipher, f.tag);
      if (!plain) return skip(st, "a sealed field did not open");
      bytes += plain->size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  st.counters["fields"] = static_cast<double>(fields.size());
}

// Steps through every row of each query and reads every column in its stored type, as a reader must.
void bm_scan(benchmark::State& st, int64_t n, std::vector<const char*> queries) {
  auto w = work_state(n);
  if (!w) return skip(st, w.error());
  auto guard = app::lock_db(**w);
  if (!guard) return skip(st, guard.error());
  sqlite3* db = guard->get().raw();
  int64_t rows = 0;
  for (auto _ : st) {
    size_t bytes = 0;
    rows = 0;
    for (const char* q : queries) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, q, -1, &stmt, nullptr) != SQLITE_OK) return skip(st, sqlite3_errmsg(db));
      const int cols = sqlite3_column_count(stmt);
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        ++rows;
        for (int c = 0; c < cols; ++c) {
          switch (sqlite3_column_type(stmt, c)) {
            case SQLITE_INTEGER: benchmark::DoNotOptimize(sqlite3_column_int64(stmt, c)); break;
            case SQLITE_FLOAT: benchmark::DoNotOptimize(sqlite3_column_double(stmt, c)); break;
            case SQLITE_NULL: break;
            default:
              benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
              bytes += static_cast<size_t>(sqlite3_column_bytes(stmt, c));
          }
        }
      }
      sqlite3_finalize(stmt);
    }
    benchmark::DoNotOptimize(bytes);
  }
  st.counters["rows"] = static_cast<double>(rows);
}

// --- the summary table -----------------------------------------------------------------------------------

struct Figure {
  std::string figure;
  int64_t size;
};
std::map<std::string, Figure> g_names;      // registered name -> figure and size
std::vector<std::string> g_figure_order;    // figures in the order they were registered
std::map<std::pair<std::string, int64_t>, std::string> g_results;  // (figure, size) -> text
std::map<std::pair<std::string, int64_t>, double> g_ms;

std::string format_ms(double ms) {
  char buf[32];
  if (ms >= 100)
    std::snprintf(buf, sizeof buf, "%.0f", ms);
  else if (ms >= 10)
    std::snprintf(buf, sizeof buf, "%.1f", ms);
  else if (ms >= 1)
    std::snprintf(buf, sizeof buf, "%.2f", ms);
  else
    std::snprintf(buf, sizeof buf, "%.3f", ms);
  return buf;
}

double to_ms(double value, benchmark::TimeUnit unit) {
  switch (unit) {
    case benchmark::kNanosecond: return value / 1e6;
    case benchmark::kMicrosecond: return value / 1e3;
    case benchmark::kMillisecond: return value;
    case benchmark::kSecond: return value * 1e3;
  }
  return value;
}

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      auto it = g_names.find(r.run_name.function_name);
      if (it == g_names.end()) continue;
      auto key = std::make_pair(it->second.figure, it->second.size);
      if (r.error_occurred) {
        g_results[key] = "—";
        continue;
      }
      double ms = to_ms(r.GetAdjustedRealTime(), r.time_unit);
      g_ms[key] = ms;
      g_results[key] = format_ms(ms);
      if (auto rows = r.counters.find("rows"); rows != r.counters.end() && it->second.figure.find("ceiling") == std::string::npos)
        g_results[key] += " (" + std::to_string(static_cast<long long>(rows->second.value)) + " rows)";
    }
  }
};

int core_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return 0;
}

void print_summary(const std::vector<int64_t>& sizes) {
  std::printf("\nTime per call in milliseconds (%d cores, nproc).\n\n| figure |", core_count());
  for (int64_t n : sizes) std::printf(" %lld fans |", static_cast<long long>(n));
  std::printf("\n|---|");
  for (size_t i = 0; i < sizes.size(); ++i) std::printf("---:|");
  std::printf("\n");
  for (const auto& f : g_figure_order) {
    std::printf("| %s |", f.c_str());
    for (int64_t n : sizes) {
      auto it = g_results.find({f, n});
      std::printf(" %s |", it == g_results.end() ? "" : it->second.c_str());
    }
    std::printf("\n");
  }
  // The whole-store reads against the sum of their ceilings.
  std::printf("\nWhole-record reads as multiples of the raw ceiling (AES open + fans scan + days and gifts scan):\n\n| figure |");
  for (int64_t n : sizes) std::printf(" %lld fans |", static_cast<long long>(n));
  std::printf("\n|---|");
  for (size_t i = 0; i < sizes.size(); ++i) std::printf("---:|");
  std::printf("\n");
  for (const char* f : {"fans.list", "fans.list q", "today.list", "fans.list, first after opening",
                        "start-up fill (background)", "data.export", "cloud.sync snapshot", "data.import (new store)",
                        "data.import (new store, as the page sends it)"}) {
    std::printf("| %s |", f);
    for (int64_t n : sizes) {
      double ceiling = 0;
      bool have = true;
      for (const char* c : {"ceiling: AES-256-GCM open", "ceiling: SQLite fans scan", "ceiling: SQLite days+gifts scan"}) {
        auto it = g_ms.find({c, n});
        if (it == g_ms.end()) have = false; else ceiling += it->second;
      }
      auto it = g_ms.find({f, n});
      if (!have || it == g_ms.end() || ceiling <= 0)
        std::printf(" |");
      else
        std::printf(" %.1f× |", it->second / ceiling);
    }
    std::printf("\n");
  }
  std::printf("\nStores:");
  for (int64_t n : sizes) {
    if (const Store* s = built_store(n))
      std::printf(" %lld fans: document %.0f MB, database %.0f MB, built in %.1f s;", static_cast<long long>(n),
                  static_cast<double>(s->document.size()) / 1e6, static_cast<double>(s->file_bytes) / 1e6,
                  s->build_seconds);
  }
  std::printf("\n");
}

template <class Fn>
void add(const std::string& figure, int64_t n, Fn fn, bool manual_time = false) {
  std::string name = figure + "/" + std::to_string(n);
  if (std::find(g_figure_order.begin(), g_figure_order.end(), figure) == g_figure_order.end())
    g_figure_order.push_back(figure);
  g_names[name] = {figure, n};
  auto* b = benchmark::RegisterBenchmark(name.c_str(), [fn, n](benchmark::State& st) { fn(st, n); });
  b->Unit(benchmark::kMillisecond);
  if (manual_time)
    b->UseManualTime();
  else
    b->UseRealTime();
}

void register_all(const std::vector<int64_t>& sizes) {
  for (int64_t n : sizes) {
    add("fans.list", n, [](benchmark::State& st, int64_t m) {
      bm_call(st, m, "fans.list", [](int64_t) { return Json::object(); });
    });
    add("fans.list q", n, [](benchmark::State& st, int64_t m) {
      bm_call(st, m, "fans.list", [](int64_t) { return Json{{"q", "钓鱼"}}; });
    });
    add("fans.list, first after opening", n, [](benchmark::State& st, int64_t m) { bm_first_list(st, m, false); },
        true);
    add("start-up fill (background)", n, [](benchmark::State& st, int64_t m) { bm_first_list(st, m, true); }, true);
    // The generated stores have no tier-S fan at the bench's clock; A is the smallest tier that has rows.
    add("fans.list tier A", n, [](benchmark::State& st, int64_t m) {
      bm_call(st, m, "fans.list", [](int64_t) { return Json{{"tier", "A"}, {"sort", "recent"}}; });
    });
    add("fans.list tier B, platform", n, [](benchmark::State& st, int64_t m) {
      bm_call(st, m, "fans.list", [](int64_t) { return Json{{"tier", "B"}, {"platform", "douyin"}, {"sort", "recent"}}; });
    });
    add("fans.save + fans.list", n, bm_save_then_list);
    add("fans.get", n, [](benchmark::State& st, int64_t m) {
      bm_call(st, m, "fans.get", [m](int64_t k) { return Json{{"id", spread_fan_id(m, k)}}; });
    });
    add("fans.save", n, [](benchmark::State& st, int64_t m) {
      bm_call(st, m, "fans.save", [m](int64_t k) {
        Json patch = {{"note", "周末场常来，第 " + std::to_string(k) + " 次记"}, {"tags", "唱歌，聊天"}};
        return Json{{"id", spread_fan_id(m, k)}, {"patch", std::move(patch)}};
      });
    });
    add("today.list", n, [](benchmark::State& st, int64_t m) {
      bm_call(st, m, "today.list", [](int64_t) { return Json::object(); });
    });
    add("data.export", n, [](benchmark::State& st, int64_t m) {
      bm_call(st, m, "data.export", [](int64_t) { return Json::object(); });
    });
    add("cloud.sync snapshot", n, [](benchmark::State& st, int64_t m) { bm_sync_snapshot(st, m, false); });
    add("cloud.sync snapshot (as one value, before)", n,
        [](benchmark::State& st, int64_t m) { bm_sync_snapshot(st, m, true); });
    add("data.import (new store)", n, [](benchmark::State& st, int64_t m) { bm_import(st, m, false); }, true);
    add("data.import (new store, as the page sends it)", n,
        [](benchmark::State& st, int64_t m) { bm_import(st, m, false, true); }, true);
    add("data.import (again, merged)", n, [](benchmark::State& st, int64_t m) { bm_import(st, m, true); }, true);
    add("live session, 5000 events (first after import)", n, bm_live_first, true);
    add("live session, 5000 events", n, bm_live, true);
    add("live session, 2 s at the people-seen limit", n, bm_live_at_cap, true);
    add("open_app_state", n, bm_open, true);
    add("ceiling: AES-256-GCM open", n, bm_aes_ceiling);
    add("ceiling: SQLite fans scan", n, [](benchmark::State& st, int64_t m) { bm_scan(st, m, {"SELECT * FROM fans"}); });
    add("ceiling: SQLite days+gifts scan", n, [](benchmark::State& st, int64_t m) {
      bm_scan(st, m, {"SELECT owner, day, yuan FROM days", "SELECT owner, seq, day, gift, n, yuan FROM gifts"});
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const auto sizes = bench_sizes();
  start_run();
  register_all(sizes);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_summary(sizes);
  benchmark::Shutdown();
  finish_run();
  return 0;
}
