// modelprep BUILD_DIR PLATFORM_DIR MODEL_SOURCE: a step of the sketch build
// that installs the sketch's customised NN models or restores the defaults.
#include <cstdio>

#include "modelprep/run.h"

int main(int argc, char **argv) {
  // The build shows its steps' output as it comes, from a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return modelprep::runModelPrep(argc, argv);
}
