// Douyin's platform operations other than the decoder.
#include "qw-danmu/platform/douyin.h"

#include "qw-core/text.h"

namespace qw::danmu {

namespace {
constexpr RuleKey input_list = 0x95835a74e7068d91;
constexpr RuleKey page_template = 0x315976d812a0cd71;
constexpr RuleKey page_markers = 0x5a433251c2d7ffe0;
constexpr RuleKey socket_marker = 0x1a335a129af1bfe2;
constexpr RuleKey response_marker = 0x1063a80bf74b3d1d;
constexpr RuleKey cookie_domain = 0x4b330dfe0498f035;
constexpr RuleKey cookie_names = 0xbb4998c06271793f;
}  // namespace

bool DouyinPlatform::accepts_input(std::string_view input) const {
  return input_matches_rule_list(input, input_list) || all_ascii_digits(trim_ws(input));
}

std::string DouyinPlatform::page_url(std::string_view input) const {
  return marker_page_url(input, page_template, page_markers, true);
}

bool DouyinPlatform::wants_socket(std::string_view url) const { return contains_rule_string(url, socket_marker); }

bool DouyinPlatform::wants_response(std::string_view url) const {
  return contains_rule_string(url, response_marker);
}

std::string DouyinPlatform::login_cookie_domain() const { return rule_string(cookie_domain); }
std::vector<std::string> DouyinPlatform::login_cookie_names() const { return rule_string_list(cookie_names); }

}  // namespace qw::danmu
