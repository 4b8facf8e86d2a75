// The live panel's danmu. methods through the dispatcher: start, stop, take-over, the question's answer,
// peek, status, show and hide, and the saved rooms.
#include "app/live_fixture.h"
#include "qw-app/live/rooms.h"

using namespace qw;
using namespace qw::test;

namespace {

using LiveMethods = LiveFixture;

// Loads the settings from the database on each call, so the checks see what was really stored and
// not what a reply claims. The database lock ends with the call, before the test sends its next
// command. If it cannot be taken, the result is an empty value and the comparison fails.
Json danmu_of(app::AppState& state) {
  auto db = app::lock_db(state);
  if (!db) return Json();
  return app::load_settings(db->get())["danmu"];
}

}  // namespace

TEST_F(LiveMethods, UnknownNamesAndAStartWithoutRoom) {
  open_live(R"({"yqt_mode":"auto"})");
  EXPECT_EQ(err("danmu.frobnicate"), "不认识的命令：danmu.frobnicate");
  // A known name with a letter added is refused too: names have to match as a whole.
  EXPECT_EQ(err("danmu.peekx"), "不认识的命令：danmu.peekx");
  // Blanks count as no address, and no room is saved to fall back on, so the start is refused
  // before the starter is called.
  EXPECT_EQ(err("danmu.start", J(R"({"url":"   "})")), "先在设置里填你的直播间地址");
  EXPECT_TRUE(fake_.started.empty());
  // Answering when nothing was asked, and hiding when no capture runs, are accepted without effect
  // on the reply.
  EXPECT_EQ(to_text(ok("danmu.answer")), R"({"ok":true})");
  EXPECT_EQ(to_text(ok("danmu.hide")), R"({"ok":true})");
}

