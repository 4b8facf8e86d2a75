// Gift corrections: deleting one gift entry of a fan, or correcting its count and amount, with the
// difference carried into the day's money and `auto_yuan`, and the first-gift fields worked out again from
// what remains. They work on fans only, never on people seen.
//
// The store functions take the connection with the caller's database lock held; each makes one write_fan
// (which is atomic on its own), so they open no transaction. The record functions are pure and are what
// the store functions apply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qw-core/db.h"
#include "qw-core/json.h"
#include "qw-core/result.h"

namespace qw::core {

// The largest amount a corrected gift entry may be given, as for a captured gift.
inline constexpr double kMaxCorrectedGiftYuan = 1000000;
// The message for an amount that cannot be a gift (not finite, or above kMaxCorrectedGiftYuan).
inline constexpr std::string_view kBadGiftAmountMessage = "金额不对";

// The name a gift entry is stored and found under: the name trimmed of white space, or "礼物" when empty
// (what live capture stores for a gift without a name).
std::string gift_entry_name(std::string_view gift);

// The first gift a fan gave and the first gift of at least 100 yuan: sets `first_gift_day` and
// `first_gift_name` when `first_gift_day` is not yet a non-empty text, and likewise `first_big_day` and
// `first_big_name` when yuan >= 100. The name is gift_entry_name of `gift`, not cut. The 100 is fixed; it is
// not the rules' big-gift threshold. Recording a live session notes each new gift with this too.
void note_first_gifts(Json& fan, std::string_view day, std::string_view gift, double yuan);

// An entry is named by its day text and gift name (see gift_entry_name); of several such entries the first
// in list order is meant.
//
// Removes the entry from the record: its positive amount comes off the day's money (when the day is in
// `days`) and off `auto_yuan`, neither below 0; the first-gift fields are worked out again and `last_gift`
// becomes the latest remaining gift day ("" with none left). False, with the record unchanged, when there
// is no such entry.
bool delete_gift_in_record(Json& fan, std::string_view day, std::string_view gift);

// Sets the entry's count to n (at least 1) and its amount to `yuan` (not below 0) or, without one, to the
// new count at the old unit price; the difference goes into the day's money (when the day is in `days`)
// and `auto_yuan`, neither below 0; the first-gift fields are worked out again, `last_gift` stays. False
// when there is no such entry. kBadGiftAmountMessage for a given amount that is not finite or above
// kMaxCorrectedGiftYuan, or when a resulting sum would not be finite; the record is then unchanged.
Result<bool> edit_gift_in_record(Json& fan, std::string_view day, std::string_view gift, int64_t n,
                                 std::optional<double> yuan);

// Reads the fan, applies delete_gift_in_record and writes the fan back. True when an entry was removed and
// the fan written; false when there is no such fan or entry (nothing written); or the store's error.
Result<bool> delete_gift_entry(Db& db, std::string_view fan_id, std::string_view day, std::string_view gift);

// Reads the fan, applies edit_gift_in_record and writes the fan back. True when the entry was changed and
// the fan written; false when there is no such fan or entry; kBadGiftAmountMessage as above (checked before
// the fan is read); or the store's error.
Result<bool> edit_gift_entry(Db& db, std::string_view fan_id, std::string_view day, std::string_view gift,
                             int64_t n, std::optional<double> yuan);

}  // namespace qw::core
