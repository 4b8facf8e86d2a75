// The people-seen methods through the real dispatcher: the list with its order and hidden people,
// dismissing, and filing a person seen as a fan.
#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "qw-app/methods/areas/seen.h"
#include "qw-core/date.h"
#include "qw-core/records.h"

using namespace qw;
using namespace qw::app;
using qw::test::J;

namespace {

// A day number, not a timestamp. SetUp puts the clock at noon of this day, which is why a fan
// filed under it carries "created" 2026-05-20.
const int64_t kToday = core::days_from_civil(2026, 5, 20);

class Seen : public test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    open();
    set_noon_of(kToday);
  }

  // Reads the nicks from the reply's rows in reply order, so one comparison checks both the
  // sorting and who is left out.
  std::vector<std::string> listed_nicks() {
    std::vector<std::string> nicks;
    const Json reply = ok("seen.list");
    for (const Json& row : reply["rows"]) nicks.push_back(str_or(row, "nick"));
    return nicks;
  }
};

// A missing sessions or last_seen leaves the key out of the record instead of writing null. The
// extra argument is JSON text and may hold something other than an object, such as an array.
Json person(const char* nick, std::optional<int64_t> sessions, const char* last_seen, const char* extra = nullptr) {
  Json p = Json{{"platform", "douyin"}, {"nick", nick}};
  if (sessions) p["sessions"] = *sessions;
  if (last_seen) p["last_seen"] = last_seen;
  if (extra) p["extra"] = J(extra);
  return p;
}

}  // namespace

TEST_F(Seen, ListOrderAndDismissedPeople) {
  EXPECT_EQ(ok("seen.list"), J(R"({"rows":[]})"));
  put_seen(person("A", 2, "2026-05-01"));
  put_seen(person("B", 5, "2026-04-01"));
  put_seen(person("C", 5, "2026-05-02"));
  // Only a JSON true hides a person: D with "yes" and F with 1 stay listed, while E is gone.
  put_seen(person("D", 1, nullptr, R"({"ignored":"yes"})"));
  put_seen(person("E", std::nullopt, nullptr, R"({"ignored":true})"));
  put_seen(person("F", 1, nullptr, R"({"ignored":1})"));
  // B2 ties with B on both sessions and last_seen, so the expected list also fixes that the one
  // stored earlier comes first.
  put_seen(person("B2", 5, "2026-04-01"));
  EXPECT_EQ(listed_nicks(), (std::vector<std::string>{"C", "B", "B2", "A", "D", "F"}));

  Json rows = ok("seen.list")["rows"];
  // Compared as text, because comparing parsed JSON would miss a change in key order or 0.0
  // turning into 0. C was the third person stored, hence sid 3.
  EXPECT_EQ(to_text(rows[0]),
            R"({"sid":3,"nick":"C","platform":"douyin","sessions":5,"auto_yuan":0.0,"first_seen":null,)"
            R"("last_seen":"2026-05-02"})");
}

TEST_F(Seen, RowOrder) {
  auto row = [](const char* nick, Json sessions, Json last_seen) {
    return Json{{"nick", nick}, {"sessions", sessions}, {"last_seen", last_seen}};
  };
  // Among the rows with one session, "2026-05-01x" compares as text and beats its own prefix
  // "2026-05-01", and a null date comes last. The 2.5 is not cut to 2, which would put "frac"
  // second; it ranks below 1 despite having the latest date.
  std::vector<Json> rows = {row("frac", 2.5, "2026-06-01"), row("one", 1, "2026-05-01"), row("none", 1, nullptr),
                            row("long", 1, "2026-05-01x"), row("big", 9, nullptr)};
  std::stable_sort(rows.begin(), rows.end(), cmp_seen_rows);
  std::string order;
  for (const Json& r : rows) order += str_or(r, "nick") + " ";
  EXPECT_EQ(order, "big long one none frac ");
}

