// What the today methods share with the per-fan lists kept in the application state: the row of a fan in
// the side column of fans seen today, and that column's order.
#pragma once

#include <string>
#include <vector>

#include "qw-core/json.h"

namespace qw::app {

// {id, call, tier, tier_label, yuan}: the fan's row in the column of fans seen on `date`, with the money of
// that day.
Json seen_today_row(const Json& fan, const Json& view, const std::string& date);
// Top tiers by letter first (S, C, B, A), a row without a tier text last, then more money first; stable.
void sort_seen_today_rows(std::vector<Json>& rows);

}  // namespace qw::app
