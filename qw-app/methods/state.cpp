// Opening the store and building the application state. Runs once, on the main thread, before the
// program's other threads start.
#include "qw-app/methods/state.h"

#include <pthread.h>

#include <cstdio>

#include "build_config.h"
#include "qw-core/base64.h"
#include "qw-core/platform.h"
#include "qw-core/records.h"
#include "qw-core/schema.h"
#include "qw-core/text.h"
#include "qw-core/vault.h"
#include "qw-app/methods/dispatch.h"
#include "qw-app/methods/settings.h"
#include "qw-danmu/rules_store.h"
#include "qw-danmu/session.h"

namespace qw::app {

namespace {

using core::Db;

// The own capture: a hidden browser on the room page, as this machine has it.
Result<std::unique_ptr<danmu::CaptureControl>> start_browser_capture(danmu::CaptureConfig config, danmu::EventSink sink) {
  return danmu::start_capture(std::move(config), std::move(sink));
}

// The sealing migration proper: reseal every fan and every plain script edit, then read everything back, all in one
// BEGIN IMMEDIATE transaction that is rolled back on any failure.
Status reseal_all(Db& db, std::string_view seal_check_text) {
  core::Transaction tx(db, core::Transaction::Kind::immediate);
  if (!tx.started()) return tx.started();

  std::vector<std::string> ids;
  std::vector<Json> kept;
  auto resealed = core::for_each_fan(db, [&](Json& fan) -> Status {
    if (auto w = core::write_fan(db, fan); !w) return w;
    ids.push_back(str_or(fan, "id"));
    kept.push_back(std::move(fan));
    return {};
  }, "读的时候少了一位");
  if (!resealed) return resealed;

  // All rows are collected before the first update, so no statement is stepping while another writes.
  std::vector<std::pair<int64_t, std::string>> edits;
  {
    auto st = db.prepare("SELECT rowid, text FROM script_edits");
    if (!st) return fail(st.error());
    while (true) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      edits.emplace_back(st->column_i64(0), st->column_text(1));
    }
  }
  for (const auto& [rowid, text] : edits) {
    if (text.empty() || text.starts_with("enc:")) continue;
    auto up = db.prepare("UPDATE script_edits SET text = ?1 WHERE rowid = ?2");
    if (!up) return fail(up.error());
    up->bind(1, core::seal_text(text)).bind(2, rowid);
    if (auto r = up->run(); !r) return r;
  }

  auto again = core::list_fan_ids(db);
  if (!again) return fail(again.error());
  if (*again != ids) return fail("加密后核对：人数对不上");
  for (const Json& before : kept) {
    const std::string* id = get_str(before, "id");
    std::string fan_id = id ? *id : std::string();
    auto after = core::read_fan(db, fan_id);
    if (!after) return fail(after.error());
    if (!*after || **after != before) return fail("加密后核对：" + fan_id + " 读回来不一样");
  }
  auto count = count_script_edits(db);
  if (!count) return fail(count.error());
  if (*count != static_cast<int64_t>(edits.size())) return fail("加密后核对：改过的话条数对不上");

  if (auto w = core::write_meta(db, "seal_check", core::seal_text(seal_check_text)); !w) return w;
  if (auto w = core::write_meta(db, "field_seal", "v1"); !w) return w;
  if (auto w = core::write_meta(db, "seal_vacuumed", "0"); !w) return w;
  return tx.commit();
}

void load_cached_platform_rules(Db& db) {
  auto row = core::read_meta(db, "capture_rules");
  if (!row || !*row) return;
  auto text = core::open_sealed(**row);
  if (!text) return;
  auto doc = parse_json(*text);
  if (!doc) return;
  (void)danmu::install_platform_rules(*doc);
}

}  // namespace

std::string derive_machine_id(std::string_view label, std::string_view raw_identity) {
  std::string input;
  input.append(label).append(raw_identity);
  return to_hex(sha256(input).substr(0, 16));
}

Key32 derive_vault_key(std::string_view label, std::string_view raw_identity) {
  std::string mac = hmac_sha256(label, raw_identity);
  Key32 key{};
  for (size_t i = 0; i < key.size() && i < mac.size(); ++i) key[i] = static_cast<uint8_t>(mac[i]);
  return key;
}

std::string foreign_store_message() {
  return std::string(core::kForeignMachineMessage) +
         "。原文件一点没动；回原来那台电脑「导出全部」，再到这台电脑「导入」就能接着用。";
}

Result<int64_t> count_script_edits(Db& db) {
  auto st = db.prepare("SELECT COUNT(*) FROM script_edits");
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("no row");
  return st->column_i64(0);
}

void compact_after_seal(Db& db) {
  if (db.in_transaction()) return;
  if (!db.exec("PRAGMA wal_checkpoint(TRUNCATE); VACUUM; PRAGMA wal_checkpoint(TRUNCATE);")) return;
  if (!core::write_meta(db, "seal_vacuumed", "1")) return;
  (void)db.exec("PRAGMA wal_checkpoint(TRUNCATE);");
}

