// data.export and data.import: end to end through qw-call (export, import into a fresh data folder, import
// again, export again) and through the dispatcher for the argument and document failures, which must leave
// the store exactly as it was.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "core/store_dump.h"
#include "qw-app/methods/dispatch.h"
#include "qw-core/records.h"
#include "app/tool_run.h"

using namespace qw;
using namespace qw::app;
using qw::test::J;

namespace {

constexpr const char* kNoon = "1767585600";        // 2026-01-05 12:00 in UTC+8
constexpr const char* kBeforeFive = "1767556800";  // 2026-01-05 04:00 in UTC+8, still the business day before

class Data : public test::AppTest {
 protected:
  // Two fans with money, gifts and contacts, a person seen and a session.
  void fill() {
    auto guard = lock_db(*state_);
    ASSERT_TRUE(guard) << guard.error();
    core::Db& db = guard->get();
    Json a = core::new_fan_record("f1", "douyin", "小明", "2025-12-01");
    a["call"] = "明哥";
    a["sessions"] = 3;
    a["auto_yuan"] = 10.5;
    a["days"] = J(R"({"2026-01-01": 10.5})");
    a["gifts"] = J(R"([{"day":"2026-01-01","gift":"花","n":3,"yuan":10.5}])");
    ASSERT_TRUE(core::write_fan(db, a));
    Json b = core::new_fan_record("f2", "bili", "阿花", "2025-12-02");
    b["note"] = "夜班";
    b["days"] = J(R"({"2026-01-02": 1, "2026-01-03": 0.3})");
    b["gifts"] = J(R"([{"day":"2026-01-02","gift":"星","n":1,"yuan":1}])");
    ASSERT_TRUE(core::write_fan(db, b));
    ASSERT_TRUE(core::write_seen(db, std::nullopt, J(R"({"platform":"douyin","nick":"路人","sessions":1,"extra":{}})")));
    ASSERT_TRUE(db.exec(
        "INSERT INTO contact_log (day, fan_id, how, item) VALUES ('2026-01-02', 'f1', '私信', 'birthday');"
        "INSERT INTO contact_log (day, fan_id, how) VALUES ('2026-01-03', 'f2', '私信');"
        "INSERT INTO sessions (src_id, platform, start, \"end\", logged_in, minutes, givers, chatters, actions, extra) "
        "VALUES ('s1', 'douyin', 1767200000, 1767203600, 'true', '{}', '{}', '{}', '[]', '{}');"));
  }

