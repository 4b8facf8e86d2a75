// A growable pool of worker threads for blocking jobs (the methods of `call`, file writes, update checks).
// A thread is added whenever a job arrives and every thread is busy, up to a limit; beyond it jobs wait in
// order. Threads that stay idle for a while end.
//
// Thread-safety: every member may be called from any thread, also from a job.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "qw-core/json.h"
#include "qw-core/result.h"

namespace qw::shell::host {

// The answer of a job or a page request: a JSON value, or JSON text already written (a method's reply,
// passed on to the page unchanged instead of being parsed and written again).
struct ReplyData {
  ReplyData(Json v) : value(std::move(v)) {}  // NOLINT: every JSON value is an answer
  static ReplyData of_text(std::string json_text) {
    ReplyData d{Json()};
    d.text = std::move(json_text);
    return d;
  }
  Json value;
  std::optional<std::string> text;
};

class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads = 64, std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  // Waits for the queued and running jobs, then for the threads to end.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on a pool thread and hands its outcome to `done` on that thread. A job that throws is
  // answered with "后台任务 {n} 出错：{what}" ({n} is the job's number); it stops nothing else. Returns {n}.
  uint64_t submit(std::function<Result<ReplyData>()> job, std::function<void(Result<ReplyData>)> done);

  // Threads alive now (for tests of growth and idle ending).
  size_t thread_count() const;

 private:
  struct Job {
    uint64_t number;
    std::function<Result<ReplyData>()> work;
    std::function<void(Result<ReplyData>)> done;
  };
  void worker_loop();
  static void run_job(Job& job);

  const size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_ended_;
  std::deque<Job> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  uint64_t next_number_ = 1;
  bool stopping_ = false;
};

// The text of a job that ended by an exception.
std::string failed_job_text(uint64_t number, std::string_view what);

}  // namespace qw::shell::host
