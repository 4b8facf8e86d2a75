// The one road to the maker's server: a POST of a JSON object to a path under "/api/v1", its reply read as
// JSON, every failure turned into a sentence for the user; the check of signed replies; the live report.
//
// Nothing here keeps state or takes a lock: whether the database lock is held across a request is the
// caller's choice. Every reply is read through the non-throwing JSON accessors, so a hostile reply cannot
// make a caller fail abnormally while it holds the lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qw-app/server/net.h"
#include "qw-app/methods/state.h"
#include "qw-core/json.h"
#include "qw-core/result.h"

namespace qw::app {

// The version the program reports to the server.
inline constexpr std::string_view kAppVersion = "0.1.4";

// The message of every server method on a build without a server.
inline constexpr std::string_view kOfflineText = "这是本机演示版，不联网";

// The server settings, or kOfflineText when this build has none.
Result<const NetConfig*> require_net(const AppState& state);

// POSTs the compact JSON text of `body` to base_url (every trailing '/' removed) + "/api/v1" + path, with
// Content-Type application/json and 20 s for the whole exchange. Gives the reply of any status below 400
// parsed as JSON (any JSON value), or the message: "连不上服务器，检查一下网络" without a reply, the server's
// own `error` text (even an empty one) or "服务器拒绝了" for a status of 400 or above, "服务器回的东西读不懂"
// for a reply that is not JSON (an empty one included).
Result<Json> post_api(std::string_view base_url, std::string_view path, const Json& body);

// The same for "/sync", with 60 s and "连不上服务器" without a reply.
Result<Json> post_sync(std::string_view base_url, const Json& body);
// post_sync of a body already written as compact JSON text.
Result<Json> post_sync_text(std::string_view base_url, std::string body);

// Sets the body's `mid` to this machine's (in place when present, else appended last) and post_api's it.
Result<Json> post_with_mid(const NetConfig& net, std::string_view path, Json body);

// The payload of a signed envelope {payload: JSON text, sig: padded standard Base64 of 64 bytes} whose
// signature is a valid Ed25519 signature, under the reply key, of the context label followed by the
// payload's bytes; nothing for any envelope that fails a check (each caller has its own message).
std::optional<Json> verify_signed_reply(const NetConfig& net, const Json& envelope);

// Posts {mid, live: report} to "/live" from a new detached thread that owns both copies and drops the
// outcome; returns at once. Called by the session recorder of an open live session.
void send_live_report(NetConfig net, Json report);

// The shortest decimal text that reads back as the same number, never in exponent form (3 for 3.0,
// 0.0000001 for 1e-7); "inf", "-inf" or "nan" for values that are not finite.
std::string number_to_text(double x);

}  // namespace qw::app
