#include "qw-danmu/bridge_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "qw-core/clock.h"
#include "qw-core/crypto.h"
#include "qw-core/text.h"
#include "qw-danmu/bridge.h"

namespace qw::danmu {

namespace {

constexpr const char* kNoChallengeText = "云雀台没发握手（多半是版本对不上）";
constexpr const char* kNoWelcomeText = "云雀台没回握手";
constexpr const char* kBrokenText = "握手时连接断了";
constexpr const char* kClosedText = "握手被云雀台拒绝（版本对不上、验证没过或连接满了）";
constexpr const char* kVersionText = "云雀台的广播版本对不上";
constexpr const char* kProofText = "云雀台验证没通过（版本对不上，或不是真的云雀台）";
constexpr int kMaxFailures = 3;
// The refusal reason comes before 云雀台 has proved itself and is shown to the user: only its start.
constexpr size_t kMaxReasonChars = 120;

int to_ms(double secs) {
  if (!(secs > 0)) return 0;
  return secs > 3600 ? 3600 * 1000 : static_cast<int>(std::ceil(secs * 1000));
}

std::string system_error_text(int err) { return std::system_category().message(err); }

// A TCP connection to 127.0.0.1: connect with a time limit, reads with a time limit, writes that never
// raise SIGPIPE.
class LoopbackSocket {
 public:
  enum class Read { data, timeout, eof, error };

  LoopbackSocket(LoopbackSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LoopbackSocket& operator=(LoopbackSocket&&) = delete;
  ~LoopbackSocket() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Nothing when nobody accepts within the time limit.
  static std::optional<LoopbackSocket> connect(uint16_t port, double timeout) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::nullopt;
    LoopbackSocket s(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno != EINPROGRESS) return std::nullopt;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(to_ms(timeout));
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        break;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::nullopt;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
    return s;
  }

  // Nothing, or the system's text of the failure.
  std::optional<std::string> set_timeouts(double secs) {
    int ms = to_ms(secs);
    timeval tv{.tv_sec = ms / 1000, .tv_usec = (ms % 1000) * 1000};
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
      return system_error_text(errno);
    }
    return std::nullopt;
  }

  // Appends what one read gives to `buf`.
  Read read_some(std::string& buf) {
    char chunk[8192];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buf.append(chunk, static_cast<size_t>(n));
        return Read::data;
      }
      if (n == 0) return Read::eof;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Read::timeout;
      return Read::error;
    }
  }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  explicit LoopbackSocket(int fd) : fd_(fd) {}
  int fd_;
};

