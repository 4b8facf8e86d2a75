// The comment bridge protocol: the discovery file, room keys, the handshake proofs and the conversion of
// item and money messages.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/test_helpers.h"
#include "danmu/bridge_peer.h"
#include "danmu/room_rules.h"
#include "qw-core/clock.h"
#include "qw-danmu/bridge.h"
#include "qw-danmu/rules_store.h"

using namespace qw;
using namespace qw::danmu;
using qw::test::BridgePeer;
using qw::test::J;
using qw::test::room_rules;

namespace {

// Checks that the bridge code turns JSON and strings from another program into values, or refuses
// them, as the protocol demands. The discovery file tests write a document to disk and read it
// back through the fixture, while the others call the room key, proof and message functions
// directly, without a socket. The test clock and the installed platform rules outlive a single
// call, so a test that sets either one puts it back at its end.
class BridgeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::make_temp_dir("qw-bridge");
    // With an empty path file() would be relative and the tests would write under the working
    // directory; a fatal failure here keeps the test body from running.
    ASSERT_FALSE(dir_.empty());
    // A fixed time makes the age of the file exact, so a case can sit right on the 20 second
    // limit.
    set_test_clock(1700000000.0);
  }
  void TearDown() override {
    set_test_clock(std::nullopt);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path file() const { return BridgePeer::file_under(dir_); }
  // Starts from a valid document with port 4000 and lays `changes` over it, where a null member
  // removes the original one. Each call replaces the previous file, and 20 is the greatest
  // accepted age in seconds.
  std::optional<BridgeFile> read_with(const Json& changes) {
    BridgePeer::write_raw(file(), to_text(BridgePeer::file_doc(4000, changes)));
    return read_bridge_file(file(), 20);
  }
  std::filesystem::path dir_;
};


}  // namespace

TEST_F(BridgeFileTest, ChecksEveryMemberInOrder) {
  // Must equal the time set in SetUp, since the age cases are offsets from it.
  const double now = 1700000000.0;
  // Each row alters at most one member of a valid document, so a refusal can only come from that
  // member. The version must be the integer 2, as 2.0 is refused. The age limit is inclusive:
  // 1700000000 - 20 is still usable, 1700000000 - 25 is not, and a time 5 s ahead passes.
  struct Case {
    const char* what;
    Json changes;
    bool usable;
  } cases[] = {
      {"as written", Json::object(), true},
      {"v 2.0", J(R"({"v":2.0})"), false},
      {"v 3", J(R"({"v":3})"), false},
      {"no v", J(R"({"v":null})"), false},
      {"another app", J(R"({"app":"other"})"), false},
      {"port 70000", J(R"({"port":70000})"), false},
      {"port -1", J(R"({"port":-1})"), false},
      {"port 80.5", J(R"({"port":80.5})"), false},
      {"port 0", J(R"({"port":0})"), true},
      {"empty nonce", J(R"({"nonce":""})"), false},
      {"nonce a number", J(R"({"nonce":5})"), false},
      {"updated_at a text", J(R"({"updated_at":"now"})"), false},
      {"25 s old", Json::object({{"updated_at", now - 25}}), false},
      {"20 s old", Json::object({{"updated_at", now - 20}}), true},
      {"5 s ahead", Json::object({{"updated_at", now + 5}}), true},
      {"integer time", Json::object({{"updated_at", 1700000000}}), true},
  };
  for (const Case& c : cases) EXPECT_EQ(read_with(c.changes).has_value(), c.usable) << c.what;

  // A missing file, JSON cut off in the middle and valid JSON that is not an object all give an
  // empty result.
  EXPECT_FALSE(read_bridge_file(dir_ / "missing.json", 20));
  BridgePeer::write_raw(file(), "{\"v\":2,");
  EXPECT_FALSE(read_bridge_file(file(), 20));
  BridgePeer::write_raw(file(), "[2]");
  EXPECT_FALSE(read_bridge_file(file(), 20));
}

