#include <cstdio>

#include "tidewrite/main_flow.h"

int main(int argc, char **argv) {
  // Line by line wherever standard output goes: an IDE reads it from a pipe
  // and shows each line as it comes, not the whole run at its end.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return tidewrite_program(argc, argv);
}
