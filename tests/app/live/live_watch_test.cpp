// The hand-over tick between the own capture and 云雀台, driven step by step against the loopback stand-in
// of 云雀台 and the fake capture starter, with the hand-over durations shortened; and the live-watch loop.
#include "app/live_fixture.h"
#include "qw-app/live/live_view.h"

using namespace qw;
using namespace qw::test;

namespace {
using LiveWatch = LiveFixture;
}  // namespace

// While an own capture records, only the same room in 云雀台 can lead to a hand-over; a different
// room leaves source and notices untouched.
TEST_F(LiveWatch, OwnCaptureAloneStaysAsItIs) {
  open_live();
  begin_own();
  fake_.push(danmu::make_capture_event(danmu::event_kind::chat, "甲", "hi", S + 5));
  tick();
  record();
  tick();
  EXPECT_EQ(source(), "own");
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(chatters(), R"({"甲":1})");
  // Another room in 云雀台 is no reason to change anything.
  serve([](PeerConn& c, int) { c.wait(5); }, capture("S1", "https://live.example/999"));
  tick();
  EXPECT_EQ(source(), "own");
  // The room in the file settles the matter before any socket is opened, so the peer must not see
  // even one connection.
  EXPECT_EQ(peer_->connections(), 0);
}

TEST_F(LiveWatch, SavedRoomOfTheSiblingIsFollowedFromItsStart) {
  open_live();
  follow_saved_room();
  EXPECT_EQ(notices().size(), 1u);
  EXPECT_EQ(source(), "yqt");
  ASSERT_EQ(peer_->hellos().size(), 1u);
  // Nothing of this session is recorded yet, so the client asks for the backlog; an overlap follow
  // asks for "now" instead.
  EXPECT_EQ(peer_->hellos()[0]["from"], "session_start");
  // The row takes its id from the start of the followed capture in milliseconds, 1767225600 s ×
  // 1000, and not from the moment of the follow.
  EXPECT_EQ(scalar("SELECT src_id FROM sessions"), "1767225600000");
  with_live([](app::LiveController& c) {
    EXPECT_EQ(c.room_key, "douyin|live.example/123");
    EXPECT_EQ(c.room_input, kRoom);
    EXPECT_EQ(c.platform, "douyin");
  });
  EXPECT_TRUE(fake_.started.empty());
}

