// The export document on a real store: the exact text of an empty store, the settings rows, optional and
// numeric columns of the other lists, opened sealed fields, the gift count, and exports that must fail;
// the text written straight from the scans against the whole document's rendering, and its errors.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "qw-core/export.h"
#include "qw-core/records.h"
#include "qw-core/schema.h"
#include "store_fixture.h"

using namespace qw;
using namespace qw::core;
using qw::test::J;
using qw::test::value_of;

namespace {

class Export : public test::StoreTest {
 protected:
  Json doc() {
    auto d = build_export_document(db(), 1767553200.25);
    EXPECT_TRUE(d) << d.error();
    return d ? *d : Json();
  }
  std::string error() {
    auto d = build_export_document(db(), 0);
    EXPECT_FALSE(d);
    return d ? std::string() : d.error();
  }
};

}  // namespace

TEST_F(Export, EmptyStoreText) {
  auto text = export_document_text(db(), 1767553200.0);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, R"({
  "format": "wutong-export",
  "format_version": 1,
  "exported_at": 1767553200.0,
  "source": {
    "app_id": "qw",
    "app_version": "0.1.0"
  },
  "settings": {
    "day_start_hour": 5
  },
  "counts": {
    "fans": 0,
    "seen": 0,
    "gift_entries": 0,
    "contact_log": 0,
    "sessions": 0,
    "stream_boards": 0
  },
  "fans": [],
  "seen": [],
  "contact_log": [],
  "confirmed_days": [],
  "sessions": [],
  "stream_boards": []
})");
}

TEST_F(Export, DayStartHourRow) {
  struct Case {
    const char* row;
    int64_t want;
  };
  const Case cases[] = {{"07", 7},  {"+6", 6}, {"-2", -2}, {" 6", 5}, {"6 ", 5}, {"6.5", 5},
                        {"", 5},    {"+", 5},  {"-", 5},   {"\"6\"", 5}, {"+-6", 5},
                        {"9223372036854775807", 9223372036854775807}, {"9223372036854775808", 5}};
  for (const auto& c : cases) {
    ASSERT_TRUE(write_meta(db(), "day_start_hour", c.row));
    EXPECT_EQ(doc()["settings"], Json({{"day_start_hour", c.want}})) << "row '" << c.row << "'";
  }
}

TEST_F(Export, ShowMoneyRow) {
  ASSERT_TRUE(write_meta(db(), "show_money", "false"));
  EXPECT_EQ(to_text(doc()["settings"]), R"({"day_start_hour":5,"show_money":false})");
  ASSERT_TRUE(write_meta(db(), "show_money", "yes"));
  EXPECT_NE(error().find("parse error"), std::string::npos);
}

TEST_F(Export, OtherListsWithOptionalAndNumericColumns) {
  sql("INSERT INTO contact_log (day, fan_id, how, item) VALUES ('2026-05-01', 'f1', NULL, NULL);"
      "INSERT INTO contact_log (day, fan_id, how, item) VALUES ('2026-05-02', 'f1', '私信', 'birthday');"
      "INSERT INTO confirmed_days (day, at, extra) VALUES ('2026-05-01', NULL, 'null');"
      "INSERT INTO confirmed_days (day, at, extra) VALUES ('2026-05-02', '20:00', NULL);"
      "INSERT INTO stream_boards (day, at, platform, yuan, top, extra) VALUES ('2026-05-01', NULL, 'douyin', 5, '[]', NULL);"
      "INSERT INTO sessions (src_id, platform, start, \"end\", logged_in, minutes, givers, chatters, actions, extra) "
      "VALUES ('s1', 'douyin', 100, 160.5, 'true', '{}', '{\"a\":{\"yuan\":1}}', '{}', '[]', '{}');");
  Json d = doc();
  EXPECT_EQ(to_text(d["contact_log"]),
            R"([{"day":"2026-05-01","fan_id":"f1"},{"day":"2026-05-02","fan_id":"f1","how":"私信","item":"birthday"}])");
  EXPECT_EQ(to_text(d["confirmed_days"]), R"([{"day":"2026-05-01","extra":null},{"day":"2026-05-02","at":"20:00"}])");
  EXPECT_EQ(to_text(d["stream_boards"]), R"([{"day":"2026-05-01","platform":"douyin","yuan":5.0,"top":[]}])");
  EXPECT_EQ(to_text(d["sessions"]),
            R"([{"id":"s1","platform":"douyin","start":100.0,"end":160.5,"logged_in":true,"minutes":{},)"
            R"("givers":{"a":{"yuan":1}},"chatters":{},"actions":[],"extra":{}}])");
  EXPECT_EQ(to_text(d["counts"]),
            R"({"fans":0,"seen":0,"gift_entries":0,"contact_log":2,"sessions":1,"stream_boards":1})");
}

