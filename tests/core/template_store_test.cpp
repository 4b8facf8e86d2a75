// Storage of the script templates: the saved set replaces the old one whole, is sealed, and reads back
// grouped by occasion.
#include <gtest/gtest.h>

#include "qw-core/template_store.h"
#include "today_fixture.h"

using namespace qw;
using namespace qw::core;
using today_test::StoreTest;

namespace {

// Rows get in by two ways: save goes through save_templates, while insert_raw writes the table
// directly, for bodies that are unsealed, damaged or not templates.
class TemplateStoreTest : public StoreTest {
 protected:
  // The text must be valid JSON, as the parse result is used without a check.
  Result<int64_t> save(std::string_view items) { return save_templates(db(), *parse_json(items)); }

  void insert_raw(const std::string& id, const std::string& body) {
    auto st = db().prepare("INSERT INTO templates (id, occasion, body) VALUES (?1, 'revisit', ?2)");
    ASSERT_TRUE(st.has_value());
    st->bind(1, id).bind(2, body);
    ASSERT_TRUE(st->run().has_value());
  }
};

}  // namespace

TEST_F(TemplateStoreTest, SavesSealedAndLoadsGrouped) {
  // "b" is saved before "a" but loads after it, so the order within an occasion is not that of
  // saving. "c" has no script and is still accepted.
  auto n = save(R"([{"id":"b","occasion":"revisit","script":"乙","x":{"y":1}},
                    {"id":"a","occasion":"revisit","script":"甲"},
                    {"id":"c","occasion":"milestone"}])");
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ(*n, 3);
  // Bodies are sealed, and open to the compact item as received (member order, non-ASCII unescaped).
  auto st = db().prepare("SELECT body FROM templates WHERE id = 'b'");
  ASSERT_TRUE(st->step().value_or(false));
  std::string body = st->column_text(0);
  EXPECT_TRUE(body.starts_with("enc:"));
  // The member "x" is no template field, yet it is kept in the stored body.
  EXPECT_EQ(open_sealed(body), R"({"id":"b","occasion":"revisit","script":"乙","x":{"y":1}})");

  auto set = load_templates(db());
  ASSERT_TRUE(set.has_value()) << set.error();
  ASSERT_EQ(set->size(), 2u);
  ASSERT_EQ(set->at("revisit").size(), 2u);
  EXPECT_EQ(set->at("revisit")[0].id, "a");
  EXPECT_EQ(set->at("revisit")[1].script, "乙");
  EXPECT_EQ(set->at("milestone")[0].id, "c");
}

TEST_F(TemplateStoreTest, FailuresKeepThePreviousSet) {
  ASSERT_TRUE(save(R"([{"id":"keep","occasion":"revisit"}])").has_value());
  struct Case {
    const char* items;
    const char* error;
  };
  // The second case has a good item before the bad one, and the third fails in SQLite on a
  // repeated id. In both, the good first item must not be left behind.
  const Case cases[] = {
      {R"([{"id":7,"occasion":"x"}])", R"(话术条目格式不对：{"id":7,"occasion":"x"})"},
      {R"([{"id":"a","occasion":"revisit"},{"id":"t","名":"小明"}])", R"(话术条目格式不对：{"id":"t","名":"小明"})"},
      {R"([{"id":"a","occasion":"revisit"},{"id":"a","occasion":"revisit"}])", "UNIQUE constraint failed: templates.id"},
  };
  for (const Case& c : cases) {
    auto n = save(c.items);
    ASSERT_FALSE(n.has_value()) << c.items;
    EXPECT_EQ(n.error(), c.error);
    EXPECT_EQ(count("SELECT COUNT(*) FROM templates"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM templates WHERE id = 'keep'"), 1);
    // The counts run on the same connection and would also see uncommitted rows, so this checks
    // that the failed save has ended its transaction.
    EXPECT_FALSE(db().in_transaction());
  }
  // An empty list empties the table.
  EXPECT_EQ(save("[]").value_or(-1), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM templates"), 0);
}

TEST_F(TemplateStoreTest, LoadSkipsWhatItCannotUseButFailsOnNonJson) {
  insert_raw("a", R"({"id":"a","occasion":"revisit","script":"plain"})");   // stored before sealing: read as is
  insert_raw("b", "enc:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");  // does not open here
  insert_raw("c", R"({"id":5,"occasion":"revisit"})");                      // does not parse as a template
  auto set = load_templates(db());
  ASSERT_TRUE(set.has_value()) << set.error();
  // Of the three rows only "a" is left; the other two are passed over without an error.
  ASSERT_EQ(set->at("revisit").size(), 1u);
  EXPECT_EQ(set->at("revisit")[0].script, "plain");

  // Row "c" was JSON of the wrong shape and was skipped. Text that is not JSON at all makes the
  // whole load fail, even with a usable row present.
  insert_raw("d", "not json");
  EXPECT_FALSE(load_templates(db()).has_value());
}
