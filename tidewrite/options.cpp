#include "tidewrite/options.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <bitset>
#include <span>
#include <string>

#include "tidewrite/failure_reason.h"
#include "tidewrite/nor/erase_hash.h"
#include "tidewrite/serial_port.h"

cmd_option_t g_cmd_option{};

int32_t chip_lira = 0;
int32_t lira_nand = 0;
int32_t lira_nand_dump = 0;
int32_t block_os = 0, block_e = 0;
int32_t lira_nand_ftl_w = 0;
int32_t block_s = 0, block_bs = 0;
const char *type_id_w = nullptr;
int32_t uart_boot = 0;
int32_t generate_nand_flash_image = 0;
int32_t xmodem_txmode = 1;
int32_t xmodem_nk = 1;

const char *const com_str = "/dev/ttyXX or /dev/cu.XXX";

namespace {

std::bitset<128> g_given;  // the option letters of the last parse

constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 4;
constexpr int kVersionPatch = 3;
constexpr const char *kVersionDate = "Jun 16 2023";

void reset_record() {
  g_given.reset();
  g_cmd_option = cmd_option_t{};
  g_cmd_option.erase_mode = -1;
}

bool starts_with(const char *word, const char *prefix) {
  return std::strncmp(word, prefix, std::strlen(prefix)) == 0;
}

// Base-10 value of the word's leading digits (0 when there are none), wide
// enough to tell whether it fits an int.
long long decimal_wide(const char *word) {
  errno = 0;
  const long long v = std::strtoll(word, nullptr, 10);
  if (errno == ERANGE) return v < 0 ? LLONG_MIN : LLONG_MAX;
  return v;
}

bool fits_int(long long v) { return v >= INT32_MIN && v <= INT32_MAX; }

// The decimal value into *field; false (nothing stored) when it does not fit.
bool scan_decimal(const char *word, int32_t *field) {
  const long long v = decimal_wide(word);
  if (!fits_int(v)) return false;
  *field = static_cast<int32_t>(v);
  return true;
}

// Scans "0x" and hexadecimal digits into *field. Without a digit after the
// prefix nothing is stored. False (nothing stored) when the value does not
// fit the signed 32-bit field; leading zeros are fine.
bool scan_hex(const char *word, int32_t *field) {
  if (word[0] != '0' || word[1] != 'x') return true;
  uint64_t value = 0;
  bool any = false;
  for (const char *p = word + 2; *p != '\0'; ++p) {
    int digit;
    if (*p >= '0' && *p <= '9') {
      digit = *p - '0';
    } else if (*p >= 'a' && *p <= 'f') {
      digit = *p - 'a' + 10;
    } else if (*p >= 'A' && *p <= 'F') {
      digit = *p - 'A' + 10;
    } else {
      break;
    }
    value = (value << 4) | static_cast<uint64_t>(digit);
    if (value > INT32_MAX) return false;  // stops before the shift can overflow
    any = true;
  }
  if (any) *field = static_cast<int32_t>(value);
  return true;
}

// Taken wide: a value beyond the int range means what its sign says.
int32_t mode_from_x(long long v) {
  if (v >= 32) return 32;
  if (v == 4 || v == 8 || v == 16) return static_cast<int32_t>(v);
  return 1;
}

// Combinations that the walk cannot judge alone, because options come in any
// order. Returns -1 after printing why a combination is refused.
int check_combinations() {
  const cmd_option_t &o = g_cmd_option;
  if (o.erase_mode == 1) {
    uint32_t start = static_cast<uint32_t>(o.erase_start) & flash_address_mask;
    uint32_t end = static_cast<uint32_t>(o.erase_end) & flash_address_mask;
    if (end <= start) {
      std::printf("sector erase end 0x%x is not above start 0x%x\n\r", end, start);
      note_failure("-e: the end 0x%x is not above the start 0x%x (the end is exclusive)", end, start);
      return -1;
    }
  }
  bool masked = o.masked_start != 0 || o.masked_end != 0;
  if (masked && o.enter_download != chip_none) {
    std::printf("masked area is not supported with -d %s, this chip skips no area\n\r",
                chip_name(o.enter_download));
    note_failure("-m cannot be used with -d %s: that chip's download skips no area", chip_name(o.enter_download));
    return -1;
  }
  if (o.masked_start == 0 && o.masked_end != 0) {
    std::printf("masked area cannot start at 0x0 (end 0x%x)\n\r", static_cast<uint32_t>(o.masked_end));
    note_failure("-m: a masked area cannot start at 0x0 (a start of 0 means no masked area)");
    return -1;
  }
  if (o.is_verify_only != 0 && o.enter_download != chip_none) {
    std::printf("verify only is not supported with -d %s, this chip has no hash check\n\r",
                chip_name(o.enter_download));
    note_failure("-v only cannot be used with -d %s: that chip has no hash check", chip_name(o.enter_download));
    return -1;
  }
  return 0;
}

}  // namespace

