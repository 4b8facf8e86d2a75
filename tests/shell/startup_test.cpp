// Start-up before the window: the data folder, the recovery question for data sealed on another computer
// (with the files on disk and the real store), and the setup hook's order of work.
#include "shell/startup.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "qw-app/methods/dispatch.h"
#include "qw-app/methods/state.h"
#include "qw-core/clock.h"
#include "qw-core/crypto.h"
#include "qw-core/vault.h"
#include "shell_fixture.h"

namespace qw::test {
namespace {

namespace fs = std::filesystem;
using shell::open_state_with_recovery;

// The end of the recovery question, compared in full because it tells the user what each button
// does to the data.
const std::string kQuestionTail =
    "\n\n点「是」：这份文件改个名留在原处（不删，拿回原来的电脑还能用），这台电脑从空的开始。\n点「否」：什么都不动，退出。";

// Starts from the program's defaults and replaces what would tie a test to the computer it runs
// on. The identity is captured by value, since the options outlive this call.
app::AppOptions store_options(std::string identity) {
  app::AppOptions o = app::default_app_options();
  o.machine_identity = [identity] { return identity; };
  o.local_app_data.reset();
  o.server_origin.clear();
  return o;
}

// Opens the real store under a given machine identity.
shell::OpenStore real_store(std::string identity, std::shared_ptr<app::AppState>* keep = nullptr) {
  // Without keep, the state is let go as soon as the open has succeeded. With it, the caller holds
  // the state and decides when to release it, so the pointer must stay valid for as long as the
  // returned function is used.
  return [identity, keep](const std::string& db) -> Status {
    auto s = app::open_app_state(db, store_options(identity));
    if (!s) return fail(s.error());
    if (keep) *keep = *s;
    return {};
  };
}

TEST(DataDir, ChoiceOfTheFolder) {
  auto home = [] { return Result<std::string>(std::string("/home/u/.local/share")); };
  auto no_home = [] { return Result<std::string>(fail(std::string("找不到"))); };
  EXPECT_EQ(*shell::resolve_data_dir("/data/x", no_home), "/data/x");
  EXPECT_EQ(*shell::resolve_data_dir("", no_home), "");  // set but empty: the current folder
  EXPECT_EQ(*shell::resolve_data_dir(" rel/ ", home), " rel/ ");  // taken as it stands
  EXPECT_EQ(*shell::resolve_data_dir(nullptr, home), "/home/u/.local/share/com.qingwu.fans");
  auto unknown = shell::resolve_data_dir(nullptr, no_home);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "找不到");
  // An empty folder gives a bare file name; joining with a slash would point to the root of the
  // disk.
  EXPECT_EQ(shell::database_path_text(""), "qingwu.sqlite");
  EXPECT_EQ(shell::webview_data_dir(""), "webview");
  EXPECT_EQ(shell::database_path_text("/a/b"), "/a/b/qingwu.sqlite");
  // The -wal ending stays last. SQLite looks for the log under the name of the database plus -wal,
  // so the renamed files still belong together.
  EXPECT_EQ(shell::set_aside_name("/a/qingwu.sqlite", 1779000000, "-wal"), "/a/qingwu.sqlite.别的电脑的数据-1779000000-wal");
}

class StartupTest : public TempDirTest {
 protected:
  // The test clock is shared by the whole process, so it is cleared here even when a test stopped
  // halfway.
  void TearDown() override {
    set_test_clock(std::nullopt);
    TempDirTest::TearDown();
  }
  std::string db() const { return (dir_ / "qingwu.sqlite").string(); }
  // A store sealed on machine A, closed again.
  void make_store_of_machine_a() {
    // Holds the only handle the helper keeps, and lets go of it on return, before the caller reads
    // the file or opens it as another machine. The saved name later shows whether old data reached
    // the new store.
    std::shared_ptr<app::AppState> a;
    ASSERT_TRUE(real_store("machine-A", &a)(db()));
    ASSERT_TRUE(app::dispatch_call(a, "settings.set", J(R"({"my_name":"小青"})")));
  }
  ScriptedDialogs dialogs_;
};

TEST_F(StartupTest, CreatesMissingFoldersAndLeavesTheCurrentOneAlone) {
  fs::path nested = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(shell::create_data_dir(nested.string()));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(shell::create_data_dir(""));
  write_file(dir_ / "file", "x");
  // A plain file stands where a folder is needed, so this fails for root too. The error must name
  // the path that could not be made.
  auto r = shell::create_data_dir((dir_ / "file" / "d").string());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find((dir_ / "file" / "d").string()), std::string::npos);
}

