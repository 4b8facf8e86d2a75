#include "shell/host/pool.h"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <thread>

namespace qw::shell::host {

std::string failed_job_text(uint64_t number, std::string_view what) {
  return "后台任务 " + std::to_string(number) + " 出错：" + std::string(what);
}

WorkerPool::WorkerPool(size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  all_ended_.wait(lock, [this] { return threads_ == 0; });
}

size_t WorkerPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

uint64_t WorkerPool::submit(std::function<Result<ReplyData>()> job, std::function<void(Result<ReplyData>)> done) {
  std::unique_lock lock(mutex_);
  uint64_t number = next_number_++;
  queue_.push_back(Job{number, std::move(job), std::move(done)});
  if (idle_ >= queue_.size() || threads_ >= max_threads_) {
    wake_.notify_one();
    return number;
  }
  ++threads_;
  try {
    std::thread(&WorkerPool::worker_loop, this).detach();
  } catch (const std::system_error&) {
    // No new thread: the job waits for one of the threads there are. With none at all it runs here, so
    // that its page request is still answered.
    --threads_;
    if (threads_ == 0) {
      Job j = std::move(queue_.back());
      queue_.pop_back();
      lock.unlock();
      run_job(j);
    }
  }
  return number;
}

void WorkerPool::run_job(Job& job) {
  Result<ReplyData> outcome = fail(std::string());
  try {
    outcome = job.work();
  } catch (const std::exception& e) {
    outcome = fail(failed_job_text(job.number, e.what()));
  } catch (...) {
    outcome = fail(failed_job_text(job.number, "未知的异常"));
  }
  job.work = nullptr;  // the job's captures (a state reference, its arguments) go now
  try {
    if (job.done) job.done(std::move(outcome));
  } catch (...) {
    // An answer that cannot be delivered is dropped; the pool goes on.
  }
}

void WorkerPool::worker_loop() {
  pthread_setname_np(pthread_self(), "qw-worker");
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = wake_.wait_for(lock, idle_timeout_, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;  // idle for too long
      continue;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run_job(job);
    lock.lock();
  }
  --threads_;
  if (threads_ == 0) all_ended_.notify_all();
}

}  // namespace qw::shell::host
