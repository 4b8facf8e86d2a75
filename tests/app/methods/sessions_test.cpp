// sessions.list, sessions.get and sessions.manual on a real store: through the dispatcher, and end to end
// through qw-call.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "qw-app/methods/dispatch.h"
#include "qw-core/db.h"
#include "app/tool_run.h"

using namespace qw;
using namespace qw::app;
using qw::test::J;

namespace {

// Plants raw rows in the sessions table and checks the figures that the methods derive from them.
// SessionRow supplies defaults, so a test names just the columns it cares about; insert_session
// binds them, and the fixture's add does this under the store lock and returns the seq that later
// calls pass. Replies come back through ok or err, and expect_metric checks a figure together with
// its source label, which tells an estimate from a figure typed in by hand. The command-line test
// drops its own state before the tool opens the same store.
struct SessionRow {
  double start = 1000;
  double end = 1060;
  std::string minutes = "{}";
  std::string givers = "{}";
  std::string chatters = "{}";
  std::string extra = "{}";
  std::string platform = "douyin";
};

// Takes the open database instead of locking it, so the caller must hold the lock; that lets the
// list test put 250 inserts under one lock and one transaction.
Status insert_session(core::Db& db, const SessionRow& r) {
  auto st = db.prepare(
      "INSERT INTO sessions (src_id, platform, start, \"end\", logged_in, minutes, givers, chatters, actions, extra) "
      "VALUES (?1, ?2, ?3, ?4, 'null', ?5, ?6, ?7, '[]', ?8)");
  if (!st) return fail(st.error());
  // The source id is the start in whole milliseconds, so 1000 becomes "1000000". Rows with the
  // same start share it, which is why tests that add several rows give each its own start.
  st->bind(1, std::to_string(static_cast<int64_t>(r.start * 1000)))
      .bind(2, r.platform)
      .bind(3, r.start)
      .bind(4, r.end)
      .bind(5, r.minutes)
      .bind(6, r.givers)
      .bind(7, r.chatters)
      .bind(8, r.extra);
  if (auto ran = st->run(); !ran) return ran;
  return {};
}

// {"c0":1, ...} with n members.
std::string nick_map(const char* prefix, int n, const char* value) {
  // The value is JSON text, parsed anew for each member, so one helper builds both the givers
  // (objects) and the chatters (plain counts).
  Json m = Json::object();
  for (int i = 0; i < n; ++i) m[prefix + std::to_string(i)] = J(value);
  return to_text(m);
}

// Two minute buckets whose sums the tests rely on: 200 members, 9 socials, 12.345 yuan. The second
// leaves out chat and gift_yuan, so a reader has to take missing counters as zero.
constexpr const char* kBuckets = R"({"0":{"chat":3,"member":100,"social":4,"gift_yuan":12.345},"1":{"member":100,"social":5}})";

class Sessions : public test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    open();
  }

  // Uses EXPECT and an early return because gtest's ASSERT macros need a void function. The guard
  // ends with the call, so the lock is free again when the test dispatches a method.
  int64_t add(const SessionRow& r) {
    auto guard = lock_db(*state_);
    EXPECT_TRUE(guard) << guard.error();
    if (!guard) return 0;
    auto w = insert_session(guard->get(), r);
    EXPECT_TRUE(w) << w.error();
    // The rowid is what the tests pass as seq and use in their WHERE seq queries.
    return guard->get().last_insert_rowid();
  }

  Json metric(int64_t seq, const char* key) { return ok("sessions.get", Json{{"seq", seq}})["diag"]["metrics"][key]; }
};

// A null expectation demands a null value, not a zero: "cannot be told" and "none" are different
// answers. The ASSERT ends this helper alone; the calling test carries on.
void expect_metric(const Json& m, const Json& value, const char* source) {
  if (value.is_null()) {
    EXPECT_TRUE(m["value"].is_null()) << to_text(m);
  } else {
    // Checked first because get<double>() throws on a value that is not a number, which would hide
    // the text of the metric.
    ASSERT_TRUE(m["value"].is_number()) << to_text(m);
    EXPECT_DOUBLE_EQ(m["value"].get<double>(), value.get<double>()) << to_text(m);
  }
  EXPECT_EQ(m["source"], source) << to_text(m);
}

}  // namespace