bool option_given(char letter) {
  const auto i = static_cast<unsigned char>(letter);
  return i < g_given.size() && g_given.test(i);
}

const char *chip_name(int32_t enter_download) { return enter_download == chip_q5 ? "q5" : "lrm"; }

void reset_option_globals() {
  reset_record();
  chip_lira = 0;
  lira_nand = 0;
  lira_nand_dump = 0;
  block_os = block_e = 0;
  lira_nand_ftl_w = 0;
  block_s = block_bs = 0;
  type_id_w = nullptr;
  uart_boot = 0;
  generate_nand_flash_image = 0;
  xmodem_txmode = 1;
  xmodem_nk = 1;
}

void show_help(const char *self) {
  if (self == nullptr) self = "";
  std::printf("Qorin Tool %d.%d.%d - %s\n\r", kVersionMajor, kVersionMinor, kVersionPatch, kVersionDate);
  std::printf("Help for Vantrel firmware download command\n\r");
  std::printf("%s -p [%s] -f [firmware filename] -l [log filename] -v -r\n\r", self, com_str);
  std::printf("OR\n\r");
  std::printf("%s -p [%s] -e chip\n\r", self, com_str);
  std::printf(" Necessary options - download mode \n\r");
  std::printf("-p [port]               : use UART communicatioin port %s\n\r", com_str);
  std::printf("-f [firmware filename]  : firmware filename for download\n\r");
  std::printf("-b [baud rate]          : baud rate during uart download firmware. for handshaking use 115200\n\r");
  std::printf(" Necessary options - erase mode \n\r");
  std::printf("-e chip                 : do chip erase, only work with option \"-i flash pin index\"\n\r");
  std::printf("-e [start] [end]        : do sector erase from start to end-1, only work with option \"-i flash pin index\"\n\r");
  std::printf(" Optional options \n\r");
  std::printf("-s [offset]             : image download offset(hex, eg, 0x100000)\n\r");
  std::printf("-m [start] [end]        : masked area, program will skip this area, start and end are hex format\n\r");
  std::printf("-i [flash pin idx]      : flash pin index\n\r");
  std::printf("-d [q5,lrm]             : enter download mode by software method, current support chip, q5, lrm(liramini)\n\r");
  std::printf("-T [timeout(ms)]        : overwrite chip erase timeout\n\r");
  std::printf("-v [lira]               : hash verify download result, support chip lira\n\r");
  std::printf("-r                      : reset device after download finish\n\r");
  std::printf("-n [lira]               : lira nand flash image download\n\r");
  std::printf("-t [type_id]            : lira nand flash partial image download\n\r");
  std::printf("-w [block_s] [block_bs] : lira nand FTL write, block_s is block start, block_bs is block backup start\n\r");
  std::printf("-o [block_os] [block_e]  : lira nand dump flash, block_os is block start, block_e is block end\n\r");
  std::printf("-U                      : Uart boot - load flash loader\n\r");
  std::printf("-G                      : lira nand generate mp flash image\n\r");
  std::printf("-x                      : xmodem TX mode 1:1K 16:16K 32:32K\n\r");
  std::printf("-h                      : show this help\n\r");
}

