// The WebSocket client against a loopback server of our own (which can also write raw frames, to split a
// frame across a read's time-out) and against Python's websockets, a server no one here wrote.
#include <cstdio>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "danmu/wire_support.h"
#include "qw-danmu/ws.h"

using namespace qw;
using namespace qw::danmu;
using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

using ServerWs = websocket::stream<tcp::socket>;

// Accepts one connection on 127.0.0.1 and runs `session` on it in its own thread.
class OwnServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor already listens when the constructor
  // returns, so a client may connect before the thread reaches `accept`; the connection waits in
  // the backlog.
  explicit OwnServer(std::function<void(ServerWs&)> session)
      : acceptor_(io_, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0)) {
    port = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, session = std::move(session)] {
      try {
        tcp::socket socket(io_);
        acceptor_.accept(socket);
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(socket, buffer, request);
        // The request is read by hand so that its headers can be noted before the handshake is
        // answered. A client whose connect has succeeded therefore finds these three members set.
        had_origin = request.count(http::field::origin) > 0;
        asked_extensions = request.count(http::field::sec_websocket_extensions) > 0;
        host = std::string(request[http::field::host]);
        ServerWs ws(std::move(socket));
        // 0 lifts Beast's own limit on the size of an incoming message.
        ws.read_message_max(0);
        ws.accept(request);
        session(ws);
      } catch (const std::exception& e) {
        // An exception leaving a thread's function would end the whole test program, so its text
        // is kept for the test to compare.
        error = e.what();
      }
    });
  }
  // Sessions may capture a test's locals by reference, so those locals must be declared before the
  // server: the join then ends the thread while they still exist.
  ~OwnServer() { thread_.join(); }

  uint16_t port = 0;
  // Both start as true, so a test expecting false passes only if a request was really read.
  bool had_origin = true, asked_extensions = true;
  std::string host, error;

 private:
  net::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// A raw unmasked server frame.
