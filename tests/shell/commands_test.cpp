// The page-command channel without a display: routing of page messages, the four command names, the
// arguments of `call`, failing jobs, and save_file through a scripted dialog with real files.
#include "shell/commands.h"

#include <sys/stat.h>

#include <atomic>
#include <stdexcept>

#include "shell/host/router.h"
#include "shell_fixture.h"

namespace qw::test {
namespace {

using shell::Commands;
using shell::host::Reply;

// A dispatcher spy: records the calls that reach it and answers from a script.
struct SpyDispatcher {
  // Counted as a job starts, before it can throw or fail, so it also covers the calls that end in
  // an error. It is atomic because jobs run on pool threads.
  std::atomic<int> entered{0};
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> calls;

  // Works in two steps, as Commands expects: the factory turns a name and its arguments into a
  // job, and the job runs later on a worker. The job copies cmd and args because the factory's
  // parameters are gone by then, but it holds the spy by pointer, so the spy must outlive the
  // jobs.
  shell::CallJobFactory factory() {
    return [this](std::string cmd, Json args) -> shell::CallJob {
      return [this, cmd, args]() -> Result<Json> {
        ++entered;
        {
          std::lock_guard lock(mu);
          calls.emplace_back(cmd, args);
        }
        // The name picks the outcome: an exception, an error result, the arguments handed back, or
        // a plain ok for other names.
        if (cmd == "boom") throw std::runtime_error("炸了");
        if (cmd == "fails") return fail(std::string("不认识的命令：fails"));
        if (cmd == "echo") return args;
        return Json{{"ok", true}};
      };
    };
  }
};

class CommandsTest : public TempDirTest {
 protected:
  // The waiter lives on this stack and the reply points to it, so the method must not return while
  // an answer is still due. A refused command gives no answer, and waiting for one would last the
  // full minute; hence the early return.
  Result<Json> invoke(std::string_view command, const Json& args) {
    ReplyWaiter waiter;
    bool taken = commands_.invoke(command, args, waiter.reply());
    if (!taken) return fail(std::string("(not taken)"));
    return waiter.get();
  }
  Result<Json> route(std::string_view message) {
    ReplyWaiter waiter;
    shell::host::route_message(
        [this](std::string_view c, const Json& a, Reply r) { return commands_.invoke(c, a, std::move(r)); }, message,
        waiter.reply());
    auto r = waiter.get();
    // Checks that the request had been answered exactly once by then; a second answer would
    // overwrite the first in the waiter.
    EXPECT_EQ(waiter.count(), 1);
    return r;
  }

