// Gift corrections: deleting and editing one gift entry of a fan, on the record and through the store.
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "qw-core/gifts.h"
#include "qw-core/json.h"
#include "qw-core/records.h"
#include "store_fixture.h"

using namespace qw;
using namespace qw::core;

namespace {

// D lies before D2, which matters wherever last_gift has to pick the newer day.
constexpr const char* D = "2026-05-01";
constexpr const char* D2 = "2026-05-09";

// The count is an integer and the amount a double, the two types that an edited entry must keep.
Json gift(const char* day, const char* name, int64_t n, double yuan) {
  return {{"day", day}, {"gift", name}, {"n", n}, {"yuan", yuan}};
}

// A fan with one rose of 20 yuan on D, its day money and first gift noted.
Json rose_fan() {
  // The entry has a count of 2 for 20 yuan, so its unit price is 10. The money fields agree with
  // it: both auto_yuan and the day's sum are 20, so a change to this entry should move all three
  // alike.
  Json fan = new_fan_record("f1", "douyin", "小明", "2026-04-01");
  fan["auto_yuan"] = 20.0;
  fan["last_gift"] = D;
  fan["first_gift_day"] = D;
  fan["first_gift_name"] = "玫瑰";
  fan["days"] = {{D, 20.0}};
  fan["gifts"] = Json::array({gift(D, "玫瑰", 2, 20)});
  return fan;
}

}  // namespace

TEST(Gifts, DeletingTheOnlyGift) {
  Json fan = rose_fan();
  fan["first_big_day"] = D;  // stale: the first-gift fields are worked out again from nothing
  fan["first_big_name"] = "玫瑰";
  ASSERT_TRUE(delete_gift_in_record(fan, D, "玫瑰"));
  EXPECT_EQ(fan["gifts"], Json::array());
  EXPECT_EQ(fan["days"], (Json{{D, 0.0}}));  // the day stays
  EXPECT_EQ(fan["auto_yuan"], 0.0);
  EXPECT_EQ(fan["last_gift"], "");
  // These keys must be gone altogether, unlike last_gift, which stays as an empty text.
  for (const char* key : {"first_gift_day", "first_gift_name", "first_big_day", "first_big_name"}) {
    EXPECT_FALSE(fan.contains(key)) << key;
  }
}

TEST(Gifts, DeletingMoney) {
  struct Case {
    const char* what;
    Json entry_yuan;
    double auto_before, day_before;
    double auto_after, day_after;
  };
  // Both sums lose the entry's amount, independently of each other and never going below 0: 50 -
  // 12.5 gives 37.5, but 5 - 12.5 gives 0. An amount stored as text takes nothing off. In binary
  // 0.3 - 0.1 comes out just under 0.2, so the last case passes only when the result is rounded to
  // cents.
  const Case cases[] = {
      {"plain", 12.5, 50, 30, 37.5, 17.5},
      {"zero amount", 0.0, 50, 30, 50, 30},
      {"amount not a number", "12", 50, 30, 50, 30},
      {"auto_yuan smaller", 12.5, 5, 30, 0, 17.5},
      {"day smaller", 12.5, 50, 10, 37.5, 0},
      {"rounded to cents", 0.1, 0.3, 0.3, 0.2, 0.2},
  };
  for (const Case& c : cases) {
    Json fan = rose_fan();
    fan["gifts"] = Json::array({{{"day", D}, {"gift", "花"}, {"n", 1}, {"yuan", c.entry_yuan}}});
    fan["auto_yuan"] = c.auto_before;
    fan["days"] = {{D, c.day_before}};
    ASSERT_TRUE(delete_gift_in_record(fan, D, "花")) << c.what;
    EXPECT_EQ(fan["auto_yuan"], c.auto_after) << c.what;
    EXPECT_EQ(fan["days"][D], c.day_after) << c.what;
  }

  // A day that is not in `days` is not added; a day whose money is not a number counts 0.
  Json fan = rose_fan();
  // The only day with money is now D2, while the deleted gift is from D, so the day sums must stay
  // as they are and auto_yuan alone drops.
  fan["days"] = {{D2, 5.0}};
  ASSERT_TRUE(delete_gift_in_record(fan, D, "玫瑰"));
  EXPECT_EQ(fan["days"], (Json{{D2, 5.0}}));
  EXPECT_EQ(fan["auto_yuan"], 0.0);
  fan = rose_fan();
  fan["days"][D] = "x";
  ASSERT_TRUE(delete_gift_in_record(fan, D, "玫瑰"));
  EXPECT_EQ(fan["days"][D], 0.0);
}

