// The store schema and the meta rows, on a real SQLite file.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qw-core/schema.h"
#include "store_fixture.h"

using namespace qw;
using namespace qw::core;

namespace {

// Each test starts on a new file with the schema already created. The helpers below read SQLite's
// own catalogue, so the tests see the tables that really exist and not just the C++ column lists.
class Schema : public test::StoreTest {
 protected:
  // PRAGMA table_info rows as "name|type|notnull|default".
  std::vector<std::string> table_info(const std::string& table) {
    std::vector<std::string> out;
    auto st = db().prepare("SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info(?1)");
    // EXPECT and an early return, since the ASSERT macros need a function that returns void.
    EXPECT_TRUE(st);
    if (!st) return out;
    st->bind(1, table);
    while (auto row = st->step()) {
      if (!*row) break;
      // SQLite reports a default as its SQL text, so an empty-string default reads '' with the
      // quotes and stays distinct from no default, "(null)".
      out.push_back(st->column_text(0) + "|" + st->column_text(1) + "|" + st->column_text(2) + "|" +
                    (st->is_null(3) ? "(null)" : st->column_text(3)));
    }
    return out;
  }

  // Includes the stored CREATE text, so a changed definition shows up as well as an added or
  // missing object.
  std::string master_dump() {
    std::string out;
    auto st = db().prepare("SELECT type, name, sql FROM sqlite_master ORDER BY rowid");
    EXPECT_TRUE(st);
    if (!st) return out;
    while (auto row = st->step()) {
      if (!*row) break;
      out += st->column_text(0) + " " + st->column_text(1) + " " + st->column_text(2) + "\n";
    }
    return out;
  }
};

}  // namespace

TEST(ColumnTables, DefinitionsAndKinds) {
  EXPECT_EQ(FAN_COLUMNS.front().name, "uid");
  EXPECT_EQ(FAN_COLUMNS.back().name, "extra");
  EXPECT_EQ(SEEN_COLUMNS[1].name, "first_seen");
  EXPECT_EQ(SEEN_COLUMNS[1].kind, ColumnKind::opt_text);
  // One column of each kind used here. A json column is NOT NULL without a default, so an insert
  // has to supply it; opt_text is the one that may be NULL.
  const Column cols[] = {{"a", ColumnKind::text}, {"b", ColumnKind::opt_text}, {"c", ColumnKind::json},
                         {"d", ColumnKind::real}, {"e", ColumnKind::integer}};
  EXPECT_EQ(column_defs_sql(cols),
            "\"a\" TEXT NOT NULL DEFAULT '',\n  \"b\" TEXT,\n  \"c\" TEXT NOT NULL,\n  \"d\" REAL NOT NULL DEFAULT 0,\n"
            "  \"e\" INTEGER NOT NULL DEFAULT 0");
  EXPECT_EQ(static_cast<int>(ColumnKind::integer), 4);
}

TEST_F(Schema, FourteenTablesInOrder) {
  std::vector<std::string> names;
  auto st = db().prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
  ASSERT_TRUE(st);
  while (auto row = st->step()) {
    if (!*row) break;
    names.push_back(st->column_text(0));
  }
  // The comparison is exact and in creation order, so an extra, missing or moved table fails.
  const std::vector<std::string> want = {"meta",     "fans",          "seen",      "days",         "gifts",
                                         "contact_log", "confirmed_days", "sessions", "stream_boards", "templates",
                                         "template_use", "script_edits", "imports",   "import_snapshots"};
  EXPECT_EQ(names, want);
}

TEST_F(Schema, FansAndSeenColumns) {
  auto fans = table_info("fans");
  // ASSERT, because the indexes below would run past the end of a shorter list.
  ASSERT_EQ(fans.size(), 45u);
  EXPECT_EQ(fans[0], "id|TEXT|0|(null)");
  EXPECT_EQ(fans[1], "platform|TEXT|1|(null)");
  EXPECT_EQ(fans[2], "nick|TEXT|1|(null)");
  // Three identity columns come first, so FAN_COLUMNS[i] sits at 3 + i. Comparing one character
  // more than the name takes in the "|", so a longer name with the same start does not match.
  for (size_t i = 0; i < FAN_COLUMNS.size(); ++i)
    EXPECT_EQ(fans[3 + i].substr(0, FAN_COLUMNS[i].name.size() + 1), std::string(FAN_COLUMNS[i].name) + "|");
  for (const char* want : {"call|TEXT|1|''", "uid|TEXT|1|(null)", "first_gift_day|TEXT|0|(null)",
                           "manual_yuan|REAL|1|0", "sessions|INTEGER|1|0"})
    EXPECT_NE(std::find(fans.begin(), fans.end(), want), fans.end()) << want;

  auto seen = table_info("seen");
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_EQ(seen[0], "sid|INTEGER|0|(null)");
  EXPECT_EQ(seen[4], "first_seen|TEXT|0|(null)");

  // SQLite keeps the column text as it was written, so the line break and indent from
  // column_defs_sql can be searched for.
  std::string fans_sql = scalar("SELECT sql FROM sqlite_master WHERE name = 'fans'");
  EXPECT_NE(fans_sql.find("\"uid\" TEXT NOT NULL,\n  \"aliases\" TEXT NOT NULL,"), std::string::npos);
  EXPECT_NE(scalar("SELECT sql FROM sqlite_master WHERE name = 'sessions'").find("\"end\" REAL NOT NULL"),
            std::string::npos);
}

