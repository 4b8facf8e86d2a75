// qw-app/server, the server services: the transport (net.h), the server client (server.h), these server
// methods, the periodic downloads (downloads.h), the synchronisation with the phone (sync.h), the phone's
// actions (phone.h) and the AI chat (ai.h).
//
// The server-services dispatcher: the methods whose names begin with cloud., guild., phone., usage.,
// advice. or feedback. It is entered without any lock; the methods that need the store take the database
// lock themselves. Without server settings every method but usage.click and advice.list answers
// "这是本机演示版，不联网".
#pragma once

#include <memory>
#include <string_view>

#include "qw-app/methods/method.h"

namespace qw::app {

CallResult dispatch_cloud_call(const std::shared_ptr<AppState>& state, std::string_view name, const Json& args);

}  // namespace qw::app