// An unsaved room raises a question instead of a recorder. Whether it was already asked is
// remembered apart from pending_ask, so clearing that field does not bring the question back.
TEST_F(LiveWatch, RoomOfTheSiblingThatIsNotSavedIsAskedAboutOnce) {
  open_live(R"({"yqt_mode":"auto","rooms":[]})");
  serve([](PeerConn& c, int) { c.wait(5); }, capture("S1", "https://live.example/999"));
  tick();
  with_live([](app::LiveController& c) {
    ASSERT_TRUE(c.pending_ask);
    EXPECT_EQ(to_text(*c.pending_ask),
              R"({"kind":"is_own_room","room_key":"douyin|live.example/999","platform":"douyin",)"
              R"("room_url":"https://live.example/999","have_room":false})");
    EXPECT_FALSE(c.recorder);
    c.pending_ask.reset();  // the user closed the question without answering
  });
  tick();
  EXPECT_FALSE(with_live([](app::LiveController& c) { return c.pending_ask.has_value(); }));
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(peer_->connections(), 0);

  // A fresh run asks again, and the question goes away when 云雀台 no longer shares the room.
  open_live(R"({"yqt_mode":"auto","rooms":[]})");
  // The peer's file still names room 999; only the state behind open_live is new, so the memory of
  // having asked lasts for one run.
  tick();
  EXPECT_TRUE(with_live([](app::LiveController& c) { return c.pending_ask.has_value(); }));
  peer_->write_file(Json::object({{"capture", capture("S1", "https://live.example/555")}}));
  tick();  // the old question goes
  // Changing rooms is given two ticks, one to withdraw the question about 999 and one to raise
  // that about 555; the test does not look in between.
  tick();
  with_live([](app::LiveController& c) {
    ASSERT_TRUE(c.pending_ask);  // a new room, a new question
    EXPECT_EQ(str_or(*c.pending_ask, "room_key"), "douyin|live.example/555");
  });
  peer_->write_file(Json::object({{"capture", Json::object({{"running", false}})}}));
  tick();
  EXPECT_FALSE(with_live([](app::LiveController& c) { return c.pending_ask.has_value(); }));

  // A refused room and mode "ask" never ask.
  open_live(R"({"yqt_mode":"auto","rooms":[],"not_mine":["douyin|live.example/999"]})");
  peer_->write_file(Json::object({{"capture", capture("S1", "https://live.example/999")}}));
  tick();
  EXPECT_FALSE(with_live([](app::LiveController& c) { return c.pending_ask.has_value(); }));
  open_live(R"({"yqt_mode":"ask","rooms":[]})");
  // The file still shows room 999 running, so it is the mode alone that keeps both the question
  // and the recorder away.
  tick();
  EXPECT_FALSE(with_live([](app::LiveController& c) { return c.pending_ask.has_value() || c.recorder; }));
}

// Both sources overlap until the welcome, so the own capture is given up only once the bridge has
// really accepted. The item held from the overlap is then dropped.
TEST_F(LiveWatch, OverlapFollowClosesTheOwnCaptureAtTheWelcomeAndCountsTheRoomOnce) {
  open_live();
  begin_own();
  // The peer's handler polls this flag while the test goes on ticking, which keeps the client
  // between its hello and the welcome for as long as needed.
  std::atomic<bool> welcome{false};
  serve([&](PeerConn& c, int) {
    if (!c.challenge()) return;
    while (!welcome) c.wait(0.02);
    c.welcome(capture());
    c.send(item(1, "桥"));
    c.wait_for_close(10);
  });
  tick();
  // follow_since is the dividing line for own items: those stamped before it count at once, later
  // ones go to held_own until the follow succeeds or fails.
  const double since = with_live([](app::LiveController& c) {
    EXPECT_TRUE(c.bridge_client);
    EXPECT_TRUE(c.close_own_on_welcome);
    return c.follow_since.value_or(0);
  });
  EXPECT_EQ(source(), "yqt");
  // The hello arrives while the test runs on, so it has to be waited for before hellos()[0] is
  // read.
  ASSERT_TRUE(eventually([&] { return !peer_->hellos().empty(); }));
  // The own capture has already counted the earlier part of the session; a replay from the start
  // would bring it in a second time.
  EXPECT_EQ(peer_->hellos()[0]["from"], "now");
  // Before the welcome the own items after the follow began are held, earlier ones counted.
  fake_.push(danmu::make_capture_event(danmu::event_kind::chat, "前", "a", since - 1));
  fake_.push(danmu::make_capture_event(danmu::event_kind::chat, "后", "b", since + 1));
  record();
  EXPECT_EQ(chatters(), R"({"前":1})");
  EXPECT_EQ(with_live([](app::LiveController& c) { return c.held_own.size(); }), 1u);
  tick();
  EXPECT_TRUE(notices().empty());

  welcome = true;
  ASSERT_TRUE(tick_until(notice_is("云雀台也在收这个直播间，已改用它的，少开一个浏览器")));
  EXPECT_EQ(source(), "yqt");
  // The stop of the own capture may finish after the tick that asked for it, hence the polling.
  EXPECT_TRUE(eventually([&] { return stops() == 1; }));
  ASSERT_TRUE(eventually([&] {
    record();
    return chatters().find("桥") != std::string::npos;
  }));
  // From follow_since on the bridge speaks for the room, so counting the held item as well could
  // count one chat twice.
  EXPECT_EQ(chatters().find("后"), std::string::npos);
  EXPECT_EQ(with_live([](app::LiveController& c) { return c.held_own.size(); }), 0u);
}

// The counterpart of the successful overlap: when the bridge gives up without a welcome, the held
// items are the only record of that time and must be counted.
TEST_F(LiveWatch, OverlapFollowOfABridgeThatNeverAcceptsGivesTheHeldItemsBackAndWaits) {
  open_live();
  begin_own();
  // A fresh file whose port nobody listens on.
  uint16_t port = 0;
  {
    // This peer exists only to obtain a port number; leaving the scope closes it, so connecting to
    // that port fails.
    BridgePeer closed(local(), [](PeerConn&, int) {}, false);
    port = closed.port();
  }
  BridgePeer::write_raw(BridgePeer::file_under(local()), to_text(BridgePeer::file_doc(port, Json::object({{"capture", capture()}}))));
  tick();
  const double since = with_live([](app::LiveController& c) { return c.follow_since.value_or(0); });
  ASSERT_GT(since, 0);
  fake_.push(danmu::make_capture_event(danmu::event_kind::chat, "后", "b", since + 0.5));
  record();
  // The only item so far is held, and a session gets no row before it has something to count.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), "0");
  ASSERT_TRUE(tick_until([](app::LiveController& c) { return !c.bridge_client; }));
  EXPECT_EQ(source(), "own");
  EXPECT_TRUE(notices().empty());
  record();
  EXPECT_EQ(chatters(), R"({"后":1})");
  // The fresh file is not followed again at once.
  BridgePeer::write_raw(BridgePeer::file_under(local()), to_text(BridgePeer::file_doc(port, Json::object({{"capture", capture()}}))));
  tick();
  // A failed overlap follow is not retried on the next tick, even with a freshly written file.
  EXPECT_FALSE(with_live([](app::LiveController& c) { return c.bridge_client != nullptr; }));
  EXPECT_EQ(fake_.started.size(), 1u);
  // The own capture ran through the whole attempt: one start, no stop, so there is no gap in the
  // record.
  EXPECT_EQ(stops(), 0);
}

TEST_F(LiveWatch, EndedCaptureWaitsThenClosesTheSession) {
  open_live();
  std::atomic<bool> end{false};
  serve([&](PeerConn& c, int) {
    c.handshake(capture());
    c.send(item(1, "甲"));
    while (!end) c.wait(0.02);
    c.send(Json::object({{"t", "ended"}, {"session", "S1"}, {"reason", "stopped"}}));
    c.wait_for_close(5);
  });
  ASSERT_TRUE(tick_until(notice_is(kAutoFollow)));
  ASSERT_TRUE(eventually([&] {
    record();
    return chatters() == R"({"甲":1})";
  }));
  end = true;
  const std::string waiting = "云雀台停了。几分钟内它重新开始就接着记；还在播的话，点「青梧接着收」";
  ASSERT_TRUE(tick_until(notice_is(waiting)));
  EXPECT_EQ(source(), "waiting");
  // 云雀台 still shows the same session running: that is no restart, its backlog is recorded already.
  tick();
  EXPECT_EQ(source(), "waiting");
  EXPECT_EQ(peer_->connections(), 1);
  // Taken after the waiting began, so the comparison below shows that the stored end is no earlier
  // than the wait, although the last item is older.
  const double before = now_unix_secs();
  ASSERT_TRUE(tick_until(notice_is("这一场记好了")));
  EXPECT_EQ(source(), "");
  EXPECT_FALSE(with_live([](app::LiveController& c) { return c.recorder != nullptr; }));
  // SQLite's usual text form of a REAL keeps 15 digits. With ten before the point only five
  // decimals remain, and rounding down could put the end just below `before`.
  EXPECT_GE(std::stod(scalar("SELECT printf('%.17g', \"end\") FROM sessions")), before);  // every digit
  // Follow, waiting and closing give one notice each; the extra ticks while waiting add none.
  EXPECT_EQ(notices().size(), 3u);
  // The closed session is not followed again while 云雀台's file still shows it running.
  tick();
  EXPECT_EQ(source(), "");
  EXPECT_EQ(peer_->connections(), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), "1");
}

