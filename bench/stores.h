// The generated stores of one benchmark run: for each size a record is generated, rendered as an export
// document and imported through `data.import` into a new store, once per run; the benchmarks then work on
// copies of that store so that a figure that writes never changes what the next one measures.
//
// Single-threaded: the benchmarks run one after the other on the main thread. Everything lives in one
// temporary folder that is removed when the run ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/generate.h"
#include "qw-app/methods/state.h"
#include "qw-core/result.h"

namespace qw::bench {

// The fixed time of the run: 2026-05-20 21:00 in UTC+8, a business day evening.
double bench_now();
// Its business day (day_start_hour 5).
int64_t bench_today();

// A fixed machine identity, no server, no bridge folder.
app::AppOptions bench_app_options();

// Creates the run's temporary folder and fixes the clock; `finish_run` removes the folder.
void start_run();
void finish_run();
// A new empty folder inside the run's folder.
std::filesystem::path new_scratch_dir();

struct Store {
  GenOptions gen;
  std::filesystem::path pristine;  // the imported store; closed and never opened again
  std::string document;            // the export document text it was imported from
  double build_seconds = 0;        // generation and import
  uint64_t file_bytes = 0;
};

// The store of `fans` fans (and as many people seen), built at the first call in this run. Fails with the
// import's message.
Result<const Store*> store(int64_t fans);

// The store of `fans` fans when this run has built it already, else null.
const Store* built_store(int64_t fans);

// Copies the store's database file to `db_path` (replacing what is there).
Status copy_store(const Store& s, const std::filesystem::path& db_path);
// Copies one database file (with its write-ahead log when there is one) to another path.
Status copy_db_file(const std::filesystem::path& from, const std::filesystem::path& to);

// An application state opened on a copy of the store, shared by the benchmarks that only read or that
// write small changes (fans.save). Opened at the first call for that size; the state of the previous size
// is closed then.
Result<std::shared_ptr<app::AppState>> work_state(int64_t fans);

// Opens the application state on `db_path` with the benchmark options.
Result<std::shared_ptr<app::AppState>> open_state(const std::filesystem::path& db_path);

}  // namespace qw::bench
