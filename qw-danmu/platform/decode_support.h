// Small pieces the five decoders share: message ids hashed from key texts, the origin key of a message's
// events, the price arithmetic, and reading a rule value as a divisor.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "qw-danmu/capture.h"

#include "qw-core/text.h"
#include "qw-danmu/rules_store.h"

namespace qw::danmu {

// The seen-id of a JSON platform's message id text: the hash shifted right by one, plus 1 when below 2;
// 0 (never remembered) for an empty text.
uint64_t json_message_id(std::string_view id_text);

// Gives the events a decoder adds for one platform message, from its construction to the end of its scope,
// the message's id as their origin key (see ItemOrigin): the same message delivered again, at any time, is
// the same item. A message without an id (0) leaves the events to be told by what they are.
class MessageOrigin {
 public:
  MessageOrigin(std::vector<CaptureEvent>& events, std::string_view platform, uint64_t id)
      : events_(events), first_(events.size()), key_(message_origin_key(platform, id)) {}
  ~MessageOrigin() {
    for (size_t i = first_; key_ != 0 && i < events_.size(); ++i) events_[i].origin.key = key_;
  }
  MessageOrigin(const MessageOrigin&) = delete;
  MessageOrigin& operator=(const MessageOrigin&) = delete;

 private:
  std::vector<CaptureEvent>& events_;
  size_t first_;
  uint64_t key_;
};

// The integer rule is present (not negative) and equals `v`. An absent rule reads as -1, which a varint of
// 2^64-1 read as signed would otherwise equal.
bool rule_int_equals(int64_t v, RuleKey key);
// A divisor from an integer rule: the rule when it is 2 or more, else 1.
int64_t rule_divisor(RuleKey key);
// x·1000 rounded half away from zero, divided by 1000.
double round_mills(double x);

}  // namespace qw::danmu