// A new capture session of the same room within the waiting time resumes the open recorder, so
// both parts end up in one row.
TEST_F(LiveWatch, RestartOfTheSameRoomContinuesTheSession) {
  open_live();
  serve([&](PeerConn& c, int n) {
    if (n == 1) {
      c.handshake(capture());
      c.send(item(1, "甲"));
      c.wait(0.3);
      c.send(Json::object({{"t", "ended"}, {"session", "S1"}, {"reason", "stopped"}}));
    } else {
      c.handshake(capture("S2"));
      // Seq 1 comes again, but under session S2. Seqs count per capture session, so 乙 must not be
      // taken for a repeat of 甲.
      c.send(item(1, "乙"));
    }
    c.wait_for_close(5);
  });
  ASSERT_TRUE(tick_until(notice_is(kAutoFollow)));
  ASSERT_TRUE(eventually([&] {
    record();
    return chatters() == R"({"甲":1})";
  }));
  ASSERT_TRUE(tick_until([](app::LiveController& c) { return c.wait_until.has_value(); }));
  // The changed session id in the file is what tells a restart from the ended capture still being
  // shown as running.
  peer_->write_file(Json::object({{"capture", capture("S2")}}));
  tick();
  EXPECT_EQ(notices().back(), "云雀台又开始收了，这一场接着记");
  EXPECT_EQ(source(), "yqt");
  ASSERT_TRUE(eventually([&] {
    record();
    return chatters().find("乙") != std::string::npos;
  }));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), "1");
  ASSERT_EQ(peer_->hellos().size(), 2u);
  // S2 is new to the recorder, so its backlog is wanted from the start.
  EXPECT_EQ(peer_->hellos()[1]["from"], "session_start");
}

