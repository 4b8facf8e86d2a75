// The live-panel methods come with live session control; until then every name is unknown here.
#include "qw-app/live_methods.h"

#include "qw-app/lib.h"

namespace qw::app {

CallResult dispatch_danmu_call(const std::shared_ptr<AppState>&, std::string_view name, const Json&) {
  return fail(unknown_method_text(name));
}

}  // namespace qw::app