Status seal_store_fields(Db& db, std::string_view seal_check_text) {
  auto check = core::read_meta(db, "seal_check");
  if (!check) return fail(check.error());
  if (*check) {
    auto plain = core::open_sealed(**check);
    if (!plain || *plain != seal_check_text) return fail(foreign_store_message());
  }
  auto field_seal = core::read_meta(db, "field_seal");
  if (!field_seal) return fail(field_seal.error());
  if (*field_seal && **field_seal == "v1") {
    auto vacuumed = core::read_meta(db, "seal_vacuumed");
    if (!vacuumed || !*vacuumed || **vacuumed != "1") compact_after_seal(db);
    return {};
  }
  if (auto r = reseal_all(db, seal_check_text); !r) {
    db.rollback_if_open();
    return r;
  }
  compact_after_seal(db);
  return {};
}

AppOptions default_app_options() {
  AppOptions o;
  o.server_origin = build::kServerOrigin;
  o.reply_key_base64 = build::kReplyKey;
  o.machine_id_label = build::kMachineIdLabel;
  o.vault_key_label = build::kVaultKeyLabel;
  o.seal_check_text = build::kSealCheckText;
  o.machine_identity = [] { return platform::machine_identity(); };
  o.local_app_data = platform::data_home();
  return o;
}

Result<std::shared_ptr<AppState>> open_app_state(const std::filesystem::path& db_path, const AppOptions& options) {
  init_http();

  // The server settings; a key that is not a valid point is a broken build.
  auto reply_key = base64_decode(options.reply_key_base64);
  if (!reply_key || reply_key->size() != 32 || !ed25519_valid_point(*reply_key)) return fail("内置公钥坏了");

  // The identity, the machine id and the sealing key, set before the store is opened.
  std::string raw = options.machine_identity ? options.machine_identity() : platform::machine_identity();
  std::string mid = derive_machine_id(options.machine_id_label, raw);
  core::set_vault_key(derive_vault_key(options.vault_key_label, raw));

  std::optional<NetConfig> net;
  if (!options.server_origin.empty()) net = NetConfig{options.server_origin, mid, *reply_key};

  // The store and its schema. A failure closes the connection (the Db goes out of scope) and gives SQLite's text.
  auto db = Db::open(db_path.string());
  if (!db) return fail(db.error());
  // The store is the user's alone. SQLite creates a new file with the usual mode, and the -wal and -shm
  // files with the mode of the store file, so narrowing the store file before the first statement covers
  // all three; a -wal or -shm left from an older run is narrowed too. A file this account does not own
  // cannot be narrowed and opens as it is.
  for (std::string_view suffix : {"", "-wal", "-shm"}) {
    (void)platform::keep_file_private(db_path.string() + std::string(suffix));
  }
  if (auto r = db->exec("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA secure_delete = ON;"); !r) {
    return fail(r.error());
  }
  if (auto r = core::create_schema(*db); !r) return fail(r.error());

  // Fields still stored plain are sealed; only a store from another computer stops the opening.
  if (auto r = seal_store_fields(*db, options.seal_check_text); !r) {
    if (core::is_foreign_machine_error(r.error())) return fail(r.error());
    std::fprintf(stderr, "本机库加密没做成，下次再试：%s\n", r.error().c_str());
    std::fflush(stderr);
  }

  // The platform rules kept from the last download.
  load_cached_platform_rules(*db);

  // The state itself.
  auto state = std::make_shared<AppState>(std::move(*db), new_item_queue(), new_item_queue());
  state->data_dir = db_path.parent_path();
  state->net = std::move(net);
  if (options.local_app_data) {
    state->bridge_file = *options.local_app_data / "yunquetai" / "bridge" / "danmu_bridge.json";
  }
  state->capture_starter = options.capture_starter ? options.capture_starter : danmu::CaptureStarter(start_browser_capture);
  state->timings = options.timings;
  // Checkpoints move to the checkpoint thread (see request_checkpoint). The hook holds no reference: the
  // connection it is set on ends with the state.
  AppState* self = state.get();
  if (auto guard = lock_db(*state)) {
    guard->get().on_commit([self](int pages) {
      self->commits.fetch_add(1, std::memory_order_relaxed);
      if (pages >= kCheckpointPages) request_checkpoint(*self);
    });
  }
  return state;
}

