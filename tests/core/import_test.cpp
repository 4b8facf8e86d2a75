// Import and merge on real stores: the checks before anything is written, the round trip through the
// export document, importing the same document twice, the merge rules, id reassignment with snapshots,
// documents that fail half-way (the store stays exactly as it was), and the joining of two fans.
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "qw-core/clock.h"
#include "qw-core/export.h"
#include "qw-core/fan_id.h"
#include "qw-core/import.h"
#include "qw-core/records.h"
#include "qw-core/schema.h"
#include "kill_point.h"
#include "store_dump.h"
#include "store_fixture.h"

using namespace qw;
using namespace qw::core;
using qw::test::J;

namespace {

// A minimal valid document around the given lists.
Json document(Json fans = Json::array(), Json seen = Json::array()) {
  // contact_log, confirmed_days and sessions start out empty, and stream_boards and settings are
  // left out altogether, so a test adds just the part it is about. Lists are best added with
  // set_list, which keeps counts true.
  Json d = Json::object();
  d["format"] = "wutong-export";
  d["format_version"] = 1;
  // The sizes and the gift count must be taken before the two moves below, which leave fans and
  // seen without their contents.
  d["counts"] = Json{{"fans", fans.size()}, {"seen", seen.size()},
                     {"gift_entries", count_gift_entries(fans, seen)}, {"contact_log", 0}, {"sessions", 0}};
  d["fans"] = std::move(fans);
  d["seen"] = std::move(seen);
  d["contact_log"] = Json::array();
  d["confirmed_days"] = Json::array();
  d["sessions"] = Json::array();
  return d;
}

// Sets a list and its count together.
void set_list(Json& d, const std::string& name, Json list) {
  // The size is read before the move empties the list. confirmed_days has no entry in counts, so
  // it gets none here; stream_boards is not in the minimal document but is counted once present,
  // hence its own condition. gift_entries is not recomputed, so fans or seen with gifts belong in
  // document() instead.
  if (d["counts"].contains(name) || name == "stream_boards") d["counts"][name] = list.size();
  d[name] = std::move(list);
}

// Runs documents through import_document on the fixture's store. import() turns a value into text
// first, so the reader is part of what is tested; import_text() takes texts that no Json value
// could produce, such as broken ones.
class Import : public test::StoreTest {
 protected:
  Result<ImportReport> import(const Json& d) { return import_text(to_text(d)); }
  Result<ImportReport> import_text(std::string_view text) {
    // Handed over before the import runs, so refused texts are passed on as well as accepted ones.
    test::fuzz_seed("import", text);
    return import_document(db(), text, 1767553200.0);
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
  // the caller goes on with a default report, so further expectations in the same test may fail as
  // a consequence.
  ImportReport import_ok(const Json& d) {
    auto r = import(d);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : ImportReport{};
  }

  // The outer result tells of a read error, the inner one whether the person exists. An absent
  // person gives a null Json without a failure being recorded.
  Json fan(const std::string& id) {
    auto r = read_fan(db(), id);
    EXPECT_TRUE(r) << r.error();
    return (r && *r) ? **r : Json();
  }

  Json exported() {
    auto d = build_export_document(db(), 0);
    EXPECT_TRUE(d) << d.error();
    return d ? *d : Json();
  }

  // A store with something in every list the document carries.
  void fill_store() {
    // The numbers of f1 agree with each other: days 10.5 + 2 and gifts 10.5 + 2 both make the
    // auto_yuan of 12.5, so a doubled amount shows in several places. A failed ASSERT in here
    // leaves only this function, not the test that called it.
    Json a = new_fan_record("f1", "douyin", "小明", "2026-04-01");
    a["call"] = "明哥";
    a["birthday"] = "05-20";
    a["tags"] = J(R"(["老粉"])");
    a["sessions"] = 4;
    a["auto_yuan"] = 12.5;
    a["last_seen"] = "2026-05-02";
    a["first_gift_day"] = "2026-05-01";
    a["extra"] = J(R"({"manual_month": 3})");
    a["days"] = J(R"({"2026-05-01": 10.5, "2026-05-02": 2})");
    a["gifts"] = J(R"([{"day":"2026-05-01","gift":"花","n":3,"yuan":10.5},{"day":"2026-05-02","gift":"星","n":1,"yuan":2}])");
    ASSERT_TRUE(write_fan(db(), a));
    Json b = new_fan_record("f2", "bili", "阿花", "2026-04-02");
    b["note"] = "夜班";
    b["manual_yuan"] = 100;
    ASSERT_TRUE(write_fan(db(), b));
    ASSERT_TRUE(write_seen(db(), std::nullopt,
                           J(R"({"platform":"douyin","nick":"路人","sessions":2,"auto_yuan":1,"first_seen":"2026-05-01","extra":{"k":1},
                                 "days":{"2026-05-01":1},"gifts":[{"day":"2026-05-01","gift":"花","n":1,"yuan":1}]})")));
    // The rows mix given and NULL columns on purpose: the second contact has neither how nor item,
    // and the board has neither at nor extra. logged_in and the session's lists are stored as JSON
    // text, so 'true' here is a string.
    sql("INSERT INTO contact_log (day, fan_id, how, item) VALUES ('2026-05-02', 'f1', '私信', 'birthday');"
        "INSERT INTO contact_log (day, fan_id) VALUES ('2026-05-03', 'f2');"
        "INSERT INTO confirmed_days (day, at, extra) VALUES ('2026-05-01', '23:00', '{\"n\":1}');"
        "INSERT INTO sessions (src_id, platform, start, \"end\", logged_in, minutes, givers, chatters, actions, extra) "
        "VALUES ('s1', 'douyin', 1777600000, 1777603600.5, 'true', '{\"0\":{\"chat\":1}}', '{}', '{\"小明\":1}', '[]', '{}');"
        "INSERT INTO stream_boards (day, at, platform, yuan, top, extra) VALUES ('2026-05-01', NULL, 'douyin', 12.5, '[\"小明\"]', NULL);"
        "INSERT INTO meta (key, value) VALUES ('day_start_hour', '6'), ('show_money', 'false');");
  }
};

// The members of an export that must survive a trip through another store.
Json record_part(Json d) {
  // Both members tell about the export itself rather than the records, so two exports with equal
  // records may differ in them. Comparisons of exports go through here first.
  for (const char* k : {"exported_at", "source"}) d.erase(k);
  return d;
}

}  // namespace

// The cases run one after another on the same store, and the dump is compared once after all of
// them. Each case is cut from one good document, which is imported at the end to show that the
// changed part alone caused the refusal.
TEST_F(Import, ChecksBeforeAnythingIsWritten) {
  struct Case {
    std::string text;
    std::string message;  // the whole message, or its start when it ends with "…"
  };
  Json good = document(J(R"([{"id":"f1","platform":"douyin","nick":"a"},{"id":"f2","platform":"douyin","nick":"b"}])"));
  // Works on a copy, so no case sees the change of another. It leaves counts alone, which is what
  // makes a list added this way disagree with its count.
  auto with = [&](const char* key, Json value) {
    Json d = good;
    d[key] = std::move(value);
    return to_text(d);
  };
  auto without = [&](const char* key) {
    Json d = good;
    d.erase(key);
    return to_text(d);
  };
  auto counts = [&](Json c) { return with("counts", std::move(c)); };
  Json right = good["counts"];
  // Starts from the true counts and changes one, so the message names that member alone. The
  // comparison goes by kind as well as value: 2.0 and "2" are both refused where the list has 2
  // entries.
  auto counts_with = [&](const char* key, Json v) {
    Json c = right;
    c[key] = std::move(v);
    return counts(c);
  };
  const Case cases[] = {
      {"{\"format\": ", "文件不是合法的 JSON：…"},
      {"", "文件不是合法的 JSON：…"},
      {"[1]", "文件顶层不是对象"},
      {with("format", "wutong"), "不是粉丝数据通用格式的文件（format 不对）"},
      {without("format"), "不是粉丝数据通用格式的文件（format 不对）"},
      {with("format_version", J("1.0")), "格式版本不支持：1.0（小数）"},
      {without("format_version"), "格式版本不支持：缺少这一项"},
      {with("format_version", "1"), "格式版本不支持：\"1\"（文本）"},
      {with("format_version", 2), "格式版本不支持：2（整数）"},
      {without("counts"), "文件缺少 counts"},
      {with("counts", J("[]")), "文件缺少 counts"},
      {without("fans"), "文件缺少 fans 数组"},
      {with("seen", J("{}")), "文件缺少 seen 数组"},
      {without("contact_log"), "文件缺少 contact_log 数组"},
      {without("sessions"), "文件缺少 sessions 数组"},
      {counts_with("fans", 3), "条数对不上，整份不导入：fans：文件里写 3，实际 2"},
      {counts_with("fans", J("2.0")), "条数对不上，整份不导入：fans：文件里写 2.0，实际 2"},
      {counts_with("fans", "2"), "条数对不上，整份不导入：fans：文件里写 \"2\"，实际 2"},
      {counts_with("seen", -1), "条数对不上，整份不导入：seen：文件里写 -1，实际 0"},
      {[&] { Json c = right; c["fans"] = 3; c["seen"] = 1; return counts(c); }(),
       "条数对不上，整份不导入：fans：文件里写 3，实际 2；seen：文件里写 1，实际 0"},
      {[&] { Json c = right; c.erase("gift_entries"); return counts(c); }(),
       "条数对不上，整份不导入：gift_entries：文件里写 null，实际 0"},
      {counts_with("stream_boards", 1), "条数对不上，整份不导入：stream_boards：文件里写 1，实际 0"},
      {with("stream_boards", J("[{}]")), "条数对不上，整份不导入：stream_boards：文件里写 null，实际 1"},
      {without("confirmed_days"), "文件缺少 confirmed_days 数组"},
      // A session row far beyond any real stream.
      {with("sessions", [] {
         // The loop runs to kSessionMinutesMost inclusive, which gives one minute too many: 0 to
         // 20160 are 20161 keys. The empty session in front makes this the second, counted from 1.
         // counts still says 0 sessions, so the expected message also shows that this limit is
         // checked before the counts are compared.
         std::string minutes = "{";
         for (size_t k = 0; k <= kSessionMinutesMost; ++k) {
           minutes += (k ? ",\"" : "\"") + std::to_string(k) + "\":{\"chat\":1}";
         }
         return J("[{},{\"minutes\":" + minutes + "}}]");
       }()),
       "第 2 场直播记了 20161 个分钟，超过 20160 个，不像真的直播，文件没有导入"},
      // One field nested far too deep: refused before anything is copied, and the process goes on.
      {[&] {
         // The nesting is spliced into the finished text, so the test itself need not build or
         // write a value 200000 levels deep. The search relies on to_text putting no space after
         // the colon.
         std::string text = to_text(good);
         const std::string nick = R"("nick":"a")";
         text.insert(text.find(nick) + nick.size(),
                     ",\"note\":" + std::string(200000, '[') + std::string(200000, ']'));
         return text;
       }(),
       "文件不是合法的 JSON：" + too_deep_json_text()},
  };
  // One row to lose: with an empty store, a refusal that cleared something would go unnoticed.
  sql("INSERT INTO meta (key, value) VALUES ('note', 'kept')");
  const std::string before = test::dump_store(db());
  for (const auto& c : cases) {
    auto r = import_text(c.text);
    ASSERT_FALSE(r) << c.text;
    if (c.message.ends_with("…")) {
      // The mark is one character but three bytes in UTF-8, so its length is taken from a string
      // and not written as 1. Past the fixed start, the message must still give the position,
      // which is why "line" is looked for.
      std::string prefix = c.message.substr(0, c.message.size() - std::string("…").size());
      EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
      EXPECT_NE(r.error().find("line"), std::string::npos) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.message) << c.text;
    }
  }
  EXPECT_EQ(test::dump_store(db()), before);
  EXPECT_EQ(import_ok(good).fans_new, 2);  // and the document the cases were cut from is fine
}

TEST_F(Import, ByteOrderMarkIsSkipped) {
  // The three bytes are the UTF-8 form of U+FEFF. They stand before the first brace, where JSON
  // allows only whitespace, so the import has to step over them before it parses.
  auto r = import_text("\xEF\xBB\xBF" + to_text(document()));
  EXPECT_TRUE(r) << r.error();
  auto tiny = import_text("\xEF\xBB\xBF");  // too short to carry a mark: read as it stands
  ASSERT_FALSE(tiny);
  EXPECT_TRUE(tiny.error().starts_with("文件不是合法的 JSON："));
}

TEST_F(Import, RoundTripAndSecondImportAddsNothing) {
  fill_store();
  const Json first = exported();
  const std::string text = to_text(first);

  // Into a fresh store.
  dir_ = dir_ / "other";
  // The directory has to exist before reopen() creates a store in it. That the new store really is
  // empty shows in the report below: any person left from the old one would count as merged.
  std::filesystem::create_directories(dir_);
  reopen();
  ImportReport one = import_ok(J(text));
  // Compared as text, so the order of the report's members is fixed here too, not only their
  // values.
  EXPECT_EQ(to_text(one.to_json()),
            R"({"fans_new":2,"fans_merged":0,"fans_reassigned":0,"seen_new":1,"seen_merged":0,"contact_log_new":2,)"
            R"("confirmed_days_new":1,"sessions_new":1,"sessions_dup":0,"stream_boards_new":1})");
  EXPECT_EQ(record_part(exported()), record_part(first));
  // Reads the column directly, past read_fan. The export carried the note in the clear, otherwise
  // the two exports could not be compared member by member.
  EXPECT_EQ(scalar("SELECT note FROM fans WHERE id = 'f2'").substr(0, 4), "enc:");  // sealed again on the way in

  // The same document again: everyone merged, no money doubled, nothing added.
  ImportReport two = import_ok(J(text));
  // Nothing grows because money and visits take the larger of two values and not their sum: 12.5
  // against 12.5 stays 12.5. Contacts, days, sessions and boards already stored are skipped, and
  // only sessions have a counter for that.
  EXPECT_EQ(to_text(two.to_json()),
            R"({"fans_new":0,"fans_merged":2,"fans_reassigned":0,"seen_new":0,"seen_merged":1,"contact_log_new":0,)"
            R"("confirmed_days_new":0,"sessions_new":0,"sessions_dup":1,"stream_boards_new":0})");
  EXPECT_EQ(record_part(exported()), record_part(first));
  // An import that adds nothing still leaves its own row in imports, with the report, the
  // document's counts and its source.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM imports"), "2");
  EXPECT_EQ(scalar("SELECT report FROM imports WHERE iid = 2"), to_text(two.to_json()));
  EXPECT_EQ(scalar("SELECT counts FROM imports WHERE iid = 2"), to_text(first["counts"]));
  EXPECT_EQ(scalar("SELECT source FROM imports WHERE iid = 2"), R"({"app_id":"qw","app_version":"0.1.0"})");
}

// Three outcomes in one document: a setting already stored keeps its value (4, not 6), an absent
// one is filled in, and my_name is not taken over although the store has no row for it.
TEST_F(Import, SettingsFillOnlyAbsentRows) {
  sql("INSERT INTO meta (key, value) VALUES ('day_start_hour', '4')");
  Json d = document();
  d["settings"] = J(R"({"day_start_hour": 6, "show_money": true, "my_name": "x"})");
  import_ok(d);
  EXPECT_EQ(scalar("SELECT value FROM meta WHERE key = 'day_start_hour'"), "4");
  EXPECT_EQ(scalar("SELECT value FROM meta WHERE key = 'show_money'"), "true");
  EXPECT_EQ(scalar("SELECT value FROM meta WHERE key = 'my_name'"), "(no row)");
}

TEST_F(Import, MergeRulesAgainstAStoredFan) {
  Json s = new_fan_record("f1", "douyin", "小明", "2024-05-01");
  s["sessions"] = 3;
  s["last_seen"] = "2024-05-01";
  s["done"] = J(R"({"a": 1, "b": 1})");
  s["gifts"] = J(R"([{"day":"2024-05-01","gift":"rose","n":1,"yuan":1.0}])");
  s["days"] = J(R"({"2024-05-01": 1.0})");
  ASSERT_TRUE(write_fan(db(), s));
  // The incoming person has another id and is found by platform and cleaned nick: without the
  // zero-width space and the trailing blank it equals 小明. The stored id f1 and the stored spelling
  // of the nick stay.
  Json in = J(R"({"id":"x9","platform":"douyin","nick":"小\u200b明 ","note":"x","sessions":5,"created":"2024-03-01",
                  "last_seen":"2024-06-01","done":{"c":2,"b":2},"aliases":["明"],
                  "days":{"2024-05-01":0.5,"2024-06-01":3},
                  "gifts":[{"day":"2024-05-01","gift":"rose","n":3,"yuan":0.5},{"day":"2024-06-01","gift":"星","n":1,"yuan":3}]})");
  ImportReport r = import_ok(document(Json::array({in})));
  EXPECT_EQ(r.fans_merged, 1);
  EXPECT_EQ(r.fans_new, 0);
  Json f = fan("f1");
  EXPECT_EQ(f["nick"], "小明");
  EXPECT_EQ(f["note"], "x");
  // Three rules side by side: sessions takes the larger (5 over 3), created the earlier day, and
  // last_seen the later one.
  EXPECT_EQ(f["sessions"], 5);
  EXPECT_EQ(f["created"], "2024-03-01");
  EXPECT_EQ(f["last_seen"], "2024-06-01");
  // The union lists the incoming members first, in their order, then those only the store has. For
  // a key on both sides the stored value wins, so b stays 1. The comparison is by text because the
  // order is part of the rule.
  EXPECT_EQ(to_text(f["done"]), R"({"c":2,"b":1,"a":1})");
  EXPECT_EQ(f["aliases"], J(R"(["明"])"));
  EXPECT_EQ(f["days"], J(R"({"2024-05-01": 1.0, "2024-06-01": 3.0})"));
  // Entries with the same day and gift are combined field by field: n is the larger of 1 and 3,
  // yuan the larger of 1.0 and 0.5. The result can therefore hold numbers from both sides.
  EXPECT_EQ(to_text(f["gifts"]),
            R"([{"day":"2024-05-01","gift":"rose","n":3,"yuan":1.0},{"day":"2024-06-01","gift":"星","n":1,"yuan":3.0}])");
}

