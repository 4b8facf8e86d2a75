// Compiled into each program that links mimalloc (the qw-allocator target): the window program, qw-serve and
// the live memory benchmark.
//
// mimalloc keeps the pages a thread frees committed for a short delay before it gives them back to the
// system, and it gives them back only when that same thread next works in its heap after the delay. Here
// the big short-lived values (a status reply with the whole came list, the session row's texts, a fans.list
// reply) are built on whichever thread takes the call: the live-watch thread or any of the server's or the
// window's worker threads, which then wait for their next call. Each of them kept the pages of its own last
// calls, and the session's lasting values, spread over all of them, kept more pages of each in use: in a
// live session at a big room's size the program held five to six times what was in use, and more every
// minute (bench/README.md). Giving freed pages back at once keeps what is held near what is in use, at the
// price of a system call per page given back.
//
// A MIMALLOC_DECOMMIT_DELAY (or its older name MIMALLOC_RESET_DELAY) in the environment still wins, for
// measuring.
#include <cstdlib>

#include <mimalloc.h>

namespace {

struct AllocatorOptions {
  AllocatorOptions() {
    if (std::getenv("MIMALLOC_DECOMMIT_DELAY") == nullptr && std::getenv("MIMALLOC_RESET_DELAY") == nullptr) {
      mi_option_set(mi_option_decommit_delay, 0);
    }
  }
};

const AllocatorOptions options;

}  // namespace
