// The comment bridge client: how it applies messages to its status, and the whole client thread against
// our loopback stand-in of 云雀台, with its handshake failures, reconnections and resumption.
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/test_helpers.h"
#include "danmu/bridge_peer.h"
#include "qw-core/clock.h"
#include "qw-danmu/bridge.h"
#include "qw-danmu/bridge_client.h"
#include "qw-danmu/rules_store.h"

using namespace qw;
using namespace qw::danmu;
using qw::test::BridgePeer;
using qw::test::J;
using qw::test::PeerConn;

namespace {

// What a sink received.
struct Sunk {
  // In the client tests the sink runs on the client thread while the test thread polls texts(), so
  // both take this lock.
  std::mutex mu;
  std::vector<CaptureItem> items;

  EventSink sink() {
    // The sink keeps a bare pointer to this object, so the Sunk must outlive every client thread
    // that was given it.
    return [this](CaptureItem item) {
      std::lock_guard lock(mu);
      items.push_back(std::move(item));
    };
  }
  // The texts of the events and the nicks of the money items, in order.
  std::vector<std::string> texts() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const CaptureItem& i : items) {
      // Money items get a prefix so that one list shows both the type and the order of what
      // arrived.
      out.push_back(std::holds_alternative<CaptureEvent>(i) ? std::get<CaptureEvent>(i).text
                                                           : "money:" + std::get<MoneyItem>(i).nick);
    }
    return out;
  }
};

Json chat(std::optional<uint64_t> seq, const std::string& text, const char* kind = "chat") {
  Json m = Json::object({{"t", "item"}});
  // Without a value the member is left out altogether, which is how a message without a sequence
  // number looks on the wire.
  if (seq) m["seq"] = *seq;
  m["kind"] = kind;
  m["nick"] = "甲";
  m["text"] = text;
  m["ts"] = 1700000000.5;
  return m;
}

using Strings = std::vector<std::string>;

// ---- handle_bridge_message on its own ----

class BridgeMessage : public ::testing::Test {
 protected:
  // With no wanted room, the default, the room check is off and items of any room are taken.
  void apply(const Json& m, std::optional<std::string> wanted = std::nullopt) {
    handle_bridge_message(m, wanted, status_, sunk_.sink());
  }
  BridgeStatus st() {
    // A broken lock gives no guard; the default status then stands in for it, so a test sees zeros
    // and does not crash.
    auto g = status_.lock("");
    return g ? g->get() : BridgeStatus{};
  }
  Json welcome(const std::string& session) {
    return Json::object({{"t", "welcome"}, {"v", 2}, {"capture", BridgePeer::capture(session)}});
  }
  Guarded<BridgeStatus> status_;
  Sunk sunk_;
};

}  // namespace

