// Bili's platform operations other than the decoder.
#include "qw-danmu/platform/bili.h"

namespace qw::danmu {

namespace {
constexpr RuleKey input_list = 0xe60c2876b7ce6a68;
constexpr RuleKey page_template = 0xabd486be35047b98;
constexpr RuleKey page_markers = 0x616515af9cb4a31f;
constexpr RuleKey socket_marker = 0xf3b1d3aa6836e531;
constexpr RuleKey socket_exclusions = 0xbfaa5bebd6742a17;
constexpr RuleKey cookie_domain = 0x544b006b389fc2ac;
constexpr RuleKey cookie_names = 0xa57e909f34482206;
}  // namespace

bool BiliPlatform::accepts_input(std::string_view input) const {
  return input_matches_rule_list(input, input_list);
}

std::string BiliPlatform::page_url(std::string_view input) const {
  return marker_page_url(input, page_template, page_markers, false);
}

bool BiliPlatform::wants_socket(std::string_view url) const {
  if (!contains_rule_string(url, socket_marker)) return false;
  // An empty exclusion is contained in every address, so it refuses every socket.
  for (const std::string& excluded : rule_string_list(socket_exclusions))
    if (url.find(excluded) != std::string_view::npos) return false;
  return true;
}

void BiliPlatform::on_start(std::string_view page_url) {
  std::string_view path = page_url.substr(0, page_url.find_first_of("?#"));
  std::string_view last;
  while (!path.empty()) {
    size_t slash = path.rfind('/');
    std::string_view piece = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!piece.empty()) {
      last = piece;
      break;
    }
    path = path.substr(0, slash);
  }
  room_id_ = all_ascii_digits(last) ? std::string(last) : std::string();
}

std::string BiliPlatform::login_cookie_domain() const { return rule_string(cookie_domain); }
std::vector<std::string> BiliPlatform::login_cookie_names() const { return rule_string_list(cookie_names); }

}  // namespace qw::danmu
