// Test support for the platform decoders: the invented rules document every decoder test installs, the
// seen-id memory of a capture, and short ways to look at the events a decoder gives.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/test_helpers.h"
#include "qw-danmu/frames.h"
#include "qw-danmu/platform.h"
#include "qw-danmu/rules_store.h"
#include "danmu/wire_support.h"

namespace qw::test {

inline std::filesystem::path danmu_test_dir() { return std::filesystem::path(__FILE__).parent_path(); }

// The rules document of tests/danmu/decoder_rules.json.
inline Json decoder_rules() {
  std::ifstream in(danmu_test_dir() / "decoder_rules.json", std::ios::binary);
  return J(std::string(std::istreambuf_iterator<char>(in), {}));
}

// Installs the decoder rules with `changes` applied: a member set to null is removed, others replace or add.
inline void install_decoder_rules(const Json& changes = Json::object()) {
  Json doc = decoder_rules();
  for (const auto& [name, value] : changes.items()) {
    if (value.is_null()) doc.erase(name);
    else doc[name] = value;
  }
  danmu::reset_platform_rules_for_tests();
  ASSERT_TRUE(danmu::install_platform_rules(doc));
}

// Installs the decoder rules before each test and empties the store after it.
class DecoderTest : public ::testing::Test {
 protected:
  void SetUp() override { install_decoder_rules(); }
  void TearDown() override { danmu::reset_platform_rules_for_tests(); }

  // The seen-id memory of one capture, as the frame processing keeps it.
  danmu::SeenIds seen_ids;
  danmu::SeenFn seen = [this](uint64_t id) { return danmu::remember_message_id(seen_ids, id); };
};

// kind and text of each event, "kind:text" joined by "|", for comparing lists in one line.
inline std::string kinds_and_texts(const std::vector<danmu::CaptureEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += "|";
    out += std::to_string(int(e.kind)) + ":" + e.text;
  }
  return out;
}

// The events of a decode that must succeed (none when it fails, with the error in the test's output).
inline std::vector<danmu::CaptureEvent> events_of(Result<std::vector<danmu::CaptureEvent>> r) {
  EXPECT_TRUE(r) << r.error();
  return r ? std::move(*r) : std::vector<danmu::CaptureEvent>{};
}

// The error of a decode that must fail.
inline std::string error_of(const Result<std::vector<danmu::CaptureEvent>>& r) {
  EXPECT_FALSE(r) << "decoded " << (r ? r->size() : 0) << " events";
  return r ? std::string() : r.error();
}

}  // namespace qw::test