TEST_F(BridgeMessage, SequenceSessionAndCounters) {
  apply(welcome("S1"));
  // Only a seq above the last one passes: 5 is taken, the second 5 and the 4 are dropped, 6 is
  // taken. That makes two chats and last_seq 6.
  for (uint64_t seq : {5, 5, 4, 6}) apply(chat(seq, "t" + std::to_string(seq)));
  EXPECT_EQ(st().chat, 2u);
  EXPECT_EQ(st().last_seq, 6u);
  // Items without a seq cannot be recognised as repeats, so both are delivered and last_seq stays
  // at 6.
  apply(chat(std::nullopt, "no seq"));
  apply(chat(std::nullopt, "no seq again"));
  apply(J(R"({"t":"item","seq":-3,"kind":"chat","text":"negative seq is no seq"})"));
  // Zero, unlike -3, is a real sequence number; it is not above 6, so the item is dropped as a
  // repeat.
  apply(J(R"({"t":"item","seq":0,"kind":"chat","text":"seq 0"})"));
  // An item that names a session other than the welcomed one is dropped, while the next one names
  // S1 and passes.
  apply(J(R"({"t":"item","session":"S9","kind":"chat","text":"other session"})"));
  apply(J(R"({"t":"item","session":"S1","seq":7,"kind":"member","text":"member"})"));
  apply(J(R"({"t":"item","seq":8,"kind":"social","text":"social"})"));
  // This item and the money message without a nick or an amount reach no sink, yet they take 9 and
  // 11.
  apply(J(R"({"t":"item","seq":9,"kind":"gift","text":"not converted"})"));
  apply(J(R"({"t":"money","seq":10,"nick":"乙","yuan":5})"));
  apply(J(R"({"t":"money","seq":11})"));
  EXPECT_EQ(sunk_.texts(), (Strings{"t5", "t6", "no seq", "no seq again", "negative seq is no seq", "member", "social",
                                    "money:乙"}));
  BridgeStatus s = st();
  // Five chats: t5, t6, the two without a seq and the one with a negative seq. The social item was
  // delivered but raises none of the three counters checked here.
  EXPECT_EQ(s.chat, 5u);
  EXPECT_EQ(s.member, 1u);
  EXPECT_EQ(s.money, 1u);
  EXPECT_EQ(s.last_seq, 11u);  // a message that does not convert still uses up its seq
  EXPECT_GT(s.last_item_at, 0);

  // The same session again keeps the seq; a new one starts it over.
  apply(welcome("S1"));
  // last_seq is still 11 after the second welcome of S1, so 11 is a repeat. Under S2 the count
  // starts over and 1 passes; without that reset a new session would stay silent until it passed
  // the old number.
  apply(chat(11, "repeat"));
  apply(welcome("S2"));
  apply(chat(1, "new session"));
  EXPECT_EQ(sunk_.texts().back(), "new session");
  EXPECT_EQ(st().session, "S2");
  EXPECT_EQ(st().last_seq, 1u);
}

TEST_F(BridgeMessage, WelcomeStatusAndEnded) {
  // The key joins the platform and the room address without its scheme, so it can be compared with
  // the platform and room_url of a capture.
  const std::optional<std::string> wanted = "douyin|live.example/123";
  {
    auto g = status_.lock("");
    // Both fields are filled beforehand so that the checks below show the welcome clearing them.
    g->get().waiting_since = 5;
    g->get().end_reason = "old";
  }
  Json w = welcome("S1");
  // Only the room number differs from the wanted one. The welcome still counts as connected and
  // welcomed, with room_mismatch set beside it.
  w["capture"]["room_url"] = "https://live.example/999";
  w["backlog_truncated"] = true;
  apply(w, wanted);
  BridgeStatus s = st();
  EXPECT_TRUE(s.connected);
  EXPECT_TRUE(s.welcomed);
  EXPECT_FALSE(s.waiting_since);
  EXPECT_FALSE(s.end_reason);
  EXPECT_TRUE(s.backlog_truncated);
  EXPECT_TRUE(s.room_mismatch);
  EXPECT_EQ(s.capture, w["capture"]);

  // Items of another room are ignored, even those that would count.
  apply(chat(1, "other room"), wanted);
  EXPECT_TRUE(sunk_.texts().empty());

  Json capture = BridgePeer::capture("S1");
  capture["parse_broken"] = true;
  capture["channel_alive"] = false;
  // A status message replaces the whole capture and judges the room again, so a mismatch can end
  // without a new welcome.
  apply(Json::object({{"t", "status"}, {"capture", capture}}), wanted);
  EXPECT_FALSE(st().room_mismatch);
  EXPECT_EQ(st().capture, capture);
  // Seq 1 was already sent while the room was wrong, and it passes now: an ignored item of another
  // room does not use up its seq.
  apply(chat(1, "right room"), wanted);
  EXPECT_EQ(sunk_.texts(), Strings{"right room"});
  // A status without a capture stores null, and with a wanted room that counts as a mismatch.
  apply(J(R"({"t":"status"})"), wanted);
  EXPECT_TRUE(st().room_mismatch);
  EXPECT_TRUE(st().capture.is_null());
  apply(J(R"({"t":"status","capture":{"platform":"kuaishou","room_url":"x"}})"));
  EXPECT_FALSE(st().room_mismatch);  // without a wanted room nothing mismatches

  // S7 is not the current session, so this end is ignored. The next message names S1 and has no
  // reason, which is recorded as "stopped".
  apply(J(R"({"t":"ended","session":"S7","reason":"x"})"));
  EXPECT_FALSE(st().end_reason);
  apply(J(R"({"t":"ended","session":"S1"})"));
  EXPECT_EQ(st().end_reason, "stopped");
  // Ending keeps the last known capture and only sets running to false in it.
  EXPECT_EQ(st().capture, J(R"({"platform":"kuaishou","room_url":"x","running":false})"));
  // A capture that is not an object has nothing to keep, so the end that follows leaves an object
  // with running alone. That end names no session and is taken as the current one's.
  apply(J(R"({"t":"status","capture":7})"));
  apply(J(R"({"t":"ended","reason":"主播下播"})"));
  EXPECT_EQ(st().end_reason, "主播下播");
  EXPECT_EQ(st().capture, J(R"({"running":false})"));

  // Anything else only counts as traffic.
  {
    auto g = status_.lock("");
    // Zeroed so that the check below proves that these messages set it, and not an earlier one.
    g->get().last_message_at = 0;
  }
  const BridgeStatus before = st();
  apply(J("null"));
  apply(J(R"({"t":"error","reason":"busy"})"));
  apply(J(R"({"t":5})"));
  s = st();
  EXPECT_GT(s.last_message_at, 0);
  s.last_message_at = 0;
  EXPECT_EQ(s.capture, before.capture);
  EXPECT_EQ(s.end_reason, before.end_reason);
}

