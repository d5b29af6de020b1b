/*
 * Emulates the board's side of the serial dialogue. Bytes from the host enter through feed() and
 * become command lines, or go to the XMODEM receiver while a transfer runs; replies collect in a
 * buffer that the caller drains with take_output(). Commands are matched against a table by name,
 * word count and flash kind and act on the shared FlashStore, and a transfer writes the store only
 * once finish_transfer sees it done. Replies that must wait (a rate change, flash busy time, erase
 * time) go through one pending action, and bytes that arrive meanwhile are held and replayed after
 * it runs. The caller drives time through tick() at next_deadline() and calls host_opened() on
 * each fresh open.
 */
#include "boardsim/device.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <sstream>

namespace boardsim {

namespace {

// Matched byte by byte in feed_byte; the match length is sizeof minus the terminating NUL.
constexpr char kWakeWord[] = "Vtl4420K";
// Sent in answer to "snb 0x10"; with short_replies only the first two bytes go out.
constexpr uint8_t kChipId[3] = {0x9A, 0xF1, 0x80};
constexpr uint64_t kNorSector = 64 * 1024;

// A typical SPI NOR's datasheet figures (flash timing).
constexpr uint64_t kEraseSector = 4 * 1024;
// program_time and erase_time walk the flash in these units: an aligned 64 KiB block costs
// kBlockEraseTime, any other 4 KiB sector kSectorEraseTime, and each 256-byte page touched costs
// kPageProgramTime.
constexpr uint64_t kEraseBlock = 64 * 1024;
constexpr uint64_t kPage = 256;
constexpr auto kSectorEraseTime = std::chrono::milliseconds(45);
constexpr auto kBlockEraseTime = std::chrono::milliseconds(150);
constexpr auto kPageProgramTime = std::chrono::microseconds(400);
// Hash busy time is bytes divided by this rate, so hashing 4 MiB (4,194,304 bytes) holds the
// digest back about 210 ms.
constexpr double kHashBytesPerSecond = 20e6;

// Splits on runs of whitespace, so extra spaces or tabs between fields do not change the word
// count that the command table matches on.
std::vector<std::string> split(const std::string &line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Whole-token numbers only: a command with a malformed field is ignored.
std::optional<uint64_t> parse_num(const std::string &text, int base) {
  std::string_view s = text;
  // In base 16 a leading 0x or 0X is dropped, but "0x" alone is not (its size must exceed 2) and
  // then fails to parse.
  if (base == 16 && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // Rejects empty text, trailing characters such as "12ab", signs, and values past uint64_t.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Escapes text for the transcript: CR and LF become \r and \n, and a backslash or any byte outside
// printable ASCII becomes \xNN (0x06 gives "\x06"), so each entry stays on one line.
std::string printable(std::span<const uint8_t> bytes) {
  std::string s;
  for (uint8_t b : bytes) {
    if (b == '\n') s += "\\n";
    else if (b == '\r') s += "\\r";
    else if (b >= 0x20 && b < 0x7F && b != '\\') s += static_cast<char>(b);
    else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      s += buf;
    }
  }
  return s;
}

}  // namespace

// Fault counts set to 0 take effect before any command arrives: the board is silent, deaf or armed
// to hang up from the start. program_fail_left_ runs parallel to program_fail_blocks, holding one
// remaining count per entry.
Device::Device(const BoardConfig &config, FlashStore &store, Clock::time_point now,
               HostBaudFn host_baud, LogFn log)
    : cfg_(config), store_(store), host_baud_(std::move(host_baud)), log_(std::move(log)), now_(now) {
  q5_app_ = cfg_.chip == Chip::q5 && cfg_.faults.q5_in_application;
  for (const auto &f : cfg_.faults.program_fail_blocks) program_fail_left_.push_back(f.first_n_writes);
  silent_ = cfg_.faults.silent_after_commands == 0;
  deaf_ = cfg_.faults.stop_reading_after_commands == 0;
  hang_up_armed_ = cfg_.faults.hang_up_after_commands == 0;
  if (cfg_.flash == FlashKind::nand) {
    // Factory marks: spare byte 0 of page 0 is not 0xFF.
    for (int b : cfg_.faults.factory_bad_blocks) {
      // Numbers outside 0..1023 are skipped. The mark is written at every construction, over an
      // existing store too: block 30 gets it at 30 * 135168 + 2048 = 4,057,088, the first spare
      // byte of its page 0.
      if (b < 0 || b >= kNandBlocks) continue;
      const uint8_t mark = 0x00;
      store_.write(uint64_t(b) * kNandBlockRaw + kNandPageData, std::span(&mark, 1));
    }
  }
}

void Device::log(const std::string &text) {
  if (log_) log_(now_, text);
}

// With no baud probe the host counts as matching; otherwise its current setting must equal the
// board's rate.
bool Device::host_matches() const { return !host_baud_ || host_baud_() == baud_; }

void Device::emit(std::span<const uint8_t> bytes) {
  if (silent_ || bytes.empty()) return;
  // Whether bytes are mangled is decided at emit time, from the host's rate at that moment.
  bool match = host_matches();
  for (uint8_t b : bytes) out_.push_back(match ? b : garbled(b));
  // Bytes emitted while a receiver runs are not logged; a transfer's closing reply is logged
  // because rx_ is already cleared by then.
  if (!rx_) log("tx \"" + printable(bytes) + "\"" + (match ? "" : " (host at another rate)"));
}

void Device::emit(const std::string &text) {
  emit(std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
}

// short_replies turns every "OK" into "O", after transfers and erases too.
void Device::reply_ok() { emit(cfg_.faults.short_replies ? std::string("O") : std::string("OK")); }

void Device::reply_result(bool ok) {
  if (ok) reply_ok();
  else emit(std::string("ER"));
}

std::vector<uint8_t> Device::take_output() {
  std::vector<uint8_t> out;
  // The swap leaves out_ empty, so each byte is handed over exactly once.
  out.swap(out_);
  return out;
}

void Device::defer(Clock::duration delay, int wait_rate, std::function<void()> action) {
  // There is one pending slot, and assigning it replaces any earlier action. It is tried at once,
  // so a zero delay, or a host already at wait_rate, runs the action before defer returns.
  pending_ = Pending{now_ + delay, wait_rate, std::move(action)};
  release_pending();
}

void Device::release_pending() {
  while (pending_) {
    // The action runs when it is due, or earlier once the host reaches wait_rate. Without a probe,
    // a rate wait counts as met at once; after "ucfg 921600", for example, "OK" goes out as soon
    // as the host port reads 921600.
    bool rate_ok = pending_->wait_rate != 0 && host_baud_ && host_baud_() == pending_->wait_rate;
    bool no_probe = pending_->wait_rate != 0 && !host_baud_;
    if (!(rate_ok || no_probe || now_ >= pending_->due)) return;
    // The action is moved out and the slot cleared before the call, because the action may itself
    // defer and fill the slot again.
    auto action = std::move(pending_->action);
    pending_.reset();
    action();
    // Held bytes are replayed one at a time. Replay stops as soon as one of them defers again, and
    // the rest stay held for the next round of the outer loop.
    while (!pending_ && !held_.empty()) {
      uint8_t b = held_.front();
      held_.pop_front();
      feed_byte(b);
    }
  }
}

void Device::feed(std::span<const uint8_t> bytes, Clock::time_point now) {
  now_ = now;
  // A due pending action is released before any new byte is looked at.
  release_pending();
  for (size_t i = 0; i < bytes.size();) {
    if (deaf_ || hang_up_) return;  // what follows was never taken from the line
    // The host goes on after the last answered command: the line goes down
    // now, once that answer has had its chance to be read.
    if (hang_up_armed_) {
      hang_up_ = true;
      log("hangs the line up");
      return;
    }
    if (pending_) {
      // While an action waits, the rest of this chunk is kept, in order, for release_pending to
      // replay.
      held_.insert(held_.end(), bytes.begin() + static_cast<long>(i), bytes.end());
      return;
    }
    // The receiver may take a run of body bytes in one call, and k is how many it took; with k = 0
    // the byte goes through feed_byte singly. had is the data size before the call, so after_rx
    // charges program time only for the new bytes.
    if (rx_ && !silent_) {
      std::vector<uint8_t> ctl;
      const size_t had = rx_->data().size();
      size_t k = rx_->feed_body(bytes.subspan(i), now_, ctl);
      if (k > 0) {
        after_rx(std::move(ctl), had);
        i += k;
        continue;
      }
    }
    feed_byte(bytes[i++]);
  }
}

void Device::tick(Clock::time_point now) {
  now_ = now;
  release_pending();
  // While the flash is busy the block is not yet acknowledged: the
  // receiver's silence timers wait for that.
  if (rx_ && !pending_) {
    std::vector<uint8_t> ctl;
    rx_->tick(now, ctl);
    if (!silent_) emit(ctl);
    // A receiver that timed out or gave up is closed here, since no further byte would arrive to
    // close it.
    if (rx_->status() != XmodemReceiver::Status::running) finish_transfer();
  }
}

// Returns the earliest time tick() is needed: the pending due time, at most 5 ms ahead while a
// rate change is awaited, and the receiver's own deadline. It is max when nothing waits.
Clock::time_point Device::next_deadline() const {
  auto t = Clock::time_point::max();
  if (pending_) {
    t = pending_->due;
    // Rate changes of the host are seen by polling its settings.
    if (pending_->wait_rate != 0 && host_baud_) t = std::min(t, now_ + Millis(5));
  }
  if (rx_) t = std::min(t, rx_->deadline());
  return t;
}

// Resets only the line state (rate, partial line, wake-word progress, held bytes, pending reply,
// transfer). q5_app_, the loader flag and the flash are kept.
void Device::host_opened(Clock::time_point now) {
  now_ = now;
  ++stats_.opens;
  baud_ = 115200;
  stats_.device_baud = baud_;
  line_.clear();
  wake_match_ = 0;
  held_.clear();
  pending_.reset();
  if (rx_) {
    log("transfer dropped: port reopened");
    rx_.reset();
  }
}

// Unlike host_opened, a restart also chooses the program: the loader when to_loader, else the q5
// application if configured, else the ROM. Clearing loader_received_ means a later "disc" needs a
// fresh upload. A running transfer and a pending action are left as they are.
void Device::restart(bool to_loader) {
  baud_ = 115200;
  stats_.device_baud = baud_;
  line_.clear();
  wake_match_ = 0;
  q5_app_ = cfg_.chip == Chip::q5 && cfg_.faults.q5_in_application && !to_loader;
  stats_.loader_running = to_loader;
  loader_received_ = false;
  log(to_loader ? "restart into the uploaded loader"
      : q5_app_ ? "restart into the application"
                : "restart into the boot ROM");
}

void Device::feed_byte(uint8_t b) {
  // hang_up_armed_ is checked here as well, because bytes replayed by release_pending bypass the
  // checks in feed.
  if (silent_ || deaf_ || hang_up_ || hang_up_armed_) return;
  if (rx_) {
    std::vector<uint8_t> ctl;
    const size_t had = rx_->data().size();
    // The receiver sees each byte first; only a byte it does not use falls through to wake-word
    // and line handling.
    bool used = rx_->feed(b, now_, ctl);
    after_rx(std::move(ctl), had);
    if (used) return;
  }
  // The q5 wake word has no terminator: spot it in the stream.
  if (cfg_.chip == Chip::q5) {
    // The expected next character advances the count. On a mismatch the count restarts at 1 if the
    // byte begins the word, else at 0.
    wake_match_ = (b == static_cast<uint8_t>(kWakeWord[wake_match_])) ? wake_match_ + 1
                  : (b == static_cast<uint8_t>(kWakeWord[0]))          ? 1
                                                                       : 0;
    // A full match discards any partial command line; the q5 application takes the word without
    // any reply.
    if (wake_match_ == sizeof kWakeWord - 1) {
      wake_match_ = 0;
      line_.clear();
      log("rx wake word");
      if (!q5_app_) emit(std::string("\r\n$4420k>"));
      return;
    }
  }
  // "\r\n" ends one line, not two.
  bool after_cr = after_cr_;
  // after_cr_ persists between feed calls, so a CR at the end of one chunk and an LF at the start
  // of the next still make one terminator. A lone CR or a lone LF each end a line.
  after_cr_ = b == '\r';
  if (b == '\n' && after_cr) return;
  if (b == '\n' || b == '\r') {
    std::string line;
    line.swap(line_);
    run_line(line);
    return;
  }
  // Stray control bytes (end-frame padding, cancels) are not command text.
  if (b < 0x20 || b >= 0x7F) return;
  // Characters past kMaxLine are dropped, so an overlong line is cut short rather than split in
  // two.
  if (line_.size() < kMaxLine) line_.push_back(static_cast<char>(b));
}

void Device::run_line(const std::string &line) {
  const Words words = split(line);
  // An empty line matters only to the q5 application (its prompt).
  if (words.empty()) {
    if (q5_app_) emit(std::string("\r\n# "));
    return;
  }
  // Every non-empty line is counted before it runs, including lines that are later ignored.
  if (!count_command(line)) return;
  if (q5_app_) {
    // The application looks only at the first word.
    q5_application_line(words[0]);
    return;
  }
  const Command *command = find_command(words);
  if (command == nullptr) {
    log("ignored");
    return;
  }
  (this->*command->run)(words);
}

// Counts a command line and starts the faults due after so many; false when
// the board answers no more.
bool Device::count_command(const std::string &line) {
  ++stats_.commands;
  log("rx \"" + line + "\"");
  const Faults &f = cfg_.faults;
  if (f.silent_after_commands >= 0 && stats_.commands > f.silent_after_commands) {
    silent_ = true;
    log("silent from here on");
    return false;
  }
  // This command is still answered; nothing after it is taken.
  if (stats_.commands == f.stop_reading_after_commands) {
    deaf_ = true;
    log("reads nothing from here on");
  }
  // The hang-up itself happens in feed when the next byte arrives, so this line's answer still
  // goes out.
  if (stats_.commands == f.hang_up_after_commands) hang_up_armed_ = true;
  return true;
}

void Device::q5_application_line(const std::string &command) {
  // ATXX switches to the ROM without any reply; every other line gets the application prompt.
  if (command == "ATXX") {
    q5_app_ = false;
    log("q5 application hands over to the ROM");
  } else {
    emit(std::string("\r\n# "));
  }
}

// Entries are matched on the first word, the exact word count and the flash kind. The two "fwd"
// entries differ only in word count (4 or 9), and that alone chooses between cmd_fwd and
// cmd_fwd_q5.
const Device::Command Device::kCommands[] = {
    {"ping", 1, Needs::any, &Device::cmd_ping},
    {"ucfg", 4, Needs::any, &Device::cmd_ucfg},
    // A NAND board has no NOR to hash: its silence tells the host so.
    {"hashq", 4, Needs::nor, &Device::cmd_hashq},
    {"fwd", 4, Needs::nor, &Device::cmd_fwd},
    {"fwd16k", 4, Needs::nor, &Device::cmd_fwd},
    {"fwd", 9, Needs::nor, &Device::cmd_fwd_q5},
    {"ceras", 3, Needs::nor, &Device::cmd_ceras},
    {"seras", 5, Needs::nor, &Device::cmd_seras},
    {"uboot", 1, Needs::any, &Device::cmd_uboot},
    {"disc", 1, Needs::any, &Device::cmd_disc},
    {"WDTRST", 1, Needs::any, &Device::cmd_wdtrst},
    {"snb", 2, Needs::nand, &Device::cmd_snb},
    {"snr", 5, Needs::nand, &Device::cmd_snr},
    {"sfwd", 4, Needs::nand, &Device::cmd_sfwd},
    {"sne", 3, Needs::nand, &Device::cmd_sne},
};

// Returns nullptr when no entry matches, and run_line then ignores the line without replying.
const Device::Command *Device::find_command(const Words &words) const {
  const Needs flash = cfg_.flash == FlashKind::nor ? Needs::nor : Needs::nand;
  for (const Command &c : kCommands) {
    if (c.name == words[0] && c.words == words.size() && (c.needs == Needs::any || c.needs == flash)) return &c;
  }
  return nullptr;
}

void Device::cmd_ping(const Words &) {
  // pings_ limits wrong_first_ping to the board's first ping, and the wrong reply takes precedence
  // over short_replies.
  const bool wrong = cfg_.faults.wrong_first_ping && !pings_;
  pings_ = true;
  emit(wrong ? std::string("pong") : cfg_.faults.short_replies ? std::string("pin") : std::string("ping"));
}

void Device::cmd_ucfg(const Words &words) {
  auto rate = parse_num(words[1], 10);
  // A rate that does not parse, is 0, or is above 20,000,000 is ignored, with no reply and the
  // rate unchanged.
  if (!rate || *rate == 0 || *rate > 20000000) return;
  baud_ = static_cast<int>(*rate);
  stats_.device_baud = baud_;
  // "OK" goes out at the new rate; a host that never follows hears noise.
  defer(kUcfgWait, baud_, [this] { reply_ok(); });
}

void Device::cmd_hashq(const Words &words) {
  // The length is decimal. SHA-256 runs from last_start_ over len bytes, cut off at the end of the
  // store and read 1 MiB at a time; last_start_ 65536 with len 200000 covers bytes 65,536 to
  // 265,536.
  auto len = parse_num(words[1], 10);
  if (!len) return;
  // The second field (the piece's place in the image file) means nothing to
  // the board: it hashes from the address of the last download start.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<uint8_t> chunk(1 << 20);
  uint64_t pos = last_start_;
  uint64_t end = std::min(store_.size(), last_start_ + *len);
  while (pos < end) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), end - pos));
    store_.read_into(pos, std::span(chunk.data(), n));
    EVP_DigestUpdate(ctx.get(), chunk.data(), n);
    pos += n;
  }
  uint8_t digest[32];
  unsigned int dlen = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &dlen);
  // The counter is raised before hash_reply runs, so its fault check sees this query's 1-based
  // ordinal.
  ++stats_.hash_queries;
  std::vector<uint8_t> reply = hash_reply(digest);
  if (!cfg_.flash_timing) {
    emit(reply);
    return;
  }
  // Busy time comes from the bytes actually hashed, so a range clipped at the store's end costs
  // less.
  const auto busy = std::chrono::duration<double>(static_cast<double>(end > last_start_ ? end - last_start_ : 0) /
                                                  kHashBytesPerSecond);
  defer(std::chrono::duration_cast<Clock::duration>(busy), 0, [this, reply] { emit(reply); });
}