TEST(MergeRecords, MemberRules) {
  // This list decides which members are merged and in what order they come out. A member absent on
  // both sides is left out, except days, which comes out as an empty object; that is why "days":{}
  // ends most of the expected texts.
  const std::string_view keys[] = {"id", "note", "call", "in_group", "auto_yuan", "first_seen", "extra", "days"};
  struct Case {
    const char* stored;
    const char* incoming;
    const char* want;
  };
  // In the first group, an empty text, null and a zero number count as empty and give way, while
  // false and an empty object do not. A stored false therefore survives an incoming true.
  const Case cases[] = {
      // identity and "S unless empty"
      {R"({"id":"a","note":"s"})", R"({"id":"b","note":"i"})", R"({"id":"a","note":"s","days":{}})"},
      {R"({"note":"","call":null})", R"({"note":"i","call":"c"})", R"({"note":"i","call":"c","days":{}})"},
      {R"({"in_group":false})", R"({"in_group":true})", R"({"in_group":false,"days":{}})"},
      {R"({"in_group":0.0})", R"({"in_group":[1]})", R"({"in_group":[1],"days":{}})"},
      {R"({"in_group":{}})", R"({})", R"({"in_group":{},"days":{}})"},
      // larger number: a non-number stored value gives way, also to nothing
      {R"({"auto_yuan":2})", R"({"auto_yuan":1.5})", R"({"auto_yuan":2,"days":{}})"},
      {R"({"auto_yuan":"2"})", R"({"auto_yuan":1.5})", R"({"auto_yuan":1.5,"days":{}})"},
      {R"({"auto_yuan":"2"})", R"({})", R"({"days":{}})"},
      // earliest text: only non-empty texts compete
      {R"({"first_seen":""})", R"({"first_seen":"2024-01-01"})", R"({"first_seen":"2024-01-01","days":{}})"},
      {R"({"first_seen":"2024-02-01"})", R"({"first_seen":7})", R"({"first_seen":"2024-02-01","days":{}})"},
      {R"({"first_seen":""})", R"({"first_seen":7})", R"({"first_seen":"","days":{}})"},
      // object union: present on one side is enough; a non-object side adds nothing
      {R"({"extra":"x"})", R"({"extra":{"k":1}})", R"({"extra":{"k":1},"days":{}})"},
      {R"({})", R"({"extra":null})", R"({"extra":{},"days":{}})"},
      // days: the larger amount per day, a non-number incoming counts 0
      {R"({"days":{"d1":1,"d2":5}})", R"({"days":{"d1":2,"d2":3,"d3":"x"}})", R"({"days":{"d1":2.0,"d2":5,"d3":0.0}})"},
      // a stored non-number gives way; days only the incoming record has follow in its order
      {R"({"days":{"d2":"x","d1":1}})", R"({"days":{"d3":1,"d1":0.5,"d2":-1,"d0":2}})",
       R"({"days":{"d2":-1.0,"d1":1,"d3":1.0,"d0":2.0}})"},
  };
  // Text comparison keeps 2 and 2.0 apart. A day won by the incoming amount is written as a
  // decimal number (2.0), while a stored amount that wins keeps its kind (5).
  for (const auto& c : cases)
    EXPECT_EQ(to_text(merge_person_records(J(c.stored), J(c.incoming), keys)), c.want) << c.stored << " + " << c.incoming;
}