TEST_F(BridgeMessage, BrokenLockIgnoresMessagesAndSnapshotsInitialValues) {
  auto shared = new_bridge_status();
  {
    auto g = shared->lock("");
    g->get().chat = 9;
  }
  EXPECT_EQ(snapshot_bridge_status(shared).chat, 9u);
  try {
    auto g = shared->lock("");
    // Leaving the scope by an exception while the guard is held is what breaks the lock.
    throw 1;
  } catch (int) {
  }
  ASSERT_TRUE(shared->broken());
  // With a broken lock the item must not reach the sink either, since its seq and counters could
  // not be recorded.
  handle_bridge_message(chat(1, "lost"), std::nullopt, *shared, sunk_.sink());
  EXPECT_TRUE(sunk_.texts().empty());
  BridgeStatus s = snapshot_bridge_status(shared);
  // The snapshot gives fresh initial values, not the 9 stored before the lock broke.
  EXPECT_EQ(s.chat, 0u);
  EXPECT_TRUE(s.capture.is_null());
  EXPECT_FALSE(s.waiting_since);
}

// ---- the client thread against the stand-in peer ----

namespace {

class BridgeClient : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_platform_rules_for_tests();
    dir_ = test::make_temp_dir("qw-bridge");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    // The client goes first, because its thread uses the bridge file in this directory. The handle
    // may be empty here, in tests that never set it or have already dropped it.
    drop_bridge_handle(std::move(handle_));
    std::filesystem::remove_all(dir_);
  }

  BridgeClientSettings settings(bool live_only = false) {
    // Each call makes its own status and stop flag, so clients started one after another in a test
    // share only the sink. The timers are short to keep failures quick: a handshake or a silent
    // connection is given up after 0.4 seconds, and a retry follows 0.05 seconds later.
    return BridgeClientSettings{
        .file = BridgePeer::file_under(dir_),
        .client_version = "0.1.4",
        .wanted_room_key = std::nullopt,
        .status = new_bridge_status(),
        .stop = std::make_shared<std::atomic<bool>>(false),
        .sink = sunk_.sink(),
        .wait_limit = 5,
        .live_only = live_only,
        .timers = {.file_max_age = 20,
                   .retry_pause = 0.05,
                   .connect_timeout = 1,
                   .read_timeout = 0.05,
                   .handshake_limit = 0.4,
                   .silence_limit = 0.4},
    };
  }
  void start(BridgeClientSettings s) { handle_ = start_bridge_thread(std::move(s)); }
  void start() { start(settings()); }

  template <class Pred>
  static bool eventually(Pred pred, double secs = 8) {
    // The client works on its own thread, so tests poll for a result every 10 ms instead of
    // sleeping for a fixed time. The steady clock keeps this deadline independent of the test
    // clock that one test sets.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(secs * 1000));
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  bool ends() {
    return eventually([&] { return handle_->ended(); });
  }
  // Reads through the handle, so it must be called before the handle is dropped.
  BridgeStatus status() { return snapshot_bridge_status(handle_->status); }

  std::filesystem::path dir_;
  Sunk sunk_;
  std::unique_ptr<BridgeHandle> handle_;
};

}  // namespace