// Builds "hashs " followed by 32 digest bytes. short_replies cuts the reply to 22 bytes before the
// fault switch applies, and the garbled case mangles whatever length remains.
std::vector<uint8_t> Device::hash_reply(const uint8_t (&digest)[32]) {
  constexpr char kPrefix[] = "hashs ";
  std::vector<uint8_t> reply(6 + 32);
  std::copy(kPrefix, kPrefix + 6, reply.begin());
  std::copy(digest, digest + 32, reply.begin() + 6);
  if (cfg_.faults.wrong_hash) reply[6] ^= 0xFF;
  if (cfg_.faults.short_replies) reply.resize(6 + 16);
  const Faults &f = cfg_.faults;
  const bool hit = f.hash_fault != HashFaultKind::none &&
                   (f.hash_fault_queries.empty() || std::find(f.hash_fault_queries.begin(), f.hash_fault_queries.end(),
                                                              stats_.hash_queries) != f.hash_fault_queries.end());
  if (!hit) return reply;
  log("hash reply " + std::to_string(stats_.hash_queries) + " goes wrong");
  switch (f.hash_fault) {
    case HashFaultKind::wrong:
      reply[6] ^= 0xFF;
      break;
    case HashFaultKind::short_digest:
      // min keeps a reply that short_replies already cut at 22 bytes.
      reply.resize(std::min<size_t>(reply.size(), 6 + 16));
      break;
    case HashFaultKind::garbled:
      for (auto &b : reply) b = garbled(b);
      break;
    case HashFaultKind::none:
      break;
  }
  return reply;
}