TEST_F(LiveWatch, BrokenFollowedCaptureGetsAnOwnBackupUntilItRecovers) {
  open_live();
  // The test steers the peer through this number: 1 reports broken parsing, 2 reports recovery, 9
  // ends the handler.
  std::atomic<int> phase{0};
  serve([&](PeerConn& c, int) {
    c.handshake(capture());
    int sent = 0;
    // The bound of 1000 waits of 0.01 s, about ten seconds, lets the handler end even if a failed
    // assertion returns before phase becomes 9.
    for (int i = 0; i < 1000 && phase != 9; ++i) {
      // `sent` remembers the last phase reported, so each change yields one status message rather
      // than one per round.
      if (phase > sent) {
        sent = phase;
        Json cap = capture();
        cap["parse_broken"] = sent == 1;
        c.send(Json::object({{"t", "status"}, {"capture", cap}}));
      }
      c.wait(0.01);
    }
  });
  ASSERT_TRUE(tick_until(notice_is(kAutoFollow)));
  phase = 1;
  ASSERT_TRUE(tick_until([](app::LiveController& c) { return c.broken_since.has_value(); }));
  // The first broken status only starts the clock in broken_since; the backup comes when the
  // trouble lasts, so a short hiccup opens no browser.
  EXPECT_TRUE(fake_.started.empty());
  ASSERT_TRUE(tick_until(notice_is("云雀台这会儿收不到弹幕，青梧先自己顶上")));
  ASSERT_EQ(fake_.started.size(), 1u);
  EXPECT_EQ(fake_.started[0].config.room, kRoom);
  EXPECT_EQ(fake_.started[0].config.platform, "douyin");
  EXPECT_EQ(fake_.started[0].config.window_title, "收弹幕中（请勿关闭）");
  // The bridge stays connected beside the backup, since its status messages are how the recovery
  // becomes known.
  EXPECT_EQ(source(), "both");

  phase = 2;
  ASSERT_TRUE(tick_until(notice_is("云雀台恢复了，青梧关掉了自己那一路")));
  EXPECT_EQ(source(), "yqt");
  EXPECT_TRUE(eventually([&] { return stops() == 1; }));
  phase = 9;
}

// A backup that the platform blocks is stopped, and the still broken bridge must not trigger a new
// one, or starts and blocks would alternate.
TEST_F(LiveWatch, OwnBackupThatIsBlockedIsNotStartedAgainWhileBroken) {
  open_live();
  Json broken = capture();
  broken["parse_broken"] = true;
  serve([&](PeerConn& c, int) {
    c.handshake(capture());
    c.send(Json::object({{"t", "status"}, {"capture", broken}}));
    c.wait_for_close(10);
  });
  ASSERT_TRUE(tick_until(notice_is("云雀台这会儿收不到弹幕，青梧先自己顶上")));
  set_own_status([](danmu::CaptureStatus& s) { s.last_error = "被挡"; });
  tick();
  EXPECT_EQ(notices().back(), "青梧自己那一路被平台挡了，以云雀台为准");
  EXPECT_TRUE(eventually([&] { return stops() == 1; }));
  // The pause and the two ticks give the backup rule the chance to fire again while parse_broken
  // is still set; the count of starts must stay at one.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  tick();
  tick();
  EXPECT_EQ(fake_.started.size(), 1u);
  EXPECT_EQ(source(), "yqt");
}

