// Small pieces the five decoders share: message ids hashed from key texts, the price arithmetic, and
// reading a rule value as a divisor.
#pragma once

#include <cstdint>
#include <string_view>

#include "qw-core/text.h"
#include "qw-danmu/rules_store.h"

namespace qw::danmu {

// The seen-id of a JSON platform's message id text: the hash shifted right by one, plus 1 when below 2;
// 0 (never remembered) for an empty text.
uint64_t json_message_id(std::string_view id_text);

// The integer rule is present (not negative) and equals `v`. An absent rule reads as -1, which a varint of
// 2^64-1 read as signed would otherwise equal.
bool rule_int_equals(int64_t v, RuleKey key);
// A divisor from an integer rule: the rule when it is 2 or more, else 1.
int64_t rule_divisor(RuleKey key);
// x·1000 rounded half away from zero, divided by 1000.
double round_mills(double x);

}  // namespace qw::danmu