TEST(MergeRecords, AliasesAndGifts) {
  const std::string_view keys[] = {"aliases", "gifts"};
  // Aliases keep the first occurrence of each text and drop what is not text, so the 1 and the
  // second "a" disappear. For day e both sides give something: n is the larger of 5 and 1, yuan
  // the larger of 5 and 9.
  Json got = merge_person_records(
      J(R"({"aliases":["a",1,"b","a"],"gifts":[{"day":"d","gift":"g","n":1,"yuan":1},{"day":"d","gift":"g","n":2},{"day":"e","gift":"g","n":5,"yuan":5}]})"),
      J(R"({"aliases":["b","c"],"gifts":[{"day":"d","gift":"g","n":3,"yuan":0.5},{"day":"e","gift":"g","n":1,"yuan":9},{"day":"f","gift":"g","n":1,"yuan":1},"junk"]})"),
      keys);
  // The later of two stored duplicates takes the combination; a non-object is appended, never combined.
  EXPECT_EQ(to_text(got),
            R"({"aliases":["a","b","c"],"gifts":[{"day":"d","gift":"g","n":1,"yuan":1},{"day":"d","gift":"g","n":3,"yuan":0.5},)"
            R"({"day":"e","gift":"g","n":5,"yuan":9},{"day":"f","gift":"g","n":1,"yuan":1},"junk"]})");
  // Unlike most members, these two come out as empty lists even when neither side has them.
  EXPECT_EQ(to_text(merge_person_records(J("{}"), J("{}"), keys)), R"({"aliases":[],"gifts":[]})");
  // The lengths are pinned, so adding or removing a merged member fails here until the number is
  // changed along with it.
  EXPECT_EQ(fan_merge_keys().size(), 47u);
  EXPECT_EQ(seen_merge_keys().size(), 11u);
  EXPECT_EQ(fan_merge_keys().back(), "gifts");
  EXPECT_EQ(seen_merge_keys()[2], "uid");
}

