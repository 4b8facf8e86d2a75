// A real decoder behind the frame processing: broken and unknown frames are counted as failures and the
// capture goes on with the next frame; repeated messages are delivered once; a gift brings its money.
#include <gtest/gtest.h>

#include "danmu/decoder_support.h"
#include "qw-core/clock.h"
#include "qw-danmu/platform/douyin.h"

using namespace qw;
using namespace qw::danmu;
using namespace qw::test;

TEST_F(DecoderTest, BrokenFramesDoNotStopTheCapture) {
  set_test_clock(500.0);
  std::vector<CaptureItem> items;
  CaptureSession session{std::make_unique<DouyinPlatform>(), std::make_shared<SharedCaptureStatus>(),
                         [&items](CaptureItem item) { items.push_back(std::move(item)); }};
  auto push = [](uint64_t id, std::string_view method, const ProtoWriter& payload) {
    ProtoWriter message;
    message.bytes(1, method).varint(2, id).message(3, payload);
    return ProtoWriter().bytes(8, ProtoWriter().message(1, message).str()).data();
  };
  Bytes chat = push(1, "T.Chat", ProtoWriter().message(2, ProtoWriter().bytes(1, "甲")).bytes(3, "你好"));
  Bytes gift = push(2, "T.Gift", ProtoWriter().message(5, ProtoWriter().bytes(1, "玫瑰").varint(2, 10))
                                     .message(6, ProtoWriter().bytes(1, "乙")).varint(7, 2));

  process_capture_frame(session, Bytes{0x1F, 0x8B, 0x00});                 // broken gzip
  process_capture_frame(session, Bytes{0x0a, 0x09});                       // cut short
  process_capture_frame(session, chat);
  process_capture_frame(session, chat);  // the same message again
  process_capture_frame(session, gift);
  set_test_clock(std::nullopt);

  CaptureStatus st = session.status->snapshot();
  EXPECT_EQ(st.packets, 5u);
  EXPECT_EQ(st.parse_fail, 2u);
  EXPECT_EQ(st.chat, 1u);
  EXPECT_EQ(st.gift, 1u);
  EXPECT_TRUE(st.last_error.empty());  // two failures are far from the warning
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(std::get<CaptureEvent>(items[0]).text, "你好");
  const MoneyItem& money = std::get<MoneyItem>(items[1]);
  EXPECT_EQ(money.nick, "乙");
  EXPECT_EQ(money.count, 2);
  EXPECT_EQ(money.yuan, 2.0);  // 2 × 10 coins / divisor 10
  EXPECT_EQ(std::get<CaptureEvent>(items[2]).gift, "玫瑰");
}
