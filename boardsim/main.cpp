// boardsim: serves one emulated board (or --boards N of them) on
// pseudo-terminals until SIGINT or SIGTERM. All the work is in the library;
// this is the thin loop around it.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "boardsim/board.h"
#include "boardsim/options.h"
#include "bsp_version.h"

int main(int argc, char **argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("boardsim %s\n", kBspVersion);
    return 0;
  }
  boardsim::ProgramOptions opts;
  std::string err = boardsim::parse_options(std::vector<std::string>(argv + 1, argv + argc), opts);
  if (!err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 2;
  }
  if (opts.help) {
    std::fputs(boardsim::usage_text(), stdout);
    return 0;
  }
  // Block the stop signals before the serving thread starts, so they are
  // taken here by sigwait and nowhere else.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  const std::vector<boardsim::BoardConfig> configs = boardsim::board_configs(opts);
  // Each board holds its master and its store open: make room when many.
  rlimit files{};
  const rlim_t wanted = 3 * configs.size() + 64;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < wanted) {
    files.rlim_cur = std::min(wanted, files.rlim_max);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  try {
    boardsim::PtyBoards boards(configs);
    for (size_t i = 0; i < boards.size(); ++i) std::printf("%s\n", boards.slave_path(i).c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop_signals, &sig);
    boards.stop();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
