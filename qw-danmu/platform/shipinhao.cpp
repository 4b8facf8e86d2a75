// Shipinhao's platform operations other than the decoder.
#include "qw-danmu/platform/shipinhao.h"

#include "qw-core/text.h"

namespace qw::danmu {

namespace {
constexpr RuleKey input_marker = 0xb4ab8f06ff6a1fd9;
constexpr RuleKey page_address = 0xd90ba8db34753051;
constexpr RuleKey response_marker = 0x2b340b240ef0a825;
constexpr RuleKey cookie_domain = 0x674910c2006cf45d;
constexpr RuleKey cookie_names = 0x208287ea1cd83d67;
}  // namespace

// The rule string is compared as it stands, so a marker with capitals never matches.
bool ShipinhaoPlatform::accepts_input(std::string_view input) const {
  return contains_rule_string(lower_full(input), input_marker);
}

std::string ShipinhaoPlatform::page_url(std::string_view) const { return rule_string(page_address); }

bool ShipinhaoPlatform::wants_response(std::string_view url) const {
  return contains_rule_string(url, response_marker);
}

std::string ShipinhaoPlatform::login_cookie_domain() const { return rule_string(cookie_domain); }
std::vector<std::string> ShipinhaoPlatform::login_cookie_names() const { return rule_string_list(cookie_names); }

}  // namespace qw::danmu