TEST_F(Import, ContactEntriesAlreadyStoredAreSkippedByExactValue) {
  // The last two rows look like entries of the document without being equal to them: one has a
  // blob for how, the other a day that is text but not valid UTF-8.
  sql("INSERT INTO contact_log (day, fan_id, how, item) VALUES ('d1', 'f', '私信', 'k'), ('d2', 'f', NULL, NULL),"
      " ('d3', 'f', X'00', NULL), (CAST(X'6431FF' AS TEXT), 'f', NULL, NULL)");
  Json d = document();
  // Seven entries, of which the first and the third are already stored, leave five. Leaving out
  // item is a different value from "k", and an empty how is a different value from none.
  set_list(d, "contact_log", J(R"([
      {"day":"d1","fan_id":"f","how":"私信","item":"k"},
      {"day":"d1","fan_id":"f","how":"私信"},
      {"day":"d2","fan_id":"f"},
      {"day":"d2","fan_id":"f","how":""},
      {"day":"d3","fan_id":"f"},
      {"day":"d1\ufffd","fan_id":"f"},
      {"day":"d2","fan_id":"g","how":5}])"));
  ImportReport r = import_ok(d);
  // Stored: d1 with 私信/k and d2 with two NULLs; a blob is no NULL, and stored bad bytes are no U+FFFD.
  EXPECT_EQ(r.contact_log_new, 5);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contact_log"), "9");
  // The second run also finds the entry whose how was the number 5, so the lookup has to use the
  // value as it was stored and not as the document wrote it.
  EXPECT_EQ(import_ok(d).contact_log_new, 0);
}

