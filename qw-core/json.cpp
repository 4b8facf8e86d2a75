#include "qw-core/json.h"

#include <cmath>
#include <limits>

namespace qw {

std::string to_text(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    return "null";
  }
}

std::string to_pretty_text(const Json& value, int indent) {
  try {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    return "null";
  }
}

namespace {

// The reader's own tree builder, refusing to open a container deeper than kMaxJsonDepth: it stops the
// reader there, before the rest of the text is read. The hiding members are found by the reader's
// template, so this costs one comparison per container.
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using json_sax_dom_parser::json_sax_dom_parser;

  bool start_object(std::size_t n) { return enter() && json_sax_dom_parser::start_object(n); }
  bool start_array(std::size_t n) { return enter() && json_sax_dom_parser::start_array(n); }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }

 private:
  bool enter() { return ++depth_ <= kMaxJsonDepth; }
  size_t depth_ = 0;
};

}  // namespace

Result<Json> parse_json(std::string_view text) {
  Json result;
  try {
    DepthLimitedBuilder builder(result);
    // Reading errors throw (the builder allows exceptions); the only refusal without one is the depth.
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) return fail(too_deep_json_text());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return result;
}

std::string too_deep_json_text() { return "JSON 嵌套超过 " + std::to_string(kMaxJsonDepth) + " 层，不读"; }

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  return &*it;
}

std::optional<int64_t> as_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get_ref<const Json::number_unsigned_t&>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get_ref<const Json::number_integer_t&>();
  return std::nullopt;
}

std::optional<double> as_f64(const Json& v) {
  if (v.is_number_unsigned()) return static_cast<double>(v.get_ref<const Json::number_unsigned_t&>());
  if (v.is_number_integer()) return static_cast<double>(v.get_ref<const Json::number_integer_t&>());
  if (v.is_number_float()) return v.get_ref<const Json::number_float_t&>();
  return std::nullopt;
}

const std::string* as_str(const Json& v) { return v.is_string() ? &v.get_ref<const std::string&>() : nullptr; }

std::optional<bool> as_bool(const Json& v) {
  if (v.is_boolean()) return v.get_ref<const Json::boolean_t&>();
  return std::nullopt;
}

const std::string* get_str(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  return m ? as_str(*m) : nullptr;
}

std::optional<int64_t> get_i64(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  return m ? as_i64(*m) : std::nullopt;
}

std::optional<double> get_f64(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  return m ? as_f64(*m) : std::nullopt;
}

std::optional<bool> get_bool(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  return m ? as_bool(*m) : std::nullopt;
}

const Json* get_object(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  return (m && m->is_object()) ? m : nullptr;
}

const Json* get_array(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  return (m && m->is_array()) ? m : nullptr;
}

std::string str_or(const Json& obj, std::string_view key, std::string_view fallback) {
  const std::string* s = get_str(obj, key);
  return s ? *s : std::string(fallback);
}

Json member_or_null(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  return m ? *m : Json(nullptr);
}

Json finite_or_null(double x) { return std::isfinite(x) ? Json(x) : Json(nullptr); }

}  // namespace qw