TEST_F(Schema, DefaultsAndMissingJson) {
  // The row leaves out everything in FAN_COLUMNS. uid is the first of those columns with NOT NULL
  // and no default, so the error names it.
  auto r = db().exec("INSERT INTO fans (id, platform, nick) VALUES ('a', 'douyin', 'x')");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "NOT NULL constraint failed: fans.uid");

  std::string cols = "id, platform, nick", vals = "'a', 'douyin', 'x'";
  for (const auto& c : FAN_COLUMNS) {
    if (c.kind != ColumnKind::json) continue;
    cols += ", \"" + std::string(c.name) + "\"";
    // This is the JSON word null stored as four characters of text; an SQL NULL would break the
    // NOT NULL rule.
    vals += ", 'null'";
  }
  sql("INSERT INTO fans (" + cols + ") VALUES (" + vals + ")");
  EXPECT_EQ(scalar("SELECT call FROM fans"), "");
  // The pieces are "real", "0.0", "0.0" and "0": the real columns print with a decimal point and
  // the integer one without.
  EXPECT_EQ(scalar("SELECT typeof(manual_yuan) || manual_yuan || auto_yuan || sessions FROM fans"), "real0.00.00");
  EXPECT_EQ(scalar("SELECT count(*) FROM fans WHERE first_gift_day IS NULL AND first_gift_name IS NULL AND "
                   "first_big_day IS NULL AND first_big_name IS NULL AND join_group_day IS NULL"),
            "1");

  // Replacing the character at index 1 turns 'a' into 'b'. With a new id, the repeated platform
  // and nick are what the insert fails on.
  auto dup = db().exec("INSERT INTO fans (" + cols + ") VALUES (" + vals.replace(1, 1, "b") + ")");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "UNIQUE constraint failed: fans.platform, fans.nick");

  const std::string session =
      "INSERT INTO sessions (src_id, platform, start, \"end\", logged_in, minutes, givers, chatters, actions, extra) "
      "VALUES ('s', 'douyin', 100.5, 200, '1', '[]', '[]', '[]', '[]', '{}')";
  sql(session);
  // The same row a second time must be refused; which key refuses it is left open.
  EXPECT_FALSE(db().exec(session));
}

TEST_F(Schema, ReopeningChangesNothing) {
  sql("INSERT INTO meta (key, value) VALUES ('k', 'v')");
  std::string before = master_dump();
  // Runs the schema batch over existing tables. The dump shows the definitions unchanged, and the
  // meta row shows that the tables were not dropped and made again.
  reopen();
  EXPECT_EQ(master_dump(), before);
  EXPECT_EQ(scalar("SELECT value FROM meta WHERE key = 'k'"), "v");
  // SQLite creates sqlite_sequence as soon as a table uses AUTOINCREMENT, so a count of 0 means
  // none does.
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_sequence'"), "0");
}

TEST_F(Schema, MetaRows) {
  // The result has two layers: the outer one tells whether the read worked, the inner one whether
  // the key exists. A missing key is a success with no value.
  auto missing = read_meta(db(), "settings");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(*missing);

  ASSERT_TRUE(write_meta(db(), "settings", "{\"a\":1}"));
  EXPECT_EQ(test::value_of(read_meta(db(), "settings")), std::optional<std::string>("{\"a\":1}"));
  // An empty text is a stored value, not a missing one. The count below shows that the second
  // write replaced the row.
  ASSERT_TRUE(write_meta(db(), "settings", ""));
  EXPECT_EQ(test::value_of(read_meta(db(), "settings")), std::optional<std::string>(""));
  EXPECT_EQ(scalar("SELECT count(*) FROM meta"), "1");

  // The value is written unchanged: a caller that wants it sealed seals it first.
  ASSERT_TRUE(write_meta(db(), "field_seal", "enc:AAAA"));
  EXPECT_EQ(test::value_of(read_meta(db(), "field_seal")), std::optional<std::string>("enc:AAAA"));

  sql("INSERT INTO meta (key, value) VALUES ('blob', x'0102')");
  auto blob = read_meta(db(), "blob");
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error(), "数据库里 value 列的值类型不对（BLOB）");
}

TEST_F(Schema, MetaInsideCallersTransaction) {
  {
    // write_meta has to work inside a transaction its caller holds. If it committed by itself, the
    // row would outlive this block.
    Transaction tx(db());
    ASSERT_TRUE(tx.started());
    ASSERT_TRUE(write_meta(db(), "k", "v"));
  }  // rolled back
  EXPECT_FALSE(*read_meta(db(), "k"));
}
