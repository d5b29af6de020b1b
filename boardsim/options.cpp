/*
 * Turns the command line into ProgramOptions and then into one BoardConfig per board.
 * parse_options walks the words with getopt_long against a table built from kOptions, and each
 * entry's apply function parses its value into the options. The first value refused, or the first
 * word not understood, ends the walk and becomes the error text returned; an empty text means
 * every word was taken. Numbers go through number(), and list values are cut apart by split()
 * before each piece is parsed. board_configs copies the configuration once per board and numbers
 * the link and store paths.
 */
#include "boardsim/options.h"

#include <getopt.h>

#include <charconv>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

namespace boardsim {

namespace {

// Decimal or 0x-hexadecimal, with an optional K or M (x1024) suffix.
std::optional<long long> number(std::string s) {
  // The suffix comes off before the base is chosen, so "0x10K" reads as 16 * 1024 = 16384 and "2M"
  // as 2097152.
  long long mult = 1;
  if (!s.empty() && (s.back() == 'K' || s.back() == 'k')) mult = 1024, s.pop_back();
  else if (!s.empty() && (s.back() == 'M' || s.back() == 'm')) mult = 1024 * 1024, s.pop_back();
  int base = 10;
  std::string_view v = s;
  // The size must exceed 2, so a bare "0x" stays in base 10; from_chars then stops at the 'x' and
  // the end check below refuses it.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) base = 16, v.remove_prefix(2);
  long long n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n, base);
  // This refuses empty text (a lone "K"), trailing characters ("12a") and a sign: from_chars takes
  // a leading '-' for a signed type in either base, and the n < 0 test rejects the result.
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < 0) return std::nullopt;
  // The overflow check runs before the multiplication, so it can never overflow itself. With an M
  // suffix, n may be at most LLONG_MAX / 1048576.
  if (n > std::numeric_limits<long long>::max() / mult) return std::nullopt;
  return n * mult;
}

// Always yields at least one part. An empty string gives one empty part, and "1,,2" gives an empty
// middle part, which every numeric parser here then refuses.
std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    // When no separator is left, i is npos, i - start wraps to a huge length, and substr simply
    // takes the rest of the string.
    parts.push_back(s.substr(start, i - start));
    if (i == std::string::npos) return parts;
    start = i + 1;
  }
}

// The value parsers: each stores into its field and says whether the value
// was taken.

bool turn_on(bool &flag) {
  flag = true;
  return true;
}

bool turn_off(bool &flag) {
  flag = false;
  return true;
}

bool store_text(std::string &into, const std::string &v) {
  into = v;
  return true;
}

// A number that fits the int fields of the configuration: a larger one
// would wrap into some other value (a negative time, silence from the start).
bool store_int(int &into, const std::string &v, long long least = 0) {
  // number() has already refused negatives, so least only matters above 0. For example, --boards
  // and the block ordinals pass 1 here.
  auto n = number(v);
  if (!n || *n < least || *n > std::numeric_limits<int>::max()) return false;
  into = static_cast<int>(*n);
  return true;
}

bool store_block(int &into, const std::string &v) {
  // The block number must lie in 0..kNandBlocks-1; the lower bound comes from number(), which
  // refuses negatives.
  auto n = number(v);
  if (!n || *n >= kNandBlocks) return false;
  into = static_cast<int>(*n);
  return true;
}

// Matching is exact and case-sensitive. On no match, into is left as it was and the value is
// refused.
template <typename E, size_t N>
bool store_named(E &into, const std::string &v, const std::pair<std::string_view, E> (&names)[N]) {
  for (const auto &[name, value] : names) {
    if (v == name) {
      into = value;
      return true;
    }
  }
  return false;
}

constexpr std::pair<std::string_view, Chip> kChips[] = {
    {"lira", Chip::lira}, {"lrm", Chip::lrm}, {"q5", Chip::q5}};
constexpr std::pair<std::string_view, FlashKind> kFlashKinds[] = {{"nor", FlashKind::nor},
                                                                  {"nand", FlashKind::nand}};
constexpr std::pair<std::string_view, BlockFaultKind> kBlockFaultKinds[] = {
    {"nak", BlockFaultKind::nak}, {"garbage", BlockFaultKind::garbage}, {"silence", BlockFaultKind::silence}};

// Zero is refused and there is no upper bound. For example, "16M" stores 16777216.
bool store_nor_size(uint64_t &into, const std::string &v) {
  auto n = number(v);
  if (!n || *n == 0) return false;
  into = static_cast<uint64_t>(*n);
  return true;
}