TEST_F(LiveWatch, SiblingThatClosesHandsTheSessionToTheOwnCapture) {
  open_live();
  follow_saved_room();
  // 云雀台 is gone: its file goes stale and the connection ends.
  close_sibling();
  ASSERT_TRUE(tick_until(notice_is("云雀台关了，青梧接着记")));
  ASSERT_EQ(fake_.started.size(), 1u);
  EXPECT_EQ(fake_.started[0].config.room, kRoom);
  EXPECT_EQ(source(), "own");
  fake_.push(danmu::make_capture_event(danmu::event_kind::chat, "乙", "b", now_unix_secs()));
  record();
  EXPECT_NE(chatters().find("乙"), std::string::npos);
  // 甲 was counted through the bridge and 乙 through the own capture; finding both in a single row
  // shows that the recorder outlived the change of source.
  EXPECT_NE(chatters().find("甲"), std::string::npos);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), "1");
}

// If the successor fails to start, the reason goes into the notice and the session stays open as
// waiting, so what was recorded is not cut off.
TEST_F(LiveWatch, SuccessorThatCannotStartLeavesTheSessionWaiting) {
  open_live();
  follow_saved_room();
  fake_.failure = "浏览器没起来";
  close_sibling();
  ASSERT_TRUE(tick_until(notice_is("云雀台关了，青梧想接着收但没起来：浏览器没起来")));
  EXPECT_EQ(source(), "waiting");
}