void Device::cmd_fwd(const Words &words) {
  // Only the fourth word, a hex address, is read; the second and third words are not checked.
  auto addr = parse_num(words[3], 16);
  if (!addr) return;
  start_transfer(Purpose::nor_program, *addr);
}

// The q5 ROM's download start: "fwd 16 15 <rate> ... <address>".
void Device::cmd_fwd_q5(const Words &words) {
  // The second and third words must be literally 16 and 15, and the fifth to eighth words are not
  // read.
  if (words[1] != "16" || words[2] != "15") {
    log("ignored");
    return;
  }
  auto rate = parse_num(words[3], 10);
  auto addr = parse_num(words[8], 16);
  if (!rate || !addr || *rate == 0) return;
  // The q5 ROM moves to the rate in the command, then asks for the data.
  baud_ = static_cast<int>(*rate);
  stats_.device_baud = baud_;
  const uint64_t a = *addr;
  // The transfer, and with it the first start request, begins only once the host follows to the
  // new rate or kQ5Wait passes. rx_q5_ is set after start_transfer because start_transfer clears
  // it.
  defer(kQ5Wait, baud_, [this, a] {
    start_transfer(Purpose::nor_program, a);
    rx_q5_ = true;
  });
}

// The whole store is erased, so the range is the full NOR size.
void Device::cmd_ceras(const Words &) { erase_nor(0, store_.size()); }

