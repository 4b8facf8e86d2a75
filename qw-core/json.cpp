#include "qw-core/json.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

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

// Builds the value the reader's own tree builder builds, refusing to open a container deeper than
// kMaxJsonDepth: it stops the reader there, before the rest of the text is read.
//
// The reader's builder adds each member through the object's key lookup, which is linear in an
// insertion-ordered object, so an object of n members cost n²/2 key comparisons (a year of days is 365),
// and it grows each object one member at a time, copying every member whose key is const at each growth.
// Here the members of each open container are gathered first, with their indices kept in key order so a
// repeated key is found in a few comparisons (keys that come in ascending order, such as days, in one),
// and the container is built at its final size when it closes. A repeated key keeps the place of its first
// appearance and takes the last value, as in the reader's builder. The gathering buffers of each depth are
// kept for the next container at that depth.
class TreeBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit TreeBuilder(Json& root) : root_(root) {}

  bool null() { return value(Json(nullptr)); }
  bool boolean(bool v) { return value(Json(v)); }
  bool number_integer(number_integer_t v) { return value(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return value(Json(v)); }
  bool number_float(number_float_t v, const string_t& /*text*/) { return value(Json(v)); }
  // The reader clears its buffer before the next token, so the text can be taken rather than copied.
  bool string(string_t& v) { return value(Json(std::move(v))); }
  bool binary(binary_t& v) { return value(Json(std::move(v))); }

  bool start_object(std::size_t /*size*/) { return open(true); }
  bool start_array(std::size_t /*size*/) { return open(false); }

  bool key(string_t& k) {
    Frame& f = frames_[depth_ - 1];
    auto& members = f.members;
    // Compared as the object's own lookup compares keys: byte by byte.
    if (f.order.empty() || members[f.order.back()].first < k) {
      f.slot = members.size();
      f.order.push_back(static_cast<uint32_t>(f.slot));
      members.emplace_back(std::move(k), Json());
      return true;
    }
    auto at = std::lower_bound(f.order.begin(), f.order.end(), k,
                               [&members](uint32_t i, const string_t& key) { return members[i].first < key; });
    if (members[*at].first == k) {
      f.slot = *at;  // a repeated key: its value replaces the first one's in place
      return true;
    }
    f.slot = members.size();
    f.order.insert(at, static_cast<uint32_t>(f.slot));
    members.emplace_back(std::move(k), Json());
    return true;
  }

  bool end_object() {
    Frame& f = frames_[depth_ - 1];
    Json out(Json::value_t::object);
    auto& members = out.get_ref<Json::object_t&>();
    members.reserve(f.members.size());
    for (auto& [k, v] : f.members) members.emplace_back(std::move(k), std::move(v));
    f.members.clear();
    f.order.clear();
    --depth_;
    return value(std::move(out));
  }

  bool end_array() {
    Frame& f = frames_[depth_ - 1];
    Json out(Json::value_t::array);
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(f.items.size());
    for (auto& v : f.items) items.push_back(std::move(v));
    f.items.clear();
    --depth_;
    return value(std::move(out));
  }

  // Reading errors throw, as the reader's builder does when it allows exceptions.
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& ex) {
    throw ex;
  }

 private:
  struct Frame {
    bool object = false;
    std::vector<Json> items;                             // an array's elements
    std::vector<std::pair<std::string, Json>> members;   // an object's members in text order
    std::vector<uint32_t> order;                         // indices of `members`, by key
    size_t slot = 0;                                     // the member the next value goes into
  };

  bool open(bool object) {
    if (depth_ >= kMaxJsonDepth) return false;
    if (depth_ == frames_.size()) frames_.emplace_back();
    frames_[depth_++].object = object;
    return true;
  }

  bool value(Json&& v) {
    if (depth_ == 0) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = frames_[depth_ - 1];
    if (f.object) {
      f.members[f.slot].second = std::move(v);
    } else {
      f.items.push_back(std::move(v));
    }
    return true;
  }

  Json& root_;
  std::vector<Frame> frames_;
  size_t depth_ = 0;
};

}  // namespace

Result<Json> parse_json(std::string_view text) {
  Json result;
  try {
    TreeBuilder builder(result);
    // Reading errors throw; the only refusal without one is the depth.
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
