// qw-bridge-peer DIR: a stand-in of ours for the sibling program's side of the comment bridge, driven by
// bench/bridge.mjs. It writes the platform rules of the tests to DIR/rules.json (for qw-serve's
// --capture-rules), listens on 127.0.0.1 and keeps a fresh discovery file under DIR/xdg (qw-serve's data
// home), then prints "ready PORT". Each connection gets the handshake with the right proofs and a welcome of
// the douyin room "https://live.example/123" (session S1), then a status line every 2 s while idle. Commands,
// one a line on standard input, are run on the welcomed connection; each answers one line on standard output
// when its last byte was handed to the socket:
//
//   big N BYTES text|nick   N chat lines of exactly BYTES bytes each ("\n" included), the bulk in the text
//                           (nick "大段i") or in the nick (distinct per line, text "大")
//                           -> "sent big N SECONDS"
//   chat N                  N ordinary chats, nick "观众i", text "来了i" -> "sent chat N SECONDS"
//   quit
//
// Lines carry a rising seq, so that nothing counts as a repeat when the client resumes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "danmu/line_io.h"
#include "danmu/room_rules.h"
#include "qw-core/clock.h"
#include "qw-core/json.h"
#include "qw-danmu/bridge.h"

namespace fs = std::filesystem;
using namespace qw;
using qw::test::send_all;

namespace {

constexpr const char* kFileNonce = "benchnonce1";

std::mutex g_mu;
std::condition_variable g_cv;
std::deque<std::string> g_commands;
std::atomic<bool> g_quit{false};
uint64_t g_seq = 0;

Json capture() {
  return Json::object({{"session", "S1"},
                       {"platform", "douyin"},
                       {"room_url", "https://live.example/123"},
                       {"running", true},
                       {"share_pending", false},
                       {"started_at", now_unix_secs()},
                       {"logged_in", true}});
}

void write_discovery(const fs::path& file, uint16_t port) {
  Json doc = Json::object({{"v", 2},
                           {"app", "yunquetai"},
                           {"port", port},
                           {"nonce", kFileNonce},
                           {"pid", static_cast<int64_t>(::getpid())},
                           {"updated_at", now_unix_secs()},
                           {"app_version", "3.1.0"},
                           {"capture", capture()}});
  fs::create_directories(file.parent_path());
  fs::path tmp = file;
  tmp += ".tmp";
  std::ofstream(tmp, std::ios::binary) << to_text(doc);
  fs::rename(tmp, file);
}

std::optional<Json> read_line(int fd, std::string& buf, double secs) {
  return qw::test::read_json_line(fd, buf, secs, g_quit);
}

// One chat line of exactly `bytes` bytes, "\n" included, its bulk in the text or the nick.
std::string big_line(uint64_t seq, size_t bytes, bool in_nick) {
  Json m = Json::object({{"t", "item"},
                         {"session", "S1"},
                         {"seq", seq},
                         {"kind", "chat"},
                         {"nick", "大段" + std::to_string(seq)},
                         {"text", "大"},
                         {"ts", now_unix_secs()}});
  const size_t frame = to_text(m).size() + 1;
  const size_t room = bytes > frame ? bytes - frame : 0;
  std::string bulk;
  bulk.reserve(room);
  static constexpr std::string_view kPiece = "弹幕很长很长的一句话，";  // three-byte characters only
  while (bulk.size() + kPiece.size() <= room) bulk += kPiece;
  bulk.append(room - bulk.size(), 'x');
  // Nothing in the bulk is escaped, so the line grows by exactly its size.
  m[in_nick ? "nick" : "text"].get_ref<std::string&>() += bulk;
  return to_text(m) + "\n";
}

void run_command(int fd, const std::string& command) {
  std::istringstream in(command);
  std::string verb;
  in >> verb;
  const auto t0 = std::chrono::steady_clock::now();
  uint64_t n = 0;
  if (verb == "big") {
    size_t bytes = 0;
    std::string where;
    in >> n >> bytes >> where;
    for (uint64_t i = 0; i < n && !g_quit; ++i) {
      if (!send_all(fd, big_line(++g_seq, bytes, where == "nick"))) break;
    }
  } else if (verb == "chat") {
    in >> n;
    for (uint64_t i = 0; i < n && !g_quit; ++i) {
      Json m = Json::object({{"t", "item"},
                             {"session", "S1"},
                             {"seq", ++g_seq},
                             {"kind", "chat"},
                             {"nick", "观众" + std::to_string(i)},
                             {"text", "来了" + std::to_string(i)},
                             {"ts", now_unix_secs()}});
      if (!send_all(fd, to_text(m) + "\n")) break;
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("sent %s %llu %.2f\n", verb.c_str(), static_cast<unsigned long long>(n), secs);
  std::fflush(stdout);
}

void serve_connection(int fd) {
  std::string buf;
  const std::string sn = "0123456789abcdef0123456789abcdef";
  send_all(fd, to_text(Json::object({{"t", "challenge"}, {"v", 2}, {"sn", sn}})) + "\n");
  auto hello = read_line(fd, buf, 5);
  if (!hello) return;
  const std::string cn = str_or(*hello, "cn");
  const bool proof_ok = str_or(*hello, "proof") == danmu::client_proof(kFileNonce, sn, cn);
  send_all(fd, to_text(Json::object({{"t", "welcome"},
                                     {"v", 2},
                                     {"proof", danmu::server_proof(kFileNonce, cn, sn)},
                                     {"capture", capture()},
                                     {"backlog_truncated", false}})) +
                   "\n");
  std::printf("welcomed %s\n", proof_ok ? "proof-ok" : "proof-wrong");
  std::fflush(stdout);
  while (!g_quit) {
    std::string command;
    {
      std::unique_lock lock(g_mu);
      g_cv.wait_for(lock, std::chrono::seconds(2), [] { return g_quit || !g_commands.empty(); });
      if (!g_commands.empty()) {
        command = std::move(g_commands.front());
        g_commands.pop_front();
      }
    }
    if (!command.empty()) {
      run_command(fd, command);
    } else if (!send_all(fd, to_text(Json::object({{"t", "status"}, {"capture", capture()}})) + "\n")) {
      return;
    }
    char c;
    if (::recv(fd, &c, 1, MSG_DONTWAIT) == 0) return;  // the client closed
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qw-bridge-peer DIR\n");
    return 2;
  }
  const fs::path dir = argv[1];
  fs::create_directories(dir);
  std::ofstream(dir / "rules.json", std::ios::binary) << test::room_rules;
  const fs::path file = dir / "xdg" / "yunquetai" / "bridge" / "danmu_bridge.json";

  int listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd, 8) != 0) {
    std::perror("qw-bridge-peer: listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t port = ntohs(addr.sin_port);
  write_discovery(file, port);

  std::thread refresh([&] {
    while (!g_quit) {
      for (int i = 0; i < 20 && !g_quit; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      write_discovery(file, port);
    }
  });
  std::thread input([] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "quit") break;
      std::lock_guard lock(g_mu);
      g_commands.push_back(line);
      g_cv.notify_all();
    }
    g_quit = true;
    g_cv.notify_all();
  });
  std::printf("ready %u\n", port);
  std::fflush(stdout);

  while (!g_quit) {
    pollfd p{.fd = listen_fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve_connection(fd);
    ::close(fd);
  }
  input.join();
  refresh.join();
  ::close(listen_fd);
  return 0;
}
