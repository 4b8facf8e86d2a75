// The live-panel dispatcher: the danmu. methods. It is entered without any lock; it takes the live-control
// lock and, where it needs the store, the database lock itself (in that order).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "qw-app/methods/method.h"

namespace qw::app {

CallResult dispatch_danmu_call(const std::shared_ptr<AppState>& state, std::string_view name, const Json& args);

// The same reply as compact JSON text, the bytes to_text of dispatch_danmu_call's reply gives; danmu.status
// writes its text without building the whole value.
Result<std::string> dispatch_danmu_call_text(const std::shared_ptr<AppState>& state, std::string_view name,
                                             const Json& args);

}  // namespace qw::app
