#include "qw-danmu/platform/decode_support.h"

#include <cmath>

namespace qw::danmu {

uint64_t json_message_id(std::string_view id_text) {
  if (id_text.empty()) return 0;
  uint64_t h = fnv1a64(id_text) >> 1;
  return h < 2 ? h + 1 : h;
}

bool rule_int_equals(int64_t v, RuleKey key) {
  int64_t rule = rule_int(key);
  return rule >= 0 && v == rule;
}

int64_t rule_divisor(RuleKey key) {
  int64_t d = rule_int(key);
  return d < 2 ? 1 : d;
}

double round_mills(double x) { return std::round(x * 1000.0) / 1000.0; }

}  // namespace qw::danmu