void Device::cmd_seras(const Words &words) {
  // Start and length are both hex.
  auto start = parse_num(words[1], 16);
  auto len = parse_num(words[2], 16);
  if (!start || !len) return;
  erase_nor(*start, *len);
}

// The loader's bytes stay in the receiver; success only sets loader_received_.
void Device::cmd_uboot(const Words &) { start_transfer(Purpose::loader, 0); }

// Enters the loader only if one arrived since the last restart; otherwise the board restarts into
// the ROM or the q5 application.
void Device::cmd_disc(const Words &) { restart(loader_received_); }

void Device::cmd_wdtrst(const Words &) { restart(false); }

void Device::cmd_snb(const Words &words) {
  // Only the literal argument 0x10 gets the ID; any other form gets no reply.
  if (words[1] != "0x10") {
    log("ignored");
    return;
  }
  emit(std::span(kChipId, cfg_.faults.short_replies ? 2 : 3));
}

void Device::cmd_snr(const Words &words) {
  // The page number is hex and the count decimal. The count is capped at one raw page (2112), and
  // short_replies takes 52 off, so 2052 becomes 2000. The read starts at page * 2112, so a count
  // past 2048 reaches into the spare bytes.
  auto page = parse_num(words[1], 16);
  auto count = parse_num(words[3], 10);
  if (!page || !count || *page >= uint64_t(kNandBlocks) * kNandPagesPerBlock) return;
  size_t n = static_cast<size_t>(std::min<uint64_t>(*count, kNandPageRaw));
  if (cfg_.faults.short_replies && n > 52) n -= 52;
  emit(store_.read(*page * kNandPageRaw, n));
}