TEST_F(Export, FansAndSeenOpenedWithGiftCount) {
  Json fan = new_fan_record("f1", "douyin", "小明", "2026-05-01");
  fan["note"] = "不吃辣";
  fan["gifts"] = J(R"([{"day":"2026-05-01","gift":"花","n":1,"yuan":0.1},{"day":"2026-05-01","gift":"星","n":1,"yuan":1},
                      {"day":"2026-05-02","gift":"花","n":2,"yuan":0.2}])");
  ASSERT_TRUE(write_fan(db(), fan));
  Json seen = J(R"({"platform":"douyin","nick":"路人","sessions":1,"extra":{"k":"v"},
                   "gifts":[{"day":"2026-05-01","gift":"花","n":1,"yuan":0.1},{"day":"2026-05-03","gift":"花","n":1,"yuan":0.1}]})");
  ASSERT_TRUE(write_seen(db(), std::nullopt, seen));
  ASSERT_EQ(scalar("SELECT note FROM fans").substr(0, 4), "enc:");

  Json d = doc();
  ASSERT_EQ(d["fans"].size(), 1u);
  EXPECT_EQ(d["fans"][0]["note"], "不吃辣");
  EXPECT_EQ(d["fans"][0]["gifts"][1]["yuan"], Json(1.0));
  ASSERT_EQ(d["seen"].size(), 1u);
  EXPECT_FALSE(d["seen"][0].contains("sid"));
  EXPECT_EQ(d["seen"][0]["extra"], J(R"({"k":"v"})"));
  EXPECT_EQ(d["counts"]["gift_entries"], 5);
  EXPECT_EQ(to_text(d).find("enc:"), std::string::npos);

  EXPECT_EQ(count_gift_entries(J(R"([{"gifts":[1,2]},{"gifts":{}},{},3])"), J(R"([{"gifts":[1]}])")), 3);
  EXPECT_EQ(count_gift_entries(J("{}"), J("null")), 0);
}

TEST_F(Export, BadStoredValuesFailTheWholeExport) {
  const char* cases[] = {
      "INSERT INTO sessions (src_id, platform, start, \"end\", logged_in, minutes, givers, chatters, actions, extra) "
      "VALUES ('s1', 'douyin', 1, 2, 'true', 'x', '{}', '{}', '[]', '{}')",
      "INSERT INTO sessions (src_id, platform, start, \"end\", logged_in, minutes, givers, chatters, actions, extra) "
      "VALUES ('s1', 'douyin', 'soon', 2, 'true', '{}', '{}', '{}', '[]', '{}')",
      "INSERT INTO contact_log (day, fan_id) VALUES (X'3230', 'f1')",
      "INSERT INTO stream_boards (day, platform, yuan, top) VALUES ('2026-05-01', 'douyin', 1, '{')",
  };
  for (const char* c : cases) {
    sql(std::string("DELETE FROM sessions; DELETE FROM contact_log; DELETE FROM stream_boards; ") + c);
    EXPECT_FALSE(error().empty()) << c;
  }
}

TEST(ExportPure, Names) {
  EXPECT_EQ(unreadable_seen_error(), "seen 读不出来");
  EXPECT_EQ(parse_day_start_hour_text("0020"), 20);
}