TEST_F(BridgeClient, DeliversByStepAndResumesAfterReconnecting) {
  // The script runs once per connection, with n counting from 1. When it returns the connection
  // closes, and that is what makes the client come back for the next n.
  BridgePeer peer(dir_, [](PeerConn& c, int n) {
    if (n == 1) {
      c.handshake(BridgePeer::capture("S1"));
      // The text shows the seq: 5 gives c, 4 gives b and 6 gives d. Only c and d may arrive.
      for (uint64_t seq : {5, 5, 4, 6}) c.send(chat(seq, std::string(1, static_cast<char>('a' + seq - 3))));
      c.send(chat(std::nullopt, "no seq"));
      c.send(J(R"({"t":"money","seq":7,"nick":"乙","gift":"花","count":2,"yuan":2.0})"));
      c.send(J(R"({"t":"ping"})"));
    } else if (n == 2) {
      c.handshake(BridgePeer::capture("S2"));
      c.send(chat(1, "new session"));
      // Holds the second connection open, so that `connected` is still true when the status is
      // read.
      c.wait_for_close(5);
    }
  });
  start();
  ASSERT_TRUE(eventually([&] { return sunk_.texts().size() == 5; })) << sunk_.texts().size();
  EXPECT_EQ(sunk_.texts(), (Strings{"c", "d", "no seq", "money:乙", "new session"}));
  BridgeStatus s = status();
  // Counters run on across sessions: c, d, "no seq" and "new session" make four, although the seq
  // started over with S2.
  EXPECT_EQ(s.chat, 4u);
  EXPECT_EQ(s.money, 1u);
  EXPECT_EQ(s.session, "S2");
  EXPECT_TRUE(s.connected);
  EXPECT_FALSE(s.error);

  auto hellos = peer.hellos();
  ASSERT_EQ(hellos.size(), 2u);
  EXPECT_EQ(peer.proofs_ok(), (std::vector<bool>{true, true}));
  Strings members;
  for (auto it = hellos[0].begin(); it != hellos[0].end(); ++it) members.push_back(it.key());
  // The members are compared in the order they were sent, so reordering the hello fails here too.
  EXPECT_EQ(members, (Strings{"t", "v", "cn", "proof", "client", "client_version", "from"}));
  EXPECT_EQ(hellos[0]["client"], "qingwu");
  EXPECT_EQ(hellos[0]["client_version"], "0.1.4");
  EXPECT_EQ(hellos[0]["from"], "session_start");
  // The resume point is the last seq seen on the first connection, the money message's 7, and not
  // the last chat's 6.
  EXPECT_EQ(hellos[1]["from"], J(R"({"session":"S1","after_seq":7})"));
  // Each hello needs a fresh cn, even towards the same peer.
  EXPECT_NE(hellos[0]["cn"], hellos[1]["cn"]);
}

