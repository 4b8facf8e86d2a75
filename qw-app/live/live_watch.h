// The hand-over tick between the program's own capture and the comments of 云雀台, and the live-watch loop
// that runs it every 2 seconds on the thread "qw-live-watch".
//
// The tick takes the database lock (released again) before the live-control lock and never holds both; it
// reads the discovery file with no lock held, and stops captures and joins bridge threads only after it
// released the live-control lock. It may run on any thread; concurrent ticks are ordered by the lock.
#pragma once

#include <functional>
#include <memory>

#include "qw-core/result.h"

namespace qw::app {

struct AppState;

// One step of the arbitration: follows 云雀台 instead of a browser of our own, starts the own capture as a
// backup or a successor, closes a superfluous own capture, waits for 云雀台 to come back, closes the
// session when it does not, or asks whether a room 云雀台 collects is the streamer's own; every visible
// change posts a notice. Does nothing without a discovery file path. Fails with "数据库被占用", "忙", the
// own capture's start error after a fatal bridge failure, or the final recorder step's error.
Status live_watch_tick(AppState& state);

// Sleeps 2 seconds, runs the tick (its error ignored) and, with a session open, a recorder step; again and
// again while `keep_going` answers true (asked after each sleep).
void live_watch_loop(AppState& state, const std::function<bool()>& keep_going);

// The body of the thread "qw-live-watch": the loop for as long as the process lives.
void run_live_watch_thread(std::shared_ptr<AppState> state);

}  // namespace qw::app