namespace {

// A store with the cases the text written from the scans must get right: fans whose ids sort otherwise
// than they were added, unicode and bad UTF-8 (cleaned as read), a fan with no money at all, amounts that
// are no numbers in JSON, nested JSON columns, money rows of people who are gone, people seen whose sids
// sort apart as text (9, 10, 11), and every other list with something in it.
class ExportText : public test::StoreTest {
 protected:
  void fill() {
    ASSERT_TRUE(write_meta(db(), "show_money", "true"));
    ASSERT_TRUE(write_meta(db(), "day_start_hour", "6"));
    const char* ids[] = {"fb", "fa", "粉丝", "f10", "f9", "bare"};
    for (const char* id : ids) {
      Json fan = new_fan_record(id, "douyin", std::string("昵称-") + id, "2026-05-01");
      if (std::string(id) != "bare") {
        fan["note"] = "喜欢 🎤 唱歌\n\"引号\" \\ 反斜杠\t制表";
        fan["tags"] = J(R"(["唱歌", "聊天"])");
        fan["uid"] = J(R"({"douyin": {"sec": "MS4w", "ids": [1, 2.5, null, {"deep": []}]}, "empty": {}})");
        fan["days"] = J(R"({"2026-05-01": 1.5, "2026-05-02": 0})");
        fan["gifts"] = J(R"([{"day":"2026-05-01","gift":"小心心","n":3,"yuan":0.3},{"day":"2026-05-02","gift":"嘉年华","n":1,"yuan":3000}])");
      }
      auto w = write_fan(db(), fan);
      ASSERT_TRUE(w) << w.error();
    }
    // Bad UTF-8 in plain texts, a day and a gift name; amounts that are not finite.
    sql("UPDATE fans SET call = CAST(X'41FF42C3' AS TEXT), manual_yuan = 1e999 WHERE id = 'fa'");
    sql("UPDATE fans SET auto_yuan = -1e999 WHERE id = 'f9'");
    sql("INSERT INTO days (owner, day, yuan) VALUES ('f:fb', CAST(X'32303236FE' AS TEXT), 2)");
    sql("UPDATE gifts SET gift = CAST(X'E88AB1FF' AS TEXT), yuan = 1e999 WHERE owner = 'f:f10' AND seq = 0");
    sql("UPDATE days SET yuan = -1e999 WHERE owner = 'f:f10' AND day = '2026-05-02'");
    // Money rows whose person is gone.
    sql("INSERT INTO days (owner, day, yuan) VALUES ('f:fa1', '2026-05-03', 7), ('f:gone', '2026-05-03', 1)");
    sql("INSERT INTO gifts (owner, seq, day, gift, n, yuan) VALUES ('f:fa1', 0, '2026-05-03', '花', 1, 1)");

    for (int i = 1; i <= 12; ++i) {
      Json person = J(R"({"platform": "douyin", "first_seen": "2026-05-01", "sessions": 2})");
      person["nick"] = "看客" + std::to_string(i);
      if (i % 3 == 0) person["days"] = J(R"({"2026-05-20": 1})");
      if (i % 4 == 0) person["gifts"] = J(R"([{"day": "2026-05-20", "gift": "糖", "n": 3, "yuan": 0.3}])");
      if (i == 10) person["extra"] = J(R"({"a": {"b": [1, {"c": null}], "d": {}}, "e": [], "f": "✓"})");
      ASSERT_TRUE(write_seen(db(), std::nullopt, person));
    }
    ASSERT_TRUE(delete_seen(db(), 5));
    sql("INSERT INTO days (owner, day, yuan) VALUES ('s:5', '2026-05-03', 1)");
    sql("UPDATE seen SET auto_yuan = 1e999 WHERE sid = 11");

    sql("INSERT INTO contact_log (day, fan_id, how, item) VALUES ('2026-05-01', 'fa', NULL, NULL);"
        "INSERT INTO contact_log (day, fan_id, how, item) VALUES ('2026-05-02', 'fb', '私信', CAST(X'61FF' AS TEXT));"
        "INSERT INTO confirmed_days (day, at, extra) VALUES ('2026-05-01', NULL, 'null');"
        "INSERT INTO confirmed_days (day, at, extra) VALUES ('2026-05-02', '20:00', '{\"k\":[{}]}');"
        "INSERT INTO stream_boards (day, at, platform, yuan, top, extra) VALUES ('2026-05-01', NULL, 'douyin', 1e999, '[]', NULL);"
        "INSERT INTO sessions (src_id, platform, start, \"end\", logged_in, minutes, givers, chatters, actions, extra) "
        "VALUES ('s1', 'douyin', 100, 160.5, 'true', '{}', '{\"a\":{\"yuan\":1}}', '{}', '[]', '{}');");
  }

  // The whole document built and rendered: what export_document_text gave before it wrote from the scans.
  Result<std::string> plain(double at) {
    auto doc = build_export_document(db(), at);
    if (!doc) return fail(doc.error());
    return to_pretty_text(*doc, 2);
  }
};

}  // namespace