TEST_F(Sessions, GetDiagnosesTheRow) {
  const int64_t seq = add({.start = 1000, .end = 1090, .minutes = kBuckets,
                           .givers = nick_map("g", 5, R"({"yuan":1.5,"n":1})"),
                           .chatters = nick_map("c", 37, "1")});
  const Json reply = ok("sessions.get", Json{{"seq", seq}});
  EXPECT_EQ(reply["session"], J(R"({"seq":)" + std::to_string(seq) + R"(,"platform":"douyin","start":1000.0,"end":1090.0})"));
  const Json& diag = reply["diag"];
  // Length comes from start and end, not from the number of buckets: 90 seconds are 1.5 minutes,
  // reported as 2. The qw-call test has the same two buckets and gets 60.
  EXPECT_EQ(diag["minutes"].get<double>(), 2);
  const Json& m = diag["metrics"];
  expect_metric(m["entries"], 200.0, "软件估算");
  // With neither online_avg in extra nor a manual figure there is nothing to estimate from, so the
  // value is null and the source empty.
  expect_metric(m["acu"], nullptr, "");
  expect_metric(m["avg_stay"], nullptr, "");
  // The rates are percentages of the 200 entries: 37 chatters give 18.5, 5 givers give 2.5, and 4
  // + 5 socials give 4.5.
  expect_metric(m["interact_rate"], 18.5, "软件估算");
  expect_metric(m["pay_rate"], 2.5, "软件估算");
  expect_metric(m["follow_rate"], 4.5, "软件估算");
  expect_metric(m["yuan"], 12.35, "软件估算");
  EXPECT_EQ(diag["chat_people"].get<double>(), 37);
  EXPECT_EQ(diag["givers"].get<double>(), 5);
  ASSERT_EQ(diag["top_givers"].size(), 5u);
  EXPECT_EQ(diag["top_givers"][0], J(R"({"nick":"g0","yuan":1.5})"));
  // Each point is minute, chat count, yuan. The curve keeps 12.345 as stored while the yuan metric
  // above is rounded to 12.35, and minute 1 fills its missing counters with zeros.
  EXPECT_EQ(diag["curve"], J("[[0,3.0,12.345],[1,0.0,0.0]]"));
}

TEST_F(Sessions, ManualFiguresWinOverEstimates) {
  const int64_t seq = add({.minutes = kBuckets, .extra = R"({"last":1060.0,"online_avg":321.7})"});
  expect_metric(metric(seq, "acu"), 321.7, "软件估算");

  auto manual = [&](const char* values) { return ok("sessions.manual", J(R"({"seq":)" + std::to_string(seq) + R"(,"values":)" + values + "}")); };
  expect_metric(manual(R"({"acu":"400"})")["diag"]["metrics"]["acu"], 400.0, "主播填");
  // An empty string takes the manual figure back, and the estimate from online_avg shows again.
  expect_metric(manual(R"({"acu":""})")["diag"]["metrics"]["acu"], 321.7, "软件估算");

  const std::string before = scalar("SELECT extra FROM sessions WHERE seq = " + std::to_string(seq));
  // The avg_stay beside the bad entries is valid, yet it must not be stored either: a call writes
  // all its figures or none.
  EXPECT_EQ(err("sessions.manual", J(R"({"seq":)" + std::to_string(seq) + R"(,"values":{"avg_stay":7,"entries":"12k"}})")),
            "entries 要填数字");
  EXPECT_EQ(scalar("SELECT extra FROM sessions WHERE seq = " + std::to_string(seq)), before);  // nothing written

  const Json reply = manual(R"({"entries":" 350 ","avg_stay":12,"pay_rate":"inf","note":"5"})");
  EXPECT_EQ(reply["session"]["seq"], seq);
  expect_metric(reply["diag"]["metrics"]["entries"], 350.0, "主播填");
  expect_metric(reply["diag"]["metrics"]["avg_stay"], 12.0, "主播填");
  expect_metric(reply["diag"]["metrics"]["pay_rate"], 0.0, "软件估算");  // an infinite figure is stored as null
  // The new figures sit under "manual" beside the untouched last and online_avg. There is no acu,
  // since the empty string above removed the member, whereas "inf" left a null. An unknown name
  // such as note is kept as a number too.
  EXPECT_EQ(J(scalar("SELECT extra FROM sessions WHERE seq = " + std::to_string(seq))),
            J(R"({"last":1060.0,"online_avg":321.7,"manual":{"entries":350.0,"avg_stay":12.0,"pay_rate":null,"note":5.0}})"));

  expect_metric(manual(R"({"avg_stay":null})")["diag"]["metrics"]["avg_stay"], nullptr, "");

  // Bad figures of every kind are refused.
  for (const char* bad : {"true", "[]", "{}", R"("   ")", R"("abc")"}) {
    EXPECT_EQ(err("sessions.manual", J(R"({"seq":)" + std::to_string(seq) + R"(,"values":{"acu":)" + bad + "}}")),
              "acu 要填数字")
        << bad;
  }
}