void Device::cmd_sfwd(const Words &words) {
  // The hex value is a raw-layout offset; program_nand decides from its alignment how much gets
  // written.
  auto off = parse_num(words[3], 16);
  if (!off) return;
  start_transfer(Purpose::nand_write, *off);
}

void Device::cmd_sne(const Words &words) {
  auto off = parse_num(words[1], 16);
  auto len = parse_num(words[2], 16);
  // Offset and length must be whole raw blocks inside the array; 0x21000 (135,168), for example,
  // is block 1. Any other shape, or refuse_erase, answers "ER" with nothing erased.
  bool ok = off && len && *len > 0 && *off % kNandBlockRaw == 0 && *len % kNandBlockRaw == 0 &&
            *off < kNandRawSize && *len <= kNandRawSize - *off && !cfg_.faults.refuse_erase;
  if (ok) {
    for (uint64_t o = *off; o < *off + *len; o += kNandBlockRaw) {
      int block = nand_block_of(o);
      auto &ef = cfg_.faults.erase_fail_blocks;
      // A failing block does not stop the loop: the other blocks are still erased, and the answer
      // becomes "ER".
      if (is_factory_bad(block) || std::find(ef.begin(), ef.end(), block) != ef.end()) {
        ok = false;
        log("erase of block " + std::to_string(block) + " fails");
        continue;
      }
      store_.fill(o, kNandBlockRaw, 0xFF);
    }
  }
  after_erase(ok);
}