TEST_F(BridgeClient, LiveOnlyAsksForNowFirst) {
  BridgePeer peer(dir_, [](PeerConn& c, int n) {
    if (n == 1) {
      c.handshake(BridgePeer::capture("S1"));
      for (uint64_t seq : {1, 2, 3}) c.send(chat(seq, std::to_string(seq)));
      c.wait(0.1);
    } else {
      // The hello answers the challenge, so this is enough to record it; no welcome is needed.
      c.challenge();
      c.wait_for_close(5);
    }
  });
  start(settings(true));
  ASSERT_TRUE(eventually([&] { return peer.hellos().size() == 2; }));
  auto hellos = peer.hellos();
  EXPECT_EQ(hellos[0]["from"], "now");
  // Live-only shapes just the first hello. Once a session is known the client resumes after seq 3
  // and misses nothing in between.
  EXPECT_EQ(hellos[1]["from"], J(R"({"session":"S1","after_seq":3})"));
}

TEST_F(BridgeClient, HandshakeFailures) {
  using Script = BridgePeer::Script;
  const std::string fatal = "云雀台的广播版本对不上";
  struct Case {
    const char* what;
    Script script;
    std::string error;
    // How often the client connects before it ends. Failures that may pass are tried three times;
    // a peer that speaks another version or fails its proof ends the client after one.
    int connections;
  } cases[] = {
      {"busy", [](PeerConn& c, int) { c.challenge(), c.send(J(R"({"t":"error","reason":"busy"})")); },
       "握手被云雀台拒绝（busy）", 3},
      {"reason not a text", [](PeerConn& c, int) { c.send(J(R"({"t":"error","reason":5})")); }, "握手被云雀台拒绝（）", 3},
      {"upgrade required", [](PeerConn& c, int) { c.send(J(R"({"t":"error","reason":"upgrade_required"})")); },
       fatal, 1},
      {"wrong proof",
       [](PeerConn& c, int) {
         c.challenge();
         c.welcome(BridgePeer::capture(), false, std::string(64, '0'));
         c.wait_for_close(2);
       },
       "云雀台验证没通过（版本对不上，或不是真的云雀台）", 1},
      {"silence before the challenge", [](PeerConn& c, int) { c.wait_for_close(3); },
       "云雀台没发握手（多半是版本对不上）", 3},
      {"a trickle without a line end",
       [](PeerConn& c, int) {
         // Up to 100 bytes at 0.02 second intervals would last 2 seconds, well past the 0.4 second
         // limit. Bytes that keep coming therefore must not extend the handshake; send_raw
         // returning false ends the loop once the client has closed.
         for (int i = 0; i < 100 && c.send_raw("{"); ++i) c.wait(0.02);
       },
       "云雀台没发握手（多半是版本对不上）", 3},
      {"silence after the challenge", [](PeerConn& c, int) { c.challenge(), c.wait_for_close(3); }, "云雀台没回握手", 3},
      {"closed before the welcome", [](PeerConn& c, int) { c.challenge(); }, "握手被云雀台拒绝（版本对不上、验证没过或连接满了）",
       3},
      {"closed at once", [](PeerConn&, int) {}, "握手被云雀台拒绝（版本对不上、验证没过或连接满了）", 3},
      {"invalid UTF-8", [](PeerConn& c, int) { c.send_raw("{\"t\":\"challenge\xff\"}\n"), c.wait_for_close(2); },
       "握手时连接断了", 3},
      {"a line over the cap",
       [](PeerConn& c, int) {
         std::string chunk(64 * 1024, 'x');
         // Up to 20 chunks of 64 KiB, 1.25 MiB without a line end. Before the welcome such a line
         // breaks the connection, while after it the line is skipped.
         for (int i = 0; i < 20 && c.send_raw(chunk); ++i) {
         }
         c.wait_for_close(2);
       },
       "握手时连接断了", 3},
      {"welcome of version 3",
       [](PeerConn& c, int) {
         c.challenge();
         c.send(J(R"({"t":"welcome","v":3,"capture":{}})"));
         c.wait_for_close(2);
       },
       fatal, 1},
      {"a second challenge", [](PeerConn& c, int) { c.challenge(), c.challenge(), c.wait_for_close(2); }, fatal, 1},
      {"welcome before the challenge",
       [](PeerConn& c, int) { c.send(J(R"({"t":"welcome","v":2,"proof":""})")), c.wait_for_close(2); }, fatal, 1},
      {"a blank line", [](PeerConn& c, int) { c.send_raw(" \r\n"), c.wait_for_close(2); }, fatal, 1},
      {"invalid JSON", [](PeerConn& c, int) { c.send_raw("{\"t\":\n"), c.wait_for_close(2); }, fatal, 1},
      {"another message first", [](PeerConn& c, int) { c.send(J(R"({"t":"ping"})")), c.wait_for_close(2); }, fatal, 1},
      {"sn of 31 digits", [](PeerConn& c, int) { c.challenge(std::string(31, 'a')), c.wait_for_close(2); }, fatal, 1},
      {"sn not hex", [](PeerConn& c, int) { c.challenge(std::string(31, 'a') + "g"), c.wait_for_close(2); }, fatal, 1},
      {"challenge v 2.0",
       [](PeerConn& c, int) {
         // Written as raw text so that the number reaches the client as 2.0: the version must be
         // an integer, not merely equal to 2.
         c.send_raw("{\"t\":\"challenge\",\"v\":2.0,\"sn\":\"" + std::string(32, 'a') + "\"}\n");
         c.wait_for_close(2);
       },
       fatal, 1},
  };
  int i = 0;
  for (Case& c : cases) {
    // A directory per case gives each peer its own bridge file, so no client can find the peer of
    // an earlier case.
    std::filesystem::path dir = dir_ / std::to_string(++i);
    BridgePeer peer(dir, c.script);
    BridgeClientSettings s = settings();
    s.file = BridgePeer::file_under(dir);
    auto handle = start_bridge_thread(std::move(s));
    ASSERT_TRUE(eventually([&] { return handle->ended(); })) << c.what;
    BridgeStatus st = snapshot_bridge_status(handle->status);
    EXPECT_EQ(st.error, c.error) << c.what;
    // Ending with an error and giving up are separate outcomes: gave_up stays false when the
    // handshake itself failed.
    EXPECT_FALSE(st.gave_up) << c.what;
    EXPECT_FALSE(st.welcomed) << c.what;
    EXPECT_EQ(peer.connections(), c.connections) << c.what;
    drop_bridge_handle(std::move(handle));
  }
}

