// The process-wide platform rules store and its lookups, plus the small readers of dynamic JSON values
// that the decoders and the comment bridge share.
//
// The platform rules are a signed document (downloaded and kept sealed in the store) whose member names are
// 64-bit rule keys written in hexadecimal; no protocol detail of any platform is fixed in the program.
// Thread-safety: any thread may call everything here. Installation builds its map before it takes the
// write lock and holds it only for the exchange; each lookup copies what it needs under the read lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qw-core/json.h"
#include "qw-core/result.h"

namespace qw::danmu {

using RuleKey = uint64_t;

// Reads a member name as a rule key: an optional "+", then one or more hexadecimal digits of either case
// whose value fits 64 bits (leading zeros allowed). Nothing for anything else ("", "+", "-1", "0x10", "1g").
std::optional<RuleKey> parse_rule_key(std::string_view name);

// Replaces the installed rules with those of `document`; gives the number of distinct keys, or
// "规则格式不对" (not an object), "规则是空的" (no usable key) or "规则锁坏了" (the store is broken). On a
// failure the installed rules stay as they were.
Result<size_t> install_platform_rules(const Json& document);

bool rules_loaded();
// A copy of the rule's value; nothing without rules or without that key.
std::optional<Json> rule_value(RuleKey key);
// The rule's text when it is a JSON string, else "".
std::string rule_string(RuleKey key);
// The string items of a rule that is a list, in order; otherwise empty.
std::vector<std::string> rule_string_list(RuleKey key);
// The rule when it is a JSON integer in the signed 64-bit range, else -1.
int64_t rule_int(RuleKey key);

// JSON helpers (pure, no lock).
std::optional<std::string> json_string_value(const Json& v);
std::optional<Json> clone_json_value(const std::optional<Json>& v);
// The member named by rule_string(key); null when that name is empty, `v` is no object or has no such member.
Json json_field_by_rule(const Json& v, RuleKey key);
// The first present and truthy member among the names of rule_string_list(key); when none is, the member
// of the first name (possibly falsy); null when the list is empty, `v` is no object or that member is absent.
Json json_first_truthy_field(const Json& v, RuleKey key);
// null false; bool itself; number != 0; string, array, object not empty.
bool json_truthy(const Json& v);
// A number as the JSON writer prints it, a string unchanged, anything else "".
std::string json_value_to_string(const Json& v);
// bool 0/1; integers (unsigned above the range saturate); floats truncated toward zero, saturating; a string
// trimmed and read as a signed decimal integer (0 when it is not exactly that or does not fit); else 0.
int64_t json_value_to_i64(const Json& v);

// An optional "+" or "-" and decimal digits only, within the signed 64-bit range; nothing otherwise.
std::optional<int64_t> parse_signed_decimal(std::string_view text);

// Test hooks: the store is process-wide and nothing empties it in the program.
void reset_platform_rules_for_tests();
void break_platform_rules_for_tests();

}  // namespace qw::danmu