TEST_F(LiveMethods, StartOwnCaptureThenShowHideAndStop) {
  open_live(R"({"yqt_mode":"auto","room":"https://live.example/123","platform":"douyin"})");
  // A blank address falls back to the saved room, here together with its saved platform.
  Json reply = ok("danmu.start", J(R"({"url":"  "})"));
  ASSERT_EQ(fake_.started.size(), 1u);
  EXPECT_EQ(fake_.started[0].config.room, kRoom);
  EXPECT_EQ(fake_.started[0].config.platform, "douyin");
  EXPECT_EQ(reply["status"]["source"], "own");
  EXPECT_EQ(reply["ask"], Json());
  EXPECT_TRUE(reply["session"].is_object());
  EXPECT_EQ(danmu_of(*state_)["rooms"][0]["key"], "douyin|live.example/123");
  ok("danmu.show");
  ok("danmu.hide");
  {
    std::lock_guard lock(fake_.started[0].shared->mu);
    EXPECT_EQ(fake_.started[0].shared->commands,
              (std::vector<danmu::WindowCommand>{danmu::WindowCommand::show, danmu::WindowCommand::hide}));
  }
  // Pushed right before the stop, so the item may still be queued when the stop arrives. It must
  // be counted all the same, which the chatters check below shows.
  fake_.push(danmu::make_capture_event(danmu::event_kind::chat, "甲", "hi", now_unix_secs()));
  const double before = now_unix_secs();
  EXPECT_EQ(to_text(ok("danmu.stop")), R"({"running":false})");
  EXPECT_EQ(stops(), 1);
  EXPECT_EQ(chatters(), R"({"甲":1})");
  // Seventeen digits carry a double over exactly. Cut to 15, an end of 1700000000.123412 would
  // read as 1700000000.12341 and could fall before the time taken above.
  EXPECT_GE(std::stod(scalar("SELECT printf('%.17g', \"end\") FROM sessions")), before);  // every digit
  EXPECT_EQ(ok("danmu.peek")["running"], false);

  // A start that cannot start the capture answers the starter's text.
  fake_.failure = "浏览器没起来";
  EXPECT_EQ(err("danmu.start", J(R"({"url":"https://live.example/123"})")), "浏览器没起来");
}

// Goes through the modes in turn. The fake starter is kept when the state is opened again, so its
// starts add up over the whole test.
TEST_F(LiveMethods, StartAsksWhetherToUseTheSiblingAndStoresTheChoice) {
  open_live(R"({"yqt_mode":"ask"})");
  serve([](PeerConn& c, int) {
    c.handshake(capture());
    c.wait_for_close(10);
  });
  EXPECT_EQ(to_text(ok("danmu.start", J(R"({"url":"https://live.example/123"})"))),
            R"({"ask":{"kind":"use_yqt","platform":"douyin","room_url":"https://live.example/123","logged_in":true}})");
  EXPECT_TRUE(fake_.started.empty());
  // The question is put without connecting: the room and the login state in it are known before
  // any connection is made.
  EXPECT_EQ(peer_->connections(), 0);

  Json reply = ok("danmu.start", J(R"({"url":"https://live.example/123","use":"own","remember":true})"));
  // Remembering "own" is stored as the mode "off", and remembering "yqt" further down as "auto".
  EXPECT_EQ(danmu_of(*state_)["yqt_mode"], "off");
  ASSERT_EQ(fake_.started.size(), 1u);
  EXPECT_EQ(fake_.started[0].config.room, kRoom);
  EXPECT_EQ(reply["status"]["source"], "own");

  open_live(R"({"yqt_mode":"ask"})");
  reply = ok("danmu.start", J(R"({"url":"https://live.example/123","use":"yqt","remember":true})"));
  EXPECT_EQ(danmu_of(*state_)["yqt_mode"], "auto");
  EXPECT_EQ(reply["status"]["source"], "yqt");
  EXPECT_EQ(notices().back(), "云雀台正在收这个直播间，青梧直接用它的，不再另开浏览器");
  // Still the one start from the "own" choice above, so following the sibling opened no capture.
  EXPECT_EQ(fake_.started.size(), 1u);
  // Another room is collected by the own capture.
  reply = ok("danmu.start", J(R"({"url":"https://live.example/999"})"));
  // The sibling collects room 123, so 999 cannot be had from it. This is the second own start.
  EXPECT_EQ(reply["status"]["source"], "own");

  // The source is decided by the mode the start read, before it stored the choice: with the sibling turned
  // off the own capture starts.
  open_live(R"({"yqt_mode":"off"})");
  reply = ok("danmu.start", J(R"({"url":"https://live.example/123","use":"yqt","remember":true})"));
  EXPECT_EQ(danmu_of(*state_)["yqt_mode"], "auto");
  // One start for "own", one for room 999 and this one make three. The stored mode is already
  // "auto" by now, but it did not decide this start.
  EXPECT_EQ(fake_.started.size(), 3u);
  EXPECT_EQ(fake_.started.back().config.room, kRoom);
  // Other notices may be present, so each is compared instead of expecting an empty list.
  for (const std::string& n : notices()) EXPECT_NE(n, "云雀台正在收这个直播间，青梧直接用它的，不再另开浏览器");
  // The status the start answers runs the hand-over tick, which under the stored mode may begin the overlap
  // follow beside the running own capture.
}

TEST_F(LiveMethods, PeekFollowsTheSiblingAndStopIsNotUndoneByTheNextTick) {
  open_live();
  follow_saved_room();
  // The tick already ran; a peek reports it.
  Json peek = ok("danmu.peek", J(R"({"after":0})"));
  EXPECT_EQ(peek["running"], true);
  EXPECT_EQ(peek["source"], "yqt");
  EXPECT_EQ(peek["ask"], Json());
  ASSERT_EQ(peek["notices"].size(), 1u);
  EXPECT_EQ(peek["notices"][0]["id"], 1);
  EXPECT_EQ(peek["notices"][0]["text"], kAutoFollow);
  EXPECT_TRUE(peek["notices"][0]["at"].is_number_float());
  EXPECT_EQ(peek["last_notice"], 1);

  const double before = now_unix_secs();
  EXPECT_EQ(to_text(ok("danmu.stop")), R"({"running":false})");
  EXPECT_GE(std::stod(scalar("SELECT printf('%.17g', \"end\") FROM sessions")), before);  // every digit
  peek = ok("danmu.peek");
  // The sibling still offers the same capture, yet this peek does not follow it again: a stop by
  // hand holds against the tick.
  EXPECT_EQ(peek["running"], false);
  EXPECT_EQ(peek["source"], "");
  // A new capture, S2 in place of the stopped one, ends that hold, and the next peek follows by
  // itself with the usual notice.
  peer_->write_file(Json::object({{"capture", capture("S2")}}));
  EXPECT_EQ(ok("danmu.peek")["running"], true);
  EXPECT_EQ(notices().back(), kAutoFollow);
}

TEST_F(LiveMethods, PeekGivesTheNoticesAfterTheGivenId) {
  open_live();
  with_live([](app::LiveController& c) {
    for (int i = 0; i < 7; ++i) app::push_notice(c, "n" + std::to_string(i + 1));
  });
  Json peek = ok("danmu.peek", J(R"({"after":5})"));
  // The given id itself is left out: after 5 come 6 and 7. last_notice is the newest id, from
  // which a caller can go on.
  ASSERT_EQ(peek["notices"].size(), 2u);
  EXPECT_EQ(peek["notices"][0]["id"], 6);
  EXPECT_EQ(peek["notices"][1]["id"], 7);
  EXPECT_EQ(peek["last_notice"], 7);
  // An id sent as text is not read as a number, so it sets no lower bound and all seven come back.
  EXPECT_EQ(ok("danmu.peek", J(R"({"after":"5"})"))["notices"].size(), 7u);
  EXPECT_EQ(ok("danmu.peek", J(R"({"after":7})"))["notices"].size(), 0u);
}

TEST_F(LiveMethods, AnswersToTheQuestion) {
  open_live(R"({"yqt_mode":"auto","rooms":[]})");
  // The same room, 999, goes into the handshake and into what serve() is given, so both tell the
  // same story. It is not among the saved rooms, which is what raises the question.
  serve([](PeerConn& c, int) {
    c.handshake(capture("S1", "https://live.example/999"));
    c.wait_for_close(10);
  }, capture("S1", "https://live.example/999"));
  Json status = ok("danmu.status");
  EXPECT_EQ(status["ask"]["kind"], "is_own_room");
  EXPECT_EQ(status["status"]["running"], false);
  // Only a real true means yes. The text "yes" counts as no, so the room is put on the not_mine
  // list and is not asked about again.
  EXPECT_EQ(to_text(ok("danmu.answer", J(R"({"yes":"yes"})"))), R"({"ok":true})");
  EXPECT_EQ(to_text(danmu_of(*state_)["not_mine"]), R"(["douyin|live.example/999"])");
  EXPECT_EQ(ok("danmu.peek")["ask"], Json());

  // Yes saves the room, and the answer's tick follows it at once.
  open_live(R"({"yqt_mode":"auto","rooms":[]})");
  // Opening with fresh settings drops the earlier no, so the same room raises the question once
  // more.
  EXPECT_EQ(ok("danmu.peek")["ask"]["room_key"], "douyin|live.example/999");
  ok("danmu.answer", J(R"({"yes":true})"));
  EXPECT_EQ(danmu_of(*state_)["rooms"][0]["key"], "douyin|live.example/999");
  Json peek = ok("danmu.peek");
  EXPECT_EQ(peek["running"], true);
  EXPECT_EQ(peek["source"], "yqt");
}

TEST_F(LiveMethods, TakeoverWhileWaitingForTheSibling) {
  open_live();
  // Without a session the take-over starts nothing.
  EXPECT_EQ(ok("danmu.takeover")["status"]["source"], "");
  EXPECT_TRUE(fake_.started.empty());
  // Atomic because the test sets it while the peer is reading it.
  std::atomic<bool> end{false};
  follow_until_ended(end);
  end = true;
  Json stopped = capture();
  stopped["running"] = false;
  peer_->write_file(Json::object({{"capture", stopped}}));
  // The state changes as peeks are made, so the test keeps peeking until the end of the sibling's
  // capture has been noticed.
  ASSERT_TRUE(eventually([&] { return ok("danmu.peek")["source"] == "waiting"; }));
  Json status = ok("danmu.status");
  EXPECT_EQ(status["status"]["source"], "waiting");
  // The wait is about one second here; the half second of tolerance covers the time spent polling.
  EXPECT_NEAR(status["status"]["waiting_until"].get<double>(), now_unix_secs() + 1, 0.5);
  Json reply = ok("danmu.takeover");
  EXPECT_EQ(reply["status"]["source"], "own");
  EXPECT_EQ(notices().back(), "青梧自己接着收了，这一场接着记");
  ASSERT_EQ(fake_.started.size(), 1u);
  EXPECT_EQ(fake_.started[0].config.room, kRoom);
  // The session goes on past the restart wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(ok("danmu.peek")["running"], true);
}

TEST_F(LiveMethods, ForgettingARoomMovesTheCurrentRoom) {
  open_live(R"({"yqt_mode":"auto"})");
  // Each remembered room goes to the front and becomes the current one, so remembering 3, 2 and 1
  // gives the list 1, 2, 3 with 1 as current.
  for (const char* room : {"https://live.example/3", "https://live.example/2", "https://live.example/1"}) {
    ASSERT_TRUE(app::remember_room(*state_, room, "douyin"));
  }
  Json rooms = ok("danmu.rooms")["rooms"];
  ASSERT_EQ(rooms.size(), 3u);
  EXPECT_EQ(danmu_of(*state_)["room"], "https://live.example/1");
  // The blanks around the address are ignored when the room is looked up. The two rooms left keep
  // their order and contents.
  Json reply = ok("danmu.room_forget", J(R"({"url":" https://live.example/1 "})"));
  ASSERT_EQ(reply["rooms"].size(), 2u);
  EXPECT_EQ(reply["rooms"][0], rooms[1]);
  EXPECT_EQ(reply["rooms"][1], rooms[2]);
  // The current room was the one forgotten, so the first one left takes its place. After the last
  // is gone the setting is empty and names no forgotten room.
  EXPECT_EQ(danmu_of(*state_)["room"], "https://live.example/2");
  ok("danmu.room_forget", J(R"({"url":"https://live.example/2"})"));
  ok("danmu.room_forget", J(R"({"url":"https://live.example/3"})"));
  EXPECT_EQ(danmu_of(*state_)["room"], "");
  EXPECT_EQ(to_text(ok("danmu.rooms")), R"({"rooms":[]})");
}
