// The many-person writer against the one-person writes: the same list of writes, made one by one through
// insert_fan, write_fan and write_seen into one store and through a RecordWriter inside one transaction
// into another, must leave the same rows with the same values in the same rowid order, with the same
// refusals and the same people noted as written.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "qw-core/records.h"
#include "qw-core/vault.h"
#include "store_dump.h"
#include "store_fixture.h"

using namespace qw;
using namespace qw::core;
using qw::test::J;

namespace {

// Every row of every table in rowid order with its SQL types, sealed values opened (each sealing draws a
// new nonce, so the sealed texts of two stores never match) and marked, so that what is sealed still counts.
std::string dump_opened(Db& db) {
  return test::dump_store(db, true, [](std::string text) {
    return text.starts_with("enc:") ? "sealed:" + open_sealed(text).value_or("(does not open)") : text;
  });
}

// Days from 2025-01-01 on, `n` of them, with amounts that are not all plain.
Json days(int n) {
  Json out = Json::object();
  const double odd[] = {0.0, -0.0, 1e300, 1e-300, 0.1, 5, std::numeric_limits<double>::infinity()};
  for (int i = 0; i < n; ++i) {
    char day[32];
    std::snprintf(day, sizeof day, "2025-%02d-%02d", 1 + i / 28, 1 + i % 28);
    out[day] = i < 7 ? odd[i] : odd[i % 7] + i;
  }
  return out;
}

Json gifts(int n) {
  Json out = Json::array();
  for (int i = 0; i < n; ++i) {
    out.push_back(Json{{"day", "2025-01-" + std::to_string(10 + i % 20)},
                       {"gift", i % 3 ? "小心心" : "超级跑车😀"},
                       {"n", i % 4 ? int64_t{i} : std::numeric_limits<int64_t>::max()},
                       {"yuan", i * 0.1}});
  }
  return out;
}

struct Write {
  enum Kind { insert_fan, write_fan, write_seen } kind;
  Json record;
  std::optional<int64_t> sid = std::nullopt;
  // The writer is given the person's sealed fields as read just before (the one-by-one write is not).
  bool read_first = false;
};

// Fans and people seen around the writer's statement shapes (1, 2, 4, … 64 rows), with empty and missing
// money, rewrites, the store's own refusals and the records' refusals.
std::vector<Write> writes() {
  std::vector<Write> out;
  auto fan = [](const std::string& id, int n_days, int n_gifts) {
    Json f = new_fan_record(id, "douyin", "粉丝" + id, "2025-01-01");
    f["note"] = "夜班 " + id;
    f["tags"] = Json::array({"老粉", id});
    if (n_days >= 0) f["days"] = days(n_days);
    else f.erase("days");
    if (n_gifts >= 0) f["gifts"] = gifts(n_gifts);
    else f.erase("gifts");
    return f;
  };
  int k = 0;
  for (int n : {-1, 0, 1, 2, 3, 7, 63, 64, 65, 127, 128, 129, 200, 365}) {
    out.push_back({Write::insert_fan, fan("f" + std::to_string(++k), n, n < 0 ? -1 : n / 2 + n % 3)});
  }
  // Bare records: only the identity, everything else the columns' defaults.
  out.push_back({Write::insert_fan, J(R"({"id":"bare","platform":"bili","nick":"光"})")});
  // Rewrites of stored fans with fewer and with more rows, and a new fan through the rewrite.
  out.push_back({Write::write_fan, fan("f9", 5, 1)});
  out.push_back({Write::write_fan, fan("f3", 130, 70)});
  out.push_back({Write::write_fan, fan("fresh", 66, 3)});
  // Rewrites of fans read first: the same note and tags, and a new note.
  out.push_back({Write::write_fan, fan("f4", 3, 2), std::nullopt, true});
  Json renoted = fan("f6", 7, 3);
  renoted["note"] = "换了";
  out.push_back({Write::write_fan, renoted, std::nullopt, true});
  // Refusals: a fan already stored, a nick already taken, values that do not suit their column.
  Json same_id = fan("f2", 3, 3);
  same_id["nick"] = "另一个";
  out.push_back({Write::insert_fan, same_id});
  Json same_nick = fan("other", 2, 0);
  same_nick["nick"] = "粉丝f5";
  out.push_back({Write::insert_fan, same_nick});
  Json bad_day = fan("bad1", 70, 0);
  bad_day["days"]["2025-09-09"] = "x";
  out.push_back({Write::insert_fan, bad_day});
  Json bad_gift = fan("bad2", 1, 70);
  bad_gift["gifts"][69].erase("n");
  out.push_back({Write::write_fan, bad_gift});
  Json bad_column = fan("bad3", 1, 1);
  bad_column["sessions"] = 1.5;
  out.push_back({Write::insert_fan, bad_column});
  // People seen: new ones, a rewrite, one whose sid is not stored, and a refusal.
  for (int n : {0, 1, 64, 99}) {
    Json s = J(R"({"platform":"douyin","sessions":2,"auto_yuan":1.5,"extra":{"k":"粉丝😀"}})");
    s["nick"] = "路人" + std::to_string(n);
    s["days"] = days(n);
    s["gifts"] = gifts(n / 3);
    out.push_back({Write::write_seen, s});
  }
  out.push_back({Write::write_seen, J(R"({"platform":"bili","nick":"空"})")});
  Json again = J(R"({"platform":"douyin","nick":"路人1","first_seen":"2025-01-01"})");
  again["days"] = days(70);
  out.push_back({Write::write_seen, again, 2, true});
  out.push_back({Write::write_seen, J(R"({"platform":"douyin","nick":"没有","days":{"2025-01-01":1}})"), 999});
  out.push_back({Write::write_seen, J(R"({"platform":"douyin","nick":"路人0"})")});
  out.push_back({Write::write_seen, J(R"({"platform":"douyin","nick":"错","gifts":{}})")});
  return out;
}

struct Outcome {
  std::vector<std::string> results;  // "ok", the sid, or the error text, for each write
  std::string dump;
  std::vector<std::string> written;  // the people noted as written, sorted
};

std::vector<std::string> sorted_written(Db& db) {
  auto taken = db.take_written();
  std::vector<std::string> out(taken.owners.begin(), taken.owners.end());
  std::sort(out.begin(), out.end());
  if (taken.everyone) out.push_back("(everyone)");
  return out;
}

class RecordWriterTest : public test::StoreTest {
 protected:
  Outcome one_by_one() {
    Outcome o;
    (void)db().take_written();
    for (const Write& w : writes()) {
      Status r;
      if (w.kind == Write::insert_fan) r = insert_fan(db(), w.record);
      if (w.kind == Write::write_fan) r = write_fan(db(), w.record);
      if (w.kind == Write::write_seen) {
        auto sid = write_seen(db(), w.sid, w.record);
        o.results.push_back(sid ? std::to_string(*sid) : sid.error());
        continue;
      }
      o.results.push_back(r ? "ok" : r.error());
    }
    o.written = sorted_written(db());
    o.dump = dump_opened(db());
    return o;
  }