TEST(Gifts, FindingTheEntry) {
  Json fan = rose_fan();
  // D2 comes first in the array although it is the latest day, so last_gift shows that the newest
  // remaining day is taken and not the last element.
  fan["gifts"] = Json::array({gift(D2, "玫瑰", 1, 5), gift(D, "玫瑰", 1, 7), gift(D, "玫瑰", 3, 9),
                              gift(D, "礼物", 1, 1)});
  // The first of two entries with the same day and name goes; the later one stays.
  ASSERT_TRUE(delete_gift_in_record(fan, D, "玫瑰"));
  EXPECT_EQ(fan["gifts"], Json::array({gift(D2, "玫瑰", 1, 5), gift(D, "玫瑰", 3, 9), gift(D, "礼物", 1, 1)}));
  EXPECT_EQ(fan["last_gift"], D2);
  // The name is trimmed; an empty name stands for "礼物".
  ASSERT_TRUE(delete_gift_in_record(fan, D, " \u3000"));
  ASSERT_TRUE(delete_gift_in_record(fan, D, "  玫瑰\t"));
  EXPECT_EQ(fan["gifts"], Json::array({gift(D2, "玫瑰", 1, 5)}));

  // No such entry: false and nothing changes.
  const Json before = fan;
  EXPECT_FALSE(delete_gift_in_record(fan, D, "玫瑰"));
  EXPECT_FALSE(delete_gift_in_record(fan, "2026-05-09 ", "玫瑰"));  // the day text must match exactly
  // A missing entry is a successful result holding false. The star unwraps the result, and
  // EXPECT_FALSE looks at the bool inside.
  EXPECT_FALSE(*edit_gift_in_record(fan, D2, "草", 2, std::nullopt));
  EXPECT_EQ(fan, before);
  // The shapes are an empty list, an object instead of a list, a list with a text and an entry
  // that has the right day but no name, and null. None of them may match, throw or be tidied up on
  // the way.
  for (const char* gifts : {R"([])", R"({"a":1})", R"(["x",{"day":"2026-05-01"}])", R"(null)"}) {
    Json f = rose_fan();
    f["gifts"] = *parse_json(gifts);
    const Json unchanged = f;
    EXPECT_FALSE(delete_gift_in_record(f, D, "玫瑰")) << gifts;
    EXPECT_EQ(f, unchanged) << gifts;
  }
  Json not_a_fan = Json::array();
  EXPECT_FALSE(delete_gift_in_record(not_a_fan, D, "玫瑰"));
}

