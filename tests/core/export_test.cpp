// The export document on a real store: the exact text of an empty store, the settings rows, optional and
// numeric columns of the other lists, opened sealed fields, the gift count, and exports that must fail.
#include <string>

#include <gtest/gtest.h>

#include "qw-core/export.h"
#include "qw-core/records.h"
#include "qw-core/schema.h"
#include "store_fixture.h"

using namespace qw;
using namespace qw::core;
using qw::test::J;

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
