// What a method of the local method table gets, and how a method area offers its methods.
//
// A local method runs with the database lock held: the dispatcher takes it, computes the business day and
// the rules configuration once, and hands them in a MethodContext. A method that writes (every method whose
// table entry does not say it only reads) runs inside one BEGIN IMMEDIATE transaction that the dispatcher
// opens before the business day is read and commits when the method returns, whatever it answers: the lock
// orders the callers of this process only, and the store file may also be open in another one (the test
// tools beside a running program). A method may give the lock up early (release_db) before it waits on
// something slow, such as a network request; after that it must not touch db() again. Methods read arguments and stored JSON only through the checking accessors of
// qw-core/json.h: an exception that escapes a method while it holds the lock breaks the lock for the rest
// of the run ("数据库被占用").
//
// Adding a method area: write qw-app/methods/areas/<area>.cpp defining
//     std::span<const Method> <area>_methods()   (namespace qw::app)
// that returns a static table of {name, function}, and add the one line X(<area>) to the list in
// qw-app/methods/areas/registry.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <string_view>

#include "qw-core/db.h"
#include "qw-core/guarded.h"
#include "qw-core/json.h"
#include "qw-core/result.h"
#include "qw-core/rules_config.h"

namespace qw::app {

struct AppState;

using CallResult = Result<Json>;
using DbGuard = Guarded<core::Db>::Guard;

class MethodContext {
 public:
  MethodContext(const std::shared_ptr<AppState>& state, DbGuard& guard, int64_t today,
                const core::RulesConfig& rules, const Json& args, core::Transaction* writes = nullptr)
      : state(state), args(args), today(today), rules(rules), guard_(guard), writes_(writes) {}
  MethodContext(const MethodContext&) = delete;
  MethodContext& operator=(const MethodContext&) = delete;

  const std::shared_ptr<AppState>& state;
  const Json& args;                  // the request's arguments, any JSON value
  const int64_t today;               // the business day, computed once for this call
  const core::RulesConfig& rules;    // the rules configuration, computed once for this call

  // The store connection; only while the lock is held.
  core::Db& db() const { return guard_.get(); }
  bool holds_db() const { return guard_.held(); }
  // Gives the database lock up now (before a network request, or before calling dispatch_call again),
  // first committing what a writing method wrote. The commit's failure (SQLite's message) is returned; the
  // lock is given up either way, and nothing of the method's writes is then kept.
  [[nodiscard]] Status release_db();

  // Hands the dispatcher the reply as compact JSON text the method already wrote (rows joined from kept
  // texts rather than built, written and parsed again); the value the method then returns is not used.
  void reply_with_text(std::string text) { reply_text_ = std::move(text); }
  std::optional<std::string>& reply_text() { return reply_text_; }

 private:
  DbGuard& guard_;
  core::Transaction* writes_;
  std::optional<std::string> reply_text_;
};

using MethodFn = CallResult (*)(MethodContext& ctx);

// Whether a method writes to the store (the default) or only reads it.
enum class Access { writes, reads };

struct Method {
  std::string_view name;  // compared exactly, byte for byte
  MethodFn run;
  Access access = Access::writes;
};

}  // namespace qw::app