TEST(Gifts, FirstGiftsAreWorkedOutAgain) {
  Json fan = rose_fan();
  // The entries are out of date order on purpose, since "first" goes by day and not by position.
  // An amount of 100 or more counts as big, so once the 120 is deleted the 150 of 05-20 is the
  // earliest big gift, ahead of the 200 of 05-25.
  fan["gifts"] = Json::array({gift("2026-05-20", "火箭", 1, 150), gift("2026-05-03", "嘉年华", 1, 120),
                              gift("2026-05-02", "小心心", 1, 1), gift("2026-05-25", "跑车", 1, 200)});
  fan["first_gift_day"] = "2026-05-02";
  fan["first_gift_name"] = "小心心";
  fan["first_big_day"] = "2026-05-03";
  fan["first_big_name"] = "嘉年华";

  ASSERT_TRUE(delete_gift_in_record(fan, "2026-05-03", "嘉年华"));
  EXPECT_EQ(fan["first_gift_day"], "2026-05-02");
  EXPECT_EQ(fan["first_big_day"], "2026-05-20");
  EXPECT_EQ(fan["first_big_name"], "火箭");
  EXPECT_EQ(fan["last_gift"], "2026-05-25");

  // Making the 150 small and the 1 big turns the order around.
  ASSERT_TRUE(*edit_gift_in_record(fan, "2026-05-20", "火箭", 1, 50));
  // Exactly 100 is big already. The big gifts are now those of 05-02 and 05-25, and the earlier
  // one wins.
  ASSERT_TRUE(*edit_gift_in_record(fan, "2026-05-02", "小心心", 1, 100));
  EXPECT_EQ(fan["first_big_day"], "2026-05-02");
  EXPECT_EQ(fan["first_big_name"], "小心心");
  EXPECT_EQ(fan["last_gift"], "2026-05-25");  // editing leaves it

  // One cent under 100 is small again. With the 200 set to 0 as well, the amounts are 50, 99.99
  // and 0, so no big gift is left and its two keys must disappear.
  ASSERT_TRUE(*edit_gift_in_record(fan, "2026-05-02", "小心心", 1, 99.99));
  ASSERT_TRUE(*edit_gift_in_record(fan, "2026-05-25", "跑车", 1, 0));
  EXPECT_EQ(fan["first_gift_day"], "2026-05-02");
  EXPECT_FALSE(fan.contains("first_big_day"));
  EXPECT_FALSE(fan.contains("first_big_name"));
}

TEST(Gifts, EditingCountAndAmount) {
  struct Case {
    const char* what;
    int64_t n;
    std::optional<double> yuan;
    int64_t want_n;
    double want_yuan;
  };
  // Without a given amount the old unit price is kept: 20 / 2 = 10, so a count of 3 costs 30. A
  // count below 1 becomes 1 and costs 10. A given amount is rounded to cents, and a negative one
  // becomes 0.
  const Case cases[] = {
      {"new count at the old price", 3, std::nullopt, 3, 30},
      {"given amount", 2, 12.345, 2, 12.35},
      {"negative amount stores 0", 2, -5, 2, 0},
      {"count 0", 0, std::nullopt, 1, 10},
      {"count -1", -1, std::nullopt, 1, 10},
      {"largest amount", 1, 1000000, 1, 1000000},
  };
  for (const Case& c : cases) {
    Json fan = rose_fan();
    auto r = edit_gift_in_record(fan, D, " 玫瑰 ", c.n, c.yuan);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    ASSERT_TRUE(*r) << c.what;
    EXPECT_EQ(fan["gifts"][0], gift(D, "玫瑰", c.want_n, c.want_yuan)) << c.what;
    // The comparison above takes 30 and 30.0 for equal, so the number types need checks of their
    // own.
    EXPECT_TRUE(fan["gifts"][0]["n"].is_number_integer()) << c.what;
    EXPECT_TRUE(fan["gifts"][0]["yuan"].is_number_float()) << c.what;
    // This is the fan's only gift, so adding the difference brings both sums to the new amount: 20
    // + (30 - 20) = 30.
    EXPECT_EQ(fan["days"][D], c.want_yuan) << c.what;
    EXPECT_EQ(fan["auto_yuan"], c.want_yuan) << c.what;
  }

  // An old count that is not a whole number of at least 1 counts 1 for the unit price.
  for (const Json& old_n : {Json(2.5), Json(0), Json("2"), Json()}) {
    Json fan = rose_fan();
    fan["gifts"][0]["n"] = old_n;
    ASSERT_TRUE(*edit_gift_in_record(fan, D, "玫瑰", 2, std::nullopt)) << old_n;
    EXPECT_EQ(fan["gifts"][0]["yuan"], 40.0) << old_n;
  }

  // The difference is carried, never below 0; a missing day is not added.
  Json fan = rose_fan();
  fan["auto_yuan"] = 5.0;
  fan["days"] = {{D2, 1.0}};
  // Going from 20 to 2 yuan is a difference of -18, and 5 - 18 stops at 0. The next edit goes from
  // 2 to 7.5 and adds 5.5 to that 0.
  ASSERT_TRUE(*edit_gift_in_record(fan, D, "玫瑰", 1, 2));
  EXPECT_EQ(fan["auto_yuan"], 0.0);
  EXPECT_EQ(fan["days"], (Json{{D2, 1.0}}));
  ASSERT_TRUE(*edit_gift_in_record(fan, D, "玫瑰", 1, 7.5));
  EXPECT_EQ(fan["auto_yuan"], 5.5);
}