bool is_hex32(const std::string* s) {
  if (s == nullptr || s->size() != 32) return false;
  for (char c : *s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::optional<uint64_t> seq_of(const Json& message) {
  const Json* seq = member(message, "seq");
  return seq ? as_u64(*seq) : std::nullopt;
}

// Whether a capture is of another room than the wanted one; never without a wanted room.
bool room_mismatch_of(const Json& capture, const std::optional<std::string>& wanted) {
  if (!wanted) return false;
  auto key = room_key_of_capture(capture);
  return !key || *key != *wanted;
}

enum class Outcome { ended, not_counted, counted, fatal };

struct ConnectionEnd {
  Outcome outcome;
  std::string text;
};

bool stopped(const BridgeClientSettings& s) { return s.stop->load(); }

// Sleeps up to `secs`, waking early when the stop flag is raised.
void pause(const BridgeClientSettings& s, double secs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(to_ms(secs));
  while (!stopped(s)) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
  }
}

// Where delivery starts on this connection.
Json from_of(const BridgeStatus& st, bool live_only, bool first_connection) {
  if (!st.session.empty()) {
    Json from = Json::object();
    from["session"] = st.session;
    from["after_seq"] = st.last_seq;
    return from;
  }
  return (live_only && first_connection) ? Json("now") : Json("session_start");
}

Json hello_message(const std::string& client_nonce, const std::string& proof, const std::string& client_version,
                   const Json& from) {
  Json hello = Json::object();
  hello["t"] = "hello";
  hello["v"] = kBridgeProtocol;
  hello["cn"] = client_nonce;
  hello["proof"] = proof;
  hello["client"] = "qingwu";
  hello["client_version"] = client_version;
  hello["from"] = from;
  return hello;
}

// One connection from the connect to its end.
ConnectionEnd run_connection(const BridgeClientSettings& s, const BridgeFile& file, const Json& from) {
  const BridgeTimers& tm = s.timers;
  auto socket = LoopbackSocket::connect(file.port, tm.connect_timeout);
  if (!socket) return {Outcome::not_counted, {}};
  if (auto err = socket->set_timeouts(tm.read_timeout)) return {Outcome::counted, *err};

  // The limits run on the steady clock: a wall clock stepped back or fixed would stretch or disable them.
  const double connected_at = steady_secs();
  double last_message_at = connected_at;
  bool welcomed = false;
  bool challenged = false;
  std::string server_nonce;
  std::string client_nonce;
  BridgeLineReader reader;
  auto broken = [&]() -> ConnectionEnd {
    return welcomed ? ConnectionEnd{Outcome::ended, {}} : ConnectionEnd{Outcome::counted, kBrokenText};
  };

  for (;;) {
    // Checked after every read and every line, so a peer that trickles bytes cannot hold a deadline off.
    const double now = steady_secs();
    if (welcomed && now - last_message_at > tm.silence_limit) return {Outcome::ended, {}};
    if (!welcomed && now - connected_at > tm.handshake_limit) {
      return {Outcome::counted, challenged ? kNoWelcomeText : kNoChallengeText};
    }
    if (stopped(s)) return {Outcome::ended, {}};

    auto line = reader.take_line();
    if (line && line->size() > kBridgeMaxLine && welcomed) line = std::string();  // skipped whole
    if (!line) {
      if (reader.overlong()) {
        if (!welcomed) return broken();
        reader.skip_line();
      }
      switch (socket->read_some(reader.buffer())) {
        case LoopbackSocket::Read::data:
        case LoopbackSocket::Read::timeout:
          continue;
        case LoopbackSocket::Read::eof:
          return welcomed ? ConnectionEnd{Outcome::ended, {}} : ConnectionEnd{Outcome::counted, kClosedText};
        case LoopbackSocket::Read::error:
          return broken();
      }
    }
    std::optional<Json> read = bridge_line_message(*line);
    line.reset();
    if (!read) return broken();
    Json message = std::move(*read);

    if (welcomed) {
      last_message_at = steady_secs();
      handle_bridge_message(message, s.wanted_room_key, *s.status, s.sink);
      continue;
    }

    const std::string* type = get_str(message, "t");
    if (type != nullptr && *type == "challenge" && !challenged) {
      const std::string* sn = get_str(message, "sn");
      if (!is_hex32(sn) || !is_bridge_protocol(member(message, "v"))) return {Outcome::fatal, kVersionText};
      challenged = true;
      server_nonce = *sn;
      client_nonce = make_client_nonce();
      Json hello = hello_message(client_nonce, client_proof(file.nonce, server_nonce, client_nonce),
                                 s.client_version, from);
      if (!socket->write_all(to_text(hello) + "\n")) return {Outcome::counted, kBrokenText};
      continue;
    }
    if (type != nullptr && *type == "welcome" && challenged) {
      if (!is_bridge_protocol(member(message, "v"))) return {Outcome::fatal, kVersionText};
      const std::string* proof = get_str(message, "proof");
      if (!equal_constant_time(proof ? *proof : std::string_view(),
                               server_proof(file.nonce, client_nonce, server_nonce))) {
        return {Outcome::fatal, kProofText};
      }
      handle_bridge_message(message, s.wanted_room_key, *s.status, s.sink);
      welcomed = true;
      last_message_at = steady_secs();
      continue;
    }
    if (type != nullptr && *type == "error") {
      std::string reason = str_or(message, "reason");
      if (reason == "upgrade_required") return {Outcome::fatal, kVersionText};
      return {Outcome::counted, "握手被云雀台拒绝（" + take_code_points(reason, kMaxReasonChars) + "）"};
    }
    return {Outcome::fatal, kVersionText};
  }
}

}  // namespace

void BridgeLineReader::skip_line() {
  buf_.clear();
  scanned_ = 0;
  skipping_ = true;
}

