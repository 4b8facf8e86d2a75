// Opening the store and building the application state: a new store, a store from another computer, the
// sealing migration of a plain store, the compaction step, a busy store, the kept platform rules, and the
// machine identity.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "core/kill_point.h"
#include "core/store_dump.h"
#include "qw-app/methods/state.h"
#include "qw-core/crypto.h"
#include "qw-core/db.h"
#include "qw-core/platform.h"
#include "qw-core/records.h"
#include "qw-core/text.h"
#include "qw-core/schema.h"
#include "qw-core/vault.h"
#include "qw-danmu/rules_store.h"

using namespace qw;
using namespace qw::app;
using qw::test::J;

namespace {

class State : public test::AppTest {
 protected:
  // A second connection of the test's own, for building fixtures and looking at the file from outside.
  core::Db raw() {
    auto db = core::Db::open(db_path().string());
    EXPECT_TRUE(db) << db.error();
    return std::move(*db);
  }
  static std::string value(core::Db& db, const std::string& query) { return test::query_text(db, query); }
  // An export document of `fans` fans with long notes, made by a store of its own beside the test's: the
  // import of 3,000 of them writes far more than the checkpoint's 1,000 pages.
  std::string large_export_document(int fans) {
    auto source = open_app_state(dir_ / "source.sqlite", options());
    EXPECT_TRUE(source) << source.error();
    if (!source) return {};
    {
      auto guard = lock_db(**source);
      EXPECT_TRUE(guard);
      if (!guard) return {};
      core::Transaction tx(guard->get());
      EXPECT_TRUE(tx.started());
      for (int i = 0; i < fans; ++i) {
        Json fan = core::new_fan_record("f" + std::to_string(i), "douyin", "粉丝" + std::to_string(i), "2025-12-01");
        fan["note"] = std::string(1500, static_cast<char>('a' + i % 26));
        EXPECT_TRUE(core::write_fan(guard->get(), fan));
      }
      EXPECT_TRUE(tx.commit());
    }
    auto exported = dispatch_call(*source, "data.export", Json::object());
    EXPECT_TRUE(exported) << exported.error();
    return exported ? str_or(*exported, "text") : std::string();
  }
  // The store's log file and its size (0 when there is none).
  std::filesystem::path wal_path() { return db_path().string() + "-wal"; }
  uintmax_t log_bytes() {
    std::error_code ec;
    auto n = std::filesystem::file_size(wal_path(), ec);
    return ec ? uintmax_t{0} : n;
  }
  // The fans the store file alone holds, read without the log.
  std::string fans_in_file_alone() {
    auto file = core::Db::open("file:" + db_path().string() + "?immutable=1");
    EXPECT_TRUE(file) << file.error();
    return file ? value(*file, "SELECT COUNT(*) FROM fans") : std::string();
  }
  // Whether any descriptor of this process refers to the database file.
  bool file_is_open() const {
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      std::error_code ec2;
      auto target = std::filesystem::read_symlink(fd.path(), ec2);
      if (!ec2 && target.filename() == "qingwu.sqlite") return true;
    }
    return false;
  }
};

}  // namespace

