// Long options ("--name"): additions of ours beside the fixed grammar of
// single-letter options, which has none of its own. They may stand anywhere
// on the command line; they are taken out of argv before the option walk
// sees it, so the fixed options keep their meaning exactly.
#pragma once

#include <cstdint>

struct long_options_t {
  bool no_progress = false;     // --no-progress
  bool skip_unchanged = false;  // --skip-unchanged
  int32_t region_size = 0;      // --region-size N (0: not given)
};

inline constexpr int32_t kDefaultRegionSize = 64 * 1024;

// Takes every recognised "--name" (and its value) out of argv[1..argc-1],
// closing the gap and lowering argc, and fills out. A lone "--" is left for
// the walk. Returns 0, or -1 after one standard-error line when a long
// option is unknown or its value is refused (the caller ends with 255).
int take_long_options(int &argc, char **argv, long_options_t &out);
