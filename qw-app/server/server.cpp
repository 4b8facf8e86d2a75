#include "qw-app/server/server.h"

#include <charconv>
#include <exception>
#include <thread>

#include "build_config.h"
#include "qw-core/base64.h"
#include "qw-core/crypto.h"

namespace qw::app {

namespace {

constexpr long kApiTimeoutMs = 20000;
constexpr long kSyncTimeoutMs = 60000;

Result<Json> post_to_server(std::string_view base_url, std::string_view path, std::string body, long timeout_ms,
                            std::string_view no_reply_text) {
  std::string url(base_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url.append("/api/v1").append(path);

  HttpRequest request;
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.timeout_ms = timeout_ms;
  request.schemes = Schemes::https_or_loopback_http;

  auto reply = http_post(request);
  // A reply too large to read is as good as none.
  if (!reply || reply->body_too_large) return fail(std::string(no_reply_text));
  if (reply->status >= 400) {
    auto doc = parse_json(reply->body);
    const std::string* text = doc ? get_str(*doc, "error") : nullptr;
    return fail(text ? *text : std::string("服务器拒绝了"));
  }
  auto doc = parse_json(reply->body);
  if (!doc) return fail("服务器回的东西读不懂");
  return std::move(*doc);
}

}  // namespace

Result<const NetConfig*> require_net(const AppState& state) {
  if (!state.net) return fail(std::string(kOfflineText));
  return &*state.net;
}

Result<Json> post_api(std::string_view base_url, std::string_view path, const Json& body) {
  return post_to_server(base_url, path, to_text(body), kApiTimeoutMs, "连不上服务器，检查一下网络");
}

Result<Json> post_sync(std::string_view base_url, const Json& body) { return post_sync_text(base_url, to_text(body)); }

Result<Json> post_sync_text(std::string_view base_url, std::string body) {
  return post_to_server(base_url, "/sync", std::move(body), kSyncTimeoutMs, "连不上服务器");
}

Result<Json> post_with_mid(const NetConfig& net, std::string_view path, Json body) {
  if (!body.is_object()) body = Json::object();
  body["mid"] = net.mid;
  return post_api(net.base_url, path, body);
}

std::optional<Json> verify_signed_reply(const NetConfig& net, const Json& envelope) {
  const std::string* payload = get_str(envelope, "payload");
  const std::string* sig_text = get_str(envelope, "sig");
  if (payload == nullptr || sig_text == nullptr) return std::nullopt;
  auto sig = base64_decode(*sig_text);
  if (!sig || sig->size() != 64) return std::nullopt;
  std::string message(build::kSignContext);
  message.append(*payload);
  if (!ed25519_verify(net.reply_key, message, *sig)) return std::nullopt;
  auto doc = parse_json(*payload);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

void send_live_report(NetConfig net, Json report) {
  try {
    std::thread([net = std::move(net), report = std::move(report)]() mutable {
      try {
        Json body = Json::object();
        body["mid"] = net.mid;
        body["live"] = std::move(report);
        (void)post_api(net.base_url, "/live", body);
      } catch (...) {
        // A lost report is harmless; the next one carries the session's state again.
      }
    }).detach();
  } catch (const std::exception&) {
    // No thread could be started: the report is dropped, as a failed request would be.
  }
}

std::string number_to_text(double x) {
  // Fixed notation without a precision is the shortest text that reads back exactly; 1e308 needs 309 digits.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

}  // namespace qw::app