TEST_F(State, NewStore) {
  testing::internal::CaptureStderr();
  AppState& s = open();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(s.data_dir, dir_);
  EXPECT_FALSE(s.net);
  EXPECT_FALSE(s.bridge_file);
  EXPECT_EQ(s.timings.bridge_max_age, 20);
  EXPECT_EQ(s.timings.fatal_backoff, 300);
  {
    auto live = lock_live(s);
    ASSERT_TRUE(live);
    EXPECT_NE((*live)->own_queue, nullptr);
    EXPECT_NE((*live)->own_queue, (*live)->bridge_queue);
    EXPECT_EQ((*live)->notice_seq, 0u);
    EXPECT_FALSE((*live)->own_capture);
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "14");
  EXPECT_EQ(scalar("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar("SELECT value FROM meta WHERE key = 'field_seal'"), "v1");
  EXPECT_EQ(scalar("SELECT value FROM meta WHERE key = 'seal_vacuumed'"), "1");
  std::string check = scalar("SELECT value FROM meta WHERE key = 'seal_check'");
  EXPECT_TRUE(check.starts_with("enc:")) << check;
  EXPECT_EQ(check.size(), 60u);

  // The built-in capture starter needs the platform rules first.
  auto started = s.capture_starter(danmu::CaptureConfig{}, [](danmu::CaptureItem) {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "第一次收弹幕要先联网一次（取最新的平台规则），联上网再点开始");
}

TEST_F(State, ServerSettingsAndBridgeFile) {
  AppOptions o = options("machine-A");
  o.server_origin = "https://example.invalid";
  o.local_app_data = "/home/u/.local/share";
  AppState& s = open(o);
  ASSERT_TRUE(s.net);
  EXPECT_EQ(s.net->base_url, "https://example.invalid");
  EXPECT_EQ(s.net->mid, derive_machine_id(o.machine_id_label, "machine-A"));
  EXPECT_EQ(s.net->mid.size(), 32u);
  EXPECT_EQ(s.net->reply_key.size(), 32u);
  EXPECT_EQ(s.bridge_file, std::filesystem::path("/home/u/.local/share/yunquetai/bridge/danmu_bridge.json"));
  EXPECT_EQ(ok("app.info")["online"], true);

  // An empty folder is still a folder.
  o.local_app_data = "";
  EXPECT_EQ(open(o).bridge_file, std::filesystem::path("yunquetai/bridge/danmu_bridge.json"));
}

TEST_F(State, DerivedIdentities) {
  // The machine id is SHA-256 over the label and the raw identity, cut to 16 bytes.
  EXPECT_EQ(derive_machine_id("qw-mid-v01", "abc"), to_hex(sha256("qw-mid-v01abc").substr(0, 16)));
  // The sealing key does not follow from the machine id.
  Key32 key = derive_vault_key("qw-vault-v01", "abc");
  std::string key_bytes(key.begin(), key.end());
  EXPECT_EQ(key_bytes, hmac_sha256("qw-vault-v01", "abc"));
  EXPECT_NE(key_bytes, sha256("qw-vault-v01" + derive_machine_id("qw-mid-v01", "abc")));

  EXPECT_EQ(platform::machine_identity_from("0123abc\n", "host"), "0123abc");
  EXPECT_EQ(platform::machine_identity_from("0123abc", "host"), "0123abc");
  EXPECT_EQ(platform::machine_identity_from("", "host"), "");  // an empty identity is still one
  EXPECT_EQ(platform::machine_identity_from(std::nullopt, "host"), "host");
  EXPECT_EQ(platform::machine_identity_from(std::nullopt, std::nullopt), "unknown");
  EXPECT_FALSE(platform::machine_identity().empty());
}

TEST_F(State, BrokenBuiltInKey) {
  for (const char* key : {"", "AAAA", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUR==",
                          "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}) {
    AppOptions o = options();
    o.reply_key_base64 = key;
    auto r = open_app_state(db_path(), o);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error(), "内置公钥坏了");
  }
}

TEST_F(State, StoreFromAnotherComputer) {
  open(options("machine-A"));
  ok("settings.set", J(R"({"my_name":"甲"})"));
  {
    auto guard = lock_db(*state_);
    ASSERT_TRUE(guard);
    Json fan = core::new_fan_record("f1", "douyin", "小明", "2026-05-20");
    fan["note"] = "x";
    ASSERT_TRUE(core::write_fan(guard->get(), fan));
  }
  state_.reset();
  core::Db before = raw();
  std::string meta_before = value(before, "SELECT group_concat(key || '=' || value, ';') FROM meta");
  std::string note_before = value(before, "SELECT note FROM fans");

  auto r = open_app_state(db_path(), options("machine-B"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), foreign_store_message());
  EXPECT_EQ(r.error(),
            "这份粉丝数据是在另一台电脑上加密的，这台电脑解不开。原文件一点没动；回原来那台电脑「导出全部」，"
            "再到这台电脑「导入」就能接着用。");
  EXPECT_EQ(value(before, "SELECT group_concat(key || '=' || value, ';') FROM meta"), meta_before);
  EXPECT_EQ(value(before, "SELECT note FROM fans"), note_before);
  {
    core::Db moved = std::move(before);
  }
  EXPECT_FALSE(file_is_open()) << "the failed opening left the database open";

  // Back on the first machine everything reads.
  open(options("machine-A"));
  EXPECT_EQ(ok("settings.get")["my_name"], "甲");
}

TEST_F(State, MigrationOfAPlainStore) {
  {
    core::Db db = raw();
    ASSERT_TRUE(core::create_schema(db));
    ASSERT_TRUE(db.exec(
        "INSERT INTO fans (id, platform, nick, uid, aliases, tags, note, badge_level, in_group, fans_club, "
        "wealth_level, done, snooze, extra) VALUES ('f1', 'douyin', '小明', 'null', '[]', '[]', 'hello', 'null', "
        "'null', 'null', 'null', '{}', '{}', '{}');"
        "INSERT INTO script_edits (fan_id, occasion, text, day) VALUES ('f1', 'a', 'abc', '2026-05-20'),"
        " ('f1', 'b', 'enc:zzz', '2026-05-20'), ('f1', 'c', '', '2026-05-20');"));
  }
  open();
  std::string note = scalar("SELECT note FROM fans WHERE id = 'f1'");
  EXPECT_TRUE(note.starts_with("enc:")) << note;
  EXPECT_EQ(note.size(), 48u);
  EXPECT_EQ(scalar("SELECT call FROM fans WHERE id = 'f1'"), "");
  std::string abc = scalar("SELECT text FROM script_edits WHERE occasion = 'a'");
  EXPECT_TRUE(abc.starts_with("enc:")) << abc;
  EXPECT_EQ(core::open_sealed(abc).value_or(""), "abc");
  EXPECT_EQ(scalar("SELECT text FROM script_edits WHERE occasion = 'b'"), "enc:zzz");
  EXPECT_EQ(scalar("SELECT text FROM script_edits WHERE occasion = 'c'"), "");
  EXPECT_EQ(scalar("SELECT value FROM meta WHERE key = 'field_seal'"), "v1");
  EXPECT_EQ(scalar("SELECT value FROM meta WHERE key = 'seal_vacuumed'"), "1");
  {
    auto guard = lock_db(*state_);
    ASSERT_TRUE(guard);
    auto fan = core::read_fan(guard->get(), "f1");
    ASSERT_TRUE(fan && *fan);
    EXPECT_EQ((**fan)["note"], "hello");
    EXPECT_EQ(count_script_edits(guard->get()).value_or(-1), 3);
  }

  // Compaction only: nothing is sealed again.
  sql("UPDATE meta SET value = '0' WHERE key = 'seal_vacuumed'");
  state_.reset();
  open();
  EXPECT_EQ(scalar("SELECT value FROM meta WHERE key = 'seal_vacuumed'"), "1");
  EXPECT_EQ(scalar("SELECT note FROM fans WHERE id = 'f1'"), note);
  EXPECT_EQ(scalar("SELECT text FROM script_edits WHERE occasion = 'a'"), abc);
}

TEST_F(State, AProcessKilledDuringTheSealingMigrationLeavesTheStoreAsBeforeOrAsAfter) {
  // A plain store with enough fans and script edits that the kill points fall among them.
  std::string before;
  {
    core::Db db = raw();
    ASSERT_TRUE(core::create_schema(db));
    ASSERT_TRUE(db.exec(
        "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 150) "
        "INSERT INTO fans (id, platform, nick, uid, aliases, tags, note, badge_level, in_group, fans_club, "
        "wealth_level, done, snooze, extra) SELECT 'f' || n, 'douyin', '粉丝' || n, 'null', '[]', '[]', "
        "'备注' || n, 'null', 'null', 'null', 'null', '{}', '{}', '{}' FROM c;"
        "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 150) "
        "INSERT INTO script_edits (fan_id, occasion, text, day) SELECT 'f' || n, 'a', '话术' || n, '2026-05-20' FROM c;"));
    before = test::dump_store(db);
  }
  const std::filesystem::path pristine = dir_ / "pristine.sqlite";
  std::filesystem::copy_file(db_path(), pristine);
  auto open_in_child = [&] { return open_app_state(db_path(), options()).has_value(); };
  test::ChildEnd whole = test::run_killed_at({}, open_in_child);
  ASSERT_TRUE(whole.succeeded);
  ASSERT_GT(whole.steps, 20u);

  using Kill = test::KillPoint;
  std::vector<Kill> points = {{1}, {whole.steps - 1}, {whole.steps}, {0, Kill::commit_begins}, {0, Kill::commit_done}};
  for (int k = 1; k < 20; ++k) points.push_back({whole.steps * k / 20});
  int sealed = 0;
  for (Kill point : points) {
    const std::string at = std::to_string(point.step) + "/" + std::to_string(whole.steps) + " " +
                           std::to_string(int(point.commit));
    state_.reset();
    std::filesystem::copy_file(pristine, db_path(), std::filesystem::copy_options::overwrite_existing);
    for (const char* side : {"-wal", "-shm", "-journal"}) std::filesystem::remove(db_path().string() + side);
    test::ChildEnd end = test::run_killed_at(point, open_in_child);
    ASSERT_TRUE(end.killed) << "kill point " << at;
    {
      core::Db db = raw();
      EXPECT_EQ(value(db, "PRAGMA integrity_check"), "ok") << at;
      if (value(db, "SELECT COUNT(*) FROM meta WHERE key = 'field_seal'") == "0") {
        EXPECT_EQ(test::dump_store(db), before) << "kill point " << at;
      } else {
        ++sealed;
        // All of it sealed, nothing half: no plain note or script edit is left.
        EXPECT_EQ(value(db, "SELECT value FROM meta WHERE key = 'field_seal'"), "v1") << at;
        EXPECT_EQ(value(db, "SELECT COUNT(*) FROM fans WHERE note NOT LIKE 'enc:%'"), "0") << at;
        EXPECT_EQ(value(db, "SELECT COUNT(*) FROM script_edits WHERE text NOT LIKE 'enc:%'"), "0") << at;
      }
    }
    // Either way it opens, and every fan and script edit reads as it was written.
    open();
    ASSERT_TRUE(state_) << at;
    EXPECT_EQ(read_fan("f1")["note"], "备注1") << at;
    EXPECT_EQ(read_fan("f150")["note"], "备注150") << at;
    EXPECT_EQ(core::open_sealed(scalar("SELECT text FROM script_edits WHERE fan_id = 'f77'")).value_or(""), "话术77") << at;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM fans WHERE note NOT LIKE 'enc:%'"), "0") << at;
  }
  EXPECT_GT(sealed, 0);  // some points lie after the commit (the compaction, the rules)
  EXPECT_LT(sealed, int(points.size()));
}

TEST_F(State, BusyStoreOpensAndSealsNextTime) {
  {
    core::Db db = raw();
    ASSERT_TRUE(db.exec("PRAGMA journal_mode = WAL;"));
    ASSERT_TRUE(core::create_schema(db));
  }
  core::Db holder = raw();
  ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE"));
  testing::internal::CaptureStderr();
  open();
  std::string err_text = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err_text, "本机库加密没做成，下次再试：database is locked\n");
  ASSERT_TRUE(holder.exec("ROLLBACK"));
  EXPECT_EQ(ok("app.info")["version"], "0.1.4");
  EXPECT_EQ(scalar("SELECT count(*) FROM meta WHERE key = 'field_seal'"), "0");

  state_.reset();
  open();
  EXPECT_EQ(scalar("SELECT value FROM meta WHERE key = 'field_seal'"), "v1");
}

TEST_F(State, KeptPlatformRules) {
  danmu::reset_platform_rules_for_tests();
  open();
  EXPECT_FALSE(danmu::rules_loaded());
  struct Case {
    std::string stored;
    bool loaded;
  } cases[] = {
      {"garbage", false},
      {core::seal_text("[1]"), false},
      {core::seal_text("not json"), false},
      {"enc:AAAA", false},
      {R"({"+1f":"a","1F":"b"})", true},  // plain text still reads
      {core::seal_text(R"({"+1f":"a","1F":"b"})"), true},
  };
  for (const Case& c : cases) {
    danmu::reset_platform_rules_for_tests();
    auto guard = lock_db(*state_);
    ASSERT_TRUE(guard);
    ASSERT_TRUE(core::write_meta(guard->get(), "capture_rules", c.stored));
    guard->release();
    state_.reset();
    testing::internal::CaptureStderr();
    open();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(danmu::rules_loaded(), c.loaded) << c.stored;
    if (c.loaded) {
      EXPECT_EQ(danmu::rule_string(0x1f), "b");
    }
  }
  danmu::reset_platform_rules_for_tests();
}

// The store files are the user's alone: new ones are made so, older ones that others could read are narrowed.
TEST_F(State, StoreFilesAreTheUsersAlone) {
  namespace fs = std::filesystem;
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  const auto owner_rw = fs::perms::owner_read | fs::perms::owner_write;
  const std::string files[] = {db_path().string(), db_path().string() + "-wal", db_path().string() + "-shm"};
  open();
  ok("settings.set", J(R"({"my_name":"x"})"));
  for (const auto& f : files) EXPECT_EQ(mode(f), owner_rw) << f;
  state_.reset();  // the last connection's close removes -wal and -shm: empty ones stand for those of a crash
  for (const auto& f : files) {
    if (!fs::exists(f)) std::ofstream(f).flush();
    fs::permissions(f, owner_rw | fs::perms::group_read | fs::perms::others_read);
  }
  open();
  ok("settings.set", J(R"({"my_name":"y"})"));
  for (const auto& f : files) EXPECT_EQ(mode(f), owner_rw) << f;
}

TEST_F(State, BadPathsAreRefused) {
  auto r = open_app_state(dir_ / "missing-folder" / "qingwu.sqlite", options());
  EXPECT_FALSE(r);
  auto bad = open_app_state(dir_ / "\xff\xfe.sqlite", options());
  EXPECT_FALSE(bad);
}

// The write-ahead log after a write of much of the record at once: an import's reply comes without the log
// being copied back (a reader of another connection that keeps an older snapshot does not hold it up), the
// log is emptied once the reader is gone and the checkpoint has run, and closing the store folds in and
// empties what is left; after the closing every call answers that the store is closed.
TEST_F(State, TheLogOfALargeWriteIsEmptiedAfterTheReplyAndAtTheClosing) {
  constexpr int kFans = 3000;
  const std::string document = large_export_document(kFans);
  ASSERT_FALSE(document.empty());

  open();
  // Another connection reads a snapshot from before the import and keeps it.
  core::Db reader = raw();
  ASSERT_TRUE(reader.exec("BEGIN"));
  EXPECT_EQ(value(reader, "SELECT COUNT(*) FROM fans"), "0");

  Json report = ok("data.import", Json{{"text", document}});
  EXPECT_EQ(report["fans_new"], kFans);
  wait_checkpoint(*state_);
  // Nothing of the import could be copied back past the reader's snapshot: the log holds it all.
  EXPECT_GT(log_bytes(), uintmax_t{1000} * 4096);
  EXPECT_EQ(value(reader, "SELECT COUNT(*) FROM fans"), "0");
  ASSERT_TRUE(reader.exec("COMMIT"));
  reader.close();

  // The next commit finds the log still long and asks again; this time it is folded in and emptied.
  ok("fans.save", J(R"({"patch":{"platform":"bili","nick":"导入后第一位"}})"));
  wait_checkpoint(*state_);
  EXPECT_EQ(log_bytes(), 0u);
  {
    core::Db file = raw();
    EXPECT_EQ(value(file, "SELECT COUNT(*) FROM fans"), std::to_string(kFans + 1));
  }

  // A write after that, then the closing: the file alone holds everything, read without the log.
  ok("fans.save", J(R"({"patch":{"platform":"bili","nick":"关前最后一位"}})"));
  EXPECT_GT(log_bytes(), 0u);
  close_store(*state_);
  EXPECT_EQ(log_bytes(), 0u);
  EXPECT_EQ(fans_in_file_alone(), std::to_string(kFans + 2));
  EXPECT_EQ(err("fans.list"), "数据库已关闭");
  EXPECT_EQ(err("fans.save", J(R"({"patch":{"platform":"bili","nick":"关后"}})")), "数据库已关闭");
  close_store(*state_);  // a second closing does nothing
}

// A stop that comes while the checkpoint thread is in the middle of a checkpoint after an import: the
// thread is held once it has its own connection and before it copies anything, until the closing asks it
// to stop. The closing ends it, folds the whole log in itself and removes the log file, with nothing on
// standard error; the store file alone holds the import.
TEST_F(State, AClosingDuringTheCheckpointEndsItAndFoldsTheLogIn) {
  constexpr int kFans = 3000;
  const std::string document = large_export_document(kFans);
  ASSERT_FALSE(document.empty());

  AppState& s = open();
  std::promise<void> held;
  std::atomic<int> holds = 0;
  std::atomic<bool> let_go = false;
  s.checkpoint_hold = [&](std::stop_token stop) {
    if (holds++ == 0) held.set_value();
    std::mutex mu;
    std::condition_variable_any never;
    std::unique_lock lock(mu);
    never.wait(lock, stop, [] { return false; });
    let_go = stop.stop_requested();
  };

  Json report = ok("data.import", Json{{"text", document}});
  EXPECT_EQ(report["fans_new"], kFans);
  held.get_future().wait();
  // The thread's connection is open and nothing is copied yet: the log holds the whole import.
  EXPECT_GT(log_bytes(), uintmax_t{1000} * 4096);

  testing::internal::CaptureStderr();
  close_store(s);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(holds, 1);
  EXPECT_TRUE(let_go);
  EXPECT_FALSE(std::filesystem::exists(wal_path()));
  EXPECT_EQ(fans_in_file_alone(), std::to_string(kFans));
}