  // Commands is built from the app and the spy, so both are declared before it and destroyed after
  // it.
  FakeApp app_;
  SpyDispatcher spy_;
  Commands commands_{app_, spy_.factory(),
                     [] { return Result<std::unique_ptr<shell::Updater>>(fail(std::string("这是本机演示版，不检查更新"))); }};
};

TEST_F(CommandsTest, OnlyTheFourExactNamesAreTaken) {
  for (std::string_view name : {"call", "save_file", "check_update", "install_update"}) {
    ReplyWaiter waiter;
    // One argument object serves all four names, with the fields of call and of save_file
    // together. The scripted save dialog answers with a cancel by default, so save_file writes
    // nothing here.
    EXPECT_TRUE(commands_.invoke(name, J(R"({"cmd":"x","args":{},"name":"a","text":""})"), waiter.reply())) << name;
    waiter.get();
  }
  for (std::string_view name : {"", "Call", "call ", "exit", "save", "check_updates", "dialog:allow-save"}) {
    ReplyWaiter waiter;
    EXPECT_FALSE(commands_.invoke(name, Json::object(), waiter.reply())) << name;
    // A refused name leaves the reply untouched; the text about an unknown command comes from the
    // routing, as the next test shows.
    EXPECT_EQ(waiter.count(), 0);
  }
}

TEST_F(CommandsTest, RoutingGivesTheFrameworkTextsAndPassesRepliesUnchanged) {
  // One of the two outcomes is set in each case. The loop looks at resolves first and reads
  // rejects only when that is empty, so a case with neither would dereference an empty optional.
  struct Case {
    std::string message;
    std::optional<std::string> resolves;  // compact JSON
    std::optional<std::string> rejects;
  };
  // A missing argument and one of the wrong type give the same text, and cmd is checked before
  // args: with both absent, cmd is named. A null args is present and is passed on, so echo answers
  // null, while a call without args is refused. The 200000 nested brackets must end in an ordinary
  // refusal and not exhaust the stack.
  const Case cases[] = {
      {R"({"command":"exit","args":{}})", {}, "没有这个页面命令：exit"},
      {R"({"command":"call","args":{"cmd":5,"args":{}}})", {}, "页面命令 call 的参数 cmd 缺了或类型不对"},
      {R"({"command":"call","args":{"cmd":"app.info"}})", {}, "页面命令 call 的参数 args 缺了或类型不对"},
      {R"({"command":"call"})", {}, "页面命令 call 的参数 cmd 缺了或类型不对"},
      {R"({"command":"call","args":[1]})", {}, "页面命令 call 的参数 cmd 缺了或类型不对"},
      {R"({"command":"save_file","args":{"name":"a.json"}})", {}, "页面命令 save_file 的参数 text 缺了或类型不对"},
      {R"({"command":"save_file","args":{"name":1,"text":""}})", {}, "页面命令 save_file 的参数 name 缺了或类型不对"},
      {R"(not json)", {}, "页面命令的格式不对"},
      {R"({"args":{}})", {}, "页面命令的格式不对"},
      {R"({"command":"call","args":{"cmd":"fans.save","args":{"patch":{"note":)" + std::string(200000, '[') +
           std::string(200000, ']') + "}}}}",
       {}, too_deep_json_text()},
      {R"({"command":"call","args":{"cmd":"fails","args":{}}})", {}, "不认识的命令：fails"},
      {R"({"command":"call","args":{"cmd":"ok","args":{}}})", R"({"ok":true})", {}},
      {R"({"command":"call","args":{"cmd":"echo","args":null}})", "null", {}},
      {R"({"command":"call","args":{"cmd":"echo","args":{"b":1,"a":"中"}}})", R"({"b":1,"a":"中"})", {}},
  };
  for (const Case& c : cases) {
    auto r = route(c.message);
    if (c.resolves) {
      ASSERT_TRUE(r) << c.message << ": " << r.error();
      EXPECT_EQ(to_text(*r), *c.resolves) << c.message;
    } else {
      ASSERT_FALSE(r) << c.message;
      EXPECT_EQ(r.error(), *c.rejects) << c.message;
    }
  }
  // Only the three well-formed calls reached the dispatcher.
  EXPECT_EQ(spy_.entered.load(), 4);
}

TEST_F(CommandsTest, AFailingJobRejectsOnlyItsRequest) {
  auto r = invoke("call", J(R"({"cmd":"boom","args":{}})"));
  ASSERT_FALSE(r);
  // The number of the job stands between the two parts and depends on the pool, so only the
  // beginning and the end are compared.
  EXPECT_TRUE(r.error().starts_with("后台任务 ")) << r.error();
  EXPECT_TRUE(r.error().ends_with(" 出错：炸了")) << r.error();
  auto next = invoke("call", J(R"({"cmd":"ok","args":{}})"));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(to_text(*next), R"({"ok":true})");
}

TEST_F(CommandsTest, ManyCallsAtOnceAreAllAnswered) {
  // Each reply keeps the address of its waiter, and a waiter holds a mutex and cannot move, so the
  // vector holds pointers and may grow freely.
  std::vector<std::unique_ptr<ReplyWaiter>> waiters;
  for (int i = 0; i < 40; ++i) {
    waiters.push_back(std::make_unique<ReplyWaiter>());
    // The FakeApp pool has a limit of 8 threads, so many of the 40 jobs may have to queue. Each
    // carries its own number as args, which would expose an answer given to the wrong request.
    ASSERT_TRUE(commands_.invoke("call", Json{{"cmd", "echo"}, {"args", i}}, waiters.back()->reply()));
  }
  for (int i = 0; i < 40; ++i) {
    auto r = waiters[static_cast<size_t>(i)]->get();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Json(i));
  }
}

TEST_F(CommandsTest, ReplyEnvelope) {
  EXPECT_EQ(shell::host::reply_envelope(Json{{"a", 1}}), R"({"ok":true,"data":{"a":1}})");
  EXPECT_EQ(shell::host::reply_envelope(Json(nullptr)), R"({"ok":true,"data":null})");
  EXPECT_EQ(shell::host::reply_envelope(fail(std::string("存不了：x"))), R"({"ok":false,"error":"存不了：x"})");
  // Broken UTF-8 from a live nickname must not stop the reply.
  EXPECT_EQ(shell::host::reply_envelope(Json(std::string("a\xff"))), "{\"ok\":true,\"data\":\"a\xEF\xBF\xBD\"}");
}

TEST_F(CommandsTest, UpdaterThatCannotBeMadeGivesItsTextUnchanged) {
  for (std::string_view command : {"check_update", "install_update"}) {
    auto r = invoke(command, Json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "这是本机演示版，不检查更新") << command;
  }
}

class SaveFileTest : public CommandsTest {
 protected:
  Result<Json> save(std::string_view name, std::string_view text) {
    return invoke("save_file", Json{{"name", std::string(name)}, {"text", std::string(text)}});
  }
};

TEST_F(SaveFileTest, WritesTheExactBytesAndAnswersThePath) {
  std::string target = (dir_ / "o.json").string();
  app_.dialog.save_answer = std::optional<std::string>(target);
  auto r = save("粉丝数据导出_20260520.json", "{\"a\":\"中\"}");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json(target));
  // The same text byte by byte: 11 bytes, of which E4 B8 AD is the one Chinese character. No byte
  // order mark and no final newline may be added.
  EXPECT_EQ(read_file(target), "\x7B\x22\x61\x22\x3A\x22\xE4\xB8\xAD\x22\x7D");
  ASSERT_EQ(app_.dialog.suggested_names.size(), 1u);
  EXPECT_EQ(app_.dialog.suggested_names[0], "粉丝数据导出_20260520.json");
  EXPECT_EQ(app_.dialog.filters[0].name, "JSON");
  EXPECT_EQ(app_.dialog.filters[0].extension, "json");
  EXPECT_EQ(names(), std::vector<std::string>{"o.json"});  // no temporary file left beside it
}