  Outcome through_writer() {
    Outcome o;
    (void)db().take_written();
    Transaction tx(db());
    EXPECT_TRUE(tx.started());
    {
      RecordWriter writer(db());
      for (const Write& w : writes()) {
        SealedFields sealed;
        if (w.read_first && w.kind == Write::write_fan) {
          EXPECT_TRUE(read_fan(db(), str_or(w.record, "id"), &sealed));
        }
        if (w.read_first && w.kind == Write::write_seen) {
          EXPECT_TRUE(read_seen(db(), *w.sid, &sealed));
        }
        const SealedFields* kept = w.read_first ? &sealed : nullptr;
        Status r;
        if (w.kind == Write::insert_fan) r = writer.insert_fan(w.record);
        if (w.kind == Write::write_fan) r = writer.write_fan(w.record, kept);
        if (w.kind == Write::write_seen) {
          auto sid = writer.write_seen(w.sid, w.record, kept);
          o.results.push_back(sid ? std::to_string(*sid) : sid.error());
          continue;
        }
        o.results.push_back(r ? "ok" : r.error());
      }
    }
    auto c = tx.commit();
    EXPECT_TRUE(c) << c.error();
    o.written = sorted_written(db());
    o.dump = dump_opened(db());
    return o;
  }
};

}  // namespace

TEST_F(RecordWriterTest, KeepsTheStoredTextOfASealedFieldThatStayedTheSame) {
  Json f = new_fan_record("f1", "douyin", "小明", "2025-01-01");
  f["note"] = "夜班";
  f["call"] = "明哥";
  ASSERT_TRUE(insert_fan(db(), f));
  const std::string note = scalar("SELECT note FROM fans"), call = scalar("SELECT call FROM fans");
  f["call"] = "阿明";
  {
    Transaction tx(db());
    RecordWriter writer(db());
    SealedFields sealed;
    ASSERT_TRUE(read_fan(db(), "f1", &sealed));
    ASSERT_TRUE(writer.write_fan(f, &sealed));
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_EQ(scalar("SELECT note FROM fans"), note);
  EXPECT_NE(scalar("SELECT call FROM fans"), call);
  EXPECT_EQ(open_sealed(scalar("SELECT call FROM fans")), "阿明");
}

TEST_F(RecordWriterTest, LeavesTheStoreTheOneByOneWritesLeave) {
  const Outcome plain = one_by_one();
  dir_ = dir_ / "writer";
  std::filesystem::create_directories(dir_);
  reopen();
  const Outcome fast = through_writer();

  EXPECT_EQ(fast.results, plain.results);
  EXPECT_EQ(fast.written, plain.written);
  EXPECT_EQ(fast.dump, plain.dump);
  // The list is what it means to be: rows in every shape, the refusals refused, and sealing in place.
  EXPECT_NE(plain.dump.find("f:f14 | 3:2025-13-01"), std::string::npos);
  EXPECT_NE(plain.dump.find("sealed:夜班 f3"), std::string::npos);
  EXPECT_EQ(std::count(plain.results.begin(), plain.results.end(), "ok"), 20);
  EXPECT_EQ(plain.results[20], "UNIQUE constraint failed: fans.id");
  EXPECT_EQ(plain.results[21], "UNIQUE constraint failed: fans.platform, fans.nick");
  EXPECT_EQ(plain.results[22], R"(days 的值不对："x")");
  EXPECT_TRUE(plain.results.back().starts_with("gifts 的值不对")) << plain.results.back();
}