void Device::erase_nor(uint64_t start, uint64_t length) {
  // A range not wholly inside the store is refused, for example seras 0xFF0000 0x20000 on 16 MiB.
  // With flash timing, "OK" waits for the modelled erase time plus erase_ms, and a refusal goes to
  // after_erase.
  const bool ok = start < store_.size() && length <= store_.size() - start && !cfg_.faults.refuse_erase;
  if (ok) store_.fill(start, length, 0xFF);
  if (ok && cfg_.flash_timing) {
    defer(erase_time(start, length) + Millis(cfg_.faults.erase_ms), 0, [this] { reply_result(true); });
    return;
  }
  after_erase(ok);
}

// "OK" or "ER", after the erase time when one is set.
void Device::after_erase(bool ok) {
  if (cfg_.faults.erase_ms > 0) defer(Millis(cfg_.faults.erase_ms), 0, [this, ok] { reply_result(ok); });
  else reply_result(ok);
}

// Sends the receiver's control bytes and closes a finished transfer. With NOR flash timing both
// wait for the program time of the bytes just added, so a block is answered only after its
// emulated programming; bytes that arrive meanwhile are held.
void Device::after_rx(std::vector<uint8_t> ctl, size_t had) {
  auto deliver = [this, ctl = std::move(ctl)] {
    emit(ctl);
    if (rx_ && rx_->status() != XmodemReceiver::Status::running) finish_transfer();
  };
  Clock::duration busy{};
  if (cfg_.flash_timing && rx_purpose_ == Purpose::nor_program && rx_->data().size() > had) {
    busy = program_time(rx_address_ + had, rx_->data().size() - had);
  }
  if (busy > Clock::duration::zero()) defer(busy, 0, std::move(deliver));
  else deliver();
}