namespace {

// One asked checkpoint; see request_checkpoint.
void run_checkpoint(AppState& state, const std::stop_token& stop) {
  std::string path;
  {
    auto guard = lock_db(state);
    if (!guard || !guard->get().is_open()) return;
    path = guard->get().file_name();
  }
  auto own = Db::open(path);
  // A connection learns that the store keeps a log only when it first reads it; before that a checkpoint
  // does nothing.
  if (!own || !own->exec("PRAGMA schema_version")) return;
  if (state.checkpoint_hold) state.checkpoint_hold(stop);
  // The long copy, beside the calls: a passive checkpoint neither waits for nor blocks the other connection.
  // It writes the store file to the disk only when it copied the whole log; a call that wrote meanwhile
  // leaves the rest, and the next round copies that little. Once a copy took the whole log the lock is
  // taken, so that emptying the log under it has nothing left to copy or to wait for on the disk; when a
  // call committed between that copy and the lock (a live session writes its row every two seconds), the
  // lock is let go and the new part copied beside the calls again, a few times at most.
  // The closing takes over between passes: it copies what is left itself, once this connection is gone.
  for (int round = 0; round < 8; ++round) {
    if (stop.stop_requested()) return;
    const uint64_t commits = state.commits.load(std::memory_order_relaxed);
    auto whole = own->checkpoint(Db::Checkpoint::passive);
    if (!whole) break;
    if (!*whole) continue;
    if (stop.stop_requested()) return;
    auto guard = lock_db(state);
    if (!guard || !guard->get().is_open()) return;
    if (state.commits.load(std::memory_order_relaxed) != commits && round < 7) continue;
    own->set_busy_timeout(200);
    (void)own->checkpoint(Db::Checkpoint::truncate);
    return;
  }
  if (stop.stop_requested()) return;
  auto guard = lock_db(state);
  if (!guard || !guard->get().is_open()) return;
  // No call of this process reads or writes now; only another process could hold the log, and it is not
  // waited for long while the calls here wait for the lock. What is left is cutting the log file (about a
  // quarter of a second for the 300 MB of a 50,000-fan import, on a busy disk).
  own->set_busy_timeout(200);
  (void)own->checkpoint(Db::Checkpoint::truncate);
}

void checkpoint_loop(std::stop_token stop, AppState* state) {
  pthread_setname_np(pthread_self(), "qw-checkpoint");
  std::unique_lock lock(state->checkpoint_mu);
  while (state->checkpoint_wake.wait(lock, stop, [state] { return state->checkpoint_wanted; })) {
    state->checkpoint_wanted = false;
    state->checkpoint_running = true;
    lock.unlock();
    try {
      run_checkpoint(*state, stop);
    } catch (...) {
      // Nothing may leave the thread; the log is folded in at the next request or the closing.
    }
    lock.lock();
    state->checkpoint_running = false;
    state->checkpoint_wake.notify_all();
  }
}

}  // namespace

void request_checkpoint(AppState& state) {
  std::lock_guard lock(state.checkpoint_mu);
  if (state.store_closing) return;
  state.checkpoint_wanted = true;
  if (!state.checkpointer.joinable()) {
    try {
      state.checkpointer = std::jthread(checkpoint_loop, &state);
    } catch (const std::system_error&) {
      // No thread: the log stays until the closing folds it in.
      state.checkpoint_wanted = false;
      return;
    }
  }
  state.checkpoint_wake.notify_all();
}

void wait_checkpoint(AppState& state) {
  std::unique_lock lock(state.checkpoint_mu);
  state.checkpoint_wake.wait(lock, [&state] { return !state.checkpoint_wanted && !state.checkpoint_running; });
}

void close_store(AppState& state) {
  // The thread is ended before the lock is taken: it takes the lock itself before its last step.
  std::jthread checkpointer;
  {
    std::lock_guard lock(state.checkpoint_mu);
    state.store_closing = true;
    state.checkpoint_wanted = false;
    checkpointer = std::move(state.checkpointer);
  }
  if (checkpointer.joinable()) {
    checkpointer.request_stop();
    checkpointer.join();
  }
  auto guard = lock_db(state);
  if (!guard) return;
  Db& db = guard->get();
  if (!db.is_open()) return;
  if (auto r = db.checkpoint(Db::Checkpoint::truncate); !r) {
    std::fprintf(stderr, "关闭前没能把日志并回数据库：%s\n", r.error().c_str());
    std::fflush(stderr);
  }
  db.close();
}

void wait_record_fill(AppState& state) {
  if (state.record_filler.joinable()) state.record_filler.join();
}

void start_record_fill(const std::shared_ptr<AppState>& state) {
  AppState* raw = state.get();
  if (!raw->records) return;
  raw->record_filler = std::jthread([raw] {
    try {
      auto guard = lock_db(*raw);
      if (!guard) return;
      core::Db& db = guard->get();
      const int64_t today = current_business_day(db);
      const core::RulesConfig rules = load_rules_config(db);
      core::Savepoint read(db, "qw_read");
      (void)raw->records->refresh(db, rules, today);
    } catch (...) {
      // Nothing may leave the thread; the first list call fills the lists itself.
    }
  });
}

}  // namespace qw::app
