// qw-app/methods, the method layer: the application state (state.h), this dispatcher, the settings
// documents (settings.h), the kept lists (record_cache.h), the session records (diag.h) and, in areas/,
// the record's method areas.
//
// The one road by which every method is called: dispatch_call, the database lock with its broken mark, and
// the helpers every method shares (argument readers, small text helpers).
//
// dispatch_call may run on many threads at once; the database lock orders the local methods. Methods of
// the server services and of the live panel are handed to their own dispatchers before any lock is taken.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "qw-app/methods/method.h"
#include "qw-app/methods/state.h"
#include "qw-core/json.h"
#include "qw-core/result.h"

namespace qw::app {

// Runs one method: a forwarded prefix goes to its dispatcher; any other name runs under the database lock
// with the business day and the rules configuration computed once. An unknown name answers
// "不认识的命令：{name}" (after the lock was taken). A method that fails abnormally breaks the database lock
// and answers "出错了：{what}"; it never throws.
CallResult dispatch_call(const std::shared_ptr<AppState>& state, std::string_view cmd, const Json& args);

// dispatch_call with the reply as compact JSON text (to_text of the reply, the same bytes), for callers that
// pass it on as text: the program's pages, qw-serve and qw-call. A method that wrote its reply as text
// itself has it passed on unchanged.
Result<std::string> dispatch_call_text(const std::shared_ptr<AppState>& state, std::string_view cmd,
                                       const Json& args);

// What dispatch_call does for a local method (the lock, the write transaction, the business day, the rules
// configuration, the call), for one given method (null: the unknown-name answer). Lets tests run a method
// of their own through the real lock and context. A writer that cannot open its transaction in time (the
// store is being written by another process) answers SQLite's message without running.
CallResult run_local_method(const std::shared_ptr<AppState>& state, std::string_view cmd, const Json& args,
                            MethodFn fn, Access access = Access::writes);

// The local method of that exact name, or null.
const Method* find_local_method(std::string_view name);

// The held database lock, or "数据库被占用" when a holder ended abnormally. Waits without a time limit.
Result<DbGuard> lock_db(AppState& state);

// The held live-control lock, or "忙" when a holder ended abnormally. Take it before the database lock.
Result<Guarded<LiveController>::Guard> lock_live(AppState& state);

// "不认识的命令：{name}".
std::string unknown_method_text(std::string_view name);

// The text of member `key`, or "缺参数 {key}" when `args` is no object or the member is absent or not a
// text. An empty text is accepted.
Result<std::string> require_str_arg(const Json& args, std::string_view key);
// The text of member `key`, or "" in every other case.
std::string optional_str_arg(const Json& args, std::string_view key);

// The text with every "-" removed ("2026-05-20" -> "20260520").
std::string strip_date_dashes(std::string_view date);

}  // namespace qw::app
