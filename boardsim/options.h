// Command line of the boardsim program.
#pragma once

#include <string>
#include <vector>

#include "boardsim/board.h"

namespace boardsim {

struct ProgramOptions {
  BoardConfig config;
  // --boards N: N boards in one process, links and stores named by suffixing
  // the board's number (0..N-1). 0: one board, named as given.
  int boards = 0;
  bool help = false;
};

// Fills options from argv (without the program name). Returns an empty
// string on success, else the message for the user.
std::string parse_options(const std::vector<std::string> &args, ProgramOptions &options);
const char *usage_text();
// The configuration of each board the options ask for: one as given, or
// --boards N of them with the link and store paths suffixed 0..N-1.
std::vector<BoardConfig> board_configs(const ProgramOptions &options);

}  // namespace boardsim
