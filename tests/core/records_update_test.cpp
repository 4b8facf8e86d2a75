// Rewriting a person read in the same transaction (update_fan, update_seen): a rewrite stores what write_fan
// and write_seen store, whatever of the identity or the sealed fields changed, and keeps the stored text of a
// sealed field that did not change.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qw-core/records.h"
#include "qw-core/vault.h"
#include "store_dump.h"
#include "store_fixture.h"

using namespace qw;
using namespace qw::core;
using qw::test::J;

namespace {

class RecordsUpdate : public test::StoreTest {
 protected:
  std::string raw(const std::string& column, const std::string& table = "fans") {
    return scalar("SELECT \"" + column + "\" FROM " + table);
  }
  // The store with every sealed value opened, so that two stores compare apart from their nonces.
  std::string opened() {
    std::string out = test::dump_store(db());
    std::string done;
    for (size_t pos = 0;;) {
      size_t at = out.find("enc:", pos);
      if (at == std::string::npos) return done + out.substr(pos);
      size_t end = out.find_first_of(" \n", at);
      auto plain = open_sealed(std::string_view(out).substr(at, end - at));
      done += out.substr(pos, at - pos) + (plain ? "sealed{" + *plain + "}" : "unopenable");
      pos = end;
    }
  }
};

Json a_fan() {
  Json rec = new_fan_record("f1", "douyin", "小明", "2026-05-01");
  rec["note"] = "爱听歌";
  rec["tags"] = J(R"(["常客"])");
  rec["extra"] = J(R"({"来源":"导入"})");
  rec["days"] = J(R"({"2026-05-01": 1.0, "2026-05-20": 5.5})");
  rec["gifts"] = J(R"([{"day": "2026-05-20", "gift": "花", "n": 2, "yuan": 0.5}])");
  return rec;
}

}  // namespace

// Each change written with update_fan leaves the store as write_fan leaves it.
TEST_F(RecordsUpdate, AFanRewrittenIsStoredAsWritten) {
  struct Case {
    const char* name;
    void (*change)(Json&);
    bool drop_row;  // the fans row alone is gone before the rewrite
  };
  const std::vector<Case> cases = {
      {"nothing", [](Json&) {}, false},
      {"plain columns and money",
       [](Json& f) {
         f["last_seen"] = "2026-05-21";
         f["sessions"] = 3;
         f["days"]["2026-05-21"] = 2.0;
         f["gifts"].push_back(J(R"({"day": "2026-05-21", "gift": "草", "n": 1, "yuan": 2.0})"));
       },
       false},
      {"sealed fields", [](Json& f) { f["note"] = "爱唱歌"; f["extra"]["来源"] = "直播"; f["call"] = ""; }, false},
      {"a new nick", [](Json& f) { f["nick"] = "小明明"; }, false},
      {"another platform", [](Json& f) { f["platform"] = "kuaishou"; }, false},
      {"the row gone", [](Json& f) { f["note"] = "还在"; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want;
    for (bool plain : {true, false}) {
      sql("DELETE FROM fans; DELETE FROM days; DELETE FROM gifts");
      ASSERT_TRUE(write_fan(db(), a_fan()));
      SealedFields sealed;
      auto read = read_fan(db(), "f1", &sealed);
      ASSERT_TRUE(read && *read) << (read ? "" : read.error());
      const Json stored = **read;
      Json changed = stored;
      c.change(changed);
      if (c.drop_row) sql("DELETE FROM fans");
      auto w = plain ? write_fan(db(), changed) : update_fan(db(), changed, stored, &sealed);
      ASSERT_TRUE(w) << w.error();
      EXPECT_EQ(to_text(**read_fan(db(), "f1")), to_text(changed));
      auto found = find_fan_id(db(), changed["platform"].get<std::string>(), changed["nick"].get<std::string>());
      ASSERT_TRUE(found);
      EXPECT_EQ(*found, std::optional<std::string>("f1"));
      if (plain) {
        want = opened();
        continue;
      }
      EXPECT_EQ(opened(), want);
    }
  }
}

TEST_F(RecordsUpdate, UnchangedSealedFieldsKeepTheirStoredText) {
  ASSERT_TRUE(write_fan(db(), a_fan()));
  // A personal field stored in plain text, as an older store may hold it.
  sql("UPDATE fans SET need = '见面'");
  const std::string note = raw("note"), tags = raw("tags"), extra = raw("extra");
  SealedFields sealed;
  Json fan = **read_fan(db(), "f1", &sealed);
  const Json stored = fan;
  fan["tags"] = J(R"(["常客","夜猫子"])");
  fan["sessions"] = 9;
  ASSERT_TRUE(update_fan(db(), fan, stored, &sealed));
  EXPECT_EQ(raw("note"), note);
  EXPECT_EQ(raw("extra"), extra);
  EXPECT_NE(raw("tags"), tags);
  EXPECT_EQ(open_sealed(raw("tags")), R"(["常客","夜猫子"])");
  EXPECT_EQ(open_sealed(raw("need")), "见面");
  EXPECT_NE(raw("need"), "见面");

  // Sealed fields of another table are not taken for the fan's.
  SealedFields seen_sealed;
  Json seen = J(R"({"platform":"douyin","nick":"路人","uid":null,"first_seen":"2026-05-01","sessions":1,
                  "auto_yuan":0.0,"extra":{"max_gift":0.5},"days":{},"gifts":[]})");
  auto sid = write_seen(db(), std::nullopt, seen);
  ASSERT_TRUE(sid);
  ASSERT_TRUE(read_seen(db(), *sid, &seen_sealed));
  ASSERT_TRUE(update_fan(db(), fan, stored, &seen_sealed));
  EXPECT_EQ(open_sealed(raw("note")), "爱听歌");
  EXPECT_EQ(open_sealed(raw("extra")), R"({"来源":"导入"})");

  // A person seen keeps theirs likewise.
  const std::string seen_extra = raw("extra", "seen");
  Json seen_read = **read_seen(db(), *sid, &seen_sealed);
  Json seen_changed = seen_read;
  seen_changed["sessions"] = 2;
  ASSERT_TRUE(update_seen(db(), *sid, seen_changed, seen_read, &seen_sealed));
  EXPECT_EQ(raw("extra", "seen"), seen_extra);
  seen_changed["extra"]["max_gift"] = 1.5;
  ASSERT_TRUE(update_seen(db(), *sid, seen_changed, seen_read, &seen_sealed));
  EXPECT_EQ(open_sealed(raw("extra", "seen")), R"({"max_gift":1.5})");
}
