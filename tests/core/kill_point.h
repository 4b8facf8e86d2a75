// A process killed in the middle of a write: `run_killed_at` runs a piece of work in a child process that
// sends itself SIGKILL once SQLite has run a given number of steps on the connections the child opens, so
// that a test can kill an import or a migration at chosen points of its work and then look at what the
// store holds. The points are counted in progress callbacks (one per 100 virtual-machine steps); a dry run
// of the same work tells how many there are. Two more points lie where no step is counted: as a transaction
// begins to commit, and right after it committed (in WAL mode, before anything is checkpointed).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>

#include <sqlite3.h>

namespace qw::test {

// Where the child dies: at progress callback `step` (0: at none), or at the first commit's start or end.
struct KillPoint {
  uint64_t step = 0;
  enum { none, commit_begins, commit_done } commit = none;
};

// How the child ended, and how many progress callbacks it saw (when it was not killed).
struct ChildEnd {
  bool killed = false;
  bool succeeded = false;  // ended by itself and the work answered true
  uint64_t steps = 0;
};

namespace kill_point_detail {
inline KillPoint point;
inline uint64_t seen = 0;
inline int on_progress(void*) {
  if (++seen == point.step) ::kill(::getpid(), SIGKILL);
  return 0;
}
inline int on_wal_commit(void*, sqlite3*, const char*, int) {
  ::kill(::getpid(), SIGKILL);
  return SQLITE_OK;
}
// The WAL hook is set here rather than at the opening, where SQLite's automatic checkpoint takes it over.
inline int on_commit(void* db) {
  if (point.commit == KillPoint::commit_begins) ::kill(::getpid(), SIGKILL);
  if (point.commit == KillPoint::commit_done) sqlite3_wal_hook(static_cast<sqlite3*>(db), on_wal_commit, nullptr);
  return 0;
}
inline int install(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_progress_handler(db, 100, on_progress, nullptr);
  sqlite3_commit_hook(db, on_commit, db);
  return SQLITE_OK;
}
}  // namespace kill_point_detail

// Arms the kill point on a connection opened before the work began (new ones are armed by themselves).
inline void arm_kill_point(sqlite3* db) { kill_point_detail::install(db, nullptr, nullptr); }

// Runs `work` in a child that kills itself at `point`. The child leaves by _exit, so nothing of the test
// process (its fixtures, its output) runs twice.
inline ChildEnd run_killed_at(KillPoint point, const std::function<bool()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    kill_point_detail::point = point;
    kill_point_detail::seen = 0;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(kill_point_detail::install));
    bool ok = work();
    uint64_t steps = kill_point_detail::seen;
    (void)!::write(fds[1], &steps, sizeof steps);
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  ChildEnd end;
  if (pid < 0) {
    ::close(fds[0]);
    return end;
  }
  uint64_t steps = 0;
  bool got = ::read(fds[0], &steps, sizeof steps) == sizeof steps;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  end.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  end.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  end.steps = got ? steps : 0;
  return end;
}

}  // namespace qw::test