  std::string dump() {
    auto guard = lock_db(*state_);
    if (!guard) return "error: " + guard.error();
    return test::dump_store(guard->get());
  }
};

std::vector<std::string> keys(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

// What must come back unchanged from a trip through another store.
Json people_and_contacts(const Json& doc) {
  return Json{{"fans", doc["fans"]}, {"seen", doc["seen"]}, {"contact_log", doc["contact_log"]},
              {"sessions", doc["sessions"]}};
}

}  // namespace

TEST_F(Data, ExportImportTwiceAndExportAgainThroughQwCall) {
  const auto tool = test::qw_call_path();
  ASSERT_TRUE(std::filesystem::exists(tool)) << tool;
  open();
  fill();
  state_.reset();  // qw-call opens the store itself

  auto call_tool = [&](const std::filesystem::path& data, const char* now, const char* method, const std::string& args) {
    return test::run_tool({tool.string(), "--data", data.string(), "--identity", "machine-A", "--now", now, method, args});
  };

  test::ToolRun exported = call_tool(dir_, kNoon, "data.export", "{}");
  ASSERT_EQ(exported.code, 0) << exported.out;
  const Json reply = J(exported.out);
  EXPECT_EQ(exported.out, to_text(reply)) << "the reply is the compact text of its value";
  EXPECT_EQ(keys(reply), (std::vector<std::string>{"name", "text"}));
  EXPECT_EQ(reply["name"], "粉丝数据导出_20260105.json");
  const std::string text = reply["text"].get<std::string>();
  EXPECT_TRUE(text.starts_with("{\n  \"format\": \"wutong-export\",\n  \"format_version\": 1,\n")) << text.substr(0, 80);
  EXPECT_TRUE(text.ends_with("\n}")) << "no newline after the closing brace";
  const Json doc = J(text);
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"format", "format_version", "exported_at", "source", "settings", "counts",
                                                 "fans", "seen", "contact_log", "confirmed_days", "sessions",
                                                 "stream_boards"}));
  EXPECT_EQ(doc["exported_at"], Json(1767585600.0));
  EXPECT_EQ(doc["counts"]["gift_entries"], 2);
  EXPECT_EQ(doc["fans"][1]["note"], "夜班");  // opened, not sealed

  test::ToolRun early = call_tool(dir_, kBeforeFive, "data.export", "{}");
  ASSERT_EQ(early.code, 0) << early.out;
  EXPECT_EQ(J(early.out)["name"], "粉丝数据导出_20260104.json");

  // Into a fresh data folder, twice: the second import merges everyone and adds nothing.
  const auto fresh = dir_ / "fresh";
  const std::string import_args = to_text(Json{{"text", text}});
  test::ToolRun first = call_tool(fresh, kNoon, "data.import", import_args);
  ASSERT_EQ(first.code, 0) << first.out;
  EXPECT_EQ(first.out, R"({"fans_new":2,"fans_merged":0,"seen_new":1,"seen_merged":0,"sessions_new":1,"contact_log_new":2})");
  test::ToolRun second = call_tool(fresh, kNoon, "data.import", import_args);
  ASSERT_EQ(second.code, 0) << second.out;
  EXPECT_EQ(second.out, R"({"fans_new":0,"fans_merged":2,"seen_new":0,"seen_merged":1,"sessions_new":0,"contact_log_new":0})");

  // No money doubled: the fresh store exports the same fans, days, gifts and contacts.
  test::ToolRun again = call_tool(fresh, kNoon, "data.export", "{}");
  ASSERT_EQ(again.code, 0) << again.out;
  const Json doc_again = J(J(again.out)["text"].get<std::string>());
  EXPECT_EQ(people_and_contacts(doc_again), people_and_contacts(doc));
  EXPECT_EQ(doc_again["fans"][0]["days"], J(R"({"2026-01-01": 10.5})"));
  EXPECT_EQ(doc_again["counts"], doc["counts"]);
}

TEST_F(Data, BrokenDocumentsChangeNothing) {
  open();
  fill();
  auto d = call("data.export");
  ASSERT_TRUE(d) << d.error();
  Json doc = J((*d)["text"].get<std::string>());

  Json last_fan_bad = doc;
  last_fan_bad["fans"][1]["taboo"] = 5;  // a text member of the wrong type, which the merge lets through
  Json new_people = doc;  // people that would be new, so a half-done import would show
  new_people["fans"][0]["nick"] = "新来的";
  new_people["fans"][0]["id"] = "f9";
  new_people["fans"][1]["platform"] = "";
  Json counts_off = doc;
  counts_off["counts"]["fans"] = 3;

  const std::string before = dump();
  struct Case {
    Json args;
    std::string message;  // the start of the message
  };
  const Case cases[] = {
      {Json::object(), "缺参数 text"},
      {Json{{"text", 5}}, "缺参数 text"},
      {Json{{"text", "{not json"}}, "文件不是合法的 JSON："},
      {Json{{"text", "{\"format\":\"other\"}"}}, "不是粉丝数据通用格式的文件（format 不对）"},
      {Json{{"text", to_text(counts_off)}}, "条数对不上，整份不导入：fans：文件里写 3，实际 2"},
      {Json{{"text", to_text(last_fan_bad)}}, "taboo 的值不对：5"},
      {Json{{"text", to_text(new_people)}}, "fans 第 2 条 缺平台"},
  };
  for (const auto& c : cases) {
    std::string message = err("data.import", c.args);
    EXPECT_TRUE(message.starts_with(c.message)) << to_text(c.args).substr(0, 60) << " -> " << message;
    EXPECT_EQ(dump(), before) << message;
  }
  // The lock is still usable after every refusal.
  EXPECT_EQ(to_text(ok("data.import", Json{{"text", (*d)["text"]}})),
            R"({"fans_new":0,"fans_merged":2,"seen_new":0,"seen_merged":1,"sessions_new":0,"contact_log_new":0})");
}