TEST_F(Sessions, ManualOnAnExtraThatIsNotAnObject) {
  const int64_t list_extra = add({.start = 1, .extra = "[1,2]"});
  const int64_t null_extra = add({.start = 2, .extra = "null"});
  const int64_t bad_manual = add({.start = 3, .extra = R"({"online_avg":5,"manual":"x"})"});
  const int64_t not_json = add({.start = 4, .extra = "{oops"});
  // An extra or a manual member of the wrong shape is replaced by a fresh object, so the figure
  // can still be saved; the valid online_avg beside the bad manual survives.
  for (int64_t seq : {list_extra, null_extra, bad_manual}) {
    const Json reply = ok("sessions.manual", Json{{"seq", seq}, {"values", Json{{"acu", 9}}}});
    expect_metric(reply["diag"]["metrics"]["acu"], 9.0, "主播填");
  }
  EXPECT_EQ(J(scalar("SELECT extra FROM sessions WHERE seq = " + std::to_string(bad_manual))),
            J(R"({"online_avg":5,"manual":{"acu":9.0}})"));
  // A stored extra that is not JSON: the reader's own message, and nothing changes.
  const std::string message = err("sessions.manual", Json{{"seq", not_json}, {"values", Json{{"acu", 9}}}});
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(scalar("SELECT extra FROM sessions WHERE seq = " + std::to_string(not_json)), "{oops");
  // ...while the diagnosis reads it as having no figures.
  expect_metric(metric(not_json, "entries"), 0.0, "软件估算");
}

TEST_F(Sessions, SeqArgument) {
  add({});
  struct Case {
    const char* args;
    const char* message;
  };
  // Only a JSON integer that fits a signed 64-bit value passes: 1.0 fails for being a
  // floating-point number, 18446744073709551615 for its size. 999999 passes this check and fails
  // at the row lookup, hence the database's own message.
  const Case cases[] = {
      {R"({"seq":"5"})", "缺参数 seq"},
      {R"({"seq":1.5})", "缺参数 seq"},
      {R"({"seq":1.0})", "缺参数 seq"},
      {R"({"seq":18446744073709551615})", "缺参数 seq"},
      {R"({})", "缺参数 seq"},
      {R"([1])", "缺参数 seq"},
      {R"({"seq":999999})", "Query returned no rows"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err("sessions.get", J(c.args)), c.message) << c.args;
    // None of these arguments carry values, so the answer also shows that seq is dealt with before
    // any complaint about the figures.
    EXPECT_EQ(err("sessions.manual", J(c.args)), c.message) << c.args;
  }
}

TEST_F(Sessions, ListShowsTheLatestTwoHundred) {
  {
    auto guard = lock_db(*state_);
    ASSERT_TRUE(guard);
    // One transaction for the 250 rows spares a commit per insert. The enclosing block releases
    // the lock before sessions.list is called.
    ASSERT_TRUE(guard->get().exec("BEGIN"));
    for (int i = 1; i <= 250; ++i) {
      ASSERT_TRUE(insert_session(guard->get(), {.start = double(i), .end = i + 120.0, .minutes = kBuckets}));
    }
    ASSERT_TRUE(guard->get().commit_transaction());
  }
  const Json rows = ok("sessions.list")["rows"];
  ASSERT_EQ(rows.size(), 200u);
  EXPECT_EQ(rows[0]["start"].get<double>(), 250);
  // Newest first and cut at 200: starts 250 down to 51, so the 50 oldest rows are missing.
  EXPECT_EQ(rows[199]["start"].get<double>(), 51);
  const Json& row = rows[0];
  std::vector<std::string> keys;
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  // The order of the members is part of the reply, as the qw-call test compares the whole text.
  EXPECT_EQ(keys, (std::vector<std::string>{"seq", "platform", "start", "end", "minutes", "yuan", "entries",
                                            "chat_people", "givers"}));
  EXPECT_EQ(row["minutes"].get<double>(), 2);
  EXPECT_EQ(row["yuan"].get<double>(), 12.35);
  EXPECT_EQ(row["entries"].get<double>(), 200);
}