TEST_F(Import, IdTakenByAnotherFanGetsANewIdWithItsContactsAndSnapshot) {
  ASSERT_TRUE(write_fan(db(), new_fan_record("f1", "douyin", "A", "2026-05-01")));
  // Same id as the stored A but another nick, so this is another person: no merge, and B needs a
  // new id. Within the document f1 means B, so the contacts listed for f1 have to follow B to the
  // new id and must not land on A.
  Json d = document(J(R"([{"id":"f1","platform":"douyin","nick":"B","snapshot":{"tier":"S"}}])"));
  // The entry for "gone" refers to nobody in the document or the store and is imported all the
  // same. Its how is a number, which is stored as NULL.
  set_list(d, "contact_log", J(R"([{"day":"2026-05-02","fan_id":"f1","how":"私信"},{"day":"2026-05-02","fan_id":"f1","how":"私信"},
                                   {"day":"2026-05-03","fan_id":"gone","how":7}])"));
  ImportReport r = import_ok(d);
  EXPECT_EQ(r.fans_new, 1);
  EXPECT_EQ(r.fans_reassigned, 1);
  EXPECT_EQ(r.contact_log_new, 2);  // the repeated entry is added once
  // The new id cannot be known beforehand, so it is looked up by platform and nick, and only its
  // form is checked.
  auto id = find_fan_id(db(), "douyin", "B");
  ASSERT_TRUE(id && *id);
  EXPECT_TRUE(std::regex_match(**id, std::regex("^f[0-9]+$"))) << **id;
  EXPECT_NE(**id, "f1");
  EXPECT_EQ(scalar("SELECT fan_id FROM contact_log WHERE day = '2026-05-02'"), **id);
  EXPECT_EQ(scalar("SELECT how FROM contact_log WHERE day = '2026-05-03'"), "(null)");
  // The snapshot is kept in a table of its own under the new id, and does not become a member of
  // the fan record, as the check on the record further down shows.
  EXPECT_EQ(scalar("SELECT fan_id || ' ' || snapshot FROM import_snapshots"), **id + " {\"tier\":\"S\"}");
  EXPECT_NE(scalar("SELECT report FROM imports").find("\"fans_reassigned\":1"), std::string::npos);
  EXPECT_FALSE(fan(**id).contains("snapshot"));
  EXPECT_EQ(fan("f1")["nick"], "A");
}

TEST_F(Import, SamePersonTwiceInOneDocument) {
  // The second entry has to find the person the first one has just added, within the same import.
  // The first entry's id stays, and sessions takes the larger value, 4, where a sum would give 5.
  Json d = document(J(R"([{"id":"a","platform":"douyin","nick":"同一个","sessions":1},
                          {"id":"b","platform":"douyin","nick":" 同一个\u200b","sessions":4}])"),
                    J(R"([{"platform":"douyin","nick":"看客","sessions":1},{"platform":"douyin","nick":"看客 ","sessions":2}])"));
  ImportReport r = import_ok(d);
  EXPECT_EQ(r.fans_new, 1);
  EXPECT_EQ(r.fans_merged, 1);
  EXPECT_EQ(r.seen_new, 1);
  EXPECT_EQ(r.seen_merged, 1);
  EXPECT_EQ(fan("a")["sessions"], 4);
  EXPECT_EQ(scalar("SELECT sessions FROM seen"), "2");
}