TEST(Gifts, AmountsThatCannotBeAGiftAreRefused) {
  const double inf = std::numeric_limits<double>::infinity();
  // Minus infinity is refused although a finite negative amount is stored as 0. 1000000.01 is one
  // cent above the largest amount accepted.
  for (double bad : {inf, -inf, std::nan(""), 1000000.01, 1e300}) {
    Json fan = rose_fan();
    const Json before = fan;
    auto r = edit_gift_in_record(fan, D, "玫瑰", 1, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "金额不对");
    EXPECT_EQ(fan, before);
  }
  // The old price times an enormous count has no stored form either.
  Json fan = rose_fan();
  // The unit price is 1e300 / 2, and multiplied by INT64_MAX (about 9.2e18) it overflows a double
  // to infinity. The copy for comparison is taken after this change.
  fan["gifts"][0]["yuan"] = 1e300;
  const Json before = fan;
  auto r = edit_gift_in_record(fan, D, "玫瑰", INT64_MAX, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "金额不对");
  EXPECT_EQ(fan, before);
}

class GiftStoreTest : public qw::test::StoreTest {
 protected:
  // Reads the fan back from the database, so that the checks see what was really written. A failed
  // read fails the test, while an unknown id just gives a null value.
  Json stored(const char* id) {
    auto fan = read_fan(db(), id);
    EXPECT_TRUE(fan) << fan.error();
    return fan && *fan ? **fan : Json();
  }
};

TEST_F(GiftStoreTest, EditThenDeleteThroughTheStore) {
  ASSERT_TRUE(write_fan(db(), rose_fan()));

  // Each edit builds on what the last one stored: 20 yuan for 2 becomes 30 for 3, then 0, then 150
  // for a count raised from 0 to 1.
  auto edited = edit_gift_entry(db(), "f1", D, " 玫瑰 ", 3, std::nullopt);
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_TRUE(*edited);
  Json fan = stored("f1");
  EXPECT_EQ(fan["gifts"], Json::array({gift(D, "玫瑰", 3, 30)}));
  EXPECT_EQ(fan["days"][D], 30.0);
  EXPECT_EQ(fan["auto_yuan"], 30.0);

  ASSERT_TRUE(*edit_gift_entry(db(), "f1", D, "玫瑰", 3, -5));
  fan = stored("f1");
  EXPECT_EQ(fan["gifts"][0]["yuan"], 0.0);
  EXPECT_EQ(fan["days"][D], 0.0);
  EXPECT_EQ(fan["auto_yuan"], 0.0);

  // The amount has to be given here, because the edit before left a price of 0. At 150 the gift is
  // big, so first_big_day appears.
  ASSERT_TRUE(*edit_gift_entry(db(), "f1", D, "玫瑰", 0, 150));
  fan = stored("f1");
  EXPECT_EQ(fan["gifts"][0]["n"], 1);
  EXPECT_EQ(fan["first_big_day"], D);
  EXPECT_EQ(fan["auto_yuan"], 150.0);

  auto deleted = delete_gift_entry(db(), "f1", D, "玫瑰");
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_TRUE(*deleted);
  fan = stored("f1");
  EXPECT_EQ(fan["gifts"], Json::array());
  EXPECT_EQ(fan["days"], (Json{{D, 0.0}}));
  EXPECT_EQ(fan["auto_yuan"], 0.0);
  EXPECT_EQ(fan["last_gift"], "");
  // A key removed from the record must reach its column as NULL, which scalar shows as "(null)",
  // and not as an empty text.
  EXPECT_EQ(scalar("SELECT first_gift_day FROM fans WHERE id = 'f1'"), "(null)");
  EXPECT_EQ(scalar("SELECT first_big_day FROM fans WHERE id = 'f1'"), "(null)");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM gifts"), "0");
}

