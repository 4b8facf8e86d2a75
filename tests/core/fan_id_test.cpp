// New fan ids in each writer's form: taken ids (stored, or given out in the same write) are passed over, and
// a form that runs out of candidates says so.
#include "qw-core/fan_id.h"

#include <string_view>

#include <gtest/gtest.h>

#include "qw-core/clock.h"
#include "qw-core/records.h"
#include "store_fixture.h"

namespace qw::test {
namespace {

using core::FanIdForm;

// The fixture adds clock control to the store tests. A test pins the clock in its own body, and
// TearDown gives the real one back even when an ASSERT left that body early, so no later test runs
// on the pinned time.
class FanId : public StoreTest {
 protected:
  void TearDown() override {
    set_test_clock(std::nullopt);
    StoreTest::TearDown();
  }
  // The id doubles as the fan's name. A failed ASSERT here leaves only this helper, so the calling
  // test still runs on.
  void store(const std::string& id) {
    auto r = core::insert_fan(db(), core::new_fan_record(id, "douyin", id, "2026-01-01"));
    ASSERT_TRUE(r) << r.error();
  }
};

TEST_F(FanId, ClockFormsCountUpPastTakenIds) {
  // Half a second is exact in a double, so the ids are exact too: 1767225600500000 microseconds,
  // or 647484627e120 in hex, each behind an "f".
  set_test_clock(1767225600.5);
  const struct {
    FanIdForm form;
    std::string first, second, third;
  } cases[] = {
      {FanIdForm::clock_micros, "f1767225600500000", "f1767225600500001", "f1767225600500002"},
      {FanIdForm::clock_micros_hex, "f647484627e120", "f647484627e121", "f647484627e122"},
      {FanIdForm::clock_nanos, "f1767225600500000000", "f1767225600500000001", "f1767225600500000002"},
  };
  // The forms share one store, but their ids never coincide. The third call must pass over both
  // the stored first id and the given second one.
  for (const auto& c : cases) {
    auto free = core::new_fan_id(db(), c.form);
    ASSERT_TRUE(free) << free.error();
    EXPECT_EQ(*free, c.first);
    store(c.first);
    auto next = core::new_fan_id(db(), c.form);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(*next, c.second);
    const std::unordered_set<std::string> given = {c.second};
    auto after = core::new_fan_id(db(), c.form, &given);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(*after, c.third);
  }
}

TEST_F(FanId, RandomIdsAreFreshAndNumberTheirAttempt) {
  std::unordered_set<std::string> given;
  for (int i = 0; i < 50; ++i) {
    auto id = core::new_fan_id(db(), FanIdForm::random, &given);
    ASSERT_TRUE(id) << id.error();
    // After the "f" come twelve hex digits. The last two number the attempt, and 00 means that the
    // first candidate was free.
    const std::string_view digits = std::string_view(*id).substr(1);
    EXPECT_TRUE(id->size() == 13 && id->front() == 'f' && digits.ends_with("00") &&
                digits.find_first_not_of("0123456789abcdef") == std::string_view::npos)
        << *id;
    EXPECT_TRUE(given.insert(*id).second) << *id;
  }
}

TEST_F(FanId, AClockFormThatRunsOutSaysSo) {
  set_test_clock(1767225600.5);
  std::unordered_set<std::string> given;
  // The pinned clock keeps every candidate inside this block of 1000 taken ids, with nothing
  // stored.
  for (int k = 0; k < 1000; ++k) given.insert("f" + std::to_string(1767225600500000 + k));
  auto id = core::new_fan_id(db(), FanIdForm::clock_micros, &given);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "生成不了新的粉丝 id");
}

}  // namespace
}  // namespace qw::test
