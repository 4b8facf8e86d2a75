#include "qw-app/server/downloads.h"

#include <cmath>

#include "qw-app/server/server.h"
#include "qw-core/clock.h"
#include "qw-core/json.h"
#include "qw-core/schema.h"
#include "qw-core/template_store.h"
#include "qw-core/vault.h"
#include "qw-danmu/rules_store.h"

namespace qw::app {

namespace {

constexpr double kRefreshAfterSecs = 43200;

// The payload of the reply's signed member `rules`, or nothing.
std::optional<Json> signed_rules(const NetConfig& net, const Json& reply) {
  return verify_signed_reply(net, member_or_null(reply, "rules"));
}

}  // namespace

Result<int64_t> fetch_templates(const NetConfig& net, core::Db& db) {
  auto reply = post_with_mid(net, "/templates", Json::object());
  if (!reply) return fail(reply.error());
  // An empty list is no signal to clear the templates: a server without a set must not wipe the one kept.
  const Json* items = get_array(*reply, "items");
  if (items == nullptr || items->empty()) return 0;
  auto saved = core::save_templates(db, *items);
  if (!saved) return fail(saved.error());
  if (auto w = core::write_meta(db, "templates_version", to_text(member_or_null(*reply, "version"))); !w) {
    return fail(w.error());
  }
  if (auto w = core::write_meta(db, "templates_at", number_to_text(now_unix_secs())); !w) return fail(w.error());
  return *saved;
}

Status fetch_rules(const NetConfig& net, core::Db& db) {
  auto reply = post_with_mid(net, "/rules", Json::object());
  if (!reply) return fail(reply.error());
  auto payload = signed_rules(net, *reply);
  if (!payload) return fail("规则没通过验证");
  return core::write_meta(db, "rules", to_text(member_or_null(*payload, "rules")));
}

Result<size_t> fetch_capture_rules(const NetConfig& net, core::Db& db) {
  auto reply = post_with_mid(net, "/capture", Json::object());
  if (!reply) return fail(reply.error());
  auto payload = signed_rules(net, *reply);
  if (!payload) return fail("平台规则没通过验证");
  // Compared as JSON values: a number, or the id written in upper case, is another machine.
  if (member_or_null(*payload, "kind") != Json("capture") || member_or_null(*payload, "mid") != Json(net.mid)) {
    return fail("平台规则不是发给这台电脑的");
  }
  Json rules = member_or_null(*payload, "rules");
  // Installed before it is stored: a failed write leaves the new rules in use for this run, and the next
  // start installs the ones stored before.
  auto installed = danmu::install_platform_rules(rules);
  if (!installed) return fail(installed.error());
  if (auto w = core::write_meta(db, "capture_rules", core::seal_text(to_text(rules))); !w) return fail(w.error());
  if (auto w = core::write_meta(db, "capture_at", number_to_text(now_unix_secs())); !w) return fail(w.error());
  return *installed;
}

bool download_due(std::optional<double> at, double now) {
  if (!at || !std::isfinite(*at)) return true;
  return now - *at > kRefreshAfterSecs || *at > now;
}

}  // namespace qw::app
