/*
 * Takes the long options out of argv in place, before the single-letter option walk sees it.
 * take_long_options copies each other word down over the gaps and fills long_options_t.
 * parse_region_size checks the only value that any long option carries. The first refused word
 * stops the whole pass with one standard-error line.
 */
#include "tidewrite/long_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// A power of two from 4 KiB to 1 MiB, decimal or 0x-hexadecimal.
bool parse_region_size(const char *text, int32_t &out) {
  if (text == nullptr || *text == '\0') return false;
  errno = 0;
  char *end = nullptr;
  const long long v = std::strtoll(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0') return false;
  // v & (v - 1) clears the lowest set bit, so it is zero only for a power of two: 65536 passes and
  // 0x3000 (12288) fails. The range test comes first, which keeps zero and negative values out.
  if (v < 4 * 1024 || v > 1024 * 1024 || (v & (v - 1)) != 0) return false;
  out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

int take_long_options(int &argc, char **argv, long_options_t &out) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const char *word = argv[i];
    const std::string_view w = word != nullptr ? word : "";
    // A word of two characters or fewer (a lone "--" among them), or one not starting with "--",
    // is kept in order. kept never passes i, so no word is overwritten before it is read.
    if (w.size() <= 2 || w.substr(0, 2) != "--") {
      argv[kept++] = argv[i];
      continue;
    }
    const std::string_view body = w.substr(2);
    const size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    // For "--region-size=0x1000", eq is 11 within body, so inline_value points at word + 14, the
    // text after '='. A flag given a value, such as "--no-progress=1", falls through to the
    // unknown-option branch.
    const char *inline_value = eq == std::string_view::npos ? nullptr : word + 2 + eq + 1;
    if (name == "no-progress" && inline_value == nullptr) {
      out.no_progress = true;
    } else if (name == "skip-unchanged" && inline_value == nullptr) {
      out.skip_unchanged = true;
    } else if (name == "region-size") {
      const char *value = inline_value;
      // The separate-word form takes the next argv entry as its value. When none is left, value
      // stays null and parse_region_size refuses it.
      if (value == nullptr && i + 1 < argc) value = argv[++i];
      if (!parse_region_size(value, out.region_size)) {
        std::fprintf(stderr, "tidewrite: --region-size takes a power of two from 4096 to 1048576 (0x1000 to 0x100000)%s%s\n",
                     value != nullptr ? ", not " : "", value != nullptr ? value : "");
        return -1;
      }
    } else if (name == "version") {
      std::fprintf(stderr, "tidewrite: --version stands alone, as the only word\n");
      return -1;
    } else {
      std::fprintf(stderr,
                   "tidewrite: unknown option %s refused (the long options are --no-progress, --skip-unchanged, "
                   "--region-size N and --version)\n",
                   word);
      return -1;
    }
  }
  argc = kept;
  // Null-terminates the shortened array at its new end.
  argv[argc] = nullptr;
  return 0;
}
