// qw-room-server: a live room of our own on 127.0.0.1 (tests/danmu/room_server.h) as a program, for the
// page tests that start a real capture through qw-serve. A test tool: never installed, never shipped.
//
//   qw-room-server RULES_FILE
//
// Writes the platform rules the capture needs for this room to RULES_FILE (the decoder tests' invented
// rules with the douyin room pages pointed at this server), then prints "room-server: PORT". Every socket
// of the room page gets one frame in douyin's layout (as those rules describe it) carrying three chats.
// The end of standard input stops the server.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "danmu/decoder_support.h"
#include "danmu/room_server.h"
#include "danmu/wire_support.h"

namespace {

using qw::test::ProtoWriter;

// A chat message of message id `id`.
ProtoWriter chat(uint64_t id, std::string_view nick, std::string_view text) {
  ProtoWriter m;
  m.bytes(1, "T.Chat").varint(2, id).message(3, ProtoWriter().message(2, ProtoWriter().bytes(1, nick)).bytes(3, text));
  return m;
}

// A gzipped push frame of the messages.
std::string push_frame(const std::vector<ProtoWriter>& messages) {
  ProtoWriter payload;
  for (const ProtoWriter& m : messages) payload.message(1, m);
  ProtoWriter frame;
  frame.message(7, ProtoWriter().bytes(1, "compress").bytes(2, "gzip"))
      .bytes(8, qw::test::to_string(qw::test::gzip_bytes(payload.str())))
      .varint(9, 1);
  return frame.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qw-room-server RULES_FILE\n");
    return 2;
  }
  qw::test::RoomServer::Room room;
  room.frames = {push_frame({chat(7, "小明", "你好"), chat(8, "阿花", "主播晚上好"), chat(9, "小明", "今天唱什么")})};
  qw::test::RoomServer server(room);

  qw::Json rules = qw::test::decoder_rules();
  const qw::Json page_rules = qw::test::room_page_rules(server.port);
  for (const auto& [name, value] : page_rules.items()) rules[name] = value;
  {
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << qw::to_text(rules);
    if (!out.flush()) {
      std::fprintf(stderr, "qw-room-server: cannot write %s\n", argv[1]);
      return 1;
    }
  }
  std::printf("room-server: %u\n", unsigned(server.port));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