std::optional<std::string> BridgeLineReader::take_line() {
  size_t nl = buf_.find('\n', scanned_);
  if (skipping_) {
    if (nl == std::string::npos) {
      buf_.clear();
      scanned_ = 0;
      return std::nullopt;
    }
    buf_.erase(0, nl + 1);
    scanned_ = 0;
    skipping_ = false;
    return std::string();
  }
  if (nl == std::string::npos) {
    scanned_ = buf_.size();
    return std::nullopt;
  }
  std::string line = buf_.substr(0, nl);
  buf_.erase(0, nl + 1);
  scanned_ = 0;
  return line;
}

std::optional<Json> bridge_line_message(std::string_view line) {
  if (line.size() > kBridgeMaxLine || !is_valid_utf8(line)) return std::nullopt;
  auto parsed = parse_json(trim_ws(line));
  return parsed ? std::move(*parsed) : Json();
}

SharedBridgeStatus new_bridge_status() { return std::make_shared<Guarded<BridgeStatus>>(); }

BridgeStatus snapshot_bridge_status(const SharedBridgeStatus& status) {
  if (!status) return {};
  auto guard = status->lock("");
  if (!guard) return {};
  return guard->get();
}

namespace {

// The item's fingerprint with the time 云雀台 gave it, not the one it got here: an item without a time of
// its own is told by what it is, whenever it is delivered again.
void set_delivered_key(CaptureItem& item, const Json& message) {
  double& ts = std::visit([](auto& v) -> double& { return v.ts; }, item);
  const double given = ts;
  if (!get_f64(message, "ts")) ts = std::numeric_limits<double>::quiet_NaN();
  const uint64_t key = item_fingerprint(item);
  ts = given;
  origin_of(item).key = key == 0 ? 1 : key;
}

}  // namespace

void handle_bridge_message(const Json& message, const std::optional<std::string>& wanted_room_key,
                           Guarded<BridgeStatus>& status, const EventSink& sink) {
  const double now = now_unix_secs();
  const std::optional<uint64_t> seq = seq_of(message);
  const std::string* type = get_str(message, "t");
  const std::string t = type ? *type : std::string();

  // Everything that needs no status is worked out before the lock is taken.
  std::optional<CaptureItem> item;
  if (t == "item") {
    if (auto e = parse_bridge_item(message)) item = std::move(*e);
  } else if (t == "money") {
    if (auto m = parse_bridge_money(message)) item = std::move(*m);
  }
  if (item) set_delivered_key(*item, message);
  Json capture;
  bool mismatch = false;
  if (t == "status" || t == "welcome") {
    capture = member_or_null(message, "capture");
    mismatch = room_mismatch_of(capture, wanted_room_key);
  }

  auto guard = status.lock("");
  if (!guard) return;
  BridgeStatus& st = guard->get();
  st.last_message_at = now;

  if (t == "item" || t == "money") {
    const std::string* session = get_str(message, "session");
    if (session != nullptr && *session != st.session) return;
    if (st.room_mismatch) return;
    if (seq) {
      if (*seq <= st.last_seq) return;
      st.last_seq = *seq;
    }
    st.last_item_at = now;
    if (!item) return;
    ItemOrigin& origin = origin_of(*item);
    origin.session = fnv1a64(st.session);
    if (seq) {
      origin.seq = *seq;
      origin.has_seq = true;
    }
    if (std::holds_alternative<MoneyItem>(*item)) {
      ++st.money;
    } else if (auto kind = std::get<CaptureEvent>(*item).kind; kind == event_kind::chat) {
      ++st.chat;
    } else if (kind == event_kind::member) {
      ++st.member;
    }
    guard->release();
    if (sink) sink(std::move(*item));
  } else if (t == "ended") {
    const std::string* session = get_str(message, "session");
    if (session != nullptr && *session != st.session) return;
    st.end_reason = str_or(message, "reason", "stopped");
    if (st.capture.is_object()) {
      st.capture["running"] = false;
    } else {
      st.capture = Json::object({{"running", false}});
    }
  } else if (t == "status") {
    st.capture = std::move(capture);
    st.room_mismatch = mismatch;
  } else if (t == "welcome") {
    std::string session = str_or(capture, "session");
    if (session != st.session) st.last_seq = 0;
    st.session = std::move(session);
    st.capture = std::move(capture);
    st.end_reason.reset();
    st.connected = true;
    st.welcomed = true;
    st.waiting_since.reset();
    st.backlog_truncated = get_bool(message, "backlog_truncated") == true;
    st.room_mismatch = mismatch;
  }
}