// B[,B..]
bool add_blocks(std::vector<int> &into, const std::string &v) {
  // Each use of the option appends to the same list, so --bad-block 3 --bad-block 5,7 gives
  // {3,5,7}. Parts before a bad one are already appended, but the refusal ends parsing anyway.
  for (const auto &part : split(v, ',')) {
    int block = 0;
    if (!store_block(block, part)) return false;
    into.push_back(block);
  }
  return true;
}

// B[:N]
bool add_program_fail(std::vector<ProgramFailBlock> &into, const std::string &v) {
  // parts[0] always exists because split never returns an empty vector. Without ":N",
  // first_n_writes keeps ProgramFailBlock's default.
  const auto parts = split(v, ':');
  ProgramFailBlock p;
  if (parts.size() > 2 || !store_block(p.block, parts[0])) return false;
  if (parts.size() > 1 && !store_int(p.first_n_writes, parts[1])) return false;
  into.push_back(p);
  return true;
}

// K:B[:T[:X]]
bool add_block_fault(std::vector<BlockFault> &into, const std::string &v) {
  // For example, "nak:3:2:1" gives kind nak, block ordinal 3 (at least 1), 2 times, in transfer 1.
  // Times and transfer may be 0 here, and omitted ones keep BlockFault's defaults.
  const auto parts = split(v, ':');
  BlockFault f;
  if (parts.size() < 2 || parts.size() > 4) return false;
  if (!store_named(f.kind, parts[0], kBlockFaultKinds) || !store_int(f.block, parts[1], 1)) return false;
  if (parts.size() > 2 && !store_int(f.times, parts[2])) return false;
  if (parts.size() > 3 && !store_int(f.transfer, parts[3])) return false;
  into.push_back(f);
  return true;
}

constexpr std::pair<std::string_view, HashFaultKind> kHashFaultKinds[] = {
    {"wrong", HashFaultKind::wrong}, {"short", HashFaultKind::short_digest}, {"garbled", HashFaultKind::garbled}};

// K[:Q[,Q..]]
bool store_hash_fault(Faults &into, const std::string &v) {
  // The kind is stored before the list is parsed, and the list is cleared, so a repeated
  // --hash-fault replaces the earlier queries rather than adding to them. Without ":Q..", the list
  // stays empty.
  const auto parts = split(v, ':');
  if (parts.size() > 2 || !store_named(into.hash_fault, parts[0], kHashFaultKinds)) return false;
  into.hash_fault_queries.clear();
  if (parts.size() < 2) return true;
  // Query numbers count from 1, so "short:1,3" faults only the first and third hash queries.
  for (const auto &q : split(parts[1], ',')) {
    int n = 0;
    if (!store_int(n, q, 1)) return false;
    into.hash_fault_queries.push_back(n);
  }
  return true;
}

// Only the two words in the usage text are taken; any other value is refused and the flag is left
// unchanged.
bool store_flash_timing(bool &into, const std::string &v) {
  if (v == "typical") return turn_on(into);
  if (v == "none") return turn_off(into);
  return false;
}

using Value = const std::string &;

// The kernel's default number of pseudo-terminals.
constexpr int kMaxBoards = 4096;

// One row per long option. takes_value picks required_argument or no_argument for getopt_long, and
// apply gets an empty string when there is no value.
struct OptionSpec {
  const char *name;
  bool takes_value;
  bool (*apply)(ProgramOptions &o, Value v);  // false: the value is refused
};

