// The data generator of the benchmarks: a whole fan record of a big streamer as an export document
// ("wutong-export", format version 1), and the person events of one live session against that record.
//
// Everything is a pure function of its options: the same options give the same document, byte for byte,
// on every machine (the random numbers come from a counter-based mixer, not from <random>'s distributions).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qw-core/json.h"
#include "qw-core/apply_session.h"

namespace qw::bench {

struct GenOptions {
  int64_t fans = 1000;
  int64_t seen = 1000;   // people seen, not yet fans
  int64_t today = 0;     // business day number the history ends on
  uint64_t seed = 20260520;
};

// How a fan comes to the live room over the year that ends on `today`:
//   regular    8 %  120..365 days, a gift on about 40 % of them
//   occasional 27 %  15..80 days, a gift on about 20 %
//   rare       65 %  1..12 days, a gift on about 30 %
// Every fan has a birthday, a note, one to three tags and a call name or not; many of the other personal
// fields are filled too. A person seen has one to six days within the last 60 and at most small gifts.
Json make_export_document(const GenOptions& options);

// The nickname and platform of generated fan i (0-based) and of generated person seen i.
std::string fan_nick(int64_t i);
std::string fan_platform(const GenOptions& options, int64_t i);
std::string seen_nick(int64_t i);

// The id generated fan i has in the document.
std::string fan_id(int64_t i);

// The person events of one live session on "douyin" starting at `start_ts` (seconds since 1970) and
// lasting two hours: about 60 % of the people are fans of the record, 25 % people seen and 15 % people the
// record has never met, a few of them much busier than the rest; entries, chats, gifts and follows mixed as
// in a real room. Another `salt` gives another session with other people.
std::vector<core::PersonEvent> make_live_session(const GenOptions& options, int64_t events, double start_ts,
                                                 uint64_t salt = 0);

}  // namespace qw::bench