// rx_erased_to_ records how far erasing has been charged in this transfer, so each sector or block
// is charged once. For a transfer at 0x10000 receiving its first 1024 bytes, the block at 0x10000
// costs 150 ms and 4 pages cost 1.6 ms, 151.6 ms in all.
Clock::duration Device::program_time(uint64_t address, uint64_t n) {
  Clock::duration t{};
  const uint64_t end = address + n;
  // Erase ahead of the data: a whole block where the transfer reaches its
  // start, else the sector.
  for (uint64_t s = std::max(address / kEraseSector * kEraseSector, rx_erased_to_); s < end;) {
    // A block boundary before the transfer's start address is charged as a sector, since the
    // transfer does not reach that block's start.
    if (s % kEraseBlock == 0 && s >= rx_address_) {
      t += kBlockEraseTime;
      s += kEraseBlock;
    } else {
      t += kSectorEraseTime;
      s = s / kEraseSector * kEraseSector + kEraseSector;
    }
    rx_erased_to_ = s;
  }
  // Counts every page touched, partial ones included: 100 bytes from 0x1F0 touch pages 1 and 2, so
  // 2.
  const uint64_t pages = n == 0 ? 0 : (end - 1) / kPage - address / kPage + 1;
  return t + kPageProgramTime * static_cast<int64_t>(pages);
}

// A block is charged only when aligned and wholly inside the range. seras 0x8000 0x20000 costs 8
// sectors to 0x10000, one block to 0x20000, then 8 more sectors: 720 + 150 = 870 ms.
Clock::duration Device::erase_time(uint64_t start, uint64_t length) const {
  Clock::duration t{};
  const uint64_t end = start + length;
  for (uint64_t s = start / kEraseSector * kEraseSector; s < end;) {
    if (s % kEraseBlock == 0 && end - s >= kEraseBlock) {
      t += kBlockEraseTime;
      s += kEraseBlock;
    } else {
      t += kSectorEraseTime;
      s += kEraseSector;
    }
  }
  return t;
}

bool Device::is_factory_bad(int block) const {
  const auto &fb = cfg_.faults.factory_bad_blocks;
  return std::find(fb.begin(), fb.end(), block) != fb.end();
}

void Device::start_transfer(Purpose purpose, uint64_t address) {
  // The transfer ordinal counted here selects the block faults, loader uploads included. Only NOR
  // programming moves last_start_, which later hash queries start from.
  ++stats_.transfers;
  if (purpose == Purpose::nor_program) last_start_ = address;
  XmodemRxOptions o;
  o.checksum = cfg_.xmodem_checksum;
  o.no_start_request = cfg_.faults.no_start_request;
  o.no_end_ack = cfg_.faults.no_end_ack;
  o.cancel_at_block = cfg_.faults.cancel_at_block;
  for (const auto &f : cfg_.faults.block_faults)
    if (f.transfer == 0 || f.transfer == stats_.transfers) o.faults.push_back(f);
  rx_purpose_ = purpose;
  rx_address_ = address;
  // Starting at 0 lets the first program_time begin from the sector of the first byte.
  rx_erased_to_ = 0;
  rx_q5_ = false;
  std::vector<uint8_t> ctl;
  // Constructing the receiver may produce its start request, which is sent at once.
  rx_.emplace(std::move(o), now_, ctl);
  emit(ctl);
}