// Every option, long name first; "-h" is the one short name.
constexpr OptionSpec kOptions[] = {
    {"help", false, [](ProgramOptions &o, Value) { return turn_on(o.help); }},
    {"link", true, [](ProgramOptions &o, Value v) { return store_text(o.config.link_path, v); }},
    {"boards", true, [](ProgramOptions &o, Value v) { return store_int(o.boards, v, 1) && o.boards <= kMaxBoards; }},
    {"chip", true, [](ProgramOptions &o, Value v) { return store_named(o.config.chip, v, kChips); }},
    {"flash", true, [](ProgramOptions &o, Value v) { return store_named(o.config.flash, v, kFlashKinds); }},
    {"nor-size", true, [](ProgramOptions &o, Value v) { return store_nor_size(o.config.nor_size, v); }},
    {"store", true, [](ProgramOptions &o, Value v) { return store_text(o.config.store_path, v); }},
    {"no-complete", false,
     [](ProgramOptions &o, Value) { return turn_off(o.config.complete_store_on_stop); }},
    {"and-program", false, [](ProgramOptions &o, Value) { return turn_on(o.config.nand_and_semantics); }},
    {"checksum", false, [](ProgramOptions &o, Value) { return turn_on(o.config.xmodem_checksum); }},
    {"paced", false, [](ProgramOptions &o, Value) { return turn_on(o.config.paced); }},
    {"turnaround", true, [](ProgramOptions &o, Value v) { return store_int(o.config.turnaround_ms, v); }},
    {"flash-timing", true, [](ProgramOptions &o, Value v) { return store_flash_timing(o.config.flash_timing, v); }},
    {"transcript", true, [](ProgramOptions &o, Value v) { return store_text(o.config.transcript_path, v); }},
    // Faults.
    {"bad-block", true,
     [](ProgramOptions &o, Value v) { return add_blocks(o.config.faults.factory_bad_blocks, v); }},
    {"program-fail", true,
     [](ProgramOptions &o, Value v) { return add_program_fail(o.config.faults.program_fail_blocks, v); }},
    {"erase-fail", true,
     [](ProgramOptions &o, Value v) { return add_blocks(o.config.faults.erase_fail_blocks, v); }},
    {"wrong-first-ping", false,
     [](ProgramOptions &o, Value) { return turn_on(o.config.faults.wrong_first_ping); }},
    {"block-fault", true,
     [](ProgramOptions &o, Value v) { return add_block_fault(o.config.faults.block_faults, v); }},
    {"cancel-at-block", true,
     [](ProgramOptions &o, Value v) { return store_int(o.config.faults.cancel_at_block, v, 1); }},
    {"refuse-erase", false, [](ProgramOptions &o, Value) { return turn_on(o.config.faults.refuse_erase); }},
    {"no-end-ack", false, [](ProgramOptions &o, Value) { return turn_on(o.config.faults.no_end_ack); }},
    {"no-start-request", false,
     [](ProgramOptions &o, Value) { return turn_on(o.config.faults.no_start_request); }},
    {"no-ok", false, [](ProgramOptions &o, Value) { return turn_on(o.config.faults.no_ok_after_transfer); }},
    {"short-replies", false, [](ProgramOptions &o, Value) { return turn_on(o.config.faults.short_replies); }},
    {"wrong-hash", false, [](ProgramOptions &o, Value) { return turn_on(o.config.faults.wrong_hash); }},
    {"hash-fault", true, [](ProgramOptions &o, Value v) { return store_hash_fault(o.config.faults, v); }},
    {"silent-after", true,
     [](ProgramOptions &o, Value v) { return store_int(o.config.faults.silent_after_commands, v); }},
    {"stop-reading-after", true,
     [](ProgramOptions &o, Value v) { return store_int(o.config.faults.stop_reading_after_commands, v); }},
    {"hang-up-after", true,
     [](ProgramOptions &o, Value v) { return store_int(o.config.faults.hang_up_after_commands, v); }},
    {"erase-ms", true, [](ProgramOptions &o, Value v) { return store_int(o.config.faults.erase_ms, v); }},
    {"q5-application", false,
     [](ProgramOptions &o, Value) { return turn_on(o.config.faults.q5_in_application); }},
};

// getopt_long's value for kOptions[i]: above every character, so a short
// option can never be taken for a long one.
constexpr int kFirstId = 256;

// Each option's id is kFirstId plus its index, so parse_options gets back to the kOptions row with
// id - kFirstId. The all-null entry ends the table, as getopt_long requires.
std::vector<option> getopt_table() {
  std::vector<option> table;
  for (const OptionSpec &spec : kOptions) {
    const int id = kFirstId + static_cast<int>(table.size());
    table.push_back({spec.name, spec.takes_value ? required_argument : no_argument, nullptr, id});
  }
  table.push_back({nullptr, 0, nullptr, 0});
  return table;
}

std::string unknown_option(const std::string &what) {
  return "boardsim: unknown option " + what + " (see --help)";
}

// option_name is either the word as typed (for a missing value) or "--" plus the table name (for a
// refused value).
std::string bad_value(const std::string &option_name) {
  return "boardsim: bad or missing value for " + option_name;
}

}  // namespace

