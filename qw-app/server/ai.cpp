/*
 * Turns the stored settings and a prompt into one JSON POST through http_post, then reduces
 * whatever comes back to trimmed answer text or a message for the user. The checks run in order:
 * settings, transport, status, size, JSON, content; the first that fails ends the call.
 */
#include "qw-app/server/ai.h"

#include "qw-app/server/net.h"
#include "qw-core/text.h"

namespace qw::app {

namespace {

std::string trimmed_member(const Json& ai, std::string_view key) {
  const std::string* s = get_str(ai, key);
  return s ? std::string(trim_ws(*s)) : std::string();
}

// The transport takes up to 16 MiB of any reply, but an error body above 10 MiB is not quoted: the
// message then carries the status alone.
constexpr size_t kErrorBodyLimit = 10u << 20;
constexpr size_t kAnswerBodyLimit = 16u << 20;

}  // namespace

Result<std::string> chat_completion(const Json& ai, std::string_view prompt) {
  std::string base = trimmed_member(ai, "base_url");
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string key = trimmed_member(ai, "key");
  std::string model = trimmed_member(ai, "model");
  if (base.empty() || key.empty() || model.empty()) {
    return fail("还没配置 AI：可以在设置里填自己的接口，或者点「复制给豆包」用免费版");
  }

  Json body = Json::object();
  body["model"] = model;
  body["messages"] = Json::array({Json{{"role", "user"}, {"content", std::string(prompt)}}});
  body["max_tokens"] = 600;
  body["temperature"] = 0.8;

  HttpRequest req;
  req.url = base + "/chat/completions";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + key}};
  req.body = to_text(body);
  req.timeout_ms = 40000;
  req.max_body = kAnswerBodyLimit;
  req.schemes = Schemes::http_or_https;

  auto reply = http_post(req);
  if (!reply) return fail("连不上 AI 接口：" + reply.error());

  if (reply->status >= 400) {
    if (reply->status == 401 || reply->status == 403) return fail("AI 接口不认这个密钥，检查一下有没有填错");
    if (reply->status == 402 || reply->status == 429) return fail("AI 接口说余额不够或调用太频繁");
    std::string text;
    // Cleaned before it is cut, so that the limit of 120 counts code points of valid text.
    if (!reply->body_too_large && reply->body.size() <= kErrorBodyLimit) text = clean_utf8(reply->body);
    return fail("AI 接口出错（" + std::to_string(reply->status) + "）：" + take_code_points(text, 120));
  }
  // An answer too large to be a chat reply is as unusable as no answer.
  if (reply->body_too_large) return fail("连不上 AI 接口：回复太大了");

  auto doc = parse_json(reply->body);
  if (!doc) return fail("AI 回的东西读不懂：" + doc.error());
  std::string answer;
  // Only the first choice is read. A missing or wrongly typed step on the way to `content` leaves
  // the answer empty, which gives the same message as a blank answer.
  if (const Json* choices = get_array(*doc, "choices"); choices && !choices->empty()) {
    if (const Json* message = get_object((*choices)[0], "message")) {
      if (const std::string* content = get_str(*message, "content")) answer = std::string(trim_ws(*content));
    }
  }
  if (answer.empty()) return fail("AI 没回内容，换个模型或稍后再试");
  return answer;
}

}  // namespace qw::app