void Device::finish_transfer() {
  // The receiver is moved out and rx_ cleared before any reply, so the reply gets logged and later
  // bytes go back to command parsing. A failed q5 download restarts into the ROM or the
  // application at 115200.
  XmodemReceiver rx = std::move(*rx_);
  rx_.reset();
  bool q5 = rx_q5_;
  rx_q5_ = false;
  if (rx.status() != XmodemReceiver::Status::done) {
    log("transfer failed after " + std::to_string(rx.blocks()) + " blocks");
    if (q5) restart(false);
    return;
  }
  ++stats_.transfers_ok;
  log("transfer of " + std::to_string(rx.blocks()) + " blocks, " + std::to_string(rx.data().size()) +
      " bytes");
  // A transfer without data (the verify pass) programs nothing, so it gets no
  // "OK": one would be taken for the reply to the next command.
  if (rx.blocks() == 0) return;
  bool ok = true;
  switch (rx_purpose_) {
    case Purpose::nor_program:
      ok = program_nor(rx_address_, rx.data(), rx.last_block_size());
      break;
    case Purpose::nand_write:
      ok = program_nand(rx_address_, rx.data());
      break;
    case Purpose::loader:
      loader_received_ = true;
      break;
  }
  // no_ok_after_transfer withholds only the reply; the flash has already been written.
  if (!cfg_.faults.no_ok_after_transfer) reply_result(ok);
  // The q5 ROM returns to 115200 once a download is done.
  if (q5) {
    baud_ = 115200;
    stats_.device_baud = baud_;
  }
}

// The padding is recognised only inside the last block: zeros are skipped backwards, and n is cut
// only if the end mark then follows. A 130-byte image sent as two 128-byte blocks, with the mark
// at byte 130, keeps n = 130; zeros with no mark before them are kept.
bool Device::program_nor(uint64_t address, const std::vector<uint8_t> &data, size_t last_block) {
  // Drop the sender's padding (0x1A then zeros) from the final block, so bytes
  // beyond the image, such as a masked area, keep their contents.
  size_t n = data.size();
  size_t first = n - last_block;
  size_t i = n;
  while (i > first && data[i - 1] == 0x00) --i;
  if (i > first && data[i - 1] == kCtrlZ) n = i - 1;
  // An image running past the end of the flash is refused whole.
  if (address > store_.size() || n > store_.size() - address) {
    log("image of " + std::to_string(n) + " bytes does not fit at " + std::to_string(address));
    return false;
  }
  store_.write(address, std::span(data.data(), n));
  if (n > 0) {
    ++stats_.nor_programs;
    stats_.nor_bytes_programmed += n;
  }
  return true;
}

bool Device::program_nand(uint64_t offset, const std::vector<uint8_t> &data) {
  size_t n;
  // The length comes from alignment. A block-aligned offset with a whole raw block of data writes
  // 135,168 bytes; any page-aligned offset with at least 2052 bytes writes 2052 (data plus the
  // first 4 spare bytes). Otherwise the answer is "ER", and extra received bytes are dropped.
  if (offset % kNandBlockRaw == 0 && data.size() >= size_t(kNandBlockRaw)) n = kNandBlockRaw;
  else if (offset % kNandPageRaw == 0 && data.size() >= size_t(kNandPageIo)) n = kNandPageIo;
  else return false;
  if (offset >= kNandRawSize || n > kNandRawSize - offset) return false;
  int block = nand_block_of(offset);
  // A factory-bad block answers "OK" but keeps its contents.
  if (is_factory_bad(block)) {
    log("write to factory-bad block " + std::to_string(block) + " changes nothing");
    return true;
  }
  std::vector<uint8_t> bytes(data.begin(), data.begin() + static_cast<long>(n));
  const auto &pf = cfg_.faults.program_fail_blocks;
  // program_fail_left_[k] counts down entry k's first_n_writes, and at zero that entry stops
  // failing; the first entry still failing applies, then the loop stops.
  for (size_t k = 0; k < pf.size(); ++k) {
    if (pf[k].block != block) continue;
    if (pf[k].first_n_writes != 0 && program_fail_left_[k] <= 0) continue;
    if (pf[k].first_n_writes != 0) --program_fail_left_[k];
    // Data byte 0 of each page lands wrong; the spare bytes land as sent.
    for (size_t p = 0; p < n; p += kNandPageRaw) bytes[p] = static_cast<uint8_t>(~bytes[p]);
    log("programming of block " + std::to_string(block) + " fails");
    break;
  }
  // The write still answers "OK"; a failure shows only at read-back.
  store_.write(offset, bytes, cfg_.nand_and_semantics);
  return true;
}

}  // namespace boardsim
