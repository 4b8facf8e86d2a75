// The WebSocket client over Boost.Beast. Everything runs on the caller's thread: each call pumps the
// client's own I/O context until its work is done or its time is up. One read is always left pending
// between calls, so a time-out never cancels a read half-way through a frame.
#include "qw-danmu/ws.h"

#include <array>
#include <deque>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace qw::danmu {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

struct WsClient::Impl {
  net::io_context io;
  websocket::stream<tcp::socket> ws{io};
  std::array<char, 64 * 1024> chunk{};
  std::string partial;      // the message being received
  bool discarding = false;  // the message being received is too large to keep
  std::deque<WsMessage> ready;
  bool reading = false;
  std::optional<beast::error_code> failed;

  ~Impl() {
    beast::error_code ec;
    ws.next_layer().close(ec);
    // Let the aborted handlers run, so none is left pointing at this object.
    io.restart();
    io.run();
  }

  void start_read() {
    reading = true;
    ws.async_read_some(net::buffer(chunk), [this](beast::error_code ec, size_t n) {
      reading = false;
      if (ec) {
        failed = ec;
        return;
      }
      if (!discarding && partial.size() + n > ws_message_max) {
        discarding = true;
        std::string().swap(partial);
      }
      if (!discarding) partial.append(chunk.data(), n);
      if (ws.is_message_done()) {
        if (!discarding) ready.push_back(WsMessage{ws.got_text(), std::move(partial)});
        partial.clear();
        discarding = false;
      }
      start_read();
    });
  }

  // Runs handlers until `done` holds or the deadline passes; false on the deadline.
  template <class Done>
  bool pump_until(Done done, Clock::time_point deadline) {
    while (!done()) {
      auto now = Clock::now();
      if (now >= deadline) {
        // What has already arrived still counts, even with no time left to wait.
        if (io.stopped()) io.restart();
        io.poll();
        return done();
      }
      if (io.stopped()) io.restart();
      io.run_one_for(deadline - now);
    }
    return true;
  }

  // Gives up on the connection after a time-out inside an operation that cannot be left half done.
  void abandon() {
    beast::error_code ec;
    ws.next_layer().close(ec);
    failed = beast::error_code(net::error::timed_out);
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() = default;

Result<std::unique_ptr<WsClient>> WsClient::connect(uint16_t port, std::string_view target,
                                                    std::chrono::milliseconds timeout) {
  auto impl = std::make_unique<Impl>();
  const auto deadline = Clock::now() + timeout;
  std::optional<beast::error_code> result;
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
  std::string host = "127.0.0.1:" + std::to_string(port);
  std::string path(target);
  impl->ws.next_layer().async_connect(endpoint, [&](beast::error_code ec) {
    if (ec) {
      result = ec;
      return;
    }
    // Beast adds no Origin header and asks for no extension unless told to.
    impl->ws.async_handshake(host, path, [&](beast::error_code hec) { result = hec; });
  });
  if (!impl->pump_until([&] { return result.has_value(); }, deadline)) {
    beast::error_code ec;
    impl->ws.next_layer().close(ec);
    impl->pump_until([&] { return result.has_value(); }, Clock::now() + std::chrono::seconds(5));
    return fail(beast::error_code(net::error::timed_out).message());
  }
  if (*result) return fail(result->message());
  impl->ws.read_message_max(0);  // the size limit is ours: larger messages are skipped, not fatal
  impl->ws.auto_fragment(false);
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

Status WsClient::send(std::string_view data, bool text, std::chrono::milliseconds timeout) {
  Impl& c = *impl_;
  if (c.failed) return fail(c.failed->message());
  c.ws.text(text);
  std::optional<beast::error_code> result;
  c.ws.async_write(net::buffer(data.data(), data.size()), [&](beast::error_code ec, size_t) { result = ec; });
  if (!c.pump_until([&] { return result.has_value(); }, Clock::now() + timeout)) {
    c.abandon();
    // The aborted write must finish before `result` goes out of scope.
    c.pump_until([&] { return result.has_value(); }, Clock::now() + std::chrono::seconds(5));
    return fail(c.failed->message());
  }
  if (*result) {
    c.failed = *result;
    return fail(result->message());
  }
  return {};
}

Result<std::optional<WsMessage>> WsClient::read(std::chrono::milliseconds timeout) {
  Impl& c = *impl_;
  const auto deadline = Clock::now() + timeout;
  if (c.ready.empty() && !c.failed) {
    if (!c.reading) c.start_read();
    c.pump_until([&] { return !c.ready.empty() || c.failed.has_value(); }, deadline);
  }
  if (!c.ready.empty()) {
    WsMessage m = std::move(c.ready.front());
    c.ready.pop_front();
    return m;
  }
  if (c.failed) return fail(c.failed->message());
  return std::optional<WsMessage>();
}

}  // namespace qw::danmu