TEST_F(BridgeClient, GivesUpWithoutAReachablePeer) {
  // No file at all.
  BridgeClientSettings s = settings();
  s.wait_limit = 1.0;
  start(s);
  ASSERT_TRUE(ends());
  BridgeStatus st = status();
  // Never reaching a peer ends in gave_up without an error, which is how the two endings are told
  // apart.
  EXPECT_TRUE(st.gave_up);
  EXPECT_FALSE(st.error);
  drop_bridge_handle(std::move(handle_));

  // A fresh file whose port nobody listens on: refused connections are not failures.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 from the initialisation, so the system picks a free one and getsockname
  // reads it back. Closing the socket then leaves a port where connecting is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  BridgePeer::write_raw(BridgePeer::file_under(dir_), to_text(BridgePeer::file_doc(ntohs(addr.sin_port))));
  s = settings();
  s.wait_limit = 1.0;
  start(s);
  ASSERT_TRUE(ends());
  st = status();
  EXPECT_TRUE(st.gave_up);
  EXPECT_FALSE(st.error);
  drop_bridge_handle(std::move(handle_));

  // A stale file.
  BridgePeer peer(
      dir_, [](PeerConn& c, int) { c.handshake(BridgePeer::capture()); }, false);
  // Sixty seconds old against a file_max_age of 20: the client must not even try the port, so the
  // peer counts no connection although it would have answered.
  peer.write_file(Json::object({{"updated_at", now_unix_secs() - 60}}));
  s = settings();
  s.wait_limit = 0.5;
  start(s);
  ASSERT_TRUE(ends());
  EXPECT_TRUE(status().gave_up);
  EXPECT_EQ(peer.connections(), 0);
}

