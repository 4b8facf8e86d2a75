// Saved rooms and the live settings writers.
#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "danmu/room_rules.h"
#include "qw-app/live/rooms.h"
#include "qw-app/methods/settings.h"
#include "qw-danmu/rules_store.h"

using namespace qw;
using qw::test::J;

namespace {

class RoomsTest : public test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    ASSERT_TRUE(danmu::install_platform_rules(J(test::room_rules)));
  }
  void TearDown() override {
    danmu::reset_platform_rules_for_tests();
    AppTest::TearDown();
  }
  Json danmu_settings() {
    auto db = app::lock_db(*state_);
    if (!db) return Json();
    return app::load_settings(db->get())["danmu"];
  }
  static Json entry(std::string_view input, std::string_view hint = "douyin") {
    auto e = app::build_room_entry(input, hint);
    return e ? *e : Json();
  }
};

}  // namespace

TEST_F(RoomsTest, EntriesOfTypedRooms) {
  EXPECT_EQ(to_text(entry(" https://live.example/123?from=share#top ")),
            R"({"url":"https://live.example/123","platform":"douyin","label":"抖音 · 123","key":"douyin|live.example/123"})");
  EXPECT_EQ(entry("https://channels.example/a")["url"], "https://channels.example/a");
  EXPECT_EQ(to_text(entry("https://channels.example/a")),
            R"({"url":"https://channels.example/a","platform":"shipinhao","label":"视频号","key":"shipinhao"})");
  EXPECT_EQ(entry("https://bili.example/77/")["label"], "B站 · 77");
  for (const char* refused : {"", "  ", "https://b23.tv/abc", "https://v.douyin.com/xyz/", "看看 xhslink.com/a",
                              "https://nowhere.example/1"}) {
    EXPECT_FALSE(app::build_room_entry(refused, "bili")) << refused;
  }
  // Without rules only a bare douyin room number is known.
  danmu::reset_platform_rules_for_tests();
  EXPECT_FALSE(app::build_room_entry("https://live.example/123", "douyin"));
  EXPECT_EQ(entry("123")["key"], "douyin|123");
}

TEST_F(RoomsTest, RememberKeepsTenNewestFirst) {
  open();
  set_test_clock(1700000000.4);
  for (int i = 1; i <= 11; ++i) {
    ASSERT_TRUE(app::remember_room(*state_, "https://live.example/" + std::to_string(i), "douyin"));
  }
  std::vector<Json> rooms = app::saved_rooms(danmu_settings());
  ASSERT_EQ(rooms.size(), 10u);
  EXPECT_EQ(rooms.front()["url"], "https://live.example/11");
  EXPECT_EQ(rooms.back()["url"], "https://live.example/2");
  set_test_clock(1700000100.6);
  ASSERT_TRUE(app::remember_room(*state_, "https://live.example/5", "douyin"));
  rooms = app::saved_rooms(danmu_settings());
  ASSERT_EQ(rooms.size(), 10u);
  EXPECT_EQ(to_text(rooms.front()),
            R"({"url":"https://live.example/5","platform":"douyin","label":"抖音 · 5","key":"douyin|live.example/5","used":1700000101})");
  EXPECT_EQ(danmu_settings()["room"], "https://live.example/5");
  EXPECT_EQ(danmu_settings()["platform"], "douyin");

  // A share link saves nothing; every shipinhao room is the one entry.
  ASSERT_TRUE(app::remember_room(*state_, "https://b23.tv/abc", "bili"));
  EXPECT_EQ(app::saved_rooms(danmu_settings()), rooms);
  ASSERT_TRUE(app::remember_room(*state_, "https://channels.example/a", "douyin"));
  ASSERT_TRUE(app::remember_room(*state_, "https://channels.example/b", "douyin"));
  rooms = app::saved_rooms(danmu_settings());
  EXPECT_EQ(rooms.front()["url"], "https://channels.example/b");
  EXPECT_EQ(rooms[1]["url"], "https://live.example/5");
}

TEST_F(RoomsTest, OlderDocumentsAndOtherWriters) {
  EXPECT_EQ(app::saved_rooms(J(R"({"room":"https://live.example/9","platform":"douyin"})")).size(), 1u);
  EXPECT_TRUE(app::saved_rooms(J(R"({"room":"https://live.example/9","rooms":[]})")).empty());
  EXPECT_TRUE(app::saved_rooms(J(R"({"rooms":"x"})")).empty());
  EXPECT_EQ(app::saved_rooms(J(R"({"rooms":[{"url":"","key":"a"},{"url":"u","key":1},{"url":"u","key":"k"},5]})")),
            std::vector<Json>{J(R"({"url":"u","key":"k"})")});

  open();
  sql(R"(INSERT OR REPLACE INTO meta (key, value) VALUES ('settings', '{"danmu":"broken","my_name":"青"}'))");
  ASSERT_TRUE(app::add_not_mine_room(*state_, "douyin|live.example/1"));
  ASSERT_TRUE(app::add_not_mine_room(*state_, "douyin|live.example/1"));
  ASSERT_TRUE(app::store_yqt_choice(*state_, "yqt"));
  EXPECT_EQ(to_text(danmu_settings()), R"({"not_mine":["douyin|live.example/1"],"yqt_mode":"auto"})");
  ASSERT_TRUE(app::store_yqt_choice(*state_, "own"));
  EXPECT_EQ(danmu_settings()["yqt_mode"], "off");
  EXPECT_NE(scalar("SELECT value FROM meta WHERE key = 'settings'").find("\"my_name\":\"青\""), std::string::npos);

  sql("DROP TABLE meta");
  EXPECT_FALSE(app::remember_room(*state_, "https://live.example/1", "douyin"));
}