TEST_F(GiftStoreTest, NothingFoundWritesNothing) {
  ASSERT_TRUE(write_fan(db(), rose_fan()));
  const Json before = stored("f1");
  struct Case {
    const char* id;
    const char* day;
    const char* gift;
  };
  // An unknown fan, an unknown gift name and the wrong day are all answered with false and no
  // error.
  for (const Case& c : {Case{"nope", D, "玫瑰"}, Case{"f1", D, "无"}, Case{"f1", D2, "玫瑰"}}) {
    auto d = delete_gift_entry(db(), c.id, c.day, c.gift);
    ASSERT_TRUE(d) << d.error();
    EXPECT_FALSE(*d) << c.id << c.gift;
    auto e = edit_gift_entry(db(), c.id, c.day, c.gift, 5, 1);
    ASSERT_TRUE(e) << e.error();
    EXPECT_FALSE(*e) << c.id << c.gift;
  }
  // The entry exists this time, so the refusal comes from the amount. The comparison after it
  // covers the whole loop as well.
  auto bad = edit_gift_entry(db(), "f1", D, "玫瑰", 1, std::numeric_limits<double>::infinity());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "金额不对");
  EXPECT_EQ(stored("f1"), before);
}

TEST_F(GiftStoreTest, StoreErrorsComeBack) {
  ASSERT_TRUE(write_fan(db(), rose_fan()));
  // Without the gifts table both calls must hand the database's failure back as an error with a
  // message, not as "not found".
  sql("DROP TABLE gifts");
  auto d = delete_gift_entry(db(), "f1", D, "玫瑰");
  ASSERT_FALSE(d);
  EXPECT_FALSE(d.error().empty());
  auto e = edit_gift_entry(db(), "f1", D, "玫瑰", 2, std::nullopt);
  ASSERT_FALSE(e);
  EXPECT_FALSE(e.error().empty());
}

TEST(Gifts, NoteFirstGifts) {
  // An empty first_gift_day counts as not noted yet, so the first call fills it.
  Json fan = {{"id", "f1"}, {"first_gift_day", ""}};
  note_first_gifts(fan, D, "  ", 5);
  EXPECT_EQ(fan["first_gift_day"], D);
  EXPECT_EQ(fan["first_gift_name"], "礼物");
  EXPECT_FALSE(fan.contains("first_big_day"));
  // At 100 the gift is big, so only the big fields are new. The name is trimmed at its ends but
  // kept at full length.
  note_first_gifts(fan, D2, " 一个名字特别特别特别特别特别特别长的礼物名称 ", 100);
  EXPECT_EQ(fan["first_gift_day"], D);  // already noted
  EXPECT_EQ(fan["first_big_day"], D2);
  EXPECT_EQ(fan["first_big_name"], "一个名字特别特别特别特别特别特别长的礼物名称");
  note_first_gifts(fan, "2026-06-01", "火箭", 500);
  EXPECT_EQ(fan["first_big_day"], D2);
  // A value that is not an object must come back untouched.
  Json not_a_fan = "x";
  note_first_gifts(not_a_fan, D, "花", 100);
  EXPECT_EQ(not_a_fan, "x");
}