// New folders are the user's alone; an existing one keeps its mode unless other accounts may use it.
TEST_F(StartupTest, DataFoldersAreTheUsersAlone) {
  // Masking with perms::all leaves out the set-id and sticky bits, which a folder may get from its
  // surroundings.
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  using P = fs::perms;
  fs::path fresh = dir_ / "fresh";
  ASSERT_TRUE(shell::create_data_dir(fresh.string()));
  EXPECT_EQ(mode(fresh), P::owner_all);
  // Rights of group and others are taken away and the owner's stay as they are: 0755 and 0710
  // become 0700, but 0504 becomes 0500 and is not raised to 0700.
  const struct {
    P before, after;
  } cases[] = {
      {P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec, P::owner_all},
      {P::owner_all | P::group_exec, P::owner_all},
      {P::owner_all, P::owner_all},
      {P::owner_read | P::owner_exec | P::others_read, P::owner_read | P::owner_exec},
  };
  for (const auto& c : cases) {
    fs::path d = dir_ / "existing";
    fs::create_directory(d);
    fs::permissions(d, c.before);
    ASSERT_TRUE(shell::create_data_dir(d.string()));
    EXPECT_EQ(mode(d), c.after) << static_cast<int>(c.before);
    fs::permissions(d, P::owner_all);
    fs::remove(d);
  }
}

TEST_F(StartupTest, ForeignStoreAnsweredNoEndsWithZeroAndTouchesNothing) {
  make_store_of_machine_a();
  // The content and the list of names are both kept, so a changed file, a renamed one and a new
  // one beside it would all be noticed.
  std::string before = read_file(db());
  auto files_before = names();
  dialogs_.box_answers = {false};
  auto code = open_state_with_recovery(db(), real_store("machine-B"), dialogs_);
  // The result is an optional exit code: empty means that start-up goes on, a value means that the
  // program ends with it. Declining is the user's choice and gives 0; the failures below give 1.
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  ASSERT_EQ(dialogs_.box_texts.size(), 1u);
  EXPECT_TRUE(dialogs_.box_asked[0]);
  EXPECT_EQ(dialogs_.box_texts[0], app::foreign_store_message() + "\n\n数据文件：" + db() + kQuestionTail);
  EXPECT_TRUE(dialogs_.box_texts[0].starts_with(
      "这份粉丝数据是在另一台电脑上加密的，这台电脑解不开。原文件一点没动；"));
  EXPECT_EQ(read_file(db()), before);
  EXPECT_EQ(names(), files_before);
}

TEST_F(StartupTest, ForeignStoreAnsweredYesIsSetAsideAndANewStoreOpens) {
  make_store_of_machine_a();
  std::string before = read_file(db());
  // The fraction is cut off and not rounded: the name below carries 1779000000.
  set_test_clock(1779000000.75);
  dialogs_.box_answers = {true};
  std::shared_ptr<app::AppState> b;
  auto code = open_state_with_recovery(db(), real_store("machine-B", &b), dialogs_);
  ASSERT_FALSE(code) << *code;
  ASSERT_EQ(dialogs_.box_texts.size(), 1u);
  std::string aside = shell::set_aside_name(db(), 1779000000, "");
  EXPECT_EQ(read_file(aside), before);
  EXPECT_FALSE(fs::exists(aside + "-wal"));  // absent files are skipped
  ASSERT_TRUE(b);
  auto info = app::dispatch_call(b, "app.info", Json::object());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["fans"], 0);
  EXPECT_FALSE(get_str((*info)["settings"], "my_name"));
  // Releases the new store before it is opened again below.
  b.reset();
  // The next start on this machine asks nothing.
  ScriptedDialogs again;
  EXPECT_FALSE(open_state_with_recovery(db(), real_store("machine-B"), again));
  EXPECT_TRUE(again.box_texts.empty());
}

// The recovery steps with all three files present, over a stand-in store that reports the foreign text
// first and opens the second time.
TEST_F(StartupTest, AllThreeFilesGetOneTimestamp) {
  write_file(db(), "main");
  write_file(db() + "-wal", "log");
  write_file(db() + "-shm", "shared");
  int opens = 0;
  auto store = [&](const std::string&) -> Status {
    if (opens++ == 0) return fail(app::foreign_store_message());
    return {};
  };
  set_test_clock(1779000123.0);
  dialogs_.box_answers = {true};
  EXPECT_FALSE(open_state_with_recovery(db(), store, dialogs_));
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(read_file(shell::set_aside_name(db(), 1779000123, "")), "main");
  EXPECT_EQ(read_file(shell::set_aside_name(db(), 1779000123, "-wal")), "log");
  EXPECT_EQ(read_file(shell::set_aside_name(db(), 1779000123, "-shm")), "shared");
  EXPECT_EQ(names().size(), 3u);
}