TEST_F(Sessions, ListLeavesOutUnreadableRows) {
  add({.start = 10, .minutes = "not json"});
  add({.start = 20});
  // Text in start and a blob in chatters are values of the wrong column type, and such rows drop
  // out of the list. The row at 10 holds proper text that merely is not JSON, so it stays, with
  // zero counts.
  sql("UPDATE sessions SET start = 'soon' WHERE start = 20");
  add({.start = 30});
  sql("UPDATE sessions SET chatters = x'00' WHERE start = 30");
  const Json rows = ok("sessions.list")["rows"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["start"].get<double>(), 10);
  EXPECT_EQ(rows[0]["entries"].get<double>(), 0);  // minutes that do not parse count as none
}

// The same road the pages take, through the command-line tool.

TEST_F(Sessions, ThroughQwCall) {
  // The test program lives in build/tests, the tool in build/tools.
  const auto tool = test::qw_call_path();
  ASSERT_TRUE(std::filesystem::exists(tool)) << tool;
  const int64_t seq = add({.start = 1779249600, .end = 1779253200, .minutes = kBuckets,
                           .givers = nick_map("g", 2, R"({"yuan":3})"), .chatters = nick_map("c", 37, "1"),
                           .extra = R"({"online_avg":321.7})"});
  state_.reset();  // qw-call opens the store itself

  const std::string data = dir_.string();
  auto call_tool = [&](const char* method, const std::string& args) {
    // The identity has to match the one the store was sealed under; a store opened under a
    // different identity is refused.
    return test::run_tool({tool.string(), "--data", data, "--identity", "machine-A", method, args});
  };

  test::ToolRun list = call_tool("sessions.list", "{}");
  ASSERT_EQ(list.code, 0) << list.out;
  EXPECT_EQ(list.out, R"({"rows":[{"seq":)" + std::to_string(seq) +
                          R"(,"platform":"douyin","start":1779249600.0,"end":1779253200.0,"minutes":60.0,)"
                          R"("yuan":12.35,"entries":200.0,"chat_people":37.0,"givers":2.0}]})");

  test::ToolRun get = call_tool("sessions.get", R"({"seq":)" + std::to_string(seq) + "}");
  ASSERT_EQ(get.code, 0) << get.out;
  const Json diag = J(get.out)["diag"];
  EXPECT_EQ(diag["metrics"]["interact_rate"], J(R"({"value":18.5,"source":"软件估算"})"));
  EXPECT_EQ(diag["metrics"]["acu"], J(R"({"value":321.7,"source":"软件估算"})"));
  EXPECT_EQ(diag["top_givers"], J(R"([{"nick":"g0","yuan":3.0},{"nick":"g1","yuan":3.0}])"));
  EXPECT_EQ(diag["curve"], J("[[0,3.0,12.345],[1,0.0,0.0]]"));

  test::ToolRun manual = call_tool("sessions.manual", R"({"seq":)" + std::to_string(seq) + R"(,"values":{"acu":"400"}})");
  ASSERT_EQ(manual.code, 0) << manual.out;
  EXPECT_EQ(J(manual.out)["diag"]["metrics"]["acu"], J(R"({"value":400.0,"source":"主播填"})"));
  // A second process reads the figure back, so it must have reached the store and not just the
  // reply of the first.
  test::ToolRun again = call_tool("sessions.get", R"({"seq":)" + std::to_string(seq) + "}");
  EXPECT_EQ(J(again.out)["diag"]["metrics"]["acu"], J(R"({"value":400.0,"source":"主播填"})"));

  test::ToolRun unknown = call_tool("sessions.get", R"({"seq":999999})");
  EXPECT_EQ(unknown.code, 1);
  // On failure the output is the bare message, not JSON, and the exit code is 1.
  EXPECT_EQ(unknown.out, "Query returned no rows");
}