TEST_F(Seen, Dismiss) {
  EXPECT_EQ(err("seen.dismiss", J(R"({"sid":"12"})")), "缺参数 sid");
  EXPECT_EQ(err("seen.dismiss", J(R"({"sid":1.0})")), "缺参数 sid");
  // A whole number passes the argument check even when negative, so this fails at the lookup, with
  // a different message from the string and the 1.0 above.
  EXPECT_EQ(err("seen.dismiss", J(R"({"sid":-1})")), "没有这个人");

  const int64_t sid = put_seen(person("A", 2, "2026-05-01", R"({"note":"keep"})"));
  const Json args = Json{{"sid", sid}};
  EXPECT_EQ(ok("seen.dismiss", args), J(R"({"ok":true})"));
  // Dismissing twice is no error and gives the same reply.
  EXPECT_EQ(ok("seen.dismiss", args), J(R"({"ok":true})"));
  EXPECT_EQ(read_seen(sid)["extra"], J(R"({"note":"keep","ignored":true})"));
  EXPECT_EQ(read_seen(sid)["sessions"], 2);
  // The row stays in the store; only the list leaves it out.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM seen"), "1");
  EXPECT_EQ(ok("seen.list")["rows"], Json::array());

  // Without an object to carry the mark, the mark takes its place.
  const int64_t odd = put_seen(person("B", 1, nullptr, "[1,2]"));
  ok("seen.dismiss", Json{{"sid", odd}});
  EXPECT_EQ(read_seen(odd)["extra"], J(R"({"ignored":true})"));
  const int64_t bare = put_seen(person("C", 1, nullptr));  // extra absent: stored as null
  ok("seen.dismiss", Json{{"sid", bare}});
  EXPECT_EQ(read_seen(bare)["extra"], J(R"({"ignored":true})"));
}

TEST_F(Seen, FileAPersonAsAFan) {
  Json p = person("小雨", 4, "2026-05-18");
  p["first_seen"] = "2026-04-01";
  p["auto_yuan"] = 30.0;
  p["days"] = J(R"({"2026-04-01":10.0,"2026-05-18":20.0})");
  p["gifts"] = J(R"([{"day":"2026-05-18","gift":"玫瑰","n":2,"yuan":20.0}])");
  p["extra"] = J(R"({"note":"not copied"})");
  const int64_t sid = put_seen(p);

  EXPECT_EQ(err("seen.file", J("{}")), "缺参数 sid");
  EXPECT_EQ(err("seen.file", J(R"({"sid":999})")), "没有这个人");

  Json r = ok("seen.file", Json{{"sid", sid}});
  const Json& fan = r["fan"];
  const std::string id = str_or(fan, "id");
  EXPECT_TRUE(std::regex_match(id, std::regex("f[0-9a-f]+"))) << id;
  EXPECT_EQ(fan["platform"], "douyin");
  EXPECT_EQ(fan["nick"], "小雨");
  EXPECT_EQ(fan["sessions"], 4);
  EXPECT_EQ(fan["first_seen"], "2026-04-01");
  EXPECT_EQ(fan["last_seen"], "2026-05-18");
  EXPECT_EQ(fan["last_gift"], "");  // the seen row had none: the fan's default stays
  EXPECT_EQ(fan["auto_yuan"], 30.0);
  EXPECT_EQ(fan["days"], p["days"]);
  EXPECT_EQ(fan["gifts"], p["gifts"]);
  EXPECT_EQ(fan["created"], "2026-05-20");
  EXPECT_EQ(fan["extra"], Json::object());
  EXPECT_TRUE(r.contains("view") && r.contains("contact_log"));

  // Filing moves the person: the seen row goes, and so do the days and gifts stored under the
  // owner "s:" plus its sid.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM seen"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM days WHERE owner = 's:" + std::to_string(sid) + "'"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM gifts WHERE owner = 's:" + std::to_string(sid) + "'"), "0");
  // The filed fan now holds this platform and nick, so saving a new fan under the same pair is
  // refused and the message names the existing id.
  EXPECT_EQ(err("fans.save", J(R"({"patch":{"platform":"douyin","nick":"小雨"}})")),
            "这个人已经在档案里了（" + id + "）");
}