void bridge_client_loop(const BridgeClientSettings& s) {
  const BridgeTimers& tm = s.timers;
  // With a broken status lock nothing the client does could be seen or delivered: it ends.
  auto with_status = [&](auto&& f) {
    auto guard = s.status->lock("");
    if (!guard) return false;
    f(guard->get());
    return true;
  };
  if (!with_status([](BridgeStatus& st) { st.waiting_since = now_unix_secs(); })) return;
  // The wait measured on the steady clock; waiting_since is the wall-clock time of its start, for showing.
  double wait_began = steady_secs();
  if (stopped(s)) return;
  int failures = 0;
  bool first_connection = true;
  std::string failure_text;

  for (;;) {
    std::optional<BridgeFile> file;
    for (;;) {
      const double now = steady_secs();
      bool waiting = false;
      if (!with_status([&](BridgeStatus& st) { waiting = st.waiting_since.has_value(); })) return;
      if (waiting && now - wait_began > s.wait_limit) {
        with_status([](BridgeStatus& st) { st.gave_up = true; });
        return;
      }
      // Re-read before every connection: 云雀台 may have restarted with a new port and nonce.
      file = read_bridge_file(s.file, tm.file_max_age);
      if (file) break;
      pause(s, tm.retry_pause);
      if (stopped(s)) return;
    }

    Json from;
    if (!with_status([&](BridgeStatus& st) { from = from_of(st, s.live_only, first_connection); })) return;
    ConnectionEnd end = run_connection(s, *file, from);
    switch (end.outcome) {
      case Outcome::ended:
        failures = 0;
        first_connection = false;
        break;
      case Outcome::not_counted:
        break;
      case Outcome::counted:
        ++failures;
        failure_text = std::move(end.text);
        break;
      case Outcome::fatal:
        failures = kMaxFailures;
        failure_text = std::move(end.text);
        break;
    }
    bool wait_begins = false;
    if (!with_status([&](BridgeStatus& st) {
          st.connected = false;
          if (!st.waiting_since) {
            st.waiting_since = now_unix_secs();
            wait_begins = true;
          }
        })) {
      return;
    }
    if (wait_begins) wait_began = steady_secs();
    if (failures >= kMaxFailures) {
      with_status([&](BridgeStatus& st) { st.error = failure_text; });
      return;
    }
    if (!stopped(s)) pause(s, tm.retry_pause);
    if (stopped(s)) return;
  }
}

BridgeHandle::~BridgeHandle() {
  if (stop) stop->store(true);
  if (thread.joinable()) thread.detach();
}

bool BridgeHandle::ended() const { return !thread.joinable() || !done || done->load(); }

std::unique_ptr<BridgeHandle> start_bridge_thread(BridgeClientSettings settings) {
  auto handle = std::make_unique<BridgeHandle>();
  if (!settings.status) settings.status = new_bridge_status();
  if (!settings.stop) settings.stop = std::make_shared<std::atomic<bool>>(false);
  handle->status = settings.status;
  handle->stop = settings.stop;
  handle->done = std::make_shared<std::atomic<bool>>(false);
  try {
    handle->thread = std::thread([settings = std::move(settings), done = handle->done]() {
      pthread_setname_np(pthread_self(), "qw-yqt");
      try {
        bridge_client_loop(settings);
      } catch (...) {
        // Nothing may escape a thread; the client simply ends, as after a failure.
      }
      done->store(true);
    });
  } catch (const std::system_error& e) {
    // A client that never runs would keep its status initial forever and the controller would wait on it;
    // the error makes the controller fall back as after a failed client.
    if (auto status = handle->status->lock("")) (*status)->error = std::string("云雀台连接线程起不来：") + e.what();
    handle->done->store(true);
  }
  return handle;
}

void drop_bridge_handle(std::unique_ptr<BridgeHandle> handle) {
  if (!handle) return;
  if (handle->stop) handle->stop->store(true);
  if (handle->thread.joinable()) handle->thread.join();
  if (handle->stop) handle->stop->store(true);
}

void drop_bridge_handle_slot(std::unique_ptr<BridgeHandle> handle) {
  // The destructor raises the flag and detaches.
  handle.reset();
}

}  // namespace qw::danmu
