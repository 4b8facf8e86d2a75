// A stand-in of ours for the sibling program's side of the comment bridge: it listens on 127.0.0.1, writes
// the discovery file into a temporary local application-data folder, and runs one scripted behaviour per
// accepted connection (a well-behaved handshake and messages, or any misbehaviour a test scripts through
// the raw operations). It records every hello it receives and whether its proof was right.
//
// Thread-safety: the script runs on the peer's own thread; the accessors may be called from the test's.
// Every wait of a script ends when the peer is destroyed, so a test never hangs on it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qw-core/clock.h"
#include "qw-core/json.h"
#include "qw-danmu/bridge.h"
#include "core/test_helpers.h"
#include "danmu/line_io.h"

namespace qw::test {

class BridgePeer;

// One accepted connection, handed to the script.
class PeerConn {
 public:
  using HelloRecorder = std::function<void(const Json& hello, bool proof_ok)>;
  PeerConn(int fd, const std::atomic<bool>& stopping, std::string file_nonce, HelloRecorder record)
      : fd_(fd), stopping_(stopping), file_nonce_(std::move(file_nonce)), record_(std::move(record)) {}

  bool send_raw(std::string_view bytes) {
    fuzz_seed("bridge", bytes);
    return send_all(fd_, bytes);
  }
  bool send(const Json& message) { return send_raw(to_text(message) + "\n"); }

  // The next line as JSON (null when it is not JSON); nothing when the client closed, or after `secs`.
  std::optional<Json> read(double secs = 2) { return read_json_line(fd_, buf_, secs, stopping_); }

  // Waits `secs`, less when the peer is being destroyed.
  void wait(double secs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(secs * 1000));
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Waits until the client closes the connection (or `secs` pass); true when it did.
  bool wait_for_close(double secs) {
    while (auto line = read(secs)) {
    }
    char c;
    return ::recv(fd_, &c, 1, MSG_DONTWAIT) == 0;
  }

  // Sends a challenge with the server nonce `sn` and reads the hello; nothing when none came.
  std::optional<Json> challenge(std::string sn = "0123456789abcdef0123456789ABCDEF") {
    sn_ = sn;
    send(Json::object({{"t", "challenge"}, {"v", 2}, {"sn", sn}}));
    auto hello = read();
    if (!hello) return std::nullopt;
    cn_ = str_or(*hello, "cn");
    record_(*hello, str_or(*hello, "proof") == danmu::client_proof(file_nonce_, sn_, cn_));
    return hello;
  }
  // A welcome for the last hello; `proof` replaces the right one.
  void welcome(const Json& capture, bool backlog_truncated = false, std::optional<std::string> proof = {}) {
    send(Json::object({{"t", "welcome"},
                       {"v", 2},
                       {"proof", proof ? *proof : danmu::server_proof(file_nonce_, cn_, sn_)},
                       {"capture", capture},
                       {"backlog_truncated", backlog_truncated}}));
  }
  // The challenge and the welcome; false when no hello came.
  bool handshake(const Json& capture) {
    if (!challenge()) return false;
    welcome(capture);
    return true;
  }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
  std::string file_nonce_;
  std::string buf_;
  std::string sn_;
  std::string cn_;
  HelloRecorder record_;
};

class BridgePeer {
 public:
  // Called once per accepted connection, numbered from 1; the connection closes when it returns.
  using Script = std::function<void(PeerConn&, int)>;

  // Listens and writes a fresh discovery file under `local_app_data` (unless `write` is false).
  BridgePeer(std::filesystem::path local_app_data, Script script, bool write = true)
      : dir_(std::move(local_app_data)), script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (write) write_file();
    thread_ = std::thread([this] { serve(); });
  }

  ~BridgePeer() {
    stopping_ = true;
    thread_.join();
    ::close(listen_fd_);
  }

  static std::filesystem::path file_under(const std::filesystem::path& local_app_data) {
    return local_app_data / "yunquetai" / "bridge" / "danmu_bridge.json";
  }
  std::filesystem::path file() const { return file_under(dir_); }
  uint16_t port() const { return port_; }

  // The discovery file of a running, shared capture of session S1, with the members of `changes` set over
  // it (a null member removes one).
  static Json file_doc(uint16_t port, const Json& changes = Json::object()) {
    Json doc = Json::object({{"v", 2},
                             {"app", "yunquetai"},
                             {"port", port},
                             {"nonce", "filenonce1"},
                             {"pid", 4242},
                             {"updated_at", now_unix_secs()},
                             {"app_version", "3.1.0"},
                             {"capture", capture()}});
    for (auto it = changes.begin(); it != changes.end(); ++it) {
      if (it.value().is_null()) {
        doc.erase(it.key());
      } else {
        doc[it.key()] = it.value();
      }
    }
    return doc;
  }
  // Writes the file atomically (a temporary file, then a rename).
  static void write_raw(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    auto tmp = file;
    tmp += ".tmp";
    std::ofstream(tmp, std::ios::binary) << text;
    std::filesystem::rename(tmp, file);
  }
  void write_file(const Json& changes = Json::object()) {
    Json doc = file_doc(port_, changes);
    {
      std::lock_guard lock(mu_);
      nonce_ = str_or(doc, "nonce");
    }
    write_raw(file(), to_text(doc));
  }

  static Json capture(const std::string& session = "S1") {
    return Json::object({{"session", session},
                         {"platform", "douyin"},
                         {"room_url", "https://live.example/123"},
                         {"running", true},
                         {"share_pending", false},
                         {"started_at", 1700000000.0},
                         {"logged_in", true}});
  }

  int connections() const { return connections_.load(); }
  // Every hello received, in order, and whether each one's proof was right.
  std::vector<Json> hellos() const {
    std::lock_guard lock(mu_);
    return hellos_;
  }
  std::vector<bool> proofs_ok() const {
    std::lock_guard lock(mu_);
    return proofs_ok_;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{.fd = listen_fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int n = ++connections_;
      std::string nonce;
      {
        std::lock_guard lock(mu_);
        nonce = nonce_;
      }
      PeerConn conn(fd, stopping_, nonce, [this](const Json& hello, bool proof_ok) {
        std::lock_guard lock(mu_);
        hellos_.push_back(hello);
        proofs_ok_.push_back(proof_ok);
      });
      script_(conn, n);
      ::close(fd);
    }
  }

  std::filesystem::path dir_;
  Script script_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::string nonce_ = "filenonce1";
  std::vector<Json> hellos_;
  std::vector<bool> proofs_ok_;
  std::thread thread_;
};

}  // namespace qw::test