TEST_F(Import, SessionsBoardsAndConfirmedDays) {
  fill_store();
  Json d = document();
  // s1 has the id of a stored session, so it counts as a duplicate and its different end is not
  // taken over. s2 is new and brings null for logged_in and extra.
  set_list(d, "sessions", J(R"([{"id":"s1","platform":"douyin","start":1777600000,"end":1,"logged_in":false,"minutes":{},
                                 "givers":{},"chatters":{},"actions":[],"extra":{}},
                                {"id":"s2","platform":"douyin","start":5,"end":6.5,"logged_in":null,"minutes":{},
                                 "givers":{},"chatters":{},"actions":[],"extra":null}])"));
  // The first entry has no at, like the stored board of that day and platform, so it is skipped
  // before its yuan is looked at. The second differs only by its time and is a board of its own.
  set_list(d, "stream_boards", J(R"([{"day":"2026-05-01","platform":"douyin","yuan":"not checked for a stored board"},
                                      {"day":"2026-05-01","platform":"douyin","at":"21:00","yuan":3,"top":[],"extra":null}])"));
  d["confirmed_days"] = J(R"([{"day":"2026-05-01"},{"day":"2026-05-09","extra":null},{"day":"2026-05-10","at":1}])");
  ImportReport r = import_ok(d);
  EXPECT_EQ(r.sessions_new, 1);
  EXPECT_EQ(r.sessions_dup, 1);
  EXPECT_EQ(r.stream_boards_new, 1);
  EXPECT_EQ(r.confirmed_days_new, 2);
  // null in the document is stored as the text "null". With an SQL NULL in either column the whole
  // concatenation would be NULL, so this one line checks both.
  EXPECT_EQ(scalar("SELECT logged_in || ' ' || extra || ' ' || \"end\" FROM sessions WHERE src_id = 's2'"), "null null 6.5");
  EXPECT_EQ(scalar("SELECT \"end\" FROM sessions WHERE src_id = 's1'"), "1777603600.5");  // the stored one stays
  EXPECT_EQ(scalar("SELECT extra FROM confirmed_days WHERE day = '2026-05-09'"), "null");
  EXPECT_EQ(scalar("SELECT at FROM confirmed_days WHERE day = '2026-05-10'"), "(null)");
  EXPECT_EQ(scalar("SELECT extra FROM stream_boards WHERE at = '21:00'"), "null");
}

TEST_F(Import, AFailureHalfWayLeavesTheStoreAsItWas) {
  fill_store();
  // The valid entries come first in every case, so rows have already been written or changed when
  // the faulty one is reached. The second one alters f1, because an undone insert alone would not
  // show that changes to stored rows are undone too.
  Json good = J(R"({"id":"n1","platform":"douyin","nick":"新人","days":{"2026-05-01":1}})");
  Json merge_into_f1 = J(R"({"id":"f1","platform":"douyin","nick":"小明","note":"改过","days":{"2026-05-01":99}})");
  Json session = J(R"({"id":"s9","platform":"douyin","start":9,"end":10,"logged_in":true,"minutes":{},"givers":{},
                        "chatters":{},"actions":[],"extra":{}})");
  struct Case {
    const char* what;
    Json fans;
    Json sessions;
    Json boards;
    std::string message;
  };
  // Puts an intact session before the faulty one, which is a copy with one member replaced or
  // removed.
  auto bad_session = [&](const char* key, Json v) {
    Json s = session;
    if (v.is_discarded()) {
      s.erase(key);
    } else {
      s[key] = std::move(v);
    }
    return Json::array({session, s});
  };
  // A discarded value stands for "remove this member". Null could not serve, as it is a value a
  // session member may have.
  const Json drop = Json(Json::value_t::discarded);
  // Positions in the messages count from 1. Where an entry lacks several members, the message also
  // fixes the order of the checks: a session that is a plain text is reported as lacking start,
  // and a board with only a day as lacking platform.
  const Case cases[] = {
      {"last fan without platform", Json::array({good, merge_into_f1, J(R"({"id":"n2","nick":"x"})")}), Json::array(),
       Json(), "fans 第 3 条 缺平台"},
      {"last fan with a wrong value", Json::array({good, merge_into_f1, J(R"({"id":"n2","platform":"douyin","nick":"y","sessions":"x"})")}),
       Json::array(), Json(), "sessions 的值不对：\"x\""},
      {"fan not an object", Json::array({good, 5}), Json::array(), Json(), "fans 第 2 条 不是对象"},
      {"empty nick", Json::array({good, J(R"({"id":"n2","platform":"douyin","nick":" \u200b"})")}), Json::array(), Json(),
       "fans 第 2 条 昵称是空的"},
      {"no id", Json::array({good, J(R"({"id":"","platform":"douyin","nick":"z"})")}), Json::array(), Json(),
       "fans 第 2 条 缺 id"},
      {"bad gift", Json::array({good, J(R"({"id":"n2","platform":"douyin","nick":"z","gifts":[{"day":"d","gift":"g","n":1.5,"yuan":1}]})")}),
       Json::array(), Json(), "gifts.n 的值不对：{\"day\":\"d\",\"gift\":\"g\",\"n\":1.5,\"yuan\":1}"},
      {"session start", Json::array({good}), bad_session("start", "x"), Json(), "sessions.start 不是数"},
      {"session end", Json::array({good}), bad_session("end", drop), Json(), "sessions 缺 end"},
      {"session id", Json::array({good}), bad_session("id", 3), Json(), "sessions.id 不是字符串"},
      {"session platform", Json::array({good}), bad_session("platform", drop), Json(), "sessions 缺 platform"},
      {"session json member", Json::array({good}), bad_session("actions", drop), Json(), "sessions 缺 actions"},
      {"session not an object", Json::array({good}), Json::array({session, "s"}), Json(), "sessions 缺 start"},
      {"board yuan", Json::array({good}), Json::array({session}), J(R"([{"day":"d","platform":"p","yuan":"1","top":[]}])"),
       "stream_boards.yuan 不是数"},
      {"board top", Json::array({good}), Json::array({session}), J(R"([{"day":"d","platform":"p","yuan":1}])"),
       "stream_boards 缺 top"},
      {"board platform", Json::array({good}), Json::array({session}), J(R"([{"day":"d"}])"), "stream_boards 缺 platform"},
  };
  sql("DELETE FROM meta WHERE key = 'day_start_hour'");  // so that the import has a settings row to write
  const std::string before = test::dump_store(db());
  for (const auto& c : cases) {
    Json d = document(c.fans);
    d["settings"] = J(R"({"day_start_hour": 9})");
    // A contact, a settings row and a confirmed day accompany every case, so a partial import
    // could show in those tables as well.
    set_list(d, "contact_log", J(R"([{"day":"2026-06-01","fan_id":"n1"}])"));
    set_list(d, "sessions", c.sessions);
    if (!c.boards.is_null()) set_list(d, "stream_boards", c.boards);
    d["confirmed_days"] = J(R"([{"day":"2026-06-01"}])");
    auto r = import(d);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.message) << c.what;
    // Checked inside the loop, so a leftover is reported with the case that caused it and is not
    // carried into the next one.
    EXPECT_EQ(test::dump_store(db()), before) << c.what;
  }
  // Equal contents are not enough: a transaction left open would hold up later work on this
  // connection.
  EXPECT_FALSE(db().in_transaction());
}

