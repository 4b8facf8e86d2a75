// The AI chat call: one prompt to the OpenAI-compatible chat-completion service the streamer configured,
// the first answer back. Keeps no state and takes no lock; callers give the database lock up first, since
// the call may take up to its 40-second limit.
#pragma once

#include <string>
#include <string_view>

#include "qw-core/json.h"
#include "qw-core/result.h"

namespace qw::app {

// `ai` is the settings' `ai` member as stored (the real key, never the masked view); only `base_url`,
// `key` and `model` are read, each trimmed (the address also of trailing "/"); a member that is not a text
// counts as empty. Gives the answer trimmed at both ends, or the message text for the user.
Result<std::string> chat_completion(const Json& ai, std::string_view prompt);

}  // namespace qw::app
