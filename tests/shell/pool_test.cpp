// The worker pool: it grows while every thread is busy, a job that throws is answered with the pool's text,
// and idle threads end.
#include "shell/host/pool.h"

#include <stdexcept>

#include "shell_fixture.h"

namespace qw::test {
namespace {

using shell::host::WorkerPool;

TEST(WorkerPool, GrowsSoThatBlockedJobsDoNotStarveOthers) {
  WorkerPool pool(16);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool open = false;
  std::vector<std::unique_ptr<ReplyWaiter>> waiters;
  // Ten jobs that each wait until all ten run at once: this finishes only if the pool grew to ten threads.
  for (int i = 0; i < 10; ++i) {
    waiters.push_back(std::make_unique<ReplyWaiter>());
    pool.submit(
        [&, i]() -> Result<Json> {
          std::unique_lock lock(mu);
          ++running;
          if (running == 10) open = true;
          cv.notify_all();
          cv.wait(lock, [&] { return open; });
          return Json(i);
        },
        waiters.back()->reply());
  }
  for (int i = 0; i < 10; ++i) EXPECT_EQ(*waiters[static_cast<size_t>(i)]->get(), Json(i));
  EXPECT_LE(pool.thread_count(), 16u);
}

TEST(WorkerPool, BeyondTheLimitJobsWaitTheirTurn) {
  WorkerPool pool(2);
  std::vector<std::unique_ptr<ReplyWaiter>> waiters;
  for (int i = 0; i < 20; ++i) {
    waiters.push_back(std::make_unique<ReplyWaiter>());
    pool.submit([i]() -> Result<Json> { return Json(i); }, waiters.back()->reply());
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(*waiters[static_cast<size_t>(i)]->get(), Json(i));
  EXPECT_LE(pool.thread_count(), 2u);
}

TEST(WorkerPool, AThrowingJobIsAnsweredWithItsNumber) {
  WorkerPool pool;
  ReplyWaiter a, b, c;
  uint64_t n1 = pool.submit([]() -> Result<Json> { throw std::runtime_error("坏了"); }, a.reply());
  uint64_t n2 = pool.submit([]() -> Result<Json> { throw 42; }, b.reply());
  pool.submit([]() -> Result<Json> { return fail(std::string("方法自己的话")); }, c.reply());
  EXPECT_EQ(a.get().error(), "后台任务 " + std::to_string(n1) + " 出错：坏了");
  EXPECT_EQ(b.get().error(), "后台任务 " + std::to_string(n2) + " 出错：未知的异常");
  EXPECT_EQ(c.get().error(), "方法自己的话");
  EXPECT_NE(n1, n2);
}

TEST(WorkerPool, IdleThreadsEnd) {
  WorkerPool pool(4, std::chrono::milliseconds(20));
  ReplyWaiter w;
  pool.submit([]() -> Result<Json> { return Json(1); }, w.reply());
  w.get();
  for (int i = 0; i < 3000 && pool.thread_count() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pool.thread_count(), 0u);
  ReplyWaiter again;
  pool.submit([]() -> Result<Json> { return Json(2); }, again.reply());
  EXPECT_EQ(*again.get(), Json(2));
}

}  // namespace
}  // namespace qw::test