// Failed verification is fatal: the own capture takes over at once, and fatal_until bars further
// attempts for a while.
TEST_F(LiveWatch, FatalBridgeFailureFallsBackToTheOwnCaptureAndBacksOff) {
  open_live();
  serve([](PeerConn& c, int) {
    c.challenge();
    c.welcome(capture(), false, std::string(64, '0'));
    c.wait_for_close(2);
  });
  const std::string fatal_tail = "：先自己收（更新云雀台后两边能共用一个浏览器）";
  // Waiting on the tail alone lets the full text be compared afterwards, so a wrong beginning
  // shows up as a readable difference instead of a timeout.
  ASSERT_TRUE(tick_until([&](app::LiveController& c) {
    return !c.notices.empty() && str_or(c.notices.back(), "text").ends_with(fatal_tail);
  }));
  EXPECT_EQ(notices().back(), "云雀台验证没通过（版本对不上，或不是真的云雀台）" + fatal_tail);
  EXPECT_EQ(notices().size(), 2u);
  ASSERT_EQ(fake_.started.size(), 1u);
  EXPECT_EQ(fake_.started[0].config.room, kRoom);
  EXPECT_EQ(source(), "own");
  EXPECT_EQ(peer_->connections(), 1);
  // No overlap follow during the back-off, though the file stays fresh; after it, 云雀台 is tried again.
  const double until = with_live([](app::LiveController& c) { return c.fatal_until; });
  // The loop ends 0.2 s early, because a tick begun just before the deadline could run past it and
  // rightly connect again.
  while (now_unix_secs() < until - 0.2) {
    // Rewriting keeps the file fresh; otherwise a stale file, and not the back-off, could be the
    // reason for no follow.
    peer_->write_file(Json::object({{"capture", capture()}}));
    tick();
    ASSERT_FALSE(with_live([](app::LiveController& c) { return c.bridge_client != nullptr; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  peer_->write_file(Json::object({{"capture", capture()}}));
  // The own capture is running by now, so the new attempt is an overlap follow, which this flag
  // marks.
  ASSERT_TRUE(tick_until([](app::LiveController& c) { return c.close_own_on_welcome; }));
}

TEST_F(LiveWatch, FatalFailureWhoseOwnStartFailsAnswersTheStartError) {
  open_live();
  serve([](PeerConn& c, int) {
    c.challenge();
    c.welcome(capture(), false, std::string(64, '0'));
    c.wait_for_close(2);
  });
  // Set before the follow, so that the fallback start fails in the same tick that handles the
  // fatal failure.
  fake_.failure = "浏览器没起来";
  ASSERT_TRUE(tick_until(notice_is(kAutoFollow)));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  Status r;
  // Calls the tick directly because its returned error is what is tested; the loop ends at the
  // first failing tick or after eight seconds.
  while ((r = app::live_watch_tick(*state_)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "浏览器没起来");
  EXPECT_EQ(source(), "waiting");
  // The live panel hears of the failed tick until a tick succeeds.
  auto last_error = [&] {
    return with_live([](app::LiveController& c) { return str_or(app::capture_status_json(c), "last_error"); });
  };
  EXPECT_EQ(last_error(), "浏览器没起来");
  tick();
  EXPECT_EQ(source(), "waiting");
  // One successful tick clears the error even though the session is still waiting; the error tells
  // of the last tick, not of the session.
  EXPECT_EQ(last_error(), "");
}

// Version 1 is reported as 云雀台 being too old and version 3 as 青梧 being too old; with the mode off
// neither matters and nothing is said.
TEST_F(LiveWatch, VersionNoticeOnceForARoomOfTheUser) {
  struct Case {
    int v;
    std::string mode;
    std::string want;
  };
  const std::vector<Case> cases = {
      {1, "auto", "云雀台版本太老，和青梧没法共用弹幕，先自己收（把云雀台更新到 2.11.5 以上，两边能共用一个浏览器）"},
      {3, "auto", "青梧版本太老，和云雀台没法共用弹幕，先自己收（更新青梧后两边能共用一个浏览器）"},
      {1, "off", ""},
  };
  for (const Case& c : cases) {
    std::string settings = kSavedRoom;
    // Swaps the four letters of "auto" in the saved settings for the mode of the case; the saved
    // room stays, so only the mode differs.
    settings.replace(settings.find("auto"), 4, c.mode);
    open_live(settings);
    Json doc = J(R"({"v":1,"app":"yunquetai","port":1,"nonce":"n","capture":{"platform":"douyin",)"
                 R"("room_url":"https://live.example/123","running":true}})");
    doc["v"] = c.v;
    // A current time keeps the file from being passed over as stale, leaving the version as the
    // reason for not following.
    doc["updated_at"] = now_unix_secs();
    BridgePeer::write_raw(BridgePeer::file_under(local()), to_text(doc));
    for (int i = 0; i < 5; ++i) tick();
    std::vector<std::string> want;
    if (!c.want.empty()) want.push_back(c.want);
    // Comparing the whole list after five ticks proves both the wording and that the notice came
    // once.
    EXPECT_EQ(notices(), want) << c.v << " " << c.mode;
    EXPECT_EQ(source(), "");
  }
}

TEST_F(LiveWatch, LoopTicksFirstAfterTwoSeconds) {
  open_live();
  serve([](PeerConn& c, int) {
    c.handshake(capture());
    c.wait_for_close(10);
  });
  std::atomic<bool> run{true};
  std::thread loop([&] { app::live_watch_loop(*state_, [&] { return run.load(); }); });
  // 1.5 s lies inside the two-second delay, so a notice by then would mean that the loop ticked
  // too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const bool early = has_notice(kAutoFollow);
  const bool followed = eventually([&] { return has_notice(kAutoFollow); });
  // Must come before the join, as the loop runs until this turns false. The results are checked
  // only after the join, so no check can leave the thread running.
  run = false;
  loop.join();
  EXPECT_FALSE(early);
  EXPECT_TRUE(followed);
}

// A stop by the user during the wait ends the session for good, although the file goes on showing
// the same capture session as running.
TEST_F(LiveWatch, StopWhileWaitingIsNotUndoneByTheSessionStillShownRunning) {
  open_live();
  std::atomic<bool> end{false};
  follow_until_ended(end);
  end = true;
  ASSERT_TRUE(tick_until([](app::LiveController& c) { return c.wait_until.has_value(); }));
  EXPECT_EQ(to_text(ok("danmu.stop")), R"({"running":false})");
  tick();
  EXPECT_EQ(source(), "");
  // Still the first connection: the tick after the stop recognised the session and did not follow
  // it again.
  EXPECT_EQ(peer_->connections(), 1);
}
