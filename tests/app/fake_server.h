// A fake of the maker's server on 127.0.0.1: every POST is logged and answered from a queue of scripted
// replies for its path (then the path's standing reply, then 200 "{}"); a reply may be held back for a
// while, and stopping the server releases every held reply at once, so timeout tests end cleanly. It holds
// a test Ed25519 key pair and signs envelopes the way the real server's signer does.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "build_config.h"
#include "qw-app/server/net.h"
#include "qw-app/methods/state.h"
#include "qw-core/base64.h"
#include "qw-core/json.h"

namespace qw::test {

class FakeServer {
 public:
  struct Reply {
    Reply(int status = 200, std::string body = "{}", int delay_ms = 0, std::string location = {})
        : status(status), body(std::move(body)), delay_ms(delay_ms), location(std::move(location)) {}
    int status;
    std::string body;
    int delay_ms;          // held back this long (or until the server stops)
    std::string location;  // a Location header (redirects)
  };
  struct Seen {
    std::string path, content_type, body;
    std::chrono::steady_clock::time_point at;
  };

  FakeServer() {
    key_.reset(new_key());
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only reaches a server whose accept loop has begun.
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeServer() { stop(); }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    released_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // The next request to `path` (under "/api/v1") gets `reply`; queued replies are used in order.
  void then(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    queued_[api(path)].push_back(std::move(reply));
  }
  // Every request to `path` that finds no queued reply gets `reply`.
  void always(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    standing_[api(path)] = std::move(reply);
  }

  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<Seen> seen(const std::string& path) {
    std::vector<Seen> out;
    for (Seen& s : seen()) {
      if (s.path == api(path)) out.push_back(std::move(s));
    }
    return out;
  }
  // Waits (at most `ms`) until `n` requests to `path` have arrived.
  bool wait_for(const std::string& path, size_t n, int ms = 5000) {
    for (int i = 0; i < ms / 5; ++i) {
      if (seen(path).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return seen(path).size() >= n;
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // The public half of the signing key: 32 raw bytes, and as the build setting spells it.
  std::string public_key() const {
    std::string raw(32, '\0');
    size_t len = raw.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &len), 1);
    return raw;
  }
  std::string public_key_base64() const { return base64_encode(public_key()); }
  app::NetConfig net(std::string mid = "0123456789abcdef0123456789abcdef") const {
    return app::NetConfig{origin(), std::move(mid), public_key()};
  }

  // The 64 signature bytes over `message` exactly (no context label added).
  std::string sign_raw(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string sig(64, '\0');
    size_t len = sig.size();
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()), 1);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()),
              1);
    return sig;
  }
  // A signed envelope of the payload text, as the server sends it.
  Json envelope(const std::string& payload) const {
    return Json{{"payload", payload}, {"sig", base64_encode(sign_raw(std::string(build::kSignContext) + payload))}};
  }
  // The reply {"rules": envelope} of /rules and /capture.
  std::string rules_reply(const std::string& payload) const { return to_text(Json{{"rules", envelope(payload)}}); }

 private:
  static std::string api(const std::string& path) { return "/api/v1" + path; }

  static EVP_PKEY* new_key() {
    EVP_PKEY* key = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                     EVP_PKEY_CTX_free);
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &key), 1);
    return key;
  }

  void answer(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu_);
    seen_.push_back({req.path, req.get_header_value("Content-Type"), req.body, std::chrono::steady_clock::now()});
    Reply reply;
    if (auto q = queued_.find(req.path); q != queued_.end() && !q->second.empty()) {
      reply = std::move(q->second.front());
      q->second.pop_front();
    } else if (auto s = standing_.find(req.path); s != standing_.end()) {
      reply = s->second;
    }
    if (reply.delay_ms > 0) {
      released_.wait_for(lock, std::chrono::milliseconds(reply.delay_ms), [this] { return stopping_; });
    }
    res.status = reply.status;
    if (!reply.location.empty()) res.set_header("Location", reply.location);
    res.set_content(reply.body, "application/json");
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable released_;
  bool stopping_ = false;
  std::map<std::string, std::deque<Reply>> queued_;
  std::map<std::string, Reply> standing_;
  std::vector<Seen> seen_;
};

// `base` pointed at the fake (at `origin` when given), with the fake's reply key.
inline app::AppOptions online_options(app::AppOptions base, const FakeServer& fake, std::string origin = {}) {
  base.server_origin = origin.empty() ? fake.origin() : std::move(origin);
  base.reply_key_base64 = fake.public_key_base64();
  return base;
}

}  // namespace qw::test
