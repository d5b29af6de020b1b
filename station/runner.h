// The station's process-wide set-up: the signals its loop reads from a
// signalfd, and its end by a stop signal.
#pragma once

namespace station {

// Blocks SIGINT, SIGTERM, SIGHUP and SIGCHLD, which the loop reads from a
// signalfd, and ignores SIGPIPE. Call it first, before anything can start.
void block_signals();

// Ends the process by sig with the signal's default action.
[[noreturn]] void die_by_signal(int sig);

}  // namespace station