// The waits run on the steady clock: a wall clock held still (a fixed test clock, a clock set back) holds
// neither the wait for a welcome nor the handshake limit off.
TEST_F(BridgeClient, AWallClockHeldStillHoldsNoWaitOff) {
  set_test_clock(now_unix_secs());
  BridgePeer peer(dir_, [](PeerConn& c, int) { c.wait_for_close(5); });  // never challenges
  BridgeClientSettings s = settings();
  s.wait_limit = 1.5;
  start(s);
  ASSERT_TRUE(ends());
  // Three handshakes of 0.4 seconds and their pauses take a little over 1.2 seconds, close to the
  // wait limit of 1.5, so either ending may come first.
  EXPECT_TRUE(status().gave_up || status().error);
  EXPECT_GE(peer.connections(), 1);
  set_test_clock(std::nullopt);
}

TEST_F(BridgeClient, LongLinesAndSplitCharacters) {
  std::string long_text;
  while (long_text.size() < 100000) long_text += "弹幕";
  BridgePeer peer(dir_, [&](PeerConn& c, int n) {
    if (n > 1) return c.wait_for_close(5), void();
    c.handshake(BridgePeer::capture());
    c.send(chat(1, long_text));
    // One character in two reads.
    std::string line = to_text(chat(2, "分开")) + "\n";
    // find gives the first of the character's three bytes, so the cut after it leaves two bytes
    // for the second piece.
    size_t cut = line.find("分") + 1;
    c.send_raw(line.substr(0, cut));
    // Three times the read timeout of 0.05, so reads time out while a third of a character is
    // pending; those bytes must be kept and not judged as broken text.
    c.wait(0.15);
    c.send_raw(line.substr(cut));
    c.wait_for_close(5);
  });
  start();
  ASSERT_TRUE(eventually([&] { return sunk_.texts().size() == 2; }));
  // The line of over 100 KB was read whole (a part of it would not be JSON); its text is kept up to the
  // item's text limit, in whole three-byte characters.
  EXPECT_EQ(sunk_.texts(), (Strings{long_text.substr(0, kBridgeTextMaxBytes - kBridgeTextMaxBytes % 3), "分开"}));
}

// After the welcome a line over the cap is skipped whole, whether it comes in one piece or many, and the
// connection goes on; a peer that sends it again on every resume therefore never makes the client reconnect.
TEST_F(BridgeClient, ALineOverTheCapAfterTheWelcomeIsSkipped) {
  const std::string huge = "{\"t\":\"item\",\"text\":\"" + std::string(kBridgeMaxLine + 10, 'x') + "\"}\n";
  BridgePeer peer(dir_, [&](PeerConn& c, int n) {
    if (n > 1) return c.wait_for_close(5), void();
    c.handshake(BridgePeer::capture());
    c.send(chat(1, "before"));
    // The line arrives over many reads here, so the skipping has to carry on from one read to the
    // next until the line end.
    for (size_t at = 0; at < huge.size(); at += 64 * 1024) c.send_raw(huge.substr(at, 64 * 1024));
    c.send(chat(2, "after pieces"));
    // Here the end of the huge line and the whole next line are sent together: what follows the
    // line end must be kept and not thrown away with the rest.
    c.send_raw(huge + to_text(chat(3, "after one piece")) + "\n");
    c.wait_for_close(5);
  });
  // Time enough for a megabyte on a loaded machine before the silence limit.
  BridgeClientSettings s = settings();
  s.timers.silence_limit = 3;
  start(s);
  ASSERT_TRUE(eventually([&] { return sunk_.texts().size() == 3; })) << sunk_.texts().size();
  EXPECT_EQ(sunk_.texts(), (Strings{"before", "after pieces", "after one piece"}));
  // A single connection shows that the later texts came by skipping and not by resuming.
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_TRUE(status().connected);
}

