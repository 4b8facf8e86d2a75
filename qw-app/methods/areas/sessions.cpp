// sessions.list, sessions.get and sessions.manual: the recorded sessions and their diagnosis.
#include <optional>
#include <span>

#include "qw-app/methods/diag.h"
#include "qw-app/methods/dispatch.h"

namespace qw::app {

namespace {

// `seq` as a JSON integer within the signed 64-bit range; a text or a fraction does not count.
std::optional<int64_t> seq_arg(const Json& args) {
  const Json* v = member(args, "seq");
  return v ? as_i64(*v) : std::nullopt;
}

CallResult sessions_list(MethodContext& ctx) { return list_sessions(ctx.db()); }

CallResult sessions_get(MethodContext& ctx) {
  auto seq = seq_arg(ctx.args);
  if (!seq) return fail("缺参数 seq");
  return get_session_detail(ctx.db(), *seq);
}

CallResult sessions_manual(MethodContext& ctx) {
  auto seq = seq_arg(ctx.args);
  if (!seq) return fail("缺参数 seq");
  return set_session_manual(ctx.db(), *seq, member_or_null(ctx.args, "values"));
}

}  // namespace

std::span<const Method> sessions_methods() {
  static constexpr Method table[] = {
      {"sessions.list", sessions_list, Access::reads},
      {"sessions.get", sessions_get, Access::reads},
      {"sessions.manual", sessions_manual},
  };
  return table;
}

}  // namespace qw::app
