// The generated stores of one run, built through data.import and copied for the benchmarks that write.
#include "bench/stores.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <system_error>

#include "qw-app/methods/dispatch.h"
#include "qw-core/clock.h"
#include "qw-core/date.h"
#include "qw-core/json.h"

namespace qw::bench {

namespace fs = std::filesystem;

namespace {

// Set by start_run and the parent of the store, work and scratch folders. While it is empty,
// finish_run removes nothing.
fs::path g_root;
int g_scratch = 0;
// Map nodes do not move when others are inserted, so the pointers handed out by store and
// built_store stay valid until finish_run clears the map.
std::map<int64_t, Store> g_stores;
int64_t g_work_fans = -1;
std::shared_ptr<app::AppState> g_work;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

Result<Store> build_store(int64_t fans) {
  auto t0 = std::chrono::steady_clock::now();
  Store s;
  // Asking for as many seen people as fans lets one number check both import counts below.
  s.gen = GenOptions{.fans = fans, .seen = fans, .today = bench_today()};
  s.document = to_pretty_text(make_export_document(s.gen));

  fs::path dir = g_root / ("store-" + std::to_string(fans));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("cannot create " + dir.string() + ": " + ec.message());
  s.pristine = dir / "qingwu.sqlite";
  {
    // The inner block ends the lifetime of the state and the lock guard before the file is
    // measured and later copied.
    auto state = open_state(s.pristine);
    if (!state) return fail(state.error());
    Json args = Json::object();
    args["text"] = s.document;
    auto r = app::dispatch_call(*state, "data.import", args);
    if (!r) return fail("data.import: " + r.error());
    // A missing count becomes -1, which no valid size equals, so it fails the check like a wrong
    // count.
    const int64_t fans_new = get_i64(*r, "fans_new").value_or(-1);
    const int64_t seen_new = get_i64(*r, "seen_new").value_or(-1);
    if (fans_new != fans || seen_new != fans) return fail("data.import gave " + to_text(*r));
    // Leave one self-contained file to copy.
    auto guard = app::lock_db(**state);
    if (!guard) return fail(guard.error());
    // Moves the log's pages into the main file and cuts the log to zero length, so file_bytes,
    // which measures the main file alone, covers the imported data.
    if (auto c = guard->get().exec("PRAGMA wal_checkpoint(TRUNCATE);"); !c) return fail(c.error());
  }
  s.build_seconds = seconds_since(t0);
  s.file_bytes = fs::file_size(s.pristine, ec);
  return s;
}

}  // namespace

double bench_now() {
  // 21:00 at UTC+8 is 13:00 UTC: 21 * 3600 - 8 * 3600 adds 46800 seconds to the day's UTC
  // midnight. The date is repeated in bench_today, and both must change together.
  const int64_t day = core::days_from_civil(2026, 5, 20);
  return static_cast<double>(day * 86400 - 8 * 3600 + 21 * 3600);
}

int64_t bench_today() { return core::days_from_civil(2026, 5, 20); }

app::AppOptions bench_app_options() {
  app::AppOptions o = app::default_app_options();
  o.machine_identity = [] { return std::string("qw-bench-machine"); };
  o.local_app_data.reset();
  o.server_origin.clear();
  return o;
}

void start_run() {
  // mkdtemp replaces the six X characters in place, so the path is built in a writable string and
  // g_root takes it only afterwards.
  std::string tmpl = (fs::temp_directory_path() / "qw-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("qw-bench: mkdtemp");
    std::exit(1);
  }
  g_root = tmpl;
  set_test_clock(bench_now());
}

void finish_run() {
  // Drops the shared state before its folder is deleted. Clearing the stores then invalidates
  // every Store pointer given out earlier.
  g_work.reset();
  g_stores.clear();
  std::error_code ec;
  if (!g_root.empty()) fs::remove_all(g_root, ec);
  set_test_clock(std::nullopt);
}

fs::path new_scratch_dir() {
  fs::path dir = g_root / ("scratch-" + std::to_string(++g_scratch));
  fs::create_directories(dir);
  return dir;
}

// A failed build is not remembered, so the next call for that size tries again.
Result<const Store*> store(int64_t fans) {
  if (auto it = g_stores.find(fans); it != g_stores.end()) return &it->second;
  std::fprintf(stderr, "qw-bench: generating and importing the store of %lld fans ...\n",
               static_cast<long long>(fans));
  auto built = build_store(fans);
  if (!built) return fail(built.error());
  std::fprintf(stderr, "qw-bench: store of %lld fans ready in %.1f s (document %.1f MB, database %.1f MB)\n",
               static_cast<long long>(fans), built->build_seconds, static_cast<double>(built->document.size()) / 1e6,
               static_cast<double>(built->file_bytes) / 1e6);
  // The document moves into the map here, so its size has to be printed before this.
  auto [it, added] = g_stores.emplace(fans, std::move(*built));
  (void)added;
  return &it->second;
}

const Store* built_store(int64_t fans) {
  auto it = g_stores.find(fans);
  return it == g_stores.end() ? nullptr : &it->second;
}

// Writes a copied file through to the disk, so that the first commit on the copy, often inside a measured
// time, does not pay for flushing hundreds of megabytes it never wrote.
Status flush_file(const fs::path& path) {
  // fsync flushes the file's data whichever descriptor wrote it, so opening for reading is enough.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot open " + path.string());
  const int r = ::fsync(fd);
  ::close(fd);
  if (r != 0) return fail("cannot flush " + path.string());
  return {};
}

Status copy_db_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // A log left from an earlier database at this path could be applied to the new file, so it goes
  // first. Errors are ignored because these files are often absent.
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(to.string() + suffix, ec);
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail("cannot copy " + from.string() + ": " + ec.message());
  // The log can hold commits that are not yet in the main file. The -shm file is not copied, since
  // SQLite rebuilds it from the log.
  fs::path wal = from.string() + "-wal";
  if (fs::exists(wal, ec)) {
    fs::copy_file(wal, to.string() + "-wal", fs::copy_options::overwrite_existing, ec);
    if (ec) return fail("cannot copy " + from.string() + ": " + ec.message());
    if (auto r = flush_file(to.string() + "-wal"); !r) return r;
  }
  return flush_file(to);
}

Status copy_store(const Store& s, const fs::path& db_path) { return copy_db_file(s.pristine, db_path); }

Result<std::shared_ptr<app::AppState>> open_state(const fs::path& db_path) {
  return app::open_app_state(db_path, bench_app_options());
}

Result<std::shared_ptr<app::AppState>> work_state(int64_t fans) {
  if (g_work && g_work_fans == fans) return g_work;
  // Resetting first also covers failure: if size 5000 fails after 1000, g_work_fans still says
  // 1000 but g_work is null, so a later call for 1000 makes a new copy. A caller that kept the old
  // pointer keeps that state open.
  g_work.reset();
  auto s = store(fans);
  if (!s) return fail(s.error());
  fs::path dir = g_root / ("work-" + std::to_string(fans));
  fs::create_directories(dir);
  // Returning to an earlier size overwrites its work file from the pristine store, so changes made
  // there before are gone.
  if (auto c = copy_store(**s, dir / "qingwu.sqlite"); !c) return fail(c.error());
  auto state = open_state(dir / "qingwu.sqlite");
  if (!state) return fail(state.error());
  g_work = *state;
  g_work_fans = fans;
  return g_work;
}

}  // namespace qw::bench
