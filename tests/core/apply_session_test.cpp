// Writing a live session's people into fans and people seen, on a real store in a fresh folder.
#include <algorithm>
#include <cmath>
#include <limits>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qw-core/date.h"
#include "qw-core/db.h"
#include "qw-core/json.h"
#include "qw-core/apply_session.h"
#include "qw-core/records.h"
#include "qw-core/schema.h"
#include "qw-core/vault.h"
#include "store_dump.h"
#include "store_fixture.h"

using namespace qw;
using namespace qw::core;

namespace {

constexpr double X = 1779249600;  // 2026-05-20 12:00 in UTC+8
constexpr const char* kDay = "2026-05-20";
constexpr int64_t kHour = 5;

PersonEvent ev(std::string kind, std::string nick, double ts = X) {
  PersonEvent e;
  e.kind = std::move(kind);
  e.nick = std::move(nick);
  e.ts = ts;
  return e;
}
PersonEvent chat(std::string nick, double ts = X) { return ev("chat", std::move(nick), ts); }
PersonEvent member_of(std::string nick, double ts = X) { return ev("member", std::move(nick), ts); }
PersonEvent money(std::string nick, std::string gift, double yuan, int64_t count = 1, double ts = X) {
  PersonEvent e = ev("money", std::move(nick), ts);
  e.gift = std::move(gift);
  e.yuan = yuan;
  e.count = count;
  return e;
}

class LiveTest : public test::StoreTest {
 protected:
  LiveApplyResult apply(const std::vector<PersonEvent>& events, bool chat_auto_file = false) {
    auto r = apply_live_session(db(), "douyin", events, kHour, chat_auto_file);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : LiveApplyResult{};
  }