TEST_F(SaveFileTest, TheSuggestedNameIsAFileNameOnly) {
  // Both slashes and backslashes separate folders, and only the part after the last one is kept.
  // Nothing is left of /etc/, and a bare .. is dropped as well, while two dots inside a name stay.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a/b.json", "b.json"}, {"../../.bashrc", ".bashrc"}, {"..\\x.json", "x.json"},
      {"/etc/", ""},          {"..", ""},                 {"a.b..json", "a.b..json"},
  };
  // The dialog is cancelled each time: the name has been recorded by then and no file is needed.
  app_.dialog.save_answer = std::optional<std::string>();
  for (const auto& c : cases) ASSERT_TRUE(save(c.first, "data")) << c.first;
  ASSERT_EQ(app_.dialog.suggested_names.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(app_.dialog.suggested_names[i], cases[i].second) << cases[i].first;
}

// The mask drops the file type and keeps the permission bits. A file that is not there gives 0,
// which matches none of the modes expected below.
mode_t mode_of(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The export holds the personal fields unsealed: whatever the umask, nobody but the owner may read it.
TEST_F(SaveFileTest, TheFileIsTheOwnersAlone) {
  // Under this umask a plainly created file would get 0644, so 0600 shows that the mode is set on
  // purpose. The umask belongs to the whole process and is put back at the end.
  const mode_t umask_before = ::umask(022);
  // An older file keeps its mode when group and others have no rights in it, even 0700 or 0400.
  // Otherwise it becomes 0600: 0644 and 0640 both do.
  const struct {
    const char* what;
    std::optional<mode_t> older;  // the mode of a file already there
    mode_t after;
  } cases[] = {
      {"a new file", std::nullopt, 0600},
      {"an older file others may read", 0644, 0600},
      {"an older file its group may read", 0640, 0600},
      {"an older file of the owner alone", 0700, 0700},
      {"an older read-only file of the owner", 0400, 0400},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A new name for each case, so that the first really starts without a file and no mode carries
    // over.
    std::string target = (dir_ / ("o" + std::to_string(++i) + ".json")).string();
    if (c.older) {
      write_file(target, "older");
      ::chmod(target.c_str(), *c.older);
    }
    app_.dialog.save_answer = std::optional<std::string>(target);
    ASSERT_TRUE(save("x.json", "new")) << c.what;
    EXPECT_EQ(read_file(target), "new") << c.what;
    EXPECT_EQ(mode_of(target), c.after) << c.what;
  }
  ::umask(umask_before);
}

TEST_F(SaveFileTest, EmptyTextAndReplacingAnOlderFile) {
  std::string target = (dir_ / "o.json").string();
  // Longer than the new text, so a file overwritten without being cut would show the old tail.
  write_file(target, "an older, longer export");
  app_.dialog.save_answer = std::optional<std::string>(target);
  ASSERT_TRUE(save("x.json", "new"));
  EXPECT_EQ(read_file(target), "new");
  ASSERT_TRUE(save("x.json", ""));
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
  EXPECT_EQ(names(), std::vector<std::string>{"o.json"});
}

TEST_F(SaveFileTest, CancelAnswersNullAndWritesNothing) {
  app_.dialog.save_answer = std::optional<std::string>();
  auto r = save("x.json", "data");
  ASSERT_TRUE(r) << r.error();
  // Null tells the page that the user cancelled; it is a success and not an error.
  EXPECT_TRUE(r->is_null());
  EXPECT_TRUE(names().empty());
}

TEST_F(SaveFileTest, DialogErrorPassesUnchanged) {
  app_.dialog.save_answer = fail(std::string("选的位置不是本机上的文件"));
  auto r = save("x.json", "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "选的位置不是本机上的文件");
}

TEST_F(SaveFileTest, UnwritablePlacesAreRefusedAndAnOlderFileSurvives) {
  // The targets fail in different ways: the folder is missing, the folder is really a plain file,
  // or the folder allows no new files.
  std::vector<std::string> targets = {(dir_ / "missing" / "o.json").string()};
  write_file(dir_ / "plain", "x");
  targets.push_back((dir_ / "plain" / "o.json").string());
  if (::geteuid() != 0) {  // root writes into read-only folders anyway
    std::filesystem::create_directory(dir_ / "ro");
    // Written before the folder loses its write permission. The file itself stays writable, so the
    // refusal comes from the folder.
    write_file(dir_ / "ro" / "o.json", "older export");
    ::chmod((dir_ / "ro").c_str(), 0555);
    targets.push_back((dir_ / "ro" / "o.json").string());
  }
  for (const auto& target : targets) {
    app_.dialog.save_answer = std::optional<std::string>(target);
    auto r = save("x.json", "data");
    ASSERT_FALSE(r) << target;
    EXPECT_TRUE(r.error().starts_with("存不了：")) << r.error();
    // Something must follow the prefix, so that the user learns the reason.
    EXPECT_GT(r.error().size(), std::string("存不了：").size());
  }
  if (::geteuid() != 0) {
    EXPECT_EQ(read_file(dir_ / "ro" / "o.json"), "older export");
  }
}

// Renaming a new file onto the link would replace the link and leave real.json old, so the write
// has to go to the file the link points to.
TEST_F(SaveFileTest, ALinkStaysALink) {
  std::string real = (dir_ / "real.json").string();
  write_file(real, "old");
  std::filesystem::create_symlink(real, dir_ / "link.json");
  app_.dialog.save_answer = std::optional<std::string>((dir_ / "link.json").string());
  ASSERT_TRUE(save("x.json", "new"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "link.json"));
  EXPECT_EQ(read_file(real), "new");
}

}  // namespace
}  // namespace qw::test
