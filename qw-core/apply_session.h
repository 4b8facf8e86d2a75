// Writing the people of a live session into the record: each person's appearances (chat, entry, follow,
// gift) become days, sessions, levels and money on their fan record, or on their row in the list of people
// seen; a person seen who reaches one yuan, or who chats while filing by chat is allowed, is filed as a fan
// at that event. The list of people seen is then cut back to its limit. First gifts are noted with
// note_first_gifts of qw-core/gifts.h.
//
// Runs on the caller's thread under the caller's database lock (the session recorder holds it for the whole
// call); it takes no lock of its own and opens its own transaction, so the caller must not hold one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qw-core/db.h"
#include "qw-core/json.h"
#include "qw-core/result.h"

namespace qw::core {

// One person's appearance in the live room, as the session recorder hands it over. Every member comes from
// a platform frame and is treated as outside input.
struct PersonEvent {
  std::string kind;  // "chat", "money", "member" (entered) or "social" (followed, shared); others are skipped
  std::string nick;  // as captured; normalised here
  std::string gift;  // gift name of a money event
  std::optional<int64_t> fans_level;    // fan-club level, used only above 0
  std::optional<int64_t> wealth_level;  // platform wealth level, used only above 0
  std::optional<std::string> fans_club;
  std::optional<std::string> wealth_name;
  double yuan = 0;    // money of the event
  int64_t count = 0;  // number of gifts
  double ts = 0;      // seconds since 1970-01-01 UTC
};

struct LiveApplyResult {
  std::vector<std::string> filed;  // ids of the fans filed from people seen, in filing order
  int64_t applied = 0;             // events written (skipped ones are not counted)
};

// Most people kept in the list of people seen after each call. The cut takes first those never seen on a
// day, then the longest gone, then those seen on the fewest days; within a tie, those who gave nothing on
// their last day, then those who came least recently.
inline constexpr int64_t kSeenLimit = 3000;
// The largest money of one event; more than this is no real gift and counts nothing.
inline constexpr double kMaxEventYuan = 1000000;
// The money of one event that counts: amounts that are not finite, negative or above kMaxEventYuan are 0.
double event_amount(double yuan);

// Writes the events, in order, in one transaction (BEGIN IMMEDIATE ... COMMIT). Each person is read once, at
// their first event, and what their events did is written together at the end (a new row of people seen,
// and the removal of one filed as a fan, at the event itself); later events see what earlier ones did, and
// the store is left as writing each event on its own would leave it, apart from the nonces of sealed fields. On any failure the whole call is rolled back and the error comes back: the store's
// own text, "读不出" for a found row that cannot be read, "days 不对" for a record whose `days` is not an
// object, "生成不了新 id" when no free fan id turns up, the write's own text for a record it refuses; of
// these, the one that writing event by event would meet first. The people written are noted on `db`
// (Db::note_written).
Result<LiveApplyResult> apply_live_session(Db& db, std::string_view platform, std::span<const PersonEvent> events,
                                           int64_t day_start_hour, bool chat_auto_file);

}  // namespace qw::core
