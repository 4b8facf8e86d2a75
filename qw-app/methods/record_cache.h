// What the record lists keep of each fan between calls, so that fans.list and today.list at a big
// streamer's size read only the fans that changed since the last call instead of the whole record.
//
// Per fan: the finished JSON text of its fans.list row with the plain fields its filters, counts and
// orders read, and for the business day its planned today entry and its row among the fans seen today;
// per person seen, whether they are offered for filing. All of it is derived from the store, the business
// day and the rules configuration, and is thrown away and read again:
//   - for exactly the people this process wrote, which the record's write functions note on the
//     connection (Db::note_written), whatever method or thread wrote them;
//   - wholesale when another connection wrote (PRAGMA data_version moved), the business day or the rules
//     configuration changed, or the noted writes overflowed.
// Nothing is ever answered from a half-filled cache: a fill that fails leaves it empty, and the caller then
// builds its reply the plain way, with the plain way's answer.
//
// Touched only under the application state's database lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qw-app/methods/areas/fans.h"
#include "qw-core/db.h"
#include "qw-core/json.h"
#include "qw-core/result.h"
#include "qw-core/rules_config.h"
#include "qw-core/today_items.h"

namespace qw::app {

class RecordCache {
 public:
  // Texts that many entries share (tiers, risks, platforms), each kept once and named by its number.
  static constexpr uint32_t kNoText = 0xFFFFFFFF;

  struct FanEntry {
    int64_t rowid = 0;  // the order of first insertion
    std::string id;
    // The fans.list row: with the cache's row keys, only the members' compact JSON values, each after its
    // length (7 bits a byte, low first), since every row has the same keys in the same order; otherwise
    // (full_row) the row's whole compact text.
    std::string row;
    uint32_t row_size = 0;  // the length of the row's text
    bool full_row = false;
    uint32_t platform = kNoText;  // a text number, kNoText when the row's platform is not a text
    uint32_t tier = kNoText;      // text numbers of the row's tier and risk; "" for another value
    uint32_t risk = kNoText;
    std::string search;  // fan_search_text
    FanSortKey sort;
    std::string today;              // the planned today entry packed, or "" when the fan has none
    std::optional<Json> seen_today;            // the row among the fans seen today, when last seen today
  };

  struct SeenEntry {
    int64_t sid = 0;
    int64_t sessions = 0;
    bool regular = false;  // is_regular_candidate
  };

  // Brings the cache up to date with the store for this call's business day and rules; fails (and stays
  // empty) with the reader's text when a record cannot be read. The caller holds the database lock.
  Status refresh(core::Db& db, const core::RulesConfig& rules, int64_t today);

  // After a successful refresh: every fan in the order of first insertion, and every person seen by sid.
  const std::vector<FanEntry>& fans() const { return fans_; }
  const std::vector<SeenEntry>& seen() const { return seen_; }

  // The fans.list reply text for args {q, tier, risk, platform, sort}, the same bytes as to_text of
  // list_fans' reply.
  std::string list_fans_text(const Json& args) const;

  // Every fan's planned today entry, in the order of first insertion.
  std::vector<core::FanItemPlan> today_plans() const;

  // The text of one kept row, as to_text of the fans.list row.
  std::string row_text(const FanEntry& e) const;

  // The approximate heap bytes held, for the benchmarks.
  size_t bytes() const;

 private:
  Status fill(core::Db& db, const core::RulesConfig& rules, int64_t today, int64_t data_version);
  Status refresh_fan(core::Db& db, const core::RulesConfig& rules, int64_t today, const std::string& id);
  void index_fans();
  void forget_orders();
  void erase_fan(size_t at);
  void insert_fan(FanEntry entry);
  std::optional<size_t> find_fan(std::string_view id) const;
  Status refresh_seen(core::Db& db, const core::RulesConfig& rules, int64_t sid);
  void clear();
  // The texts an entry's text numbers stand for, until they are numbered.
  struct EntryTexts {
    std::optional<std::string> platform;
    std::string tier, risk;
  };
  void take_row_keys(const Json& row);
  FanEntry derive_fan_entry(const core::RulesConfig& rules, int64_t today, const std::string& date, int64_t rowid,
                            const Json& fan, const Json& row, const Json& view, EntryTexts& texts) const;
  void number_texts(FanEntry& e, const EntryTexts& texts);
  FanEntry make_fan_entry(const core::RulesConfig& rules, int64_t today, const std::string& date, int64_t rowid,
                          const Json& fan);
  uint32_t text_number(std::string_view text);
  size_t row_size(const FanEntry& e) const;
  char* write_row(char* out, const FanEntry& e) const;  // row_size(e) bytes from `out`; gives their end

  bool valid_ = false;
  int64_t data_version_ = 0;
  int64_t today_ = 0;
  core::RulesConfig rules_;
  // The keys every row has in this order (taken from the first row), and the text before each value:
  // "{\"id\":", then ",\"nick\":" and so on.
  std::vector<std::string> row_keys_;
  std::vector<std::string> key_texts_;
  size_t key_bytes_ = 0;  // the sum of key_texts_ and the closing brace
  std::vector<std::string> texts_;
  std::unordered_map<std::string, uint32_t> text_numbers_;  // texts_ by text
  std::vector<FanEntry> fans_;
  std::vector<uint32_t> by_id_;  // fans_ positions in id order
  // fans_ positions in each list order (by FanOrder), made by the first list in that order after a change.
  mutable std::array<std::vector<uint32_t>, 4> orders_;
  std::vector<SeenEntry> seen_;
};

// The connection's PRAGMA data_version: moves whenever another connection commits a change.
Result<int64_t> store_data_version(core::Db& db);

}  // namespace qw::app