TEST_F(Import, ContactAndConfirmedDayItemChecks) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"contact_log":[{"fan_id":"f"}]})", "contact_log 缺 day"},
      {R"({"contact_log":[{"day":"d","fan_id":1}]})", "contact_log 缺 fan_id"},
      {R"({"contact_log":[3]})", "contact_log 缺 day"},
      {R"({"confirmed_days":[{"at":"x"}]})", "confirmed_days 缺 day"},
      {R"({"seen":[{"nick":"x"}]})", "seen 第 1 条 缺平台"},
  };
  for (const auto& [patch, message] : cases) {
    Json d = document();
    const Json changes = J(patch);
    // Each patch maps list names to lists. Going through set_list keeps the counts right, so the
    // import gets past the count check to the entry itself. The first check is for day, so an
    // entry that is not an object is reported as lacking it.
    for (auto it = changes.begin(); it != changes.end(); ++it) set_list(d, it.key(), it.value());
    auto r = import(d);
    ASSERT_FALSE(r) << patch;
    EXPECT_EQ(r.error(), message);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM imports"), "0");
}

// Two stored fans of one platform who overlap in a day and a gift but differ elsewhere, so that
// each merge rule has something to decide.
class MergeFans : public test::StoreTest {
 protected:
  void SetUp() override {
    // The base class has to prepare the store before anything is written to it.
    test::StoreTest::SetUp();
    Json keep = new_fan_record("a", "douyin", "阿一", "2024-05-01");
    keep["days"] = J(R"({"2024-05-01": 10.1, "2024-05-03": 1})");
    keep["sessions"] = 2;
    keep["auto_yuan"] = 10.1;
    keep["aliases"] = J(R"(["一一"])");
    keep["gifts"] = J(R"([{"day":"2024-05-01","gift":"rose","n":1,"yuan":10.1}])");
    ASSERT_TRUE(write_fan(db(), keep));
    Json other = new_fan_record("b", "douyin", "阿二", "2024-04-01");
    other["days"] = J(R"({"2024-05-01": 0.2, "2024-05-02": 5})");
    other["sessions"] = 3;
    other["auto_yuan"] = 0.2;
    other["manual_yuan"] = 7;
    other["note"] = "二号";
    other["gifts"] = J(R"([{"day":"2024-05-01","gift":"rose","n":2,"yuan":0.2}])");
    ASSERT_TRUE(write_fan(db(), other));
    sql("INSERT INTO contact_log (day, fan_id, how) VALUES ('2024-05-02', 'b', '私信'), ('2024-05-03', 'a', '私信')");
  }
};

TEST_F(MergeFans, SumsMoneyAndVisitsAndTakesTheOther) {
  auto merged = merge_fans(db(), "a", "b");
  ASSERT_TRUE(merged) << merged.error();
  auto stored = read_fan(db(), "a");
  ASSERT_TRUE(stored && *stored);
  // The returned record must be the one a fresh read gives, so a caller can go on with it without
  // reading again.
  EXPECT_EQ(*merged, **stored);
  const Json& f = **stored;
  // Here amounts of the same day are added, unlike in an import, where the larger one wins. In
  // double arithmetic 10.1 + 0.2 gives 10.299999999999999, and the comparison is exact, so the
  // result must not be the bare sum.
  EXPECT_EQ(f["days"], J(R"({"2024-05-01": 10.3, "2024-05-02": 5.0, "2024-05-03": 1.0})"));
  EXPECT_EQ(f["sessions"], 5);
  EXPECT_EQ(f["auto_yuan"], Json(10.3));
  EXPECT_EQ(f["manual_yuan"], Json(7.0));
  // The nick of the person merged in is kept as an alias after the existing ones, so the name is
  // not lost with the record.
  EXPECT_EQ(f["aliases"], J(R"(["一一", "阿二"])"));
  EXPECT_EQ(f["nick"], "阿一");
  EXPECT_EQ(f["note"], "二号");
  EXPECT_EQ(f["created"], "2024-04-01");
  // Gifts are not summed even here: n is the larger of 1 and 2, yuan the larger of 10.1 and 0.2.
  EXPECT_EQ(to_text(f["gifts"]), R"([{"day":"2024-05-01","gift":"rose","n":2,"yuan":10.1}])");
  auto gone = read_fan(db(), "b");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  // One entry was a's own and one was b's, so 2 means that the contact of the deleted person moved
  // along.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM contact_log WHERE fan_id = 'a'"), "2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM days WHERE owner = 'f:b'"), "0");
}

TEST_F(MergeFans, RefusalsChangeNothing) {
  const std::string before = test::dump_store(db());
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"a", "a", "不能和自己合并"},
      {"x", "b", "要保留的人不存在"},
      {"a", "x", "要并进来的人不存在"},
  };
  for (const auto& [keep, other, message] : cases) {
    auto r = merge_fans(db(), keep, other);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), message);
  }
  EXPECT_EQ(test::dump_store(db()), before);
}

TEST_F(MergeFans, AStoreErrorAfterTheDeletionRollsEverythingBack) {
  // Makes the write to the kept fan fail from inside the store. It is created before the dump, so
  // the two dumps can differ only by what merge_fans did.
  sql("CREATE TRIGGER no_update BEFORE UPDATE ON fans BEGIN SELECT RAISE(ABORT, 'boom'); END;");
  const std::string before = test::dump_store(db());
  auto r = merge_fans(db(), "a", "b");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("boom"), std::string::npos) << r.error();
  EXPECT_EQ(test::dump_store(db()), before);
  EXPECT_FALSE(db().in_transaction());
}