TEST_F(StartupTest, AClockBefore1970GivesZero) {
  write_file(db(), "main");
  int opens = 0;
  auto store = [&](const std::string&) -> Status {
    if (opens++ == 0) return fail(app::foreign_store_message());
    return {};
  };
  // Time -5 would put a second minus sign into the name; it is raised to 0.
  set_test_clock(-5.0);
  dialogs_.box_answers = {true};
  EXPECT_FALSE(open_state_with_recovery(db(), store, dialogs_));
  EXPECT_EQ(read_file(shell::set_aside_name(db(), 0, "")), "main");
}

TEST_F(StartupTest, AFailedRenamePutsTheMovedFilesBack) {
  write_file(db(), "main");
  write_file(db() + "-wal", "log");
  write_file(db() + "-shm", "shared");
  set_test_clock(1779000200.0);
  // A non-empty folder under the log's set-aside name: renaming a file onto it fails, also for root.
  fs::create_directory(shell::set_aside_name(db(), 1779000200, "-wal"));
  // This file makes the folder non-empty. An empty one would block the rename of a file as well,
  // but the content also rules out a replacement.
  write_file(shell::set_aside_name(db(), 1779000200, "-wal") + "/x", "");
  int opens = 0;
  auto store = [&](const std::string&) -> Status {
    ++opens;
    return fail(app::foreign_store_message());
  };
  dialogs_.box_answers = {true};
  auto code = open_state_with_recovery(db(), store, dialogs_);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  // After a failed rename the store is not opened again: an open could create a new database
  // beside the old files.
  EXPECT_EQ(opens, 1);
  ASSERT_EQ(dialogs_.box_texts.size(), 2u);
  EXPECT_FALSE(dialogs_.box_asked[1]);
  // The reason in brackets comes from the system and may be any text. The path is fixed, so its
  // special characters are escaped: qingwu.sqlite-wal becomes qingwu\.sqlite-wal, as $& stands for
  // the matched character. The brackets around the reason are full-width ones and form no group.
  std::regex form("改名没成功（.+），先退出；文件都还在原处：\n" + std::regex_replace(db() + "-wal", std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"));
  EXPECT_TRUE(std::regex_match(dialogs_.box_texts[1], form)) << dialogs_.box_texts[1];
  // What the box says is true: every file is where it was.
  EXPECT_EQ(read_file(db()), "main");
  EXPECT_EQ(read_file(db() + "-wal"), "log");
  EXPECT_EQ(read_file(db() + "-shm"), "shared");
  // The main file must be back under its own name, with nothing left under the set-aside one.
  EXPECT_FALSE(fs::exists(shell::set_aside_name(db(), 1779000200, "")));
}

TEST_F(StartupTest, OtherFailuresGetTheOkBox) {
  // Random bytes in place of the fixed header that SQLite expects at the start, which gives its
  // error text below. An empty file would not do: SQLite takes that for a new database.
  std::string noise(4096, '\0');
  ASSERT_TRUE(random_bytes(noise.data(), noise.size()));
  write_file(db(), noise);
  auto code = open_state_with_recovery(db(), real_store("machine-A"), dialogs_);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  ASSERT_EQ(dialogs_.box_texts.size(), 1u);
  // False marks a box that only informs. Setting the file aside is offered for a foreign store
  // alone, not for a damaged one.
  EXPECT_FALSE(dialogs_.box_asked[0]);
  EXPECT_EQ(dialogs_.box_texts[0], "打不开本机数据：file is not a database\n\n数据文件没动：" + db());
  EXPECT_EQ(read_file(db()), noise);
}

TEST_F(StartupTest, AReadOnlyDataFolderGetsTheOkBoxAndKeepsTheFile) {
  make_store_of_machine_a();
  const std::string main_before = read_file(db());
  // The folder and the store belong to the user who cannot write the folder; as root (whom permissions do
  // not stop) the opening runs in a child that became an ordinary user.
  const bool root = ::geteuid() == 0;
  const uid_t user = 65534;
  if (root) {
    // The child must own both, or it would fail for lack of access and not because the folder is
    // read-only.
    for (const auto& p : {dir_, fs::path(db())}) ASSERT_EQ(::chown(p.c_str(), user, user), 0);
  }
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  // The child has its own copy of the memory, so its exit code and box texts can reach the test
  // only through this pipe.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group goes first, because after setuid the process may no longer change it. Status 2
    // makes the check of the child's exit fail, so a failed switch is not mistaken for a result.
    if (root && (::setgid(user) != 0 || ::setuid(user) != 0)) ::_exit(2);
    ScriptedDialogs dialogs;
    auto code = open_state_with_recovery(db(), real_store("machine-A"), dialogs);
    // -1 stands for an empty result, meaning that start-up would have gone on, and differs from
    // the real exit codes 0 and 1.
    std::string out = std::to_string(code.value_or(-1)) + "\n";
    for (const auto& t : dialogs.box_texts) out += t;
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // Reads until the child closes its end, which works only because the parent has closed its own
  // writing end. Reading comes before waitpid, so a child with more text than the pipe holds
  // cannot block for good.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Comes before the checks, because a failed ASSERT returns at once and the clean-up needs a
  // writable folder.
  fs::permissions(dir_, fs::perms::owner_all);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(out, "1\n打不开本机数据：attempt to write a readonly database\n\n数据文件没动：" + db());
  EXPECT_EQ(read_file(db()), main_before);
}

TEST_F(StartupTest, TheForeignTextCountsOnlyAtTheStart) {
  // The foreign text is there, but behind a prefix. Only an error that begins with it leads to the
  // question; this one gets the plain failure box and exit code 1.
  auto store = [](const std::string&) -> Status { return fail("出错：" + app::foreign_store_message()); };
  auto code = open_state_with_recovery(db(), store, dialogs_);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  ASSERT_EQ(dialogs_.box_texts.size(), 1u);
  EXPECT_EQ(dialogs_.box_texts[0], "打不开本机数据：出错：" + app::foreign_store_message() + "\n\n数据文件没动：" + db());
}

TEST_F(StartupTest, ASecondFailureAfterSettingAsideEndsWithOne) {
  write_file(db(), "main");
  int opens = 0;
  auto store = [&](const std::string&) -> Status {
    // Text after the foreign message does not matter: the question is still asked and the file set
    // aside.
    if (opens++ == 0) return fail(std::string(core::kForeignMachineMessage) + "（字段 note）");
    return fail(std::string("disk I/O error"));
  };
  dialogs_.box_answers = {true};
  auto code = open_state_with_recovery(db(), store, dialogs_);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  ASSERT_EQ(dialogs_.box_texts.size(), 2u);
  // The sentence that the data file was not touched is missing here, since by now the file has
  // been renamed.
  EXPECT_EQ(dialogs_.box_texts[1], "打不开本机数据：disk I/O error");
}

TEST_F(StartupTest, SetupOpensTheStoreStartsTheWatchRegistersAndShowsTheWindow) {
  FakeApp app;
  std::string data = (dir_ / "a" / "b" / "c").string();
  shell::SetupOptions o;
  // Only the pointer is stored, so data must live until run_setup has returned.
  o.data_dir_env = data.c_str();
  // Fails if it is asked, so a successful setup shows that the given folder was enough.
  o.user_data = [] { return Result<std::string>(fail(std::string("unused"))); };
  o.app_options = store_options("machine-A");
  std::mutex mu;
  std::condition_variable cv;
  bool watched = false;
  // May run on another thread, hence the lock and the wait at the end. It refers to locals of this
  // test, so the test must not end before the watch has reported.
  o.live_watch = [&](std::shared_ptr<app::AppState> state) {
    std::lock_guard lock(mu);
    watched = state != nullptr;
    cv.notify_all();
  };
  auto r = shell::run_setup(app, o);
  ASSERT_TRUE(r) << r.error();
  // An empty value means that the program goes on to run, as with the recovery above.
  EXPECT_FALSE(*r);
  EXPECT_TRUE(fs::exists(fs::path(data) / "qingwu.sqlite"));
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(fs::path(data) / "webview").permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_EQ(app.windows.size(), 1u);
  EXPECT_EQ(app.windows[0].title, "青梧记");
  EXPECT_EQ(app.windows[0].data_dir, (fs::path(data) / "webview").string());
  EXPECT_EQ(app.windows[0].options.width, 1320);
  EXPECT_EQ(app.windows[0].options.min_height, 680);
  // The state is looked up by its type; setup must have registered it there for the page commands
  // to find.
  auto state = app.registry.get<app::AppState>();
  ASSERT_TRUE(state);
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return watched; }));
  EXPECT_TRUE(dialogs_.box_texts.empty());
}

TEST_F(StartupTest, SetupFailsWithoutABoxWhenTheFolderCannotBeMade) {
  FakeApp app;
  write_file(dir_ / "file", "x");
  std::string data = (dir_ / "file" / "d").string();
  shell::SetupOptions o;
  o.data_dir_env = data.c_str();
  o.app_options = store_options("machine-A");
  // A folder that cannot be made is returned as an error and stops the setup before the store and
  // the window; no box is shown.
  auto r = shell::run_setup(app, o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(app.dialog.box_texts.empty());
  EXPECT_TRUE(app.windows.empty());
}

}  // namespace
}  // namespace qw::test
