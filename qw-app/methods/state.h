// The application state: built once by open_app_state and shared by every thread through a
// reference-counted handle until the process ends.
//
// Apart from its locks it never changes after it is built. The store connection is reached only under
// the `db` lock and the live-control state only under the `live` lock; when both are needed, `live` first.
// The sealing key is held process-wide beside the state (qw-core/vault.h), and so are the installed
// platform rules (qw-danmu/rules_store.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "qw-app/live/controller.h"
#include "qw-app/methods/record_cache.h"
#include "qw-app/server/net.h"
#include "qw-core/crypto.h"
#include "qw-core/db.h"
#include "qw-core/guarded.h"
#include "qw-core/result.h"
#include "qw-danmu/capture.h"

namespace qw::app {

struct AppState {
  std::filesystem::path data_dir;
  std::optional<NetConfig> net;
  std::optional<std::filesystem::path> bridge_file;
  danmu::CaptureStarter capture_starter;
  Guarded<core::Db> db;
  Guarded<LiveController> live;
  LiveTimings timings;
  // Held for one whole synchronisation with the phone companion, before the database lock.
  std::mutex sync_run;
  // What the record lists keep of each fan between calls; touched only under the `db` lock. Without it
  // (a test's reference state) the lists read the whole record at every call.
  std::unique_ptr<RecordCache> records = std::make_unique<RecordCache>();
  // The checkpoints asked for after large writes (request_checkpoint): the flag and its wake-up, under
  // `checkpoint_mu`, and the thread that runs them, started at the first request. `store_closing`, set by
  // close_store, ends the asking: no checkpoint starts after it.
  std::mutex checkpoint_mu;
  std::condition_variable_any checkpoint_wake;
  bool checkpoint_wanted = false;
  bool checkpoint_running = false;
  bool store_closing = false;
  // Commits of the state's connection, counted by its commit hook: tells the checkpoint thread whether a
  // call wrote after its last copy.
  std::atomic<uint64_t> commits{0};
  std::jthread checkpointer;
  // Tests only: called on the checkpoint thread once a checkpoint has its own connection and before it
  // copies anything, with the thread's stop token (which close_store triggers), so that a test can hold a
  // checkpoint in the middle of its run. Set before the first checkpoint is asked.
  std::function<void(std::stop_token)> checkpoint_hold;
  // The first fill of `records` at start-up (start_record_fill). Declared last so that it is stopped and
  // joined before anything it uses goes.
  std::jthread record_filler;

  AppState(core::Db connection, ItemQueue own_queue, ItemQueue bridge_queue)
      : db(std::move(connection)), live(std::move(own_queue), std::move(bridge_queue)) {}
};

// Fills the record lists on a background thread, under the database lock, so that the first list the
// streamer opens is answered from them; a call arriving meanwhile waits for the lock. A failure is left for
// the first list call to meet (it then builds its reply the plain way).
void start_record_fill(const std::shared_ptr<AppState>& state);
// Waits for that fill to end (the benchmarks).
void wait_record_fill(AppState& state);

// Checkpoints of the store's write-ahead log. Every commit that leaves the log at kCheckpointPages pages
// or more (SQLite would checkpoint there itself, inside that commit) asks the state's checkpoint thread
// instead, so that no reply waits for the copy, and a log that a write of much of the record at once (an
// import) grew to hundreds of megabytes does not stay on disk to be paid for by the next small write. The
// thread waits for the database lock before it starts (the asking call's commit comes first), copies the
// log on a connection of its own without holding the lock (calls go on meanwhile), and then, under the
// lock for the moment it takes, empties the log file; it takes the lock once nothing was committed since its
// last copy, so that the frequent writes of a live session do not make every call wait for a copy and the
// disk under the lock (after a few rounds of such writes it copies the rest under the lock). A checkpoint that
// cannot finish (another process reads an older snapshot) is left for the next commit or the closing.
inline constexpr int kCheckpointPages = 1000;
// Asks for one checkpoint on the thread, starting it at the first request; does not wait.
void request_checkpoint(AppState& state);
// Waits until no asked checkpoint is pending or running (tests, benchmarks).
void wait_checkpoint(AppState& state);

// Closes the store for the end of the process. First the checkpoint thread: no checkpoint starts any
// more, and one that is running stops after the pass it is in and is waited for (its connection, still
// copying or merely open, would make the closing's own checkpoint fail or keep the log file on disk);
// what it left is copied here. Then it waits for the database lock (a running call ends first),
// checkpoints and empties the log, and closes the connection; every later call answers "数据库已关闭".
// A failure of the checkpoint is reported on standard error; the connection is closed anyway, which
// folds the log in too when it is the store's last. Not from the checkpoint thread, nor under the
// database lock.
void close_store(AppState& state);

// What open_app_state takes from the build and the machine; tests replace any of it.
struct AppOptions {
  std::string server_origin;     // empty: no server (the offline demo build)
  std::string reply_key_base64;  // 44 characters of standard Base64, a valid Ed25519 point
  std::string machine_id_label;  // 10 bytes
  std::string vault_key_label;   // 12 bytes
  std::string seal_check_text;   // 14 bytes
  std::function<std::string()> machine_identity;  // the raw identity (platform layer by default)
  // The local application-data folder, under which the sibling program keeps its bridge discovery file;
  // nothing when it is unknown (then there is no bridge).
  std::optional<std::filesystem::path> local_app_data;
  danmu::CaptureStarter capture_starter;  // empty: the built-in starter
  LiveTimings timings;
};

// The build settings, the machine's identity and application-data folder, the built-in capture starter and
// the standard durations.
AppOptions default_app_options();

// Opens the store at `db_path` (its folder must exist; the file is created when missing) and builds the
// state: derives the machine id and the sealing key, creates the schema, seals fields still stored plain,
// installs the kept platform rules. Fails with the database library's text when the store cannot be
// opened, with the foreign-machine text when the store was sealed on another computer (the connection is
// closed first), or with "内置公钥坏了" for a broken built-in key. A sealing migration that fails for any
// other reason is reported on standard error and retried at the next start; the state opens anyway.
Result<std::shared_ptr<AppState>> open_app_state(const std::filesystem::path& db_path, const AppOptions& options);

// The machine id sent to the maker's server: lower-case hex of the first 16 bytes of
// SHA-256(label ‖ raw identity).
std::string derive_machine_id(std::string_view label, std::string_view raw_identity);
// The sealing key: HMAC-SHA256 keyed with the vault label over the raw identity. It deliberately does not
// depend on the machine id, which travels in every server request. What the seal does and does not do: it
// binds the sealed fields to this machine, so a copied database file does not open elsewhere; it does not
// keep them from local users, who can read /etc/machine-id, and machines without an id file or host name
// all share the identity "unknown".
Key32 derive_vault_key(std::string_view label, std::string_view raw_identity);

// The whole foreign-machine text of a store sealed on another computer.
std::string foreign_store_message();

// Checkpoints and compacts the database, then records seal_vacuumed = "1"; every failure is ignored and
// the compaction is tried again at the next start.
void compact_after_seal(core::Db& db);
// SELECT COUNT(*) FROM script_edits.
Result<int64_t> count_script_edits(core::Db& db);
// The sealing migration on an open store; the error text tells the foreign-machine case by its prefix.
Status seal_store_fields(core::Db& db, std::string_view seal_check_text);

}  // namespace qw::app
