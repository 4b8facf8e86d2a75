// The local method table: every method area's table, gathered once. To add an area, define
// `std::span<const Method> <area>_methods()` in qw-app/methods/areas/<area>.cpp and add one X(<area>) line below.
#include <cassert>
#include <span>
#include <string_view>
#include <unordered_map>

#include "qw-app/methods/dispatch.h"

#define QW_METHOD_AREAS(X) \
  X(app)                   \
  X(settings)              \
  X(today)                 \
  X(sessions)              \
  X(fans)                  \
  X(seen)                  \
  X(data)

namespace qw::app {

#define QW_DECLARE_AREA(area) std::span<const Method> area##_methods();
QW_METHOD_AREAS(QW_DECLARE_AREA)
#undef QW_DECLARE_AREA

namespace {

using MethodMap = std::unordered_map<std::string_view, const Method*>;

MethodMap build_table() {
  MethodMap map;
#define QW_ADD_AREA(area)                                  \
  for (const Method& m : area##_methods()) {               \
    [[maybe_unused]] bool added = map.emplace(m.name, &m).second; \
    assert(added && "a method name is registered twice");  \
  }
  QW_METHOD_AREAS(QW_ADD_AREA)
#undef QW_ADD_AREA
  return map;
}

}  // namespace

const Method* find_local_method(std::string_view name) {
  static const MethodMap table = build_table();
  auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

}  // namespace qw::app