TEST_F(BridgeClient, BrokenConnectionsAfterTheWelcomeReconnectWithoutCounting) {
  BridgePeer peer(dir_, [](PeerConn& c, int n) {
    c.handshake(BridgePeer::capture());
    if (n > 5) return c.wait_for_close(5), void();
    // The seq equals the connection number, which ties each delivered text and each resume point
    // to one connection.
    c.send(chat(n, std::to_string(n)));
    switch (n) {
      case 1:  // traffic of any kind keeps the connection; then silence ends it
        for (int i = 0; i < 10; ++i) {
          c.send_raw(i % 2 ? "not json\n" : "{\"t\":\"error\",\"reason\":\"x\"}\n");
          c.wait(0.1);
        }
        c.wait_for_close(5);
        break;
      case 2:  // bytes that never end a line
        for (int i = 0; i < 20 && c.send_raw(std::string(64 * 1024, 'x')); ++i) {
        }
        c.wait_for_close(5);
        break;
      case 3:
        c.send_raw("\xff\xfe\n");
        c.wait_for_close(5);
        break;
      default:  // closed by the peer
        break;
    }
  });
  start();
  ASSERT_TRUE(eventually([&] { return peer.hellos().size() == 6; }));
  EXPECT_EQ(sunk_.texts(), (Strings{"1", "2", "3", "4", "5"}));
  auto hellos = peer.hellos();
  // Hello i resumes after the chat of connection i: hellos[1] asks for what follows 1, and
  // hellos[5] for what follows 5.
  for (uint64_t i = 1; i < 6; ++i) EXPECT_EQ(hellos[i]["from"]["after_seq"], i);
  BridgeStatus st = status();
  // Five broken connections are more than the three failed handshakes that end a client, so breaks
  // after a welcome must not be counted with those.
  EXPECT_FALSE(st.error);
  EXPECT_FALSE(st.gave_up);
}

TEST_F(BridgeClient, EndedCaptureAndANewFileNonce) {
  // The script needs the peer that is being constructed with it. The pointer is set before
  // start(), and no client connects before that.
  BridgePeer* self = nullptr;
  BridgePeer peer(dir_, [&](PeerConn& c, int n) {
    c.handshake(BridgePeer::capture());
    if (n == 1) {
      c.send(J(R"({"t":"ended","session":"S1","reason":"主播下播"})"));
      // Written before the script returns and closes the connection, so the client finds the new
      // nonce when it reconnects. It must read the file again: the second proof is checked against
      // this nonce.
      self->write_file(J(R"({"nonce":"second nonce"})"));
      return;
    }
    c.wait_for_close(5);
  });
  self = &peer;
  start();
  ASSERT_TRUE(eventually([&] { return peer.hellos().size() == 2 && status().connected; }));
  EXPECT_EQ(peer.proofs_ok(), (std::vector<bool>{true, true}));
  // The next welcome clears the reason and takes the capture as it is.
  BridgeStatus st = status();
  // The end reason belonged to the first connection, and the running false set by the end is gone
  // from the capture as well.
  EXPECT_FALSE(st.end_reason);
  EXPECT_EQ(st.capture, BridgePeer::capture());
}

TEST_F(BridgeClient, StopAndHandlesWithoutThread) {
  BridgePeer peer(dir_, [](PeerConn& c, int) {
    c.handshake(BridgePeer::capture());
    c.wait_for_close(10);
  });
  start();
  ASSERT_TRUE(eventually([&] { return status().connected; }));
  EXPECT_FALSE(handle_->ended());
  // Copies of the shared flags, because the handle itself is gone after the drop.
  auto stop = handle_->stop;
  auto done = handle_->done;
  drop_bridge_handle(std::move(handle_));
  EXPECT_TRUE(stop->load());
  // Checked without polling: dropping the handle sets the stop flag and waits until the thread is
  // done.
  EXPECT_TRUE(done->load());

  // Released without waiting, the thread still ends by itself.
  start();
  ASSERT_TRUE(eventually([&] { return status().connected; }));
  done = handle_->done;
  drop_bridge_handle_slot(std::move(handle_));
  // The slot variant does not wait for the thread, so its end has to be polled for.
  EXPECT_TRUE(eventually([&] { return done->load(); }));

  BridgeHandle without_thread;
  // A handle without a thread counts as ended, so callers need no separate check for one that was
  // never started.
  EXPECT_TRUE(without_thread.ended());
}
