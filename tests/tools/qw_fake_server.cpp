// qw-fake-server: the loopback fake of the maker's server (tests/app/fake_server.h) as a program of its
// own, for the page tests that drive qw-serve in Chromium. A test tool: never installed, never shipped.
//
// It prints "fake-server: ORIGIN KEY" (KEY: the Base64 public key its envelopes are signed with) and then
// reads one command a line from standard input, answering each with one line on standard output:
//   always PATH STATUS BODY   every later request to PATH (under /api/v1) without a queued reply gets this
//   seen PATH                 the JSON list of the bodies received on PATH, oldest first
// The end of standard input stops the server.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "app/fake_server.h"

int main() {
  qw::test::FakeServer fake;
  std::printf("fake-server: %s %s\n", fake.origin().c_str(), fake.public_key_base64().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, path;
    in >> cmd >> path;
    if (cmd == "always") {
      int status = 200;
      in >> status;
      std::string body;
      std::getline(in >> std::ws, body);
      fake.always(path, {status, body.empty() ? "{}" : body});
      std::printf("ok\n");
    } else if (cmd == "seen") {
      qw::Json bodies = qw::Json::array();
      for (const auto& s : fake.seen(path)) bodies.push_back(s.body);
      std::printf("%s\n", qw::to_text(bodies).c_str());
    } else {
      std::printf("unknown command\n");
    }
    std::fflush(stdout);
  }
  fake.stop();
  return 0;
}
