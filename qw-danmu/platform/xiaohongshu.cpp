// Xiaohongshu's platform operations other than the decoder.
#include "qw-danmu/platform/xiaohongshu.h"

#include "qw-core/text.h"

namespace qw::danmu {

namespace {
constexpr RuleKey input_list = 0xea083562598ad1d2;
constexpr RuleKey keep_query_marker = 0x73a34f7e07db2541;
constexpr RuleKey socket_marker = 0x6818a38800e8cd8b;
constexpr RuleKey cookie_domain = 0x7e608b3d94bc6416;
constexpr RuleKey cookie_names = 0xd837552d5d2d13d8;
}  // namespace

bool XiaohongshuPlatform::accepts_input(std::string_view input) const {
  return input_matches_rule_list(input, input_list);
}

std::string XiaohongshuPlatform::page_url(std::string_view input) const {
  std::string_view trimmed = trim_ws(input);
  if (contains_rule_string(lower_full(trimmed), keep_query_marker)) return std::string(trimmed);
  return std::string(trimmed.substr(0, trimmed.find('?')));
}

bool XiaohongshuPlatform::wants_socket(std::string_view url) const {
  return contains_rule_string(url, socket_marker);
}

std::string XiaohongshuPlatform::login_cookie_domain() const { return rule_string(cookie_domain); }
std::vector<std::string> XiaohongshuPlatform::login_cookie_names() const {
  return rule_string_list(cookie_names);
}

}  // namespace qw::danmu
