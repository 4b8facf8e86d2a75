// The platform rules store: reading rule keys, installing and replacing documents, the typed lookups and
// the dynamic JSON readers.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/test_helpers.h"
#include "qw-danmu/rules_store.h"

using namespace qw;
using namespace qw::danmu;
using qw::test::J;

namespace {

// The store is global to the process, so each test starts and ends with a reset. InstallAndReplace
// leaves the store broken when it finishes, which makes the reset afterwards necessary.
class RulesStore : public ::testing::Test {
 protected:
  void SetUp() override { reset_platform_rules_for_tests(); }
  void TearDown() override { reset_platform_rules_for_tests(); }
};

}  // namespace

// Keys are hexadecimal in either case, with at most one leading plus. The limit is on the value
// and not on the length: seventeen digits that are mostly zeros still give 1, while 1 followed by
// sixteen zeros is 2^64 and is refused.
TEST(RuleKeys, Parsing) {
  struct Case {
    const char* name;
    std::optional<RuleKey> key;
  } cases[] = {
      {"1f", 0x1f},          {"+1F", 0x1f},        {"0a", 10},           {"A", 10},
      {"ffffffffffffffff", 0xffffffffffffffffull}, {"00000000000000001", 1},
      {"", std::nullopt},    {"+", std::nullopt},  {"-", std::nullopt},  {"-1", std::nullopt},
      {"0x10", std::nullopt}, {"1g", std::nullopt}, {" 1", std::nullopt}, {"++1", std::nullopt},
      {"10000000000000000", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_rule_key(c.name), c.key) << c.name;
}

TEST_F(RulesStore, InstallAndReplace) {
  EXPECT_FALSE(rules_loaded());
  // Without rules the lookups give their fallbacks, "" and -1, and no error.
  EXPECT_EQ(rule_string(1), "");
  EXPECT_EQ(rule_int(1), -1);

  // Both names read as key 0x1f, so the count is 1: it counts distinct keys, not members. The
  // later member wins.
  auto one = install_platform_rules(J(R"({"+1f":"a","1F":"b"})"));
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(*one, 1u);
  EXPECT_EQ(rule_string(0x1f), "b");

  // Unreadable names are skipped without failing the install. Only the last of the eight is a key,
  // so one rule is stored.
  auto skipped = install_platform_rules(J(
      R"({"":1,"+":1,"-":1,"-1":1,"0x10":1,"1g":1,"10000000000000000":1,"00000000000000001":"x"})"));
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_EQ(*skipped, 1u);
  EXPECT_EQ(rule_string(1), "x");
  EXPECT_EQ(rule_string(0x1f), "");  // replaced whole, never merged

  // With no readable key at all the install fails, and the rules from before stay in place.
  auto empty = install_platform_rules(J(R"({"":1,"-1":2,"zz":3})"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "规则是空的");
  EXPECT_EQ(rule_string(1), "x");

  for (const char* doc : {"[]", R"("x")", "null", "7"}) {
    auto r = install_platform_rules(J(doc));
    ASSERT_FALSE(r) << doc;
    EXPECT_EQ(r.error(), "规则格式不对");
  }
  EXPECT_TRUE(rules_loaded());

  // Once broken, the store reports itself as not loaded although a document had been installed,
  // and a new install returns an error.
  break_platform_rules_for_tests();
  EXPECT_FALSE(rules_loaded());
  auto broken = install_platform_rules(J(R"({"1":1})"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "规则锁坏了");
}

TEST_F(RulesStore, TypedLookups) {
  ASSERT_TRUE(install_platform_rules(J(R"({"1":7,"2":-5,"3":2.0,"4":"7","5":18446744073709551615,
      "6":9223372036854775807,"7":["a",1,"b",null],"8":"a","9":{"k":[1]}})")));
  // Only integers that fit int64 are returned. The float 2.0, the string "7" and a number above
  // INT64_MAX all give -1, the same as a missing key, so a stored -1 could not be told from a
  // failure.
  EXPECT_EQ(rule_int(1), 7);
  EXPECT_EQ(rule_int(2), -5);
  EXPECT_EQ(rule_int(3), -1);
  EXPECT_EQ(rule_int(4), -1);
  EXPECT_EQ(rule_int(5), -1);
  EXPECT_EQ(rule_int(6), INT64_MAX);
  EXPECT_EQ(rule_int(0x99), -1);
  // Members that are not strings are dropped and the rest keep their order. A bare string, as
  // under key 8, is not taken as a list of one.
  EXPECT_EQ(rule_string_list(7), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(rule_string_list(8).empty());
  EXPECT_EQ(rule_value(9).value_or(Json()), J(R"({"k":[1]})"));
  EXPECT_FALSE(rule_value(0x99));
}

TEST_F(RulesStore, JsonReaders) {
  ASSERT_TRUE(install_platform_rules(J(R"({"a":["x","y"],"b":[],"c":"name","d":""})")));
  // Rule 0xa names the fields x and y. Neither value is truthy, so the result is the value of the
  // first name, 0, and not the "" of y.
  EXPECT_EQ(json_first_truthy_field(J(R"({"x":0,"y":""})"), 0xa), J("0"));
  EXPECT_EQ(json_first_truthy_field(J(R"({"y":"v"})"), 0xa), J(R"("v")"));
  EXPECT_EQ(json_first_truthy_field(J(R"({"y":""})"), 0xa), J("null"));  // the first name is absent
  EXPECT_EQ(json_first_truthy_field(J("[1]"), 0xa), J("null"));
  EXPECT_EQ(json_first_truthy_field(J(R"({"x":1})"), 0xb), J("null"));
  EXPECT_EQ(json_field_by_rule(J(R"({"name":3})"), 0xc), J("3"));
  // An empty name in a rule counts as no name, even if the object has a member called "".
  EXPECT_EQ(json_field_by_rule(J(R"({"":3})"), 0xd), J("null"));
  EXPECT_EQ(json_field_by_rule(J("[]"), 0xc), J("null"));

  struct Truthy {
    const char* value;
    bool truthy;
  } truthy[] = {{"null", false}, {"false", false}, {"true", true}, {"0", false}, {"0.0", false},
                {"-1", true},    {"\"\"", false},  {"\"0\"", true}, {"[]", false}, {"{}", false}, {"[0]", true}};
  // Empty arrays and objects are falsy, but the string "0" and the array [0] are truthy, since
  // only emptiness counts for strings and containers.
  for (const Truthy& t : truthy) EXPECT_EQ(json_truthy(J(t.value)), t.truthy) << t.value;

  EXPECT_EQ(json_value_to_string(J("12")), "12");
  EXPECT_EQ(json_value_to_string(J("1.5")), "1.5");
  EXPECT_EQ(json_value_to_string(J("1.0")), "1.0");
  EXPECT_EQ(json_value_to_string(J("\"t\"")), "t");
  EXPECT_EQ(json_value_to_string(J("null")), "");
  EXPECT_EQ(json_string_value(J("\"t\"")).value_or(""), "t");
  // Unlike json_value_to_string, this reader does not convert: a number gives nothing.
  EXPECT_FALSE(json_string_value(J("1")));

  struct ToI64 {
    const char* value;
    int64_t want;
  } ints[] = {{"\" 42 \"", 42},  {"\"4.2\"", 0},  {"3.9", 3}, {"-3.9", -3}, {"true", 1}, {"false", 0},
              {"\"+7\"", 7},     {"\"-7\"", -7},  {"\"-\"", 0}, {"\"\"", 0}, {"null", 0}, {"[1]", 0},
              {"18446744073709551615", INT64_MAX}, {"1e300", INT64_MAX},
              {"\"9223372036854775808\"", 0}, {"\"-9223372036854775808\"", INT64_MIN}};
  // Numbers lose their fraction towards zero and are clamped, so 1e300 gives INT64_MAX. Strings
  // are trimmed and must hold a whole integer in range: "4.2" and 9223372036854775808 as text both
  // give 0, with no clamping.
  for (const ToI64& c : ints) EXPECT_EQ(json_value_to_i64(J(c.value)), c.want) << c.value;
}