  std::optional<Json> fan_by_nick(const std::string& nick) {
    auto id = find_fan_id(db(), "douyin", nick);
    if (!id || !*id) return std::nullopt;
    auto fan = read_fan(db(), **id);
    return fan ? *fan : std::nullopt;
  }
  std::optional<Json> seen_by_nick(const std::string& nick) {
    auto sid = find_seen_sid(db(), "douyin", nick);
    if (!sid || !*sid) return std::nullopt;
    auto rec = read_seen(db(), **sid);
    return rec ? *rec : std::nullopt;
  }
  int64_t count(const std::string& query) { return std::stoll(scalar(query)); }
  std::string add_fan(const std::string& id, const std::string& nick) {
    Json fan = new_fan_record(id, "douyin", nick, "2026-01-01");
    auto w = write_fan(db(), fan);
    EXPECT_TRUE(w) << w.error();
    return id;
  }
};

Json parse(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

}  // namespace

TEST_F(LiveTest, TwoHalfYuanGiftsFileThePerson) {
  const auto r = apply({money("  小明 ", "玫瑰", 0.5), money("小明", "玫瑰", 0.5)});
  EXPECT_EQ(r.applied, 2);
  ASSERT_EQ(r.filed.size(), 1u);
  EXPECT_TRUE(std::regex_match(r.filed[0], std::regex("^f[0-9a-f]{12}$"))) << r.filed[0];
  EXPECT_EQ(count("SELECT COUNT(*) FROM seen"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM days WHERE owner LIKE 's:%'"), 0);

  auto fan = read_fan(db(), r.filed[0]);
  ASSERT_TRUE(fan && *fan);
  const Json& f = **fan;
  EXPECT_EQ(f["nick"], "小明");
  for (auto key : {"created", "first_known", "first_seen", "last_seen", "last_gift"}) EXPECT_EQ(f[key], kDay) << key;
  EXPECT_EQ(f["sessions"], 1);
  EXPECT_EQ(f["auto_yuan"].get<double>(), 1.0);
  EXPECT_EQ(f["days"], parse(R"({"2026-05-20":1.0})"));
  EXPECT_EQ(f["gifts"], parse(R"([{"day":"2026-05-20","gift":"玫瑰","n":2,"yuan":1.0}])"));
  EXPECT_EQ(f["extra"], parse(R"({"max_gift":0.5,"auto_filed":"2026-05-20"})"));
  EXPECT_EQ(f["first_gift_day"], kDay);
  EXPECT_EQ(f["first_gift_name"], "玫瑰");
  EXPECT_FALSE(f.contains("first_big_day"));
}

// One session of chatters, two givers and a known fan, with chat filing off and on.
TEST_F(LiveTest, SessionOfChattersGiversAndAFan) {
  for (bool chat_files : {false, true}) {
    SCOPED_TRACE(chat_files ? "chat filing on" : "chat filing off");
    ASSERT_TRUE(db().exec("DELETE FROM fans; DELETE FROM seen; DELETE FROM days; DELETE FROM gifts"));
    add_fan("f_known", "老粉");
    const auto r = apply(
        {
            chat("阿一"), chat("阿一"), chat("阿二"), member_of("路过"),
            money("大方", "嘉年华", 1.0), money("小气", "小心心", 0.1, 1),
            money("老粉", "玫瑰", 2.5, 5), chat("老粉"), money("老粉", "玫瑰", 1.25, 2),
            money("老粉", "火箭", 150, 1, X + 86400),  // the next day: a second session day and a big gift
        },
        chat_files);
    EXPECT_EQ(r.applied, 10);

    // Money of at least one yuan files at once; a chat only when chat filing is on; entering never does.
    auto giver = fan_by_nick("大方");
    ASSERT_TRUE(giver);
    EXPECT_EQ((*giver)["extra"]["auto_filed"], kDay);
    EXPECT_FALSE(seen_by_nick("大方"));
    EXPECT_EQ(fan_by_nick("阿一").has_value(), chat_files);
    EXPECT_EQ(fan_by_nick("阿二").has_value(), chat_files);
    EXPECT_EQ(seen_by_nick("阿一").has_value(), !chat_files);
    EXPECT_TRUE(seen_by_nick("路过"));
    EXPECT_FALSE(fan_by_nick("路过"));
    // Filed in the order of the events that made them qualify.
    std::vector<std::string> want_filed;
    if (chat_files) {
      want_filed.push_back((*fan_by_nick("阿一"))["id"]);
      want_filed.push_back((*fan_by_nick("阿二"))["id"]);
    }
    want_filed.push_back((*giver)["id"]);
    EXPECT_EQ(r.filed, want_filed);

    // 0.1 yuan stays a person seen with its money.
    auto small = seen_by_nick("小气");
    ASSERT_TRUE(small);
    EXPECT_EQ((*small)["auto_yuan"].get<double>(), 0.1);
    EXPECT_EQ((*small)["days"], parse(R"({"2026-05-20":0.1})"));
    EXPECT_EQ((*small)["gifts"], parse(R"([{"day":"2026-05-20","gift":"小心心","n":1,"yuan":0.1}])"));
    EXPECT_EQ((*small)["extra"]["max_gift"].get<double>(), 0.1);
    EXPECT_EQ((*small)["last_gift"], kDay);

    if (!chat_files) {
      auto a1 = seen_by_nick("阿一");
      EXPECT_EQ((*a1)["sessions"], 1);  // two chats on one day count one session day
      EXPECT_EQ((*a1)["days"], parse(R"({"2026-05-20":0.0})"));
      EXPECT_EQ((*a1)["first_seen"], kDay);
      EXPECT_EQ((*a1)["last_seen"], kDay);
    }

    // The known fan: day amounts, merged gifts, two session days, first and big gifts.
    auto fan = fan_by_nick("老粉");
    ASSERT_TRUE(fan);
    EXPECT_EQ((*fan)["id"], "f_known");
    EXPECT_EQ((*fan)["days"], parse(R"({"2026-05-20":3.75,"2026-05-21":150.0})"));
    EXPECT_EQ((*fan)["gifts"], parse(R"([{"day":"2026-05-20","gift":"玫瑰","n":7,"yuan":3.75},
                                          {"day":"2026-05-21","gift":"火箭","n":1,"yuan":150.0}])"));
    EXPECT_EQ((*fan)["sessions"], 2);
    EXPECT_EQ((*fan)["auto_yuan"].get<double>(), 153.75);
    EXPECT_EQ((*fan)["first_seen"], kDay);
    EXPECT_EQ((*fan)["last_seen"], "2026-05-21");
    EXPECT_EQ((*fan)["last_gift"], "2026-05-21");
    EXPECT_EQ((*fan)["first_gift_day"], kDay);
    EXPECT_EQ((*fan)["first_gift_name"], "玫瑰");
    EXPECT_EQ((*fan)["first_big_day"], "2026-05-21");
    EXPECT_EQ((*fan)["first_big_name"], "火箭");
    EXPECT_EQ((*fan)["created"], "2026-01-01");  // a known fan is never filed again
  }
}

TEST_F(LiveTest, DayBeginsAtTheDayStartHour) {
  // 1779224399 is 04:59:59 on 2026-05-20 in UTC+8.
  apply({chat("早", 1779224399), chat("晚", 1779224400)});
  EXPECT_EQ((*seen_by_nick("早"))["first_seen"], "2026-05-19");
  EXPECT_EQ((*seen_by_nick("晚"))["first_seen"], "2026-05-20");
}

TEST_F(LiveTest, ChatFilingAndDismissedPeople) {
  apply({member_of("进来"), ev("social", "关注"), chat("说话")}, true);
  EXPECT_TRUE(seen_by_nick("进来"));
  EXPECT_TRUE(seen_by_nick("关注"));
  EXPECT_TRUE(fan_by_nick("说话"));

  // A dismissed person stays seen whatever the money.
  auto sid = find_seen_sid(db(), "douyin", "进来");
  ASSERT_TRUE(sid && *sid);
  Json rec = *seen_by_nick("进来");
  rec["extra"]["ignored"] = true;
  ASSERT_TRUE(write_seen(db(), **sid, rec));
  const auto r = apply({money("进来", "跑车", 5), chat("进来")}, true);
  EXPECT_TRUE(r.filed.empty());
  auto after = seen_by_nick("进来");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["auto_yuan"].get<double>(), 5.0);
  EXPECT_FALSE(fan_by_nick("进来"));
}

TEST_F(LiveTest, SkipsAndAmountLimits) {
  const auto r = apply({
      chat("\u200B\u200B"),
      ev("like", "点赞"),
      money("巨款", "城堡", 2000000),
      money("负数", "城堡", -5),
      money("无穷", "城堡", std::numeric_limits<double>::infinity()),
      money("非数", "城堡", std::nan("")),
      money("封顶", "城堡", 1000000, 1),
  });
  EXPECT_EQ(r.applied, 5);
  EXPECT_FALSE(seen_by_nick("点赞"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM seen WHERE nick = ''"), 0);
  // Amounts that no real gift has count nothing, but the person was there that day.
  for (auto nick : {"巨款", "负数", "无穷", "非数"}) {
    auto rec = seen_by_nick(nick);
    ASSERT_TRUE(rec) << nick;
    EXPECT_EQ((*rec)["days"], parse(R"({"2026-05-20":0.0})")) << nick;
    EXPECT_EQ((*rec)["gifts"], Json::array()) << nick;
    EXPECT_EQ((*rec)["auto_yuan"].get<double>(), 0.0) << nick;
  }
  auto top = fan_by_nick("封顶");
  ASSERT_TRUE(top);
  EXPECT_EQ((*top)["auto_yuan"].get<double>(), 1000000.0);
  EXPECT_EQ((*top)["first_big_name"], "城堡");
}

TEST_F(LiveTest, GiftEntriesMergeWithinTheNewestTwelve) {
  add_fan("f1", "常客");
  std::vector<PersonEvent> events = {money("常客", " 玫瑰 ", 1, 0), money("常客", "玫瑰", 1, -3)};
  for (int i = 0; i < 12; ++i) events.push_back(money("常客", "花" + std::to_string(i), 1));
  events.push_back(money("常客", "玫瑰", 1, 2));
  events.push_back(money("常客", "", 0.5));
  events.push_back(money("常客", "一二三四五六七八九十一二三四五六七八九十多出来", 0.5));
  apply(events);
  const Json gifts = (*fan_by_nick("常客"))["gifts"];
  ASSERT_EQ(gifts.size(), 16u);
  EXPECT_EQ(gifts[0], parse(R"({"day":"2026-05-20","gift":"玫瑰","n":2,"yuan":2.0})"));
  EXPECT_EQ(gifts[13], parse(R"({"day":"2026-05-20","gift":"玫瑰","n":2,"yuan":1.0})"));
  EXPECT_EQ(gifts[14]["gift"], "礼物");
  EXPECT_EQ(gifts[15]["gift"], "一二三四五六七八九十一二三四五六七八九十");
  EXPECT_EQ((*fan_by_nick("常客"))["first_gift_name"], "玫瑰");
}

TEST_F(LiveTest, ListsAreKeptWithinTheirLimits) {
  // 400 days and 300 gift entries already; one more of each drops the oldest.
  Json fan = new_fan_record("f1", "douyin", "老铁", "2020-01-01");
  for (int i = 0; i < 400; ++i) fan["days"][format_day(18000 + i)] = 1.0;
  for (int i = 0; i < 300; ++i) fan["gifts"].push_back(Json{{"day", format_day(18000 + i)}, {"gift", "花"}, {"n", 1}, {"yuan", 1.0}});
  fan["sessions"] = 400;
  ASSERT_TRUE(write_fan(db(), fan));
  apply({money("老铁", "花", 1)});
  auto f = fan_by_nick("老铁");
  EXPECT_EQ((*f)["days"].size(), 400u);
  EXPECT_FALSE((*f)["days"].contains(format_day(18000)));
  EXPECT_TRUE((*f)["days"].contains(kDay));
  EXPECT_EQ((*f)["sessions"], 401);
  EXPECT_EQ((*f)["gifts"].size(), 300u);
  EXPECT_EQ((*f)["gifts"][0]["day"], format_day(18001));
  EXPECT_EQ((*f)["gifts"][299]["day"], kDay);
}

TEST_F(LiveTest, PlatformLevels) {
  add_fan("f1", "粉丝");
  const std::string club30 = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";
  const std::string club20 = "一二三四五六七八九十一二三四五六七八九十";
  PersonEvent e = chat("粉丝");
  e.fans_level = 12;
  e.wealth_level = 30;
  e.fans_club = club30;
  e.wealth_name = "";
  PersonEvent seen = e;
  seen.nick = "路人";
  PersonEvent zero = chat("零级");
  zero.fans_level = 0;
  zero.wealth_level = -1;
  apply({e, seen, zero});

  auto f = fan_by_nick("粉丝");
  EXPECT_EQ((*f)["badge_level"], "12");
  EXPECT_EQ((*f)["join_group_day"], kDay);
  EXPECT_EQ((*f)["fans_club"], club20);
  EXPECT_EQ((*f)["wealth_level"], 30);
  EXPECT_EQ((*f)["wealth_name"], "");
  EXPECT_EQ((*seen_by_nick("路人"))["extra"],
            parse(R"({"fans_level":12,"fans_club":")" + club30 + R"(","wealth_level":30,"wealth_name":""})"));
  EXPECT_EQ((*seen_by_nick("零级"))["extra"], Json::object());

  // Filing moves the levels out of extra onto the fan.
  apply({money("路人", "花", 1)});
  auto filed = fan_by_nick("路人");
  ASSERT_TRUE(filed);
  EXPECT_EQ((*filed)["badge_level"], "12");
  EXPECT_EQ((*filed)["fans_club"], club30);
  EXPECT_EQ((*filed)["wealth_level"], 30);
  EXPECT_EQ((*filed)["extra"], parse(R"({"max_gift":1.0,"auto_filed":"2026-05-20"})"));
}

TEST_F(LiveTest, FailureHalfWayLeavesTheStoreAsBefore) {
  add_fan("f_bad", "坏记录");
  ASSERT_TRUE(db().exec("UPDATE fans SET extra = 'not json' WHERE id = 'f_bad'"));
  std::vector<PersonEvent> events;
  for (int i = 0; i < 9; ++i) events.push_back(chat("新人" + std::to_string(i)));
  events.push_back(chat("坏记录"));
  auto r = apply_live_session(db(), "douyin", events, kHour, false);
  EXPECT_FALSE(r);
  EXPECT_EQ(count("SELECT COUNT(*) FROM seen"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM days"), 0);
  EXPECT_FALSE(db().in_transaction());

  // A later session still applies.
  events.pop_back();
  EXPECT_EQ(apply(events).applied, 9);
  EXPECT_EQ(count("SELECT COUNT(*) FROM seen"), 9);
}

TEST_F(LiveTest, FarOffNumbersSaturate) {
  add_fan("f1", "坏日子");

  // Counts and times from a frame may be anything; they saturate and the person stays writable.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  apply({money("坏日子", "花", 1, kMax), money("坏日子", "花", 1, kMax), chat("远", 1e300), chat("古", -1e300),
         chat("空", std::nan(""))});
  auto f = fan_by_nick("坏日子");
  EXPECT_EQ((*f)["gifts"][0]["n"], kMax);
  EXPECT_TRUE(seen_by_nick("远"));
  EXPECT_TRUE(seen_by_nick("古"));
  EXPECT_EQ((*seen_by_nick("空"))["first_seen"], "1970-01-01");
  apply({money("坏日子", "花", 1, kMax)});
  EXPECT_EQ((*fan_by_nick("坏日子"))["gifts"][0]["n"], kMax);
}

namespace {

// 3005 people seen. Without a last day sorts first, then the earliest last day; on a tie of the last day
// fewer sessions go first, so of 人3, 人4 and 人5 (all last seen 2025-01-02) only 人5 stays. Each has a day
// and a gift entry, some more.
void add_seen_crowd(Db& db) {
  ASSERT_TRUE(db.exec("BEGIN"));
  for (int i = 0; i < 3005; ++i) {
    auto st = db.prepare(
        "INSERT INTO seen (platform, nick, uid, first_seen, last_seen, last_gift, sessions, auto_yuan, extra) "
        "VALUES ('douyin', ?1, 'null', ?2, ?2, '', ?3, 0, '{}')");
    ASSERT_TRUE(st);
    st->bind(1, "人" + std::to_string(i));
    int64_t sessions = 9;
    if (i == 0) {
      st->bind_null(2);
    } else if (i <= 2) {
      st->bind(2, "2025-01-01");
    } else if (i <= 5) {
      st->bind(2, "2025-01-02");
      sessions = i - 2;
    } else {
      st->bind(2, "2026-05-01");
      sessions = 1;
    }
    st->bind(3, sessions);
    auto ran = st->run();
    ASSERT_TRUE(ran) << ran.error();
  }
  ASSERT_TRUE(db.exec("INSERT INTO days (owner, day, yuan) SELECT 's:' || sid, '2025-01-01', 1 FROM seen"));
  ASSERT_TRUE(db.exec(
      "INSERT INTO gifts (owner, seq, day, gift, n, yuan) SELECT 's:' || sid, 0, '2025-01-01', '花', 1, 1 FROM seen"));
  ASSERT_TRUE(db.exec("INSERT INTO days (owner, day, yuan) SELECT 's:' || sid, '2025-01-03', 2 FROM seen WHERE sid % 3 = 0"));
  ASSERT_TRUE(db.exec("INSERT INTO gifts (owner, seq, day, gift, n, yuan) SELECT 's:' || sid, 1, '2025-01-03', '草', 2, 2 "
                      "FROM seen WHERE sid % 2 = 0"));
  ASSERT_TRUE(db.commit_transaction());
}

}  // namespace

TEST_F(LiveTest, SeenListIsCutBackToItsLimit) {
  add_seen_crowd(db());

  add_fan("f1", "老粉");
  apply({chat("老粉")});
  EXPECT_EQ(count("SELECT COUNT(*) FROM seen"), 3000);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(seen_by_nick("人" + std::to_string(i))) << i;
  EXPECT_TRUE(seen_by_nick("人5"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM days WHERE owner LIKE 's:%' AND day = '2025-01-01'"), 3000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM gifts WHERE owner LIKE 's:%' AND seq = 0"), 3000);
}


namespace {

// One person of a crowd of people seen, written straight into the store: seen on `last_seen` on `sessions`
// days, and, when `gift_day` is set, with 0.1 yuan given on that day (the day also in `days`).
struct CrowdPerson {
  std::string last_seen = kDay;
  int64_t sessions = 1;
  std::string gift_day;
};

// 人0, 人1, ... in this order, so that their sids follow their numbers.
void add_crowd(Db& db, const std::vector<CrowdPerson>& crowd) {
  ASSERT_TRUE(db.exec("BEGIN"));
  for (size_t i = 0; i < crowd.size(); ++i) {
    const CrowdPerson& p = crowd[i];
    auto st = db.prepare(
        "INSERT INTO seen (platform, nick, uid, first_seen, last_seen, last_gift, sessions, auto_yuan, extra) "
        "VALUES ('douyin', ?1, 'null', '2026-01-01', ?2, ?3, ?4, ?5, '{}')");
    ASSERT_TRUE(st);
    st->bind(1, "人" + std::to_string(i)).bind(2, p.last_seen).bind(3, p.gift_day).bind(4, p.sessions);
    st->bind(5, p.gift_day.empty() ? 0.0 : 0.1);
    ASSERT_TRUE(st->run());
    const std::string owner = "s:" + std::to_string(db.last_insert_rowid());
    for (const std::string& day : {p.last_seen, p.gift_day}) {
      if (day.empty()) continue;
      auto d = db.prepare("INSERT OR REPLACE INTO days (owner, day, yuan) VALUES (?1, ?2, ?3)");
      ASSERT_TRUE(d);
      d->bind(1, owner).bind(2, day).bind(3, day == p.gift_day ? 0.1 : 0.0);
      ASSERT_TRUE(d->run());
    }
  }
  ASSERT_TRUE(db.commit_transaction());
}

}  // namespace

// Everyone seen today ties on the last day and mostly on the sessions too. Within such a tie the cut takes
// first those who gave nothing on their last day, then those who came least recently: the people of this call
// after all others, by their last event; the others by their place in the list. A giver of this session is
// never cut while someone of the same tie who gave nothing, or came earlier, stays.
TEST_F(LiveTest, TheCutKeepsTodaysGiversAndTheLatestComers) {
  constexpr const char* kYesterday = "2026-05-19";
  struct Case {
    const char* name;
    size_t crowd;       // people seen, 人0 first
    CrowdPerson each;   // what each of them is
    std::vector<std::pair<size_t, CrowdPerson>> odd;  // people of the crowd who differ from that
    std::vector<PersonEvent> events;
    std::set<std::string> cut;    // exactly who is no longer seen afterwards
  };
  const CrowdPerson today{kDay, 1, ""};
  const CrowdPerson today_giver{kDay, 1, kDay};
  const std::vector<Case> cases = {
      {"a stored person who gives now stays, the first listed who gave nothing go",
       3000, today, {},
       {money("人0", "小心心", 0.1), member_of("新0"), member_of("新1")},
       {"人1", "人2"}},
      {"givers earlier today stay while the first listed who gave nothing go, before any newcomer",
       3000, today, {{0, today_giver}, {1, today_giver}, {2, today_giver}},
       {member_of("新0"), chat("新1"), member_of("新2")},
       {"人3", "人4", "人5"}},
      {"a gift of an earlier day is no gift of today; newcomers who gave nothing go before givers, first come first",
       3000, today_giver, {{2990, CrowdPerson{kDay, 1, kYesterday}}},
       {member_of("新0"), member_of("新1")},
       {"人2990", "新0"}},
      {"among those of this call who gave nothing, whose last event came first go first",
       2998, today_giver, {},
       {member_of("甲"), member_of("乙"), member_of("丙"), chat("丁"), member_of("戊"), chat("甲")},
       {"乙", "丙", "丁"}},
      {"among givers, the first listed who did not come in this call go first",
       3000, today_giver, {},
       {money("新0", "小心心", 0.1), chat("人0")},
       {"人1"}},
      {"a newcomer's gift keeps them over everyone who gave nothing today",
       3000, today, {{0, today_giver}},
       {money("新0", "小心心", 0.1, 1, X - 3600), money("新1", "小心心", 0.2)},
       {"人1", "人2"}},
      {"the last day comes first, then the sessions, whatever was given",
       3000, CrowdPerson{kDay, 2, ""}, {{2999, CrowdPerson{kYesterday, 1, kYesterday}}, {2998, today_giver}},
       {money("新0", "小心心", 0.1), money("新1", "小心心", 0.1)},
       {"人2999", "人2998"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM fans; DELETE FROM seen; DELETE FROM days; DELETE FROM gifts");
    std::vector<CrowdPerson> crowd(c.crowd, c.each);
    for (const auto& [i, p] : c.odd) crowd[i] = p;
    add_crowd(db(), crowd);

    apply(c.events);
    std::set<std::string> everyone;
    for (size_t i = 0; i < c.crowd; ++i) everyone.insert("人" + std::to_string(i));
    for (const PersonEvent& e : c.events) everyone.insert(e.nick);
    auto st = db().prepare("SELECT nick FROM seen");
    ASSERT_TRUE(st);
    while (*st->step()) everyone.erase(st->column_text(0));
    EXPECT_EQ(everyone, c.cut);
    EXPECT_EQ(count("SELECT COUNT(*) FROM seen"), 3000);
    EXPECT_EQ(count("SELECT COUNT(*) FROM fans"), 0);
    // The people cut took their days and gifts with them.
    EXPECT_EQ(count("SELECT COUNT(*) FROM days WHERE owner NOT IN (SELECT 's:' || sid FROM seen)"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM gifts WHERE owner NOT IN (SELECT 's:' || sid FROM seen)"), 0);
  }
}

// --- one session against the same events written one at a time ---------------------------------------------
//
// A session keeps each person it reads until its end and writes them once. Written one event per call, every
// event reads its person afresh and writes it back: what the record held before the session kept the people.
// Both must leave the same store.

namespace {

Json new_seen_record_for_test(const std::string& nick) {
  return Json{{"platform", "douyin"}, {"nick", nick}, {"uid", nullptr}, {"first_seen", "2026-04-01"},
              {"last_seen", "2026-05-01"}, {"last_gift", ""}, {"sessions", 2}, {"auto_yuan", 0.0},
              {"days", Json{{"2026-04-01", 0.0}, {"2026-05-01", 0.0}}}, {"gifts", Json::array()},
              {"extra", Json::object()}};
}

std::string query_nick(Db& db, const std::string& id) {
  auto st = db.prepare("SELECT nick FROM fans WHERE id = ?1");
  if (!st) return st.error();
  st->bind(1, id);
  auto row = st->step();
  return row && *row ? st->column_text(0) : "(none)";
}

// Every row of every table in rowid order (days and gifts in the order of their keys: their rowids are never
// read, and follow the order in which the rows were first written), sealed values opened, and the random ids
// of fans filed in the run replaced by their nick, so that two stores written from the same events compare
// equal apart from nonces.
std::string opened_store(Db& db) {
  std::vector<std::pair<std::string, std::string>> ids;
  {
    auto st = db.prepare("SELECT id, nick FROM fans");
    EXPECT_TRUE(st);
    while (st && *st->step()) ids.emplace_back(st->column_text(0), st->column_text(1));
  }
  std::string out = test::dump_store(db);
  std::string opened;
  for (size_t pos = 0;;) {
    size_t at = out.find("enc:", pos);
    if (at == std::string::npos) {
      opened += out.substr(pos);
      break;
    }
    size_t end = out.find_first_of(" \n", at);
    opened += out.substr(pos, at - pos);
    auto plain = open_sealed(std::string_view(out).substr(at, end - at));
    opened += plain ? "sealed{" + *plain + "}" : "unopenable";
    pos = end;
  }
  for (const auto& [id, nick] : ids) {
    if (id.rfind("f_", 0) == 0) continue;  // the fixture's own fans keep their ids
    for (size_t at; (at = opened.find(id)) != std::string::npos;) opened.replace(at, id.size(), "<filed " + nick + ">");
  }
  std::string sorted;
  std::vector<std::string> section;
  bool by_key = false;
  auto end_section = [&] {
    if (by_key) std::sort(section.begin(), section.end());
    for (const auto& line : section) sorted += line + "\n";
    section.clear();
  };
  for (size_t pos = 0; pos < opened.size();) {
    size_t eol = opened.find('\n', pos);
    std::string line = opened.substr(pos, eol - pos);
    pos = eol == std::string::npos ? opened.size() : eol + 1;
    if (line.starts_with("[")) {
      end_section();
      by_key = line == "[days]" || line == "[gifts]";
      sorted += line + "\n";
    } else {
      section.push_back(std::move(line));
    }
  }
  end_section();
  return sorted;
}

// The people noted as written, with the ids of filed fans replaced likewise.
std::vector<std::string> written_people(Db& db) {
  std::vector<std::pair<std::string, std::string>> ids;
  {
    auto st = db.prepare("SELECT id, nick FROM fans");
    while (st && *st->step()) ids.emplace_back(st->column_text(0), st->column_text(1));
  }
  Db::WrittenOwners w = db.take_written();
  EXPECT_FALSE(w.everyone);
  std::vector<std::string> out;
  for (std::string owner : w.owners) {
    for (const auto& [id, nick] : ids) {
      if (id.rfind("f_", 0) != 0 && owner == "f:" + id) owner = "f:<filed " + nick + ">";
    }
    out.push_back(owner);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A record with the awkward cases: fans at the limits of their lists, a gift of today to merge into, levels
// set and unset, people seen just under a yuan, dismissed, without `extra`, and the person seen with the
// greatest sid (filing them frees the sid a newcomer then gets).
void build_session_fixture(Db& db) {
  auto must = [](Status s) { ASSERT_TRUE(s) << s.error(); };
  Json old_fan = new_fan_record("f_old", "douyin", "老粉", "2025-03-01");
  old_fan["note"] = "爱听歌 🎵";
  old_fan["tags"] = Json::array({"常客", "夜猫子"});
  old_fan["badge_level"] = "3";
  old_fan["extra"] = Json{{"来源", "导入"}};
  for (int i = 0; i < 30; ++i) old_fan["days"][format_day(20400 + i * 3)] = i % 4 == 0 ? 5.2 : 0.0;
  old_fan["days"][kDay] = 1.0;
  old_fan["gifts"] = Json::array({Json{{"day", "2025-11-01"}, {"gift", "火箭"}, {"n", 1}, {"yuan", 500.0}},
                                  Json{{"day", kDay}, {"gift", "玫瑰"}, {"n", 2}, {"yuan", 1.0}}});
  old_fan["sessions"] = 31;
  old_fan["auto_yuan"] = 541.0;
  old_fan["first_seen"] = "2025-03-01";
  old_fan["last_seen"] = kDay;
  old_fan["first_gift_day"] = "2025-11-01";
  old_fan["first_gift_name"] = "火箭";
  must(write_fan(db, old_fan));
  // Stored forms a write does not make: a personal field in plain text, an empty text sealed, a sealed JSON
  // text that is not in the written form. Writing the fan again seals, empties and rewrites them.
  for (const auto& [column, text] : std::vector<std::pair<std::string, std::string>>{
           {"note", "明文备注"}, {"call", seal_text("")}, {"aliases", seal_text("[ \"老\u7c89\" ]")}}) {
    auto st = db.prepare("UPDATE fans SET \"" + column + "\" = ?1 WHERE id = 'f_old'");
    ASSERT_TRUE(st);
    st->bind(1, text);
    must(st->run());
  }

  Json full = new_fan_record("f_full", "douyin", "满格", "2020-01-01");
  for (int i = 0; i < 400; ++i) full["days"][format_day(18000 + i)] = 1.0;
  for (int i = 0; i < 300; ++i)
    full["gifts"].push_back(Json{{"day", format_day(18000 + i)}, {"gift", "花"}, {"n", 1}, {"yuan", 1.0}});
  full["sessions"] = 400;
  must(write_fan(db, full));

  Json bare = new_fan_record("f_bare", "douyin", "🌸花花", "2026-01-01");
  bare["call"] = "花姐";
  must(write_fan(db, bare));
  must(write_fan(db, new_fan_record("f_other", "kuaishou", "路人甲", "2026-01-01")));

  auto seen = [&](const std::string& nick, double yuan, Json extra) {
    Json rec = new_seen_record_for_test(nick);
    rec["auto_yuan"] = yuan;
    if (yuan > 0) {
      rec["days"]["2026-05-01"] = yuan;
      rec["gifts"].push_back(Json{{"day", "2026-05-01"}, {"gift", "小心心"}, {"n", 3}, {"yuan", yuan}});
      rec["last_gift"] = "2026-05-01";
    }
    rec["extra"] = std::move(extra);
    auto sid = write_seen(db, std::nullopt, rec);
    ASSERT_TRUE(sid) << sid.error();
  };
  seen("差一点", 0.6, Json{{"max_gift", 0.6}, {"fans_level", 4}});
  seen("不要了", 3.0, Json{{"ignored", true}});
  seen("旧人", 0.2, Json::object());
  seen("没extra", 0, nullptr);
  seen("路人甲", 0, Json::object());  // a fan of another platform with the same nick
  seen("最后一个", 0, Json{{"wealth_name", "荣耀"}});
  (void)db.take_written();
}

PersonEvent leveled(PersonEvent e, int64_t fans_level, std::string club, int64_t wealth, std::string wealth_name) {
  e.fans_level = fans_level;
  e.fans_club = std::move(club);
  e.wealth_level = wealth;
  e.wealth_name = std::move(wealth_name);
  return e;
}

// Events that go through every path: merging and new gift entries, the gift window, trimmed lists, a second
// day, levels, people filed by money or by chat and what they do afterwards, dismissed people, newcomers
// written as seen, later filed, and a newcomer after a filing has freed the greatest sid.
std::vector<PersonEvent> session_events() {
  const double next_day = X + 86400;
  std::vector<PersonEvent> e = {
      member_of("新甲"),
      money(" 老粉 ", "玫瑰", 0.5, 1),
      money("老粉", "玫瑰", 0.5, 1),
      leveled(chat("老粉"), 12, "一二三四五六七八九十一二三四五六七八九十一二三", 30, "\xff荣耀"),
      money("新甲", "小心心", 0.3, 3),
      chat("最后一个"),  // files when chat filing is on
      member_of("新乙"),
      money("差一点", "玫瑰", 0.5),  // 1.1 yuan: filed by money
      chat("差一点"),
      money("差一点", "玫瑰", 0.5),
      leveled(member_of("差一点"), 5, "橘子团", 0, ""),
      money("新甲", "棒棒糖", 0.8),  // now 1.1 yuan: the newcomer seen is filed
      money("新甲", "棒棒糖", 0.8),
      money("不要了", "嘉年华", 10),
      chat("不要了"),
      money("满格", "花", 1),
      money("满格", "草", 2, 1, next_day),
      chat("旧人"),
      leveled(member_of("没extra"), 2, "团", 7, "名"),
      chat("路人甲"),
      money("🌸花花", "城堡", 120),
      money("🌸花花", "城堡", 120),
      ev("social", "新丙"),
      chat("新丁"),
      money("新戊", "大礼", 5),  // a newcomer filed at their first event
      chat("新戊"),
      chat("老粉", next_day),
      ev("like", "老粉"),
      chat("\u200B"),
  };
  for (int i = 0; i < 13; ++i) e.push_back(money("老粉", "花" + std::to_string(i % 13), 0.1));
  e.push_back(money("老粉", "玫瑰", 0.5));  // beyond the window of twelve: a new entry
  e.push_back(money("老粉", "花0", 0.1));
  // A busy evening among a few people, in a fixed pseudo-random order.
  const std::vector<std::string> crowd = {"老粉", "满格", "旧人", "新甲", "新乙", "新丙", "差一点", "群众1",
                                          "群众2", "群众3", "不要了", "没extra", "🌸花花"};
  uint32_t state = 12345;
  auto next = [&] { return state = state * 1103515245u + 12345u, (state >> 16) & 0x7fff; };
  for (int i = 0; i < 300; ++i) {
    const std::string& nick = crowd[next() % crowd.size()];
    const double ts = X + 600 + i * 97.0;  // crosses the day start of the next day
    switch (next() % 4) {
      case 0: e.push_back(chat(nick, ts)); break;
      case 1: e.push_back(member_of(nick, ts)); break;
      case 2: e.push_back(money(nick, "花" + std::to_string(next() % 15), (next() % 40) / 100.0, 1 + next() % 3, ts)); break;
      default: e.push_back(leveled(ev("social", nick, ts), next() % 20, "团" + std::to_string(next() % 3), next() % 50, "名"));
    }
  }
  return e;
}

}  // namespace

TEST_F(LiveTest, OneSessionWritesWhatEventsOneAtATimeWrite) {
  for (bool chat_files : {false, true}) {
    SCOPED_TRACE(chat_files ? "chat filing on" : "chat filing off");
    reopen();
    ASSERT_TRUE(db().exec("DELETE FROM fans; DELETE FROM seen; DELETE FROM days; DELETE FROM gifts"));
    build_session_fixture(db());
    auto plain_db = Db::open((dir_ / (chat_files ? "plain-on.sqlite" : "plain-off.sqlite")).string());
    ASSERT_TRUE(plain_db) << plain_db.error();
    ASSERT_TRUE(create_schema(*plain_db));
    build_session_fixture(*plain_db);
    ASSERT_EQ(opened_store(db()), opened_store(*plain_db));

    const std::vector<PersonEvent> events = session_events();
    auto session = apply_live_session(db(), "douyin", events, kHour, chat_files);
    ASSERT_TRUE(session) << session.error();
    LiveApplyResult plain;
    for (const PersonEvent& e : events) {
      auto one = apply_live_session(*plain_db, "douyin", std::span(&e, 1), kHour, chat_files);
      ASSERT_TRUE(one) << one.error();
      plain.applied += one->applied;
      plain.filed.insert(plain.filed.end(), one->filed.begin(), one->filed.end());
    }
    EXPECT_EQ(session->applied, plain.applied);
    auto nicks = [](Db& db, const std::vector<std::string>& ids) {
      std::vector<std::string> out;
      for (const auto& id : ids) out.push_back(query_nick(db, id));
      return out;
    };
    EXPECT_EQ(nicks(db(), session->filed), nicks(*plain_db, plain.filed));
    EXPECT_GE(session->filed.size(), chat_files ? 6u : 3u);
    EXPECT_EQ(written_people(db()), written_people(*plain_db));
    EXPECT_EQ(opened_store(db()), opened_store(*plain_db));
  }
}

// A session writes a sealed field that did not change as it was stored, and seals again what it would seal
// differently: a changed value, a personal field stored in plain text, a JSON text not in the written form.
TEST_F(LiveTest, UnchangedSealedFieldsKeepTheirStoredText) {
  build_session_fixture(db());
  auto raw = [&](const std::string& column, const std::string& where) {
    return scalar("SELECT \"" + column + "\" FROM " + where);
  };
  const std::string fan = "fans WHERE id = 'f_old'";
  const std::string seen = "seen WHERE nick = '旧人'";
  const std::string extra = raw("extra", fan), tags = raw("tags", fan), seen_extra = raw("extra", seen);
  PersonEvent e = chat("旧人");
  e.wealth_name = "新名";
  apply({chat("老粉"), money("老粉", "花", 0.5), e});
  EXPECT_EQ(raw("extra", fan), extra);
  EXPECT_EQ(raw("tags", fan), tags);
  EXPECT_EQ(open_sealed(raw("note", fan)), "明文备注");
  EXPECT_NE(raw("note", fan), "明文备注");
  EXPECT_EQ(raw("call", fan), "");
  EXPECT_EQ(open_sealed(raw("aliases", fan)), R"(["老粉"])");
  EXPECT_NE(raw("extra", seen), seen_extra);
  EXPECT_EQ((*seen_by_nick("旧人"))["extra"], parse(R"({"wealth_name":"新名"})"));
}

// A stored record that its write would refuse (an amount stored as an infinity reads back as null) fails the
// session at the first event that would have written it, with the same text, unless that event has replaced
// the bad value; a person who cannot be read fails it at their first event.
TEST_F(LiveTest, ASessionFailsWhereEventsOneAtATimeFail) {
  struct Case {
    const char* name;
    std::vector<PersonEvent> events;
    const char* error;  // how the error begins; nullptr: the session applies
  };
  const std::vector<Case> cases = {
      {"bad amount, then unreadable", {chat("新人"), chat("坏金额"), chat("读不出")}, "manual_yuan 的值不对：null"},
      {"unreadable, then bad amount", {chat("读不出"), chat("坏金额")}, "[json.exception.parse_error"},
      {"bad day replaced by the money of that day", {money("坏日子", "花", 1), chat("坏日子")}, nullptr},
      {"bad day kept", {chat("坏日子", X + 86400), money("坏日子", "花", 1)}, "days 的值不对：null"},
      {"bad seen sum replaced", {money("坏看客", "花", 0.2), chat("坏看客")}, nullptr},
      {"bad seen sum kept", {member_of("坏看客"), money("坏看客", "花", 0.2)}, "auto_yuan 的值不对：null"},
      {"bad gift entry merged into", {money("坏礼物", "花", 0.5), chat("坏礼物")}, nullptr},
      {"bad gift entry left", {money("坏礼物", "草", 0.5), chat("读不出")}, "gifts.yuan 的值不对：{\"day\":\"2026-05-20\",\"gift\":\"花\",\"n\":1,\"yuan\":null}"},
  };
  auto setup = [](Db& db) {
    auto must = [&](const std::string& sql) { ASSERT_TRUE(db.exec(sql)) << sql; };
    ASSERT_TRUE(write_fan(db, new_fan_record("f_amount", "douyin", "坏金额", "2026-01-01")));
    ASSERT_TRUE(write_fan(db, new_fan_record("f_day", "douyin", "坏日子", "2026-01-01")));
    ASSERT_TRUE(write_fan(db, new_fan_record("f_gift", "douyin", "坏礼物", "2026-01-01")));
    ASSERT_TRUE(write_fan(db, new_fan_record("f_unread", "douyin", "读不出", "2026-01-01")));
    Json seen = new_seen_record_for_test("坏看客");
    ASSERT_TRUE(write_seen(db, std::nullopt, seen));
    must("UPDATE fans SET manual_yuan = 9e999 WHERE id = 'f_amount'");
    must("INSERT INTO days (owner, day, yuan) VALUES ('f:f_day', '2026-05-20', 9e999)");
    must("INSERT INTO gifts (owner, seq, day, gift, n, yuan) VALUES ('f:f_gift', 0, '2026-05-20', '花', 1, 9e999)");
    must("UPDATE fans SET extra = 'not json' WHERE id = 'f_unread'");
    must("UPDATE seen SET auto_yuan = 9e999 WHERE nick = '坏看客'");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reopen();
    sql("DELETE FROM fans; DELETE FROM seen; DELETE FROM days; DELETE FROM gifts");
    setup(db());
    auto plain_db = Db::open((dir_ / "plain.sqlite").string());
    ASSERT_TRUE(plain_db);
    ASSERT_TRUE(create_schema(*plain_db));
    ASSERT_TRUE(plain_db->exec("DELETE FROM fans; DELETE FROM seen; DELETE FROM days; DELETE FROM gifts"));
    setup(*plain_db);

    // Read failures fail both ways alike; the unreadable person only ends a run that got that far.
    std::string plain_error;
    for (const PersonEvent& e : c.events) {
      auto one = apply_live_session(*plain_db, "douyin", std::span(&e, 1), kHour, false);
      if (!one) {
        plain_error = one.error();
        break;
      }
    }
    const std::string before = test::dump_store(db());
    auto session = apply_live_session(db(), "douyin", c.events, kHour, false);
    const std::string session_error = session ? "" : session.error();
    EXPECT_EQ(session_error, plain_error);
    if (c.error) {
      EXPECT_TRUE(session_error.starts_with(c.error)) << session_error;
    } else {
      EXPECT_EQ(session_error, "");
    }
    if (session) {
      EXPECT_EQ(opened_store(db()), opened_store(*plain_db));
    } else {
      EXPECT_EQ(test::dump_store(db()), before);
    }
  }
}

// The cut removes the people and their days and gifts as deleting each of them does, and notes them written.
TEST_F(LiveTest, TheCutRemovesWhatDeletingEachPersonRemoves) {
  add_seen_crowd(db());
  auto plain_db = Db::open((dir_ / "plain.sqlite").string());
  ASSERT_TRUE(plain_db);
  ASSERT_TRUE(create_schema(*plain_db));
  add_seen_crowd(*plain_db);
  (void)db().take_written();
  (void)plain_db->take_written();

  auto cut = apply_live_session(db(), "douyin", {}, kHour, false);
  ASSERT_TRUE(cut) << cut.error();
  for (int i = 0; i < 5; ++i) {
    auto sid = find_seen_sid(*plain_db, "douyin", "人" + std::to_string(i));
    ASSERT_TRUE(sid && *sid);
    auto removed = delete_seen(*plain_db, **sid);
    ASSERT_TRUE(removed && *removed);
  }
  EXPECT_EQ(test::dump_store(db()), test::dump_store(*plain_db));
  const std::vector<std::string> written = written_people(db());
  EXPECT_EQ(written, written_people(*plain_db));
  EXPECT_EQ(written.size(), 5u);
}
