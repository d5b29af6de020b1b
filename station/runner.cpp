/*
 * Process-wide helpers: a full write loop, blocking the signals the loop reads from a signalfd,
 * and ending the process by a signal's own default action.
 */
#include "station/runner.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "station/fd.h"

namespace station {

// Retries on EINTR and after short writes; a zero-byte write counts as failure, and errno is then
// whatever the last write left.
bool write_all(int fd, const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void block_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&set, s);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

// The default action is restored first, then raise leaves sig pending while it is blocked, and
// unblocking delivers it, so the process ends as killed by sig.
void die_by_signal(int sig) {
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // pending while blocked
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::_exit(128 + sig);  // not reached when the default action ends the process
}

}  // namespace station