TEST_F(Import, AStoreErrorAtTheLastRowRollsEverythingBack) {
  fill_store();
  // The board is the last thing this import writes, so by then the new person and the changed note
  // of f1 are in the open transaction and have to be undone.
  sql("CREATE TRIGGER no_boards BEFORE INSERT ON stream_boards BEGIN SELECT RAISE(ABORT, 'boom'); END;");
  const std::string before = test::dump_store(db());
  Json d = document(J(R"([{"id":"n1","platform":"douyin","nick":"新人"},{"id":"f1","platform":"douyin","nick":"小明","note":"改"}])"));
  set_list(d, "stream_boards", J(R"([{"day":"2026-06-01","platform":"douyin","yuan":1,"top":[]}])"));
  auto r = import(d);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("boom"), std::string::npos) << r.error();
  EXPECT_EQ(test::dump_store(db()), before);
}

TEST_F(Import, AProcessKilledHalfWayLeavesTheStoreAsBeforeOrAsAfter) {
  fill_store();
  // Enough work that the kill points fall among many rows: the two stored fans changed, 120 new ones with
  // money and gifts, and a person seen.
  Json fans = J(R"([{"id":"f1","platform":"douyin","nick":"小明","note":"改过","days":{"2026-06-01":3}},
                    {"id":"f2","platform":"bili","nick":"阿花","tags":["新"]}])");
  for (int i = 0; i < 120; ++i) {
    std::string n = std::to_string(i);
    fans.push_back(Json{{"id", "k" + n}, {"platform", "douyin"}, {"nick", "客人" + n}, {"note", "第" + n + "位"},
                        {"days", {{"2026-06-01", i}}},
                        {"gifts", Json::array({Json{{"day", "2026-06-01"}, {"gift", "花"}, {"n", 1}, {"yuan", i}}})}});
  }
  // The text is made once and used for every run, so all runs do the same work and a step number
  // means the same point in each.
  const std::string text = to_text(document(fans, J(R"([{"platform":"bili","nick":"过客","sessions":1}])")));
  sql("PRAGMA journal_mode = WAL");  // as the program keeps its store
  const std::string before = test::dump_store(db());
  const std::filesystem::path pristine = dir_ / "pristine.sqlite";
  // Closing the last connection makes SQLite write the WAL back into the main file. Only then is a
  // copy of that one file the complete store.
  db_.reset();
  std::filesystem::copy_file(path(), pristine);

  // Opens a connection of its own; the test's is closed before each run, so the child is alone
  // with the file.
  auto import_in_child = [&] {
    auto db = Db::open(path());
    return db && import_document(*db, text, 1767553200.0).has_value();
  };
  // The whole import once, unkilled: how many steps it takes, and the store it leaves.
  test::ChildEnd whole = test::run_killed_at({}, import_in_child);
  ASSERT_TRUE(whole.succeeded);
  // The points below are tenths of this number. With fewer than 10 steps the first tenth would
  // round down to 0, which is no step to be killed at.
  ASSERT_GT(whole.steps, 20u);
  reopen();
  const Json after = record_part(exported());
  ASSERT_EQ(after["fans"].size(), 122u);

  using Kill = test::KillPoint;
  // The first two and last two steps, both sides of the commit, and then the nine tenths: 15
  // points in all. A step of 0 leaves the choice to the commit field.
  std::vector<Kill> points = {{1}, {2}, {whole.steps - 1}, {whole.steps}, {0, Kill::commit_begins}, {0, Kill::commit_done}};
  for (int k = 1; k < 10; ++k) points.push_back({whole.steps * k / 10});
  int afters = 0;
  for (Kill point : points) {
    const std::string at = std::to_string(point.step) + "/" + std::to_string(whole.steps) + " " +
                           std::to_string(int(point.commit));
    db_.reset();
    std::filesystem::copy_file(pristine, path(), std::filesystem::copy_options::overwrite_existing);
    // Files left by the previous killed run belong to the store just overwritten. If they stayed,
    // SQLite could apply them to the fresh copy when it is opened.
    for (const char* side : {"-wal", "-shm", "-journal"}) std::filesystem::remove(path() + side);
    test::ChildEnd end = test::run_killed_at(point, import_in_child);
    // A point that is never reached would let the import finish and look like a passed run, so the
    // kill itself is asserted.
    ASSERT_TRUE(end.killed) << "kill point " << at;
    reopen();
    // Opening the store again is what makes SQLite recover from the kill, so the check and the
    // dump see what the program would find at its next start.
    EXPECT_EQ(test::query_text(db(), "PRAGMA integrity_check"), "ok") << at;
    if (test::dump_store(db()) != before) {
      // Then it is the whole import, nothing less.
      ++afters;
      EXPECT_EQ(record_part(exported()), after) << "kill point " << at;
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM imports"), "1") << at;
    }
  }
  EXPECT_EQ(afters, 1);  // only the kill after the commit finds the import done
}

TEST_F(Import, NewFanIdCountsUpPastTakenIds) {
  // 1.5 seconds are 1500000000 nanoseconds, so the first candidate is f1500000000. It and the next
  // one are taken below, which leaves f1500000002.
  set_test_clock(1.5);
  ASSERT_TRUE(write_fan(db(), new_fan_record("f1500000000", "douyin", "x", "2026-05-01")));
  ASSERT_TRUE(write_fan(db(), new_fan_record("f1500000001", "douyin", "y", "2026-05-01")));
  auto id = new_fan_id(db(), FanIdForm::clock_nanos);
  // The clock is put back before the ASSERT, which would otherwise leave the function on failure
  // with the fixed time still set for later tests.
  set_test_clock(std::nullopt);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "f1500000002");
}
