// The platform rules of the tests: douyin and bili rooms under their example hosts, xiaohongshu and
// shipinhao. Under them "https://live.example/123" is the douyin room "douyin|live.example/123".
#pragma once

namespace qw::test {

inline constexpr const char* room_rules = R"({
  "95835a74e7068d91": ["live.example"], "315976d812a0cd71": "https://live.example/",
  "5a433251c2d7ffe0": ["live.example/"],
  "e60c2876b7ce6a68": ["bili.example"], "abd486be35047b98": "https://bili.example/",
  "616515af9cb4a31f": ["bili.example/"],
  "b4ab8f06ff6a1fd9": "channels.example", "d90ba8db34753051": "https://channels.example/live",
  "ea083562598ad1d2": ["xhs.example"]})";

}  // namespace qw::test
