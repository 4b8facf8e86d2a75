// The platform registry, detection and the rule tests shared by the platforms and their decoders.
#include "qw-danmu/platform.h"

#include "qw-core/text.h"
#include "qw-danmu/platform/bili.h"
#include "qw-danmu/platform/douyin.h"
#include "qw-danmu/platform/kuaishou.h"
#include "qw-danmu/platform/shipinhao.h"
#include "qw-danmu/platform/xiaohongshu.h"

namespace qw::danmu {

std::vector<std::unique_ptr<Platform>> build_platform_registry() {
  std::vector<std::unique_ptr<Platform>> all;
  all.push_back(std::make_unique<DouyinPlatform>());
  all.push_back(std::make_unique<BiliPlatform>());
  all.push_back(std::make_unique<KuaishouPlatform>());
  all.push_back(std::make_unique<XiaohongshuPlatform>());
  all.push_back(std::make_unique<ShipinhaoPlatform>());
  return all;
}

std::unique_ptr<Platform> find_platform_by_id(std::string_view id) {
  for (auto& p : build_platform_registry())
    if (p->platform_id() == id) return std::move(p);
  return nullptr;
}

std::unique_ptr<Platform> detect_platform(std::string_view input, std::string_view hint) {
  // Douyin also takes every bare number, so any other platform that recognises the input goes first.
  for (auto& p : build_platform_registry())
    if (p->platform_id() != "douyin" && p->accepts_input(input)) return std::move(p);
  for (auto& p : build_platform_registry())
    if (p->accepts_input(input)) return std::move(p);
  return find_platform_by_id(hint);
}

bool input_matches_rule_list(std::string_view text, RuleKey key) {
  std::vector<std::string> list = rule_string_list(key);
  if (list.empty()) return false;
  std::string lowered = lower_full(text);
  for (const std::string& item : list)
    if (!item.empty() && lowered.find(lower_full(item)) != std::string::npos) return true;
  return false;
}

bool rule_string_equals(std::string_view text, RuleKey key) {
  std::string rule = rule_string(key);
  return !rule.empty() && rule == text;
}

bool rule_list_contains(std::string_view text, RuleKey key) {
  for (const std::string& item : rule_string_list(key))
    if (item == text) return true;
  return false;
}

bool contains_rule_string(std::string_view text, RuleKey key) {
  std::string rule = rule_string(key);
  return !rule.empty() && text.find(rule) != std::string_view::npos;
}

bool all_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string marker_page_url(std::string_view input, RuleKey template_key, RuleKey markers_key, bool digit_fallback) {
  std::string page_template = rule_string(template_key);
  // Markers are looked for in the input as typed: a share text may carry the address anywhere.
  for (const std::string& marker : rule_string_list(markers_key)) {
    size_t at = input.find(marker);
    if (at == std::string_view::npos) continue;
    size_t start = at + marker.size(), end = start;
    while (end < input.size() && input[end] >= '0' && input[end] <= '9') ++end;
    if (end > start && !page_template.empty()) return page_template + std::string(input.substr(start, end - start));
  }
  std::string_view trimmed = trim_ws(input);
  if (digit_fallback && all_ascii_digits(trimmed) && !page_template.empty()) return page_template + std::string(trimmed);
  return std::string(trimmed);
}

}  // namespace qw::danmu
