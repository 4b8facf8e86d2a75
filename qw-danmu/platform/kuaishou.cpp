// Kuaishou's platform operations other than the decoder, and its gift table from the rules.
#include "qw-danmu/platform/kuaishou.h"

#include "qw-core/text.h"

namespace qw::danmu {

namespace {
constexpr RuleKey input_list = 0xf86686bbebdbd2d8;
constexpr RuleKey socket_marker = 0x2d0a504518ef3c61;
constexpr RuleKey gift_list_marker = 0x73c60ed0107d7921;
constexpr RuleKey rule_gifts = 0xc3ee0c6130a0ca66;
constexpr RuleKey cookie_domain = 0xfbc5d065e0acbafc;
constexpr RuleKey cookie_names = 0x732d501a93f7e1f6;
}  // namespace

KuaishouPlatform::KuaishouPlatform() {
  std::optional<Json> list = rule_value(rule_gifts);
  if (!list || !list->is_object()) return;
  for (const auto& [name, value] : list->items()) {
    std::optional<int64_t> id = parse_signed_decimal(name);
    if (!id) continue;
    KuaishouGift gift;
    if (const std::string* n = get_str(value, "name")) gift.name = *n;
    if (const Json* kb = member(value, "kb"); kb && kb->is_number()) gift.price = as_f64(*kb);
    gifts_.insert_or_assign(*id, std::move(gift));
  }
}

bool KuaishouPlatform::accepts_input(std::string_view input) const {
  return input_matches_rule_list(input, input_list);
}

std::string KuaishouPlatform::page_url(std::string_view input) const { return std::string(trim_ws(input)); }

bool KuaishouPlatform::wants_socket(std::string_view url) const { return contains_rule_string(url, socket_marker); }

bool KuaishouPlatform::wants_special_response(std::string_view url) const {
  return contains_rule_string(url, gift_list_marker);
}

std::string KuaishouPlatform::login_cookie_domain() const { return rule_string(cookie_domain); }
std::vector<std::string> KuaishouPlatform::login_cookie_names() const { return rule_string_list(cookie_names); }

}  // namespace qw::danmu