const char *usage_text() {
  return R"(usage: boardsim [options]
Emulates one board (boot ROM, NOR or NAND flash loader) on a pseudo-terminal.
Prints the slave device path on standard output, then serves until SIGINT or
SIGTERM. The host may open and close the port any number of times; an opening
of an idle port resets the board's rate, one while the port is in use does not.

Board:
  --link PATH          make PATH a symbolic link to the slave device
  --boards N           serve N independent boards (1-4096) in this one process,
                       one slave path per line; links PATH0..PATH(N-1), stores
                       FILE0..FILE(N-1); same options and faults for each
  --chip lira|lrm|q5   ROM dialogue (default lira)
  --flash nor|nand     flash kind (default nor)
  --nor-size N         NOR size in bytes, K/M suffix allowed (default 16M)
  --store FILE         flash store file, created when absent (default: temporary)
  --no-complete        leave never-touched NAND blocks as file holes at exit
  --and-program        NAND programming can only clear bits (default: replace)
  --checksum           XMODEM start request NAK (checksum) instead of 'C'
  --paced              move bytes at the emulated line rate (10 bits per byte)
  --turnaround MS      delay before every reply (default 0)
  --flash-timing typical|none
                       keep a typical SPI NOR's time (default none): 64 KiB
                       block erase 150 ms, 4 KiB sector erase 45 ms, 256-byte
                       page program 0.4 ms, spent before a block is
                       acknowledged or an erase answered "OK"; reading and
                       hashing at 20 MB/s before a digest goes out
  --transcript FILE    log commands and replies with times ("-": stderr)

Faults (all reproducible):
  --bad-block B[,B..]          factory bad NAND blocks
  --program-fail B[:N]         NAND block B fails programming (first N writes; 0 = all)
  --erase-fail B[,B..]         NAND blocks whose erase fails ("ER")
  --refuse-erase               every erase, NOR or NAND, answered "ER"
  --wrong-first-ping           first ping answered "pong"
  --block-fault K:B[:T[:X]]    answer XMODEM block ordinal B with K (nak, garbage,
                               silence) T times (default 1) in transfer X (default all)
  --cancel-at-block B          CAN CAN instead of ACK at block ordinal B
  --no-end-ack                 never acknowledge the end of a transfer
  --no-start-request           never send the XMODEM start request
  --no-ok                      no "OK" after a transfer
  --short-replies              replies shorter than the host asks for
  --wrong-hash                 hash replies carry a wrong digest
  --hash-fault K[:Q[,Q..]]     hash queries Q (1 = first; default every one) get
                               a reply that is K: wrong (digest), short (16
                               digest bytes) or garbled (every byte mangled)
  --silent-after N             answer nothing after N command lines
  --stop-reading-after N       read nothing from the line after N command lines
  --hang-up-after N            hang the line up when the host goes on after
                               N command lines
  --erase-ms MS                erases take MS milliseconds before "OK"
  --q5-application             q5 board starts in its application ("#" prompt)
  -h, --help                   this text
  --version                    print the version (first word only)
)";
}

// A zero count, which --boards itself never stores, yields just the base configuration with paths
// unnumbered. With --boards 3 --link /tmp/b, the links become /tmp/b0, /tmp/b1 and /tmp/b2; a path
// left empty stays empty for every board.
std::vector<BoardConfig> board_configs(const ProgramOptions &o) {
  if (o.boards == 0) return {o.config};
  std::vector<BoardConfig> configs(size_t(o.boards), o.config);
  for (size_t i = 0; i < configs.size(); ++i) {
    const std::string n = std::to_string(i);
    if (!o.config.link_path.empty()) configs[i].link_path += n;
    if (!o.config.store_path.empty()) configs[i].store_path += n;
  }
  return configs;
}

std::string parse_options(const std::vector<std::string> &args, ProgramOptions &o) {
  // getopt_long skips argv[0], so a program name goes first. The char pointers point into words,
  // which outlives the walk, and argv ends with the null getopt expects.
  std::vector<std::string> words = {"boardsim"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());
  const std::vector<option> table = getopt_table();

  // "+": the first word that is no option ends the walk (it is refused
  // below); ":": a missing value is told apart from an unknown option.
  opterr = 0;
  optind = 0;  // a walk from the start, whatever an earlier one left
  for (;;) {
    const int id = getopt_long(argc, argv.data(), "+:h", table.data(), nullptr);
    if (id == -1) break;
    // optind has moved past the option that lacked a value, so argv[optind - 1] is that word, for
    // example a trailing "--boards".
    if (id == ':') return bad_value(argv[optind - 1]);
    if (id == '?') {
      // optopt holds an unknown short option's letter; else the word is to blame.
      const bool short_letter = optopt > 0 && optopt < kFirstId;
      // A long option given "=value" when it takes none also lands here, with optopt holding its
      // id, which is at least kFirstId; the whole word is then named instead of a letter.
      return unknown_option(short_letter ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1]);
    }
    // 'h' is the only short option, and it maps to the help row at index 0.
    const OptionSpec &spec = id == 'h' ? kOptions[0] : kOptions[id - kFirstId];
    // For options without a value optarg is null, and their appliers ignore the empty string
    // passed in its place.
    if (!spec.apply(o, optarg != nullptr ? optarg : "")) return bad_value(std::string("--") + spec.name);
  }
  // "+" stopped the walk at the first non-option word, for example "boardsim extra", and that word
  // is reported as unknown. Nothing after it is parsed.
  if (optind < argc) return unknown_option(argv[optind]);
  // Success: o now holds every value given, and fields not mentioned keep whatever the caller set.
  return {};
}

}  // namespace boardsim
