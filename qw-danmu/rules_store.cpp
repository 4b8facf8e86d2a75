#include "qw-danmu/rules_store.h"

#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "qw-core/num.h"
#include "qw-core/text.h"

namespace qw::danmu {

namespace {

using RuleMap = std::unordered_map<RuleKey, Json>;

struct RulesStore {
  std::shared_mutex mu;
  std::shared_ptr<const RuleMap> map;
  bool broken = false;
};

RulesStore& store() {
  static RulesStore s;
  return s;
}

// The installed map, or null; the map itself is immutable, so it is read after the lock is given up.
std::shared_ptr<const RuleMap> current() {
  RulesStore& s = store();
  std::shared_lock lock(s.mu);
  if (s.broken) return nullptr;
  return s.map;
}

const Json* find_rule(const RuleMap* map, RuleKey key) {
  if (map == nullptr) return nullptr;
  auto it = map->find(key);
  return it == map->end() ? nullptr : &it->second;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<RuleKey> parse_rule_key(std::string_view name) {
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  RuleKey value = 0;
  for (char c : name) {
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    if (value > (std::numeric_limits<RuleKey>::max() >> 4)) return std::nullopt;
    value = (value << 4) | static_cast<RuleKey>(d);
  }
  return value;
}

Result<size_t> install_platform_rules(const Json& document) {
  if (!document.is_object()) return fail("规则格式不对");
  auto map = std::make_shared<RuleMap>();
  map->reserve(document.size());
  for (auto it = document.begin(); it != document.end(); ++it) {
    if (auto key = parse_rule_key(it.key())) (*map)[*key] = it.value();
  }
  if (map->empty()) return fail("规则是空的");
  size_t count = map->size();
  RulesStore& s = store();
  std::unique_lock lock(s.mu);
  if (s.broken) return fail("规则锁坏了");
  s.map = std::move(map);
  return count;
}

bool rules_loaded() { return current() != nullptr; }

std::optional<Json> rule_value(RuleKey key) {
  auto map = current();
  if (const Json* v = find_rule(map.get(), key)) return *v;
  return std::nullopt;
}

std::string rule_string(RuleKey key) {
  auto map = current();
  const Json* v = find_rule(map.get(), key);
  if (v != nullptr && v->is_string()) return v->get_ref<const std::string&>();
  return {};
}

std::vector<std::string> rule_string_list(RuleKey key) {
  std::vector<std::string> out;
  auto map = current();
  const Json* v = find_rule(map.get(), key);
  if (v == nullptr || !v->is_array()) return out;
  for (const Json& item : *v) {
    if (item.is_string()) out.push_back(item.get_ref<const std::string&>());
  }
  return out;
}

int64_t rule_int(RuleKey key) {
  auto map = current();
  const Json* v = find_rule(map.get(), key);
  if (v == nullptr) return -1;
  return as_i64(*v).value_or(-1);
}

std::optional<std::string> json_string_value(const Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>();
  return std::nullopt;
}

std::optional<Json> clone_json_value(const std::optional<Json>& v) { return v; }

Json json_field_by_rule(const Json& v, RuleKey key) {
  std::string name = rule_string(key);
  if (name.empty()) return nullptr;
  if (const Json* m = member(v, name)) return *m;
  return nullptr;
}

Json json_first_truthy_field(const Json& v, RuleKey key) {
  std::vector<std::string> names = rule_string_list(key);
  if (names.empty() || !v.is_object()) return nullptr;
  for (const std::string& name : names) {
    const Json* m = member(v, name);
    if (m != nullptr && json_truthy(*m)) return *m;
  }
  if (const Json* first = member(v, names.front())) return *first;
  return nullptr;
}

bool json_truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !v.empty();
    case Json::value_t::binary:
      return !v.get_binary().empty();
    case Json::value_t::discarded:
      return false;
  }
  return false;
}

std::string json_value_to_string(const Json& v) {
  if (v.is_number()) return to_text(v);
  if (v.is_string()) return v.get_ref<const std::string&>();
  return {};
}

std::optional<int64_t> parse_signed_decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate toward the sign so INT64_MIN reads back exactly.
  int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    if (negative) {
      if (value < (std::numeric_limits<int64_t>::min() + d) / 10) return std::nullopt;
      value = value * 10 - d;
    } else {
      if (value > (std::numeric_limits<int64_t>::max() - d) / 10) return std::nullopt;
      value = value * 10 + d;
    }
  }
  return value;
}

int64_t json_value_to_i64(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return v.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return v.get<int64_t>();
    case Json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(u);
    }
    case Json::value_t::number_float:
      return sat_f64_to_i64(v.get<double>());
    case Json::value_t::string:
      return parse_signed_decimal(trim_ws(v.get_ref<const std::string&>())).value_or(0);
    default:
      return 0;
  }
}

void reset_platform_rules_for_tests() {
  RulesStore& s = store();
  std::unique_lock lock(s.mu);
  s.map.reset();
  s.broken = false;
}

void break_platform_rules_for_tests() {
  RulesStore& s = store();
  std::unique_lock lock(s.mu);
  s.broken = true;
}

}  // namespace qw::danmu
