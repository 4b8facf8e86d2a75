// RulesConfig: the thresholds of the fan rules. Loaded by the method layer from the meta row "rules" (the
// document the server services store after a verified download) and handed to the fan rules; defined here
// because the fan rules in this library compute with it.
#pragma once

#include <cstdint>

namespace qw::core {

// Per-tier numbers, indexed by tier: C 0, B 1, A 2, S 3.
struct TierDays {
  int64_t c, b, a, s;
  int64_t for_tier(int tier) const { return tier <= 0 ? c : tier == 1 ? b : tier == 2 ? a : s; }
  bool operator==(const TierDays&) const = default;
};

struct RulesConfig {
  struct TierYuan {
    double s = 5000, a = 1000, b = 100;
    bool operator==(const TierYuan&) const = default;
  } tier_yuan;
  TierDays warn_days{21, 14, 5, 3};
  TierDays revisit_days{30, 14, 7, 3};
  int64_t regular_sessions = 3;
  double big_gift_yuan = 10;
  bool operator==(const RulesConfig&) const = default;
};

}  // namespace qw::core