TEST_F(ExportText, ScansGiveTheWholeDocumentsBytes) {
  const double times[] = {0, 1767553200.25, std::numeric_limits<double>::quiet_NaN()};
  for (double at : times) {
    auto want = plain(at);
    ASSERT_TRUE(want) << want.error();
    auto fast = render_export_text(db(), at);
    ASSERT_TRUE(fast) << "an empty store takes the scans";
    EXPECT_EQ(*fast, *want);
    EXPECT_EQ(value_of(export_document_text(db(), at)), *want);
  }

  fill();
  auto want = plain(1767553200.25);
  ASSERT_TRUE(want) << want.error();
  // The fixture has what it should: the order of first insertion, sids sorted as numbers, cleaned texts,
  // nulls for amounts that are not finite.
  Json doc = J(*want);
  ASSERT_EQ(doc["fans"].size(), 6u);
  EXPECT_EQ(doc["fans"][0]["id"], "fb");
  EXPECT_EQ(doc["fans"][1]["call"], "A\uFFFDB\uFFFD");
  EXPECT_EQ(doc["fans"][1]["manual_yuan"], nullptr);
  EXPECT_EQ(doc["fans"][5]["days"], J("{}"));
  ASSERT_EQ(doc["seen"].size(), 11u);
  EXPECT_EQ(doc["seen"][8]["nick"], "看客10");
  EXPECT_EQ(doc["counts"]["gift_entries"], 13);

  auto fast = render_export_text(db(), 1767553200.25);
  ASSERT_TRUE(fast) << "the fixture takes the scans";
  EXPECT_EQ(*fast, *want);
  EXPECT_EQ(value_of(export_document_text(db(), 1767553200.25)), *want);
  std::string reply = "{\"text\":";
  ASSERT_TRUE(append_export_json_string(db(), 1767553200.25, reply));
  EXPECT_EQ(reply, to_text(Json{{"text", *want}}).substr(0, reply.size()));
  EXPECT_EQ(reply + "}", to_text(Json{{"text", *want}}));
}

TEST_F(ExportText, AStoreTheScansDoNotTakeExportsAsItAlwaysDid) {
  // Two stored ids that are one after cleaning: the one-by-one reads give the second fan twice, and so
  // does the export.
  fill();
  sql("UPDATE fans SET id = CAST(X'66FF' AS TEXT) WHERE id = 'fa'; UPDATE fans SET id = 'f\uFFFD' WHERE id = 'fb'");
  EXPECT_FALSE(render_export_text(db(), 0));
  auto want = plain(0);
  ASSERT_TRUE(want) << want.error();
  EXPECT_EQ(J(*want)["fans"][0]["id"], J(*want)["fans"][1]["id"]);
  EXPECT_EQ(value_of(export_document_text(db(), 0)), *want);
  std::string out;
  ASSERT_TRUE(append_export_json_string(db(), 0, out));
  EXPECT_EQ(out, to_text(Json(*want)));
}

TEST_F(ExportText, FailuresGiveTheWholeDocumentsErrors) {
  // Each case breaks the fixture in one way; several break two people, the first of them in the order of
  // first insertion but not in the order of their ids, so that the error met first differs between the two
  // ways of reading.
  struct Case {
    const char* what;
    const char* sql;
    const char* error;  // the text itself, or a part of it
  };
  const Case cases[] = {
      {"gift count of the first fan added, JSON of a later one",
       "UPDATE gifts SET n = 'many' WHERE owner = 'f:fb'; UPDATE fans SET uid = '{' WHERE id = 'fa'",
       "数据库里 n 列的值类型不对（TEXT）"},
      {"a plain column of the wrong type", "UPDATE fans SET call = X'00' WHERE id = 'f9'",
       "数据库里 call 列的值类型不对（BLOB）"},
      {"a fan id that is not UTF-8", "UPDATE fans SET id = CAST(X'66FF' AS TEXT) WHERE id = 'fa'", "粉丝读不出来"},
      {"a fan id that is no text", "UPDATE fans SET id = X'6661' WHERE id = 'fa'",
       "数据库里 id 列的值类型不对（BLOB）"},
      {"a day amount of a person seen, then one of a lower sid",
       "UPDATE days SET yuan = 'x' WHERE owner = 's:12'; UPDATE seen SET extra = '[' WHERE sid = 3",
       "parse error"},
      {"a person's sessions", "UPDATE seen SET sessions = 'two' WHERE sid = 10",
       "数据库里 sessions 列的值类型不对（TEXT）"},
      {"the show_money row", "UPDATE meta SET value = 'yes' WHERE key = 'show_money'", "parse error"},
      {"a session's JSON", "UPDATE sessions SET minutes = 'x'", "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sql("SAVEPOINT broken");
    fill();
    sql(c.sql);
    auto want = plain(0);
    ASSERT_FALSE(want);
    EXPECT_NE(want.error().find(c.error), std::string::npos) << want.error();
    auto got = export_document_text(db(), 0);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), want.error());
    std::string out = "kept";
    auto as_string = append_export_json_string(db(), 0, out);
    ASSERT_FALSE(as_string);
    EXPECT_EQ(as_string.error(), want.error());
    EXPECT_EQ(out, "kept");
    sql("ROLLBACK TO broken; RELEASE broken");
  }
}
