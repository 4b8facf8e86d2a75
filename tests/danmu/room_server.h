// A live room of our own on 127.0.0.1 for the capture's browser tests: one port serving the room page,
// a binary HTTP body and the room's WebSocket. The page's script (in the main frame, where the page's
// DevTools session sees it) opens ws://127.0.0.1:<port>/push and fetches /api/frames; each socket gets the
// configured frames as soon as it opens.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "qw-core/json.h"

namespace qw::test {

class RoomServer {
 public:
  // What the room serves; set before a browser opens it.
  struct Room {
    bool set_cookie = false;          // the page's response sets sessionid=1
    std::string script;               // more of the page's script
    std::vector<std::string> frames;  // binary frames for each /push socket
    std::string body;                 // /api/frames
  };

  explicit RoomServer(Room room)
      : room_(std::move(room)), acceptor_(io_, {boost::asio::ip::make_address_v4("127.0.0.1"), 0}) {
    port = acceptor_.local_endpoint().port();
    accepting_ = std::thread([this] { accept_loop(); });
  }
  ~RoomServer() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // ends the blocked accept
    accepting_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : connections_) t.join();
  }
  RoomServer(const RoomServer&) = delete;
  RoomServer& operator=(const RoomServer&) = delete;

  uint16_t port = 0;
  std::atomic<int> room_gets{0};
  std::atomic<int> sockets_opened{0};

 private:
  using tcp = boost::asio::ip::tcp;

  void accept_loop() {
    for (;;) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      std::lock_guard lock(mutex_);
      open_.push_back(socket.native_handle());
      connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  std::string page() const {
    const std::string p = std::to_string(port);
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>room</title></head><body><script>\n"
           "document.title = 'X';\n"
           "var ws = new WebSocket('ws://127.0.0.1:" + p + "/push'); ws.binaryType = 'arraybuffer';\n"
           "ws.onmessage = function () {};\n"
           "fetch('/api/frames').then(function (r) { return r.arrayBuffer(); });\n" +
           room_.script + "\n</script></body></html>";
  }

  void serve(tcp::socket socket) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    const int fd = socket.native_handle();
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      beast::error_code ec;
      http::read(socket, buffer, request, ec);
      if (ec) break;
      if (beast::websocket::is_upgrade(request)) {
        beast::websocket::stream<tcp::socket> ws(std::move(socket));
        ws.accept(request, ec);
        if (ec) break;
        sockets_opened += 1;
        ws.binary(true);
        for (const std::string& f : room_.frames) ws.write(boost::asio::buffer(f), ec);
        beast::flat_buffer in;
        while (!ec) ws.read(in, ec), in.clear();
        forget(fd);
        return;
      }
      http::response<http::string_body> response{http::status::ok, request.version()};
      const std::string target(request.target());
      if (target.starts_with("/room/")) {
        room_gets += 1;
        response.set(http::field::content_type, "text/html; charset=utf-8");
        if (room_.set_cookie) response.set(http::field::set_cookie, "sessionid=1; Path=/");
        response.body() = page();
      } else if (target == "/api/frames") {
        response.set(http::field::content_type, "application/octet-stream");
        response.body() = room_.body;
      } else {
        response.result(http::status::not_found);
      }
      response.set(http::field::cache_control, "no-store");
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      http::write(socket, response, ec);  // headers and a small body go out in one gathered write
      if (ec || !request.keep_alive()) break;
    }
    forget(fd);
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  // Taken off the list before the socket closes, so the number is never shut down once reused.
  void forget(int fd) {
    std::lock_guard lock(mutex_);
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  }

  Room room_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread accepting_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
};

// The douyin page rules of the room server at `port`: its room pages, its socket and its HTTP body.
inline Json room_page_rules(uint16_t port) {
  Json rules = Json::object();
  rules["315976d812a0cd71"] = "http://127.0.0.1:" + std::to_string(port) + "/room/";
  rules["5a433251c2d7ffe0"] = Json::array({"/room/"});
  rules["1a335a129af1bfe2"] = "/push";
  rules["1063a80bf74b3d1d"] = "/api/frames";
  rules["4b330dfe0498f035"] = "127.0.0.1";
  rules["bb4998c06271793f"] = Json::array({"sessionid"});
  return rules;
}

}  // namespace qw::test