int is_hex_string(const char *text) {
  if (text == nullptr || text[0] != '0' || text[1] != 'x') return -1;
  for (const char *p = text + 2; *p != '\0'; ++p) {
    bool hex = (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F');
    if (!hex) {
      std::printf("%s is not hex string\n\r", text);
      note_failure("%s is not a hexadecimal number: after 0x only 0-9 and a-f may follow", text);
      return -1;
    }
  }
  return 0;
}

namespace {

// The words after an option word; a handler reads only as many as its rule
// guarantees, or checks the size itself.
using Words = std::span<char *const>;

// Besides the count of words taken, a handler or the walk may report:
constexpr int kStop = -1;   // refused, and the reason is printed already
constexpr int kUsage = -2;  // malformed command line: the usage text, then stop

// An option letter, how many words it takes at least, and the handler that
// stores them. A handler returns the words it took, or kStop or kUsage.
struct OptionRule {
  char letter;
  std::size_t need;
  int (*take)(Words rest);
};

// A value that does not fit its 32-bit field is refused rather than cut:
// a cut offset of 0x100000000 would write over the boot area at 0.
int stop_out_of_range(const char *word) {
  std::printf("%s is out of range\n\r", word);
  note_failure("%s does not fit a signed 32-bit value", word);
  return kStop;
}

// A value that lacks the 0x prefix, which the fixed grammar refuses without
// a word of its own: say so, and how it would be written.
int stop_without_prefix(char letter, const char *word) {
  const bool hex_digits = *word != '\0' && std::strspn(word, "0123456789abcdefABCDEF") == std::strlen(word);
  if (word[0] == '0' && word[1] == 'X') {
    note_failure("-%c takes hexadecimal values with a lower-case 0x prefix: write 0x%s, not %s", letter, word + 2,
                 word);
  } else if (hex_digits) {
    note_failure("-%c takes hexadecimal values with the 0x prefix: write 0x%s, not %s", letter, word, word);
  } else {
    note_failure("-%c takes hexadecimal values with the 0x prefix (e.g. 0x10000), not %s", letter, word);
  }
  return kStop;
}

int set_flag(int32_t &flag) {
  flag = 1;
  return 0;
}

int take_text(const char *&field, Words rest) {
  field = rest[0];
  return 1;
}

int take_decimal(int32_t &field, Words rest) {
  return scan_decimal(rest[0], &field) ? 1 : stop_out_of_range(rest[0]);
}

// -w and -o: the flag that asks for the operation, and its two block numbers.
int take_decimal_pair(int32_t &flag, int32_t &first, int32_t &second, Words rest) {
  flag = 1;
  if (!scan_decimal(rest[0], &first)) return stop_out_of_range(rest[0]);
  if (!scan_decimal(rest[1], &second)) return stop_out_of_range(rest[1]);
  return 2;
}

// -m and -e: a word without the "0x" prefix is refused without a message on
// standard output.
int take_hex_pair(char letter, int32_t &first, int32_t &second, Words rest) {
  for (int i = 0; i < 2; ++i) {
    if (is_hex_string(rest[i]) == 0) continue;
    const char *w = rest[i];
    if (w[0] != '0' || w[1] != 'x') return stop_without_prefix(letter, w);
    return kStop;  // is_hex_string has named the stray digit
  }
  if (!scan_hex(rest[0], &first)) return stop_out_of_range(rest[0]);
  if (!scan_hex(rest[1], &second)) return stop_out_of_range(rest[1]);
  return 2;
}

int take_timeout(Words rest) {
  // A negative time-out would end every erase at once.
  if (!scan_decimal(rest[0], &g_cmd_option.ce_timeout) || g_cmd_option.ce_timeout < 0)
    return stop_out_of_range(rest[0]);
  return 1;
}

int take_offset(Words rest) {
  const char *v = rest[0];
  // A word without the prefix once left the offset at 0 silently, which
  // could overwrite the boot area; only "0" still means offset 0.
  if (std::strcmp(v, "0") == 0) {
    g_cmd_option.img_offset = 0;
    return 1;
  }
  if (v[0] != '0' || v[1] != 'x') {
    std::printf("%s is not hex string\n\r", v);
    return stop_without_prefix('s', v);
  }
  if (is_hex_string(v) != 0) return kStop;
  return scan_hex(v, &g_cmd_option.img_offset) ? 1 : stop_out_of_range(v);
}

// "-e chip" takes one word, a sector erase "-e start end" two.
int take_erase(Words rest) {
  cmd_option_t &o = g_cmd_option;
  if (starts_with(rest[0], "chip")) {
    o.erase_mode = 0;
    return 1;
  }
  if (rest.size() < 2) {
    note_failure("-e takes chip, or a start and an end address in hexadecimal (e.g. -e 0x0 0x10000)");
    return kUsage;
  }
  o.erase_start = 0;
  o.erase_end = 0;
  const int taken = take_hex_pair('e', o.erase_start, o.erase_end, rest);
  if (taken > 0) o.erase_mode = 1;
  return taken;
}

int stop_unsupported_chip(char letter, const char *word) {
  std::printf("chip %s not support this feature\n\r", word);
  note_failure(letter == 'd' ? "-d takes q5 or lrm, not %s" : "-n takes lira, not %s", word);
  return kStop;
}

int take_download_chip(Words rest) {
  if (starts_with(rest[0], "q5")) {
    g_cmd_option.enter_download = chip_q5;
  } else if (starts_with(rest[0], "lrm")) {
    g_cmd_option.enter_download = chip_lrm;
  } else {
    return stop_unsupported_chip('d', rest[0]);
  }
  return 1;
}

int take_nand_chip(Words rest) {
  if (!starts_with(rest[0], "lira")) return stop_unsupported_chip('n', rest[0]);
  lira_nand = 1;
  return 1;
}

// -v [lira] [only]: a following word that is neither is left for the walk.
int take_verify(Words rest) {
  g_cmd_option.is_verify = 1;
  std::size_t taken = 0;
  if (taken < rest.size() && starts_with(rest[taken], "lira")) {
    chip_lira = 1;
    ++taken;
  }
  if (taken < rest.size() && starts_with(rest[taken], "only")) {
    g_cmd_option.is_verify_only = 1;
    ++taken;
  }
  return static_cast<int>(taken);
}

// Once the loader runs, the NOR image that follows goes in 32 KiB blocks,
// unless a later -x says otherwise.
int take_uart_boot(Words) {
  uart_boot = 1;
  xmodem_txmode = 32;
  return 0;
}

int take_tx_mode(Words rest) {
  xmodem_txmode = mode_from_x(decimal_wide(rest[0]));
  // The fixed rule picks a mode for any word; say which, when the word was
  // not a mode itself.
  const char *w = rest[0];
  if (std::strcmp(w, "1") != 0 && std::strcmp(w, std::to_string(xmodem_txmode).c_str()) != 0) {
    std::fprintf(stderr, "-x %s is not a block mode (1, 4, 8, 16 or 32): mode %d is used\n", w, xmodem_txmode);
  }
  return 1;
}

// Options may come in any order and repeat; the last one wins.
constexpr OptionRule kOptionRules[] = {
    {'p', 1, [](Words r) { return take_text(g_cmd_option.port, r); }},
    {'f', 1, [](Words r) { return take_text(g_cmd_option.fw_file, r); }},
    {'l', 1, [](Words r) { return take_text(g_cmd_option.log_file, r); }},
    {'b', 1, [](Words r) { return take_decimal(g_cmd_option.baud_rate, r); }},
    {'i', 1, [](Words r) { return take_decimal(g_cmd_option.fpin_index, r); }},
    {'T', 1, take_timeout},
    {'s', 1, take_offset},
    {'m', 2, [](Words r) { return take_hex_pair('m', g_cmd_option.masked_start, g_cmd_option.masked_end, r); }},
    {'e', 1, take_erase},
    {'d', 1, take_download_chip},
    {'n', 1, take_nand_chip},
    {'v', 0, take_verify},
    {'r', 0, [](Words) { return set_flag(g_cmd_option.is_reset); }},
    {'t', 1, [](Words r) { return take_text(type_id_w, r); }},
    {'w', 2, [](Words r) { return take_decimal_pair(lira_nand_ftl_w, block_s, block_bs, r); }},
    {'o', 2, [](Words r) { return take_decimal_pair(lira_nand_dump, block_os, block_e, r); }},
    {'U', 0, take_uart_boot},
    {'G', 0, [](Words) { return set_flag(generate_nand_flash_image); }},
    {'x', 1, take_tx_mode},
    {'h', 0, [](Words) { return kUsage; }},
};

// Only the letter after the dash counts; a lone dash has none.
const OptionRule *find_rule(const char *word) {
  for (const OptionRule &rule : kOptionRules)
    if (rule.letter == word[1]) return &rule;
  return nullptr;
}

// 0 when every word was taken by an option, else kStop or kUsage.
int walk_options(Words words) {
  std::size_t i = 0;
  while (i < words.size()) {
    const char *word = words[i];
    if (word == nullptr || word[0] != '-') {
      if (word != nullptr) {
        note_failure("%s stands where an option was expected: every value follows its option letter "
                     "(e.g. -f %s), and a value with a space needs quotes",
                     word, word);
      }
      return kUsage;
    }
    const OptionRule *rule = find_rule(word);
    if (rule == nullptr) {  // skipped, but not silently
      std::fprintf(stderr, "unknown option %s ignored\n", word);
      ++i;
      continue;
    }
    const Words rest = words.subspan(i + 1);
    if (rest.size() < rule->need) {
      note_failure("%s needs %zu value%s after it", word, rule->need, rule->need == 1 ? "" : "s");
      return kUsage;
    }
    g_given.set(static_cast<unsigned char>(rule->letter));
    const int taken = rule->take(rest);
    if (taken < 0) return taken;
    i += 1 + static_cast<std::size_t>(taken);
  }
  return 0;
}

int usage_with_mark(const char *self, const char *mark) {
  show_help(self);
  std::printf("%s", mark);
  return -1;
}

// After the walk: what every run needs, and erase mode needs nothing more.
int check_required(const char *self) {
  const cmd_option_t &o = g_cmd_option;
  if (o.port == nullptr) {
    show_help(self);
    note_failure("-p is missing: name the serial port of the board, e.g. -p /dev/ttyUSB0");
    return -1;
  }
  if (check_combinations() != 0) return -1;
  if (o.erase_mode >= 0) return 0;
  if (o.fw_file == nullptr) {
    note_failure("-f is missing: name the firmware file (or give -e chip, -e START END to erase)");
    return usage_with_mark(self, "4");
  }
  if (o.baud_rate == 0) {
    note_failure("-b is missing: give the transfer rate, e.g. -b 1500000 (one of %s)", uart_supported_rates().c_str());
    return usage_with_mark(self, "5");
  }
  // A rate the port cannot take would only end in "ucfg fail" after the
  // board has switched; -G never opens the port.
  if (generate_nand_flash_image == 0 && !uart_rate_supported(o.baud_rate)) {
    std::fprintf(stderr, "baud rate %d is not supported; use one of %s\n", o.baud_rate,
                 uart_supported_rates().c_str());
    return -1;
  }
  return 0;
}

}  // namespace

int parse_option(int argc, char **argv) {
  reset_record();
  const char *self = argc > 0 && argv != nullptr ? argv[0] : "";
  if (argc < 2 || argv == nullptr) {
    show_help(self);
    note_failure("no options given: a download needs -p PORT -f FILE -b RATE, an erase -p PORT -e chip");
    return -1;
  }
  const int walked = walk_options(Words(argv + 1, static_cast<std::size_t>(argc - 1)));
  if (walked == kUsage) {
    show_help(self);
    return -1;
  }
  if (walked != 0) return -1;
  return check_required(self);
}
