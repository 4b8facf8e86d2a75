// Stand-ins for the desktop in the shell's tests: an App with the real worker pool and state registry, a
// scripted dialog component and a recording process component; a waiter for replies given on pool
// threads; and a fresh temporary folder per test.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qw-core/json.h"
#include "shell/host/host.h"

namespace qw::test {

class ScriptedDialogs : public shell::host::Dialogs {
 public:
  // Answers of the message boxes, in order (true = 是); a box beyond the script answers false.
  std::deque<bool> box_answers;
  std::vector<std::string> box_texts;
  std::vector<bool> box_asked;
  // The save dialog's answer.
  Result<std::optional<std::string>> save_answer = std::optional<std::string>();
  std::vector<std::string> suggested_names;
  std::vector<shell::host::FileFilter> filters;

  bool message_box(std::string_view text, bool ask) override {
    box_texts.emplace_back(text);
    box_asked.push_back(ask);
    if (box_answers.empty()) return false;
    bool a = box_answers.front();
    box_answers.pop_front();
    return a;
  }
  void save_dialog(std::string_view name, const shell::host::FileFilter& filter,
                   shell::host::SaveAnswer answer) override {
    suggested_names.emplace_back(name);
    filters.push_back(filter);
    answer(save_answer);
  }
};

class RecordingProcess : public shell::host::Process {
 public:
  int restarts = 0;
  std::string restart() override {
    ++restarts;
    return "测试里不重新启动";
  }
};

class FakeApp : public shell::host::App {
 public:
  ScriptedDialogs dialog;
  RecordingProcess proc;
  shell::host::StateRegistry registry;
  shell::host::WorkerPool workers{8};
  std::vector<shell::host::WindowSpec> windows;
  Status window_result;

  shell::host::Dialogs& dialogs() override { return dialog; }
  shell::host::Process& process() override { return proc; }
  shell::host::StateRegistry& states() override { return registry; }
  shell::host::WorkerPool& pool() override { return workers; }
  Status create_window(const shell::host::WindowSpec& spec) override {
    windows.push_back(spec);
    return window_result;
  }
};

// Collects the answer of one page request, which may come from any thread.
class ReplyWaiter {
 public:
  shell::host::Reply reply() {
    return [this](Result<shell::host::ReplyData> r) {
      std::lock_guard lock(mu_);
      ++count_;
      if (!r) {
        outcome_ = fail(r.error());
      } else if (r->text) {
        outcome_ = parse_json(*r->text);
      } else {
        outcome_ = std::move(r->value);
      }
      cv_.notify_all();
    };
  }
  // Waits for the answer (a test that never gets one fails after a minute rather than hanging).
  Result<Json> get() {
    std::unique_lock lock(mu_);
    bool got = cv_.wait_for(lock, std::chrono::seconds(60), [this] { return outcome_.has_value(); });
    EXPECT_TRUE(got) << "no reply";
    if (!got) return fail(std::string("no reply"));
    return *outcome_;
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<Json>> outcome_;
  int count_ = 0;
};

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qw-shell-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir_, ec);
  }

  static std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
  }
  static void write_file(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  // The names in the test folder, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::filesystem::path dir_;
};

inline Json J(std::string_view text) {
  auto j = parse_json(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

}  // namespace qw::test
