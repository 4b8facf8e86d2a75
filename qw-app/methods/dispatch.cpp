#include "qw-app/methods/dispatch.h"

#include <exception>
#include <optional>

#include "qw-app/server/cloud.h"
#include "qw-app/live/live_methods.h"
#include "qw-app/methods/settings.h"

namespace qw::app {

namespace {

bool is_server_prefix(std::string_view prefix) {
  return prefix == "cloud" || prefix == "guild" || prefix == "phone" || prefix == "usage" || prefix == "advice" ||
         prefix == "feedback";
}

// A method that throws has already broken the lock while its guard unwound; the caller gets a text.
template <class F>
auto catching(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return fail(std::string("出错了：") + e.what());
  } catch (...) {
    return fail("出错了");
  }
}

// A reply as a value, or as the JSON text a method wrote itself.
struct LocalReply {
  Json value;
  std::optional<std::string> text;
};

Result<LocalReply> run_local_inner(const std::shared_ptr<AppState>& state, std::string_view cmd, const Json& args,
                                   MethodFn fn, Access access) {
  auto guard = lock_db(*state);
  if (!guard) return fail(guard.error());
  // Opened before the business day and the rules are read, so the whole call sees one state of the store.
  // A method that throws leaves it to the destructor, which rolls it back.
  std::optional<core::Transaction> tx;
  if (fn != nullptr && access == Access::writes) {
    tx.emplace(guard->get(), core::Transaction::Kind::immediate);
    if (!tx->started()) return fail(tx->started().error());
  }
  const int64_t today = current_business_day(guard->get());
  const core::RulesConfig rules = load_rules_config(guard->get());
  if (fn == nullptr) return fail(unknown_method_text(cmd));
  MethodContext ctx(state, *guard, today, rules, args, tx ? &*tx : nullptr);
  CallResult result = fn(ctx);
  // Committed whatever the method answers: what it wrote before a refusal stays written, as it would
  // without the transaction. A method that gave the lock up has committed already. A full disk or an I/O
  // error makes SQLite roll the whole transaction back by itself: then the method's own error says what
  // happened, and there is nothing left to commit.
  if (tx && ctx.holds_db() && (result || guard->get().in_transaction())) {
    if (auto c = tx->commit(); !c) return fail(c.error());
  }
  if (!result) return fail(result.error());
  return LocalReply{std::move(*result), std::move(ctx.reply_text())};
}

Result<LocalReply> run_local_method_named(const std::shared_ptr<AppState>& state, std::string_view cmd,
                                          const Json& args) {
  const Method* m = find_local_method(cmd);
  return run_local_inner(state, cmd, args, m ? m->run : nullptr, m ? m->access : Access::reads);
}

Result<LocalReply> dispatch_inner(const std::shared_ptr<AppState>& state, std::string_view cmd, const Json& args) {
  if (size_t dot = cmd.find('.'); dot != std::string_view::npos) {
    std::string_view prefix = cmd.substr(0, dot);
    auto forwarded = [](CallResult r) -> Result<LocalReply> {
      if (!r) return fail(r.error());
      return LocalReply{std::move(*r), std::nullopt};
    };
    if (is_server_prefix(prefix)) return forwarded(dispatch_cloud_call(state, cmd, args));
    if (prefix == "danmu") {
      auto text = dispatch_danmu_call_text(state, cmd, args);
      if (!text) return fail(text.error());
      return LocalReply{Json(), std::move(*text)};
    }
  }
  return run_local_method_named(state, cmd, args);
}

CallResult as_value(Result<LocalReply> reply) {
  if (!reply) return fail(reply.error());
  if (!reply->text) return std::move(reply->value);
  return parse_json(*reply->text);
}

}  // namespace

Result<DbGuard> lock_db(AppState& state) { return state.db.lock("数据库被占用"); }

Result<Guarded<LiveController>::Guard> lock_live(AppState& state) { return state.live.lock("忙"); }

CallResult run_local_method(const std::shared_ptr<AppState>& state, std::string_view cmd, const Json& args,
                            MethodFn fn, Access access) {
  return catching([&] { return as_value(run_local_inner(state, cmd, args, fn, access)); });
}

Status MethodContext::release_db() {
  Status committed;
  if (writes_ != nullptr && guard_.held()) committed = writes_->commit();
  guard_.release();
  return committed;
}

CallResult dispatch_call(const std::shared_ptr<AppState>& state, std::string_view cmd, const Json& args) {
  return catching([&] { return as_value(dispatch_inner(state, cmd, args)); });
}

Result<std::string> dispatch_call_text(const std::shared_ptr<AppState>& state, std::string_view cmd,
                                       const Json& args) {
  return catching([&]() -> Result<std::string> {
    auto reply = dispatch_inner(state, cmd, args);
    if (!reply) return fail(reply.error());
    if (reply->text) return std::move(*reply->text);
    return to_text(reply->value);
  });
}

std::string unknown_method_text(std::string_view name) { return "不认识的命令：" + std::string(name); }

Result<std::string> require_str_arg(const Json& args, std::string_view key) {
  if (const std::string* s = get_str(args, key)) return *s;
  return fail("缺参数 " + std::string(key));
}

std::string optional_str_arg(const Json& args, std::string_view key) { return str_or(args, key); }

std::string strip_date_dashes(std::string_view date) {
  std::string out;
  out.reserve(date.size());
  for (char c : date) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

}  // namespace qw::app