TEST_F(Seen, FilingUsesAFreeHexIdEveryTime) {
  // With the clock fixed, both filings start from the same time. 1779249600 seconds is
  // 1779249600000000 microseconds, 65237d45ff000 in hex; the second filing finds that id taken and
  // gets the next number, ending in 001.
  set_test_clock(1779249600.0);
  const int64_t a = put_seen(person("甲", 1, nullptr));
  const int64_t b = put_seen(person("乙", 1, nullptr));
  EXPECT_EQ(ok("seen.file", Json{{"sid", a}})["fan"]["id"], "f65237d45ff000");
  EXPECT_EQ(ok("seen.file", Json{{"sid", b}})["fan"]["id"], "f65237d45ff001");
}

TEST_F(Seen, APersonWhoIsAlreadyAFanIsNotFiledTwice) {
  Json made = ok("fans.save", J(R"({"patch":{"platform":"douyin","nick":"老王","call":"王哥"}})"));
  const std::string id = str_or(made["fan"], "id");
  EXPECT_EQ(ok("fans.delete", Json{{"id", id}}), J(R"({"ok":true})"));  // leaves a hidden seen row
  const std::string sid = scalar("SELECT sid FROM seen");
  Json again = ok("fans.save", J(R"({"patch":{"platform":"douyin","nick":"老王"}})"));
  // Kept as text to show that the refused filing leaves the seen row exactly as it was.
  const std::string before = to_text(read_seen(std::stoll(sid)));

  EXPECT_EQ(err("seen.file", Json{{"sid", std::stoll(sid)}}), "这个人已经在档案里了");
  EXPECT_EQ(to_text(read_seen(std::stoll(sid))), before);
  EXPECT_EQ(ok("fans.get", Json{{"id", again["fan"]["id"]}})["fan"], again["fan"]);
}

TEST_F(Seen, FilingWithAPatch) {
  const int64_t a = put_seen(person("阿花", 3, "2026-05-19"));
  // The patch values are normalised on the way in: the spaces around the call are trimmed and the
  // tags string becomes an array.
  Json r = ok("seen.file", Json{{"sid", a}, {"patch", J(R"({"call":" 花姐 ","tags":"唱歌"})")}});
  EXPECT_EQ(r["fan"]["call"], "花姐");
  EXPECT_EQ(r["fan"]["tags"], J(R"(["唱歌"])"));
  EXPECT_EQ(r["view"]["gender_guess"], "f");

  // A refused patch leaves the person filed; the reply is the patch's message.
  const int64_t b = put_seen(person("阿草", 1, nullptr));
  // The caller gets an error although the seen row is already gone, so the patch has to be
  // corrected on the fan, not by filing the same sid again.
  EXPECT_EQ(err("seen.file", Json{{"sid", b}, {"patch", J(R"({"birthday":"abc"})")}}),
            "生日认不出来：abc（写成 5-20 这样）");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM seen"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM fans WHERE nick = '阿草'"), "1");
}

TEST_F(Seen, AFilingThatCannotRemoveTheSeenRowChangesNothing) {
  const int64_t a = put_seen(person("阿花", 3, "2026-05-19"));
  // SQLite keeps a TEMP trigger private to the connection that made it, so this works only because
  // the filing runs on that same connection. ABORT makes the delete fail with the given text,
  // which comes back as the call's error.
  sql("CREATE TEMP TRIGGER keep_seen BEFORE DELETE ON seen BEGIN SELECT RAISE(ABORT, 'seen is locked'); END");
  EXPECT_EQ(err("seen.file", Json{{"sid", a}}), "seen is locked");
  // ABORT undoes just the failing statement, so having no fan left here depends on the insert and
  // the delete sharing one transaction that is rolled back.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM fans"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM seen"), "1");
}