// These members never make the file unusable: when one is absent or has the wrong type, the reader
// falls back to a default and still returns the file.
TEST_F(BridgeFileTest, OptionalMembers) {
  auto f = read_with(Json::object());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->nonce, "filenonce1");
  EXPECT_EQ(f->port, 4000);
  EXPECT_EQ(f->pid, 4242);
  EXPECT_EQ(f->app_version, "3.1.0");
  EXPECT_EQ(f->capture, BridgePeer::capture());
  EXPECT_TRUE(sibling_capture_running(*f));

  // The nulls remove the members before writing, so this covers absent members and not a literal
  // null in the file.
  f = read_with(J(R"({"capture":null,"pid":null,"app_version":null})"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->capture, Json::object());
  EXPECT_EQ(f->pid, 0);
  EXPECT_EQ(f->app_version, "");
  EXPECT_FALSE(sibling_capture_running(*f));

  // Negative integers are kept. 9223372036854775808 is one more than an int64_t can hold and
  // becomes 0 instead of wrapping round; fractions and quoted digits become 0 too.
  struct PidCase {
    Json pid;
    int64_t expected;
  } pids[] = {{J("-7"), -7}, {J("9223372036854775808"), 0}, {J("3.5"), 0}, {J("\"12\""), 0}};
  for (const PidCase& c : pids) {
    f = read_with(Json::object({{"pid", c.pid}}));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->pid, c.expected) << to_text(c.pid);
  }
  f = read_with(J(R"({"capture":[1],"app_version":7})"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->capture, Json::object());
  EXPECT_EQ(f->app_version, "");

  // Both flags count only as real booleans: `running` given as 1 is not running, and
  // `share_pending` given as "yes" does not hold the capture back, while true does.
  struct RunCase {
    const char* capture;
    bool running;
  } runs[] = {{R"({"running":true,"share_pending":true})", false},
              {R"({"running":true})", true},
              {R"({"running":true,"share_pending":"yes"})", true},
              {R"({"running":1})", false},
              {R"({"running":false})", false}};
  for (const RunCase& c : runs) {
    f = read_with(Json::object({{"capture", J(c.capture)}}));
    ASSERT_TRUE(f);
    EXPECT_EQ(sibling_capture_running(*f), c.running) << c.capture;
  }
}

