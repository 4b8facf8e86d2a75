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

Result<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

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
