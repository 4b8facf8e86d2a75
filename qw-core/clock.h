// The one clock of the program. Everything that needs the time asks now_unix_secs(); tests replace it
// through set_test_clock. Thread-safe.
#pragma once

#include <optional>

namespace qw {

// Seconds since 1970-01-01 UTC with sub-second precision; a system clock before 1970 gives 0.
double now_unix_secs();

// Test hook: fixes the clock at `secs`, or returns to the system clock with nullopt.
void set_test_clock(std::optional<double> secs);

// Seconds on a clock that only moves forward (from an unspecified start), for waits and limits: a wall
// clock that is stepped back or fixed would stretch or disable them. Not affected by set_test_clock.
double steady_secs();

}  // namespace qw