std::string frame(uint8_t first, std::string_view payload) {
  // The first byte joins the final-fragment bit 0x80 with the opcode: 0x81 is a whole text
  // message, 0x82 a whole binary one, 0x01 opens a fragmented text, 0x80 ends it and 0x89 is a
  // ping.
  std::string out(1, char(first));
  // Lengths below 126 fit the second byte; 126 announces two length bytes and 127 eight, high byte
  // first. A payload of 200 gives 126, 0x00, 0xC8; one of 300000 gives 127, four zero bytes, then
  // 00 04 93 E0.
  if (payload.size() < 126) {
    out.push_back(char(payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    out.push_back(char(126));
    out.push_back(char(payload.size() >> 8));
    out.push_back(char(payload.size()));
  } else {
    out.push_back(char(127));
    for (int i = 7; i >= 0; --i) out.push_back(char(uint64_t(payload.size()) >> (8 * i)));
  }
  return out + std::string(payload);
}

// Writes to the socket beneath the WebSocket stream, so Beast adds no framing of its own.
void write_raw(ServerWs& ws, std::string_view bytes) { net::write(ws.next_layer(), net::buffer(bytes.data(), bytes.size())); }

// Gives null after recording the failure, so callers assert on the result before using it.
std::unique_ptr<WsClient> connect_to(uint16_t port) {
  auto c = WsClient::connect(port, "/devtools/page/x");
  EXPECT_TRUE(c) << c.error();
  return c ? std::move(*c) : nullptr;
}

// Reads until a message comes or about five seconds pass.
WsMessage next_message(WsClient& c) {
  for (int i = 0; i < 50; ++i) {
    // An error ends the wait at once, while an empty optional only means that this read timed out.
    auto r = c.read(100ms);
    if (!r) {
      ADD_FAILURE() << r.error();
      return {};
    }
    if (*r) return std::move(**r);
  }
  ADD_FAILURE() << "no message";
  return {};
}

}  // namespace

TEST(WsClient, ExchangesTextAndBinaryWithOurOwnServer) {
  const std::string big(5 * 1024 * 1024 + 7, 'q');
  OwnServer server([](ServerWs& ws) {
    for (int i = 0; i < 3; ++i) {
      beast::flat_buffer b;
      ws.read(b);
      ws.text(ws.got_text());
      ws.write(b.data());
    }
    ws.close(websocket::close_code::normal);
  });
  auto c = connect_to(server.port);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send("hello"));
  // The explicit length keeps the leading zero byte, which would otherwise end the literal.
  ASSERT_TRUE(c->send(std::string("\0\x01\xff", 3), false));
  ASSERT_TRUE(c->send(big));
  WsMessage m = next_message(*c);
  EXPECT_TRUE(m.text);
  EXPECT_EQ(m.data, "hello");
  m = next_message(*c);
  EXPECT_FALSE(m.text);
  EXPECT_EQ(m.data, std::string("\0\x01\xff", 3));
  m = next_message(*c);
  EXPECT_EQ(m.data.size(), big.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both strings of five megabytes.
  EXPECT_TRUE(m.data == big);
  // The server closed: the client answers and reports the end.
  Result<std::optional<WsMessage>> end;
  // Time-outs keep the loop going; an error or a message stops it. Only an error satisfies the
  // check below.
  for (int i = 0; i < 50 && (end = c->read(100ms)) && !*end; ++i) {
  }
  EXPECT_FALSE(end);
  EXPECT_FALSE(c->send("late"));
  EXPECT_FALSE(server.had_origin);
  EXPECT_FALSE(server.asked_extensions);
  EXPECT_EQ(server.host, "127.0.0.1:" + std::to_string(server.port));
  EXPECT_EQ(server.error, "");
}

TEST(WsClient, FramesSplitAcrossTimeOutsLengthsFragmentsAndPings) {
  const std::string payload(300000, 'z');
  std::string pong_first_byte;
  OwnServer server([&](ServerWs& ws) {
    std::string f = frame(0x82, payload);
    // With a length of 300000 the header takes 10 bytes, so this piece carries 990 bytes of
    // payload. The pause after it outlasts several of the client's 50 ms reads, which must keep
    // the partial frame.
    write_raw(ws, std::string_view(f).substr(0, 1000));  // the header and the start
    std::this_thread::sleep_for(300ms);
    write_raw(ws, std::string_view(f).substr(1000));
    write_raw(ws, frame(0x81, std::string(200, 'm')));    // 16-bit length
    write_raw(ws, frame(0x01, "ab") + frame(0x89, "") + frame(0x80, "cd"));  // fragments with a ping between
    char pong[2];
    // Waits for the client's pong, whose first byte is 0x8A. "7bit" goes out only afterwards, so
    // once the client has received it, `pong_first_byte` is set.
    net::read(ws.next_layer(), net::buffer(pong));
    pong_first_byte = std::string(1, pong[0]);
    write_raw(ws, frame(0x81, "7bit"));
    // Returning closes the socket; the pause gives the client time to read the last frame first.
    std::this_thread::sleep_for(200ms);
  });
  auto c = connect_to(server.port);
  ASSERT_TRUE(c);
  int timeouts = 0;
  std::optional<WsMessage> got;
  for (int i = 0; i < 100 && !got; ++i) {
    auto r = c->read(50ms);
    ASSERT_TRUE(r) << r.error();
    if (*r) got = std::move(**r);
    else ++timeouts;
  }
  ASSERT_TRUE(got);
  EXPECT_GT(timeouts, 0);  // the message was still incomplete when a read gave up
  EXPECT_FALSE(got->text);
  EXPECT_TRUE(got->data == payload);
  EXPECT_EQ(next_message(*c).data, std::string(200, 'm'));
  EXPECT_EQ(next_message(*c).data, "abcd");
  EXPECT_EQ(next_message(*c).data, "7bit");
  EXPECT_EQ(pong_first_byte, "\x8a");
}

TEST(WsClient, SkipsAMessageAboveTheLimitAndStaysInStep) {
  OwnServer server([](ServerWs& ws) {
    const uint64_t size = ws_message_max + 1;
    // Binary, with an eight-byte length to follow. The payload is then sent in pieces of at most 1
    // MiB, so the oversized message is never built whole.
    std::string header = "\x82\x7f";
    for (int i = 7; i >= 0; --i) header.push_back(char(size >> (8 * i)));
    write_raw(ws, header);
    std::string zeros(1 << 20, '\0');
    for (uint64_t sent = 0; sent < size;) {
      size_t n = size_t(std::min<uint64_t>(zeros.size(), size - sent));
      write_raw(ws, std::string_view(zeros).substr(0, n));
      sent += n;
    }
    write_raw(ws, frame(0x81, "after"));
    std::this_thread::sleep_for(200ms);
  });
  auto c = connect_to(server.port);
  ASSERT_TRUE(c);
  std::optional<WsMessage> got;
  for (int i = 0; i < 300 && !got; ++i) {
    auto r = c->read(100ms);
    // An oversized message must not surface as an error. Had the client skipped too few bytes, it
    // would take leftover zeros for a frame header and miss "after".
    ASSERT_TRUE(r) << r.error();
    if (*r) got = std::move(**r);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "after");
}

TEST(WsClient, ConnectFailures) {
  // The acceptor closes at the end of the scope, which leaves a port number with no listener
  // behind it.
  uint16_t closed_port;
  {
    net::io_context io;
    tcp::acceptor a(io, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
    closed_port = a.local_endpoint().port();
  }
  EXPECT_FALSE(WsClient::connect(closed_port, "/x"));

  // A listener that never answers the handshake: the time-out ends the attempt.
  net::io_context io;
  // The system completes the TCP connection from the backlog without an `accept`, so the client
  // gets as far as waiting for the handshake's answer.
  tcp::acceptor silent(io, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
  auto before = std::chrono::steady_clock::now();
  auto r = WsClient::connect(silent.local_endpoint().port(), "/x", 300ms);
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
}

// Python's websockets server: echoes, pings us and reports whether we sent an Origin header.
TEST(WsClient, SpeaksWithAnIndependentServer) {
  qw::test::TempDir dir;
  // The script flushes the port because its output is a pipe and would otherwise stay buffered.
  // `max_size=None` admits the message above 4 MiB, and "pong seen" is sent only once the client
  // has answered the ping.
  qw::test::write_file(dir.path / "peer.py", R"(
import asyncio, sys, websockets
done = None
async def session(ws, path=None):
    await ws.send("origin=" + str(ws.request_headers.get("Origin")))
    await asyncio.wait_for(await ws.ping(), 5)
    await ws.send("pong seen")
    try:
        async for message in ws:
            await ws.send(message)
    except websockets.ConnectionClosed:
        pass
    finally:
        done.set()
async def main():
    global done
    done = asyncio.Event()
    async with websockets.serve(session, "127.0.0.1", 0, max_size=None, compression=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.wait_for(done.wait(), 20)
asyncio.run(main())
)");
  std::string command = "/usr/bin/python3 '" + (dir.path / "peer.py").string() + "'";
  FILE* peer = ::popen(command.c_str(), "r");
  ASSERT_TRUE(peer);
  char line[32] = {};
  // Blocks until the port is printed, which happens after the server has started listening.
  ASSERT_TRUE(std::fgets(line, sizeof line, peer));
  auto c = connect_to(uint16_t(std::atoi(line)));
  ASSERT_TRUE(c);
  EXPECT_EQ(next_message(*c).data, "origin=None");
  EXPECT_EQ(next_message(*c).data, "pong seen");
  const std::string big(4 * 1024 * 1024 + 1, 'w');
  ASSERT_TRUE(c->send("文字"));
  ASSERT_TRUE(c->send(std::string("\x00\x10", 2), false));
  ASSERT_TRUE(c->send(big));
  EXPECT_EQ(next_message(*c).data, "文字");
  WsMessage bin = next_message(*c);
  EXPECT_FALSE(bin.text);
  EXPECT_EQ(bin.data, std::string("\x00\x10", 2));
  EXPECT_TRUE(next_message(*c).data == big);
  // Hanging up ends the script's session, which sets `done` and lets it exit with 0. `pclose`
  // waits for that exit; with the connection still open, the script's 20-second wait would run out
  // and fail.
  c.reset();  // the peer ends when we hang up
  EXPECT_EQ(::pclose(peer), 0);
}