TEST(BridgeRoomKey, WithAndWithoutRules) {
  struct Case {
    const char* platform;
    const char* address;
    std::optional<std::string> key;
  } cases[] = {
      {"douyin", "  HTTPS://WWW.Live.Example.com/123/?a=1#x ", "douyin|live.example.com/123"},
      {"bilibili", "https://bili.example/7", "bili|bili.example/7"},
      {"bili", "http://bili.example/7#top", "bili|bili.example/7"},
      {"shipinhao", "anything", "shipinhao"},
      {"shipinhao", "", "shipinhao"},
      {"xiaohongshu", "https://www.xhs.example/live/5678?x=1", "xiaohongshu|5678"},
      {"xiaohongshu", "https://xhs.example/live/abc", "xiaohongshu|xhs.example/live/abc"},
      {"kuaishou", "https://Live.Kuai.Example/u1///", "kuaishou|live.kuai.example/u1"},
      {"douyin", "https://live.example/123", "douyin|live.example/123"},
      {"nosuch", "x", std::nullopt},
      {"Douyin", "x", std::nullopt},
      {"douyin", "   ", std::nullopt},
      {"douyin", "https://www./", std::nullopt},
  };
  // Every row must give the same key with and without installed rules. The pass with rules comes
  // last because the check after the loop relies on them.
  for (bool with_rules : {false, true}) {
    reset_platform_rules_for_tests();
    if (with_rules) {
      ASSERT_TRUE(install_platform_rules(J(room_rules)));
    }
    for (const Case& c : cases) {
      EXPECT_EQ(room_key_of(c.platform, c.address), c.key) << c.platform << " " << c.address << " " << with_rules;
    }
  }
  // Only the rules turn a bare room number into its page.
  EXPECT_EQ(room_key_of("douyin", " 123 "), "douyin|live.example/123");
  // Without rules the bare number is only trimmed and stays as it is.
  reset_platform_rules_for_tests();
  EXPECT_EQ(room_key_of("douyin", " 123 "), "douyin|123");

  EXPECT_EQ(room_key_of_capture(J(R"({"platform":"bilibili","room_url":"https://bili.example/7"})")),
            "bili|bili.example/7");
  // A capture whose address is absent or not a string has no key, and neither has one that is not
  // an object.
  EXPECT_EQ(room_key_of_capture(J(R"({"platform":"douyin"})")), std::nullopt);
  EXPECT_EQ(room_key_of_capture(J(R"({"platform":"douyin","room_url":5})")), std::nullopt);
  EXPECT_EQ(room_key_of_capture(J("null")), std::nullopt);
}

TEST(BridgeProofs, KnownAnswers) {
  // Computed independently of this code: a missing "|" or swapped nonces would not match.
  BridgeSecret secret{.key = {}, .client_label = "QW-BRIDGE-CLI-2", .server_label = "QW-BRIDGE-SRV-2"};
  // Fills the key with the bytes 0, 1, 2 and so on, so the expected proofs do not depend on the
  // secret of the build.
  for (size_t i = 0; i < secret.key.size(); ++i) secret.key[i] = static_cast<uint8_t>(i);
  const std::string fn = "filenonce1";
  const std::string sn = "0123456789abcdef0123456789ABCDEF";
  const std::string cn = "00112233445566778899aabbccddeeff";
  // The nonces change places between the two calls: the client's proof takes the server nonce
  // first, the server's takes the client nonce first. All are plain strings, so the compiler would
  // not notice a swap.
  EXPECT_EQ(client_proof(fn, sn, cn, secret), "7fd45f75b528a7fb0a70f0203abc96b09c962caf7d9dad8e90cbb3f248e65199");
  EXPECT_EQ(server_proof(fn, cn, sn, secret), "4404760f81bc180279245bab2a54661593b49b03821a9e87c8c1082e29f04dad");

  // The build's secret is put together from its halves into a real key.
  BridgeSecret built = build_bridge_secret();
  EXPECT_EQ(built.client_label.size(), 15u);
  EXPECT_EQ(built.server_label.size(), 15u);
  EXPECT_NE(built.client_label, built.server_label);
}

TEST(BridgeProofs, ClientNonce) {
  std::string a = make_client_nonce();
  std::string b = make_client_nonce();
  EXPECT_EQ(a.size(), 32u);
  // npos means that no character lies outside the lowercase hex digits.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

TEST(BridgeMessages, Money) {
  set_test_clock(1700000000.0);
  auto m = parse_bridge_money(J(R"({"t":"money","nick":"甲","count":-2})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->nick, "甲");
  EXPECT_EQ(m->count, -2);
  EXPECT_EQ(m->yuan, 0);
  EXPECT_EQ(m->gift, "");
  EXPECT_EQ(m->ts, 1700000000.0);

  // A count that is absent, fractional, quoted or too large for int64_t becomes 1, whereas a valid
  // 0 is kept and not mistaken for a missing one.
  struct Case {
    const char* message;
    int64_t count;
  } counts[] = {{R"({"nick":"a","count":2.5})", 1},
                {R"({"nick":"a"})", 1},
                {R"({"nick":"a","count":"3"})", 1},
                {R"({"nick":"a","count":9223372036854775808})", 1},
                {R"({"nick":"a","count":0})", 0},
                {R"({"nick":"a","count":12})", 12}};
  for (const Case& c : counts) {
    auto item = parse_bridge_money(J(c.message));
    ASSERT_TRUE(item) << c.message;
    EXPECT_EQ(item->count, c.count) << c.message;
  }
  m = parse_bridge_money(J(R"({"nick":"a","gift":"花","yuan":5,"ts":12.5})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->gift, "花");
  EXPECT_EQ(m->yuan, 5.0);
  EXPECT_EQ(m->ts, 12.5);
  // The nick is the one member a money message cannot do without; the rows above show that even
  // "t" may be absent.
  EXPECT_FALSE(parse_bridge_money(J(R"({"t":"money","count":1})")));
  EXPECT_FALSE(parse_bridge_money(J(R"({"nick":7})")));
  set_test_clock(std::nullopt);
}

TEST(BridgeMessages, Items) {
  set_test_clock(1700000000.0);
  // Kinds are matched exactly, so "Chat" is refused, and gift and like are not accepted as items.
  struct Case {
    const char* kind;
    std::optional<uint8_t> event;
  } kinds[] = {{"chat", event_kind::chat}, {"member", event_kind::member}, {"social", event_kind::social},
               {"gift", std::nullopt},     {"Chat", std::nullopt},          {"like", std::nullopt}};
  for (const Case& c : kinds) {
    auto e = parse_bridge_item(Json::object({{"t", "item"}, {"kind", c.kind}, {"nick", "甲"}}));
    EXPECT_EQ(e.has_value(), c.event.has_value()) << c.kind;
    // Looks inside only when both sides hold a value, so a mismatch is reported by the check above
    // without reading an empty optional.
    if (e && c.event) {
      EXPECT_EQ(e->kind, *c.event);
    }
  }
  EXPECT_FALSE(parse_bridge_item(J(R"({"t":"item"})")));

  auto e = parse_bridge_item(J(R"({"t":"item","kind":"chat","nick":"甲","text":"你好","ts":5,"bot":true,
      "levels":{"fans_level":12,"fans_club":"团","wealth_level":3,"wealth_name":"富"}})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->nick, "甲");
  EXPECT_EQ(e->text, "你好");
  EXPECT_EQ(e->ts, 5.0);
  EXPECT_TRUE(e->bot);
  EXPECT_EQ(e->fans_level, 12);
  EXPECT_EQ(e->fans_club, "团");
  EXPECT_EQ(e->wealth_level, 3);
  EXPECT_EQ(e->wealth_name, "富");

  // Unlike a money message, an item survives a nick of the wrong type, which becomes empty. A bad
  // time falls back to the clock, bot must be a real boolean, and bad levels stay unset instead of
  // becoming 0 or an empty text.
  e = parse_bridge_item(J(R"({"kind":"member","nick":5,"ts":"x","bot":1,
      "levels":{"fans_level":1.5,"fans_club":3,"wealth_level":"2","wealth_name":null}})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->nick, "");
  EXPECT_EQ(e->text, "");
  EXPECT_EQ(e->ts, 1700000000.0);
  EXPECT_FALSE(e->bot);
  EXPECT_FALSE(e->fans_level);
  EXPECT_FALSE(e->fans_club);
  EXPECT_FALSE(e->wealth_level);
  EXPECT_FALSE(e->wealth_name);
  set_test_clock(std::nullopt);
}

TEST(BridgeMessages, LongTextsAreCutOnACharacterBoundary) {
  auto repeat = [](std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const size_t text_max = kBridgeTextMaxBytes;
  // The emoji rows need this limit to be a multiple of 4, so that whole four-byte characters fill
  // it exactly and one extra byte pushes the last of them out.
  const size_t name_max = kBridgeNameMaxBytes;
  struct Case {
    std::string given;
    size_t max;
    std::string kept;
  } cases[] = {
      {std::string(text_max, 'a'), text_max, std::string(text_max, 'a')},
      {std::string(text_max + 1, 'a'), text_max, std::string(text_max, 'a')},
      // 4096 falls inside the 1366th three-byte character: 1365 whole ones are kept.
      {repeat("中", text_max / 3 + 1), text_max, repeat("中", text_max / 3)},
      {repeat("😀", name_max / 4), name_max, repeat("😀", name_max / 4)},
      // One byte more moves the last four-byte character across the limit.
      {"a" + repeat("😀", name_max / 4), name_max, "a" + repeat("😀", name_max / 4 - 1)},
      {std::string(1000000, 'x'), name_max, std::string(name_max, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.given.size() << " bytes, limit " << c.max);
    // The row's limit also selects which fields are tested, so the two limits must differ.
    if (c.max == text_max) {
      auto e = parse_bridge_item(Json::object({{"kind", "chat"}, {"nick", "甲"}, {"text", c.given}}));
      ASSERT_TRUE(e);
      EXPECT_EQ(e->text, c.kept);
      continue;
    }
    auto e = parse_bridge_item(Json::object(
        {{"kind", "chat"},
         {"nick", c.given},
         {"text", c.given},
         {"levels", Json::object({{"fans_club", c.given}, {"wealth_name", c.given}})}}));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->nick, c.kept);
    // The text has its own, larger limit, so the emoji rows pass through whole here. Only the row
    // of a million "x" is cut, and there a plain byte cut is right because each character is one
    // byte.
    EXPECT_EQ(e->text, c.given.size() <= text_max ? c.given : c.given.substr(0, text_max));
    EXPECT_EQ(e->fans_club, c.kept);
    EXPECT_EQ(e->wealth_name, c.kept);
    // The names in a money message obey the same limit as those in an item.
    auto m = parse_bridge_money(Json::object({{"nick", c.given}, {"gift", c.given}, {"yuan", 1}}));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->nick, c.kept);
    EXPECT_EQ(m->gift, c.kept);
  }
}
