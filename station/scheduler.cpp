/*
 * Schedules tidewrite runs over a fixed list of ports or the sockets of a watched folder, and
 * turns their events into slot states, attempt records and shift counters. Station::run makes a
 * Slot per port, plus one per named socket in watch mode, then loops: start waiting slots up to
 * the job limit, enforce kill deadlines, redraw, and block in Plumbing::wait, passing each event
 * to handle. A slot holds at most one Attempt: start_attempt creates it, output feeds it and
 * end_attempt ends it, choosing the result, completing the record and deciding on a retry.
 * board_seq ties an attempt to the board it was started for, so a run outliving an unplug
 * completes its record without touching the slot's new board.
 */
#include "station/scheduler.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "station/fd.h"
#include "station/output_scan.h"
#include "station/report.h"
#include "station/table.h"

namespace station {

namespace fs = std::filesystem;

// Words made only of the listed characters are used as they are; any other word, or an empty one,
// is single-quoted with each ' written as '\'' , so it's becomes 'it'\''s' and an empty word
// becomes ''.
std::string shell_words(const std::vector<std::string> &words) {
  std::string command;
  for (const auto &w : words) {
    std::string q = w;
    if (w.empty() || w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                         "-_./=:,+@%") != std::string::npos) {
      q = "'";
      for (char c : w) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
      q += "'";
    }
    command += (command.empty() ? "" : " ") + q;
  }
  return command;
}

// Reads up to three digits right before the last '%': "writing 42%" gives 42. "1234%" stops after
// three digits, giving 234, which is over 100 and so -1. No '%', '%' first, or no digit before it
// also gives -1.
int progress_percent(const std::string &line) {
  const size_t pct = line.rfind('%');
  if (pct == std::string::npos || pct == 0) return -1;
  size_t b = pct;
  while (b > 0 && b + 3 > pct && line[b - 1] >= '0' && line[b - 1] <= '9') --b;
  if (b == pct) return -1;
  const int n = std::stoi(line.substr(b, pct - b));
  return n <= 100 ? n : -1;
}

namespace {

constexpr auto kFrameInterval = std::chrono::milliseconds(100);  // at most ten frames a second

// One tidewrite run and what belongs to it alone.
struct Attempt {
  int run = -1;
  uint64_t board_seq = 0;  // which plug-in of the slot it was for
  AttemptRecord record;
  OutputScan scan;
  // The reason line: the last whole line on standard error that is not a
  // progress redraw (those begin after a carriage return).
  std::string err_line, err_partial;
  // True when the last line break seen on standard error was a carriage return: the text after it
  // is a redraw, so the newline that ends it does not make it the reason line. With "abc\r50%\n",
  // "50%" is not taken.
  bool err_after_cr = false;
  // Else the last line on standard output before the outcome line: some
  // faults are told only there ("hash not match").
  std::string out_line, out_partial;
  UniqueFd log;
  std::string log_error;
  // Set on the first unplug so the log note, SIGTERM and deadline happen only once.
  bool unplugged = false;
  // Told to end (an unplug, a stop): SIGKILL at kill_at, and once killed,
  // given up at kill_at if it still has not ended.
  std::optional<Clock::time_point> kill_at;
  bool killed = false;
  Clock::time_point start;
};

struct Slot {
  PortStatus status;  // the board now in the slot (fixed list: the port)
  std::string entry;  // name in the watched folder
  bool present = false;
  // board_seq changes with every plug, so an attempt can tell whether its board is still the one
  // in the slot; plug_order decides which new board starts first.
  uint64_t board_seq = 0, plug_order = 0;
  std::string board;
  Adapter adapter;
  std::unique_ptr<Attempt> attempt;  // the run going on
  // -1 while no percentage is known.
  int percent = -1;
  std::string last;  // the previous board's result, for an idle slot
};

class Station {
 public:
  Station(const StationConfig &c, Plumbing &p) : cfg_(c), plumbing_(p) {}
  StationResult run(const std::vector<Port> &ports);

 private:
  void handle(PlumbingEvent &ev);
  void plugged(const std::string &entry);
  void unplugged(const std::string &entry);
  void start_waiting();
  bool start_attempt(Slot &s);
  void output(Slot &s, Stream stream, const std::string &bytes);
  void end_attempt(Slot &s, int wstatus, bool reaped);
  void begin_stop(int sig, bool from_terminal);
  void check_deadlines();
  void board_done(const std::string &result, int attempt);
  void log(Attempt &a, const std::string &text);
  void say(const std::string &line);
  void say_slot(const Slot &s, const std::string &line);
  void emit(const Slot &s, SlotEvent::Kind kind);
  void record_error(const std::string &why);
  void draw(bool force);
  StationView view() const;
  Slot *slot_of_run(int run);
  Slot *slot_of_entry(const std::string &entry);
  int running() const;
  // Waiting alone is not enough: the board must be in the slot and no run may still hold it.
  bool waiting(const Slot &s) const {
    return s.status.state == State::waiting && s.present && !s.attempt;
  }
  std::optional<Clock::time_point> next_wake() const;

  const StationConfig &cfg_;
  Plumbing &plumbing_;
  std::vector<std::unique_ptr<Slot>> slots_;
  ShiftCounters counters_;
  Clock::time_point start_{};
  WallClock::time_point start_wall_{};
  int stop_signal_ = 0;
  bool no_room_ = false;
  // Set whenever something shown changes; draw clears it once the frame is out.
  bool dirty_ = true;
  Clock::time_point last_draw_{};
  int drawn_lines_ = 0;
  uint64_t plugs_ = 0, records_ = 0;
  int in_progress_boards_ = 0;  // boards started and without a result yet
  int record_failures_ = 0;
  std::string last_record_error_;
};

// Counts every slot holding an attempt, including runs told to end and not yet reaped.
int Station::running() const {
  return static_cast<int>(std::count_if(slots_.begin(), slots_.end(), [](const auto &s) { return s->attempt != nullptr; }));
}

// Null for a run no slot holds any more; handle then drops the event.
Slot *Station::slot_of_run(int run) {
  for (auto &s : slots_)
    if (s->attempt && s->attempt->run == run) return s.get();
  return nullptr;
}

Slot *Station::slot_of_entry(const std::string &entry) {
  for (auto &s : slots_)
    if (s->entry == entry) return s.get();
  return nullptr;
}

void Station::say(const std::string &line) {
  if (cfg_.live || cfg_.err_fd < 0) return;  // the table tells it
  write_all(cfg_.err_fd, line + "\n");
}

void Station::say_slot(const Slot &s, const std::string &line) {
  // Watch mode names the socket first: that is where the operator looks.
  say(cfg_.watch ? s.status.slot + "  " + line : line);
}

// After the first failed write, log_error is set and later writes are skipped, so the operator is
// told once per attempt.
void Station::log(Attempt &a, const std::string &text) {
  if (!a.log || !a.log_error.empty()) return;
  if (!write_all(a.log.get(), text)) {
    a.log_error = std::string("log incomplete: ") + std::strerror(errno);
    say("tidewrite-station: " + a.record.log + ": " + std::strerror(errno));
  }
}

// Every failure is counted, but only a fault differing from the previous one is printed: faults A,
// A, B, A print A, B and A.
void Station::record_error(const std::string &why) {
  ++record_failures_;
  // A line keeps flashing without its database, but the operator is told
  // (once per distinct fault, not once per board).
  if (why == last_record_error_) return;
  last_record_error_ = why;
  if (cfg_.err_fd >= 0) write_all(cfg_.err_fd, "tidewrite-station: record not written: " + why + "\n");
}

void Station::emit(const Slot &s, SlotEvent::Kind kind) {
  dirty_ = true;
  if (!cfg_.on_event) return;
  SlotEvent ev;
  ev.kind = kind;
  ev.slot = s.status.slot;
  ev.state = s.status.state;
  ev.percent = s.percent;
  // A failed slot reports its reason; any other state reports the run's last output line.
  ev.text = s.status.state == State::failed ? s.status.reason : s.status.last_line;
  cfg_.on_event(ev);
}

// The slot is found by its entry, else by the configured name. When that name's slot already holds
// a different present port, the new port's entry becomes its name, so two ports matching one
// pattern get two rows.
void Station::plugged(const std::string &entry) {
  std::string name = slot_name(cfg_.slots, entry);
  Slot *s = slot_of_entry(entry);
  if (s == nullptr) {
    for (auto &other : slots_)
      if (other->status.slot == name) s = other.get();
    // Two ports under one slot's pattern at once: the second keeps its own name.
    if (s != nullptr && s->present && s->entry != entry) {
      name = entry;
      s = nullptr;
      for (auto &other : slots_)
        if (other->status.slot == name) s = other.get();
    }
  }
  if (s == nullptr) {
    slots_.push_back(std::make_unique<Slot>());
    s = slots_.back().get();
    s->status.slot = name;
  }
  // A repeated plug event for an entry already present changes nothing.
  if (s->present && s->entry == entry) return;
  s->entry = entry;
  s->present = true;
  // A new board_seq on every plug: when a board is pulled during a run and another is plugged, the
  // old attempt keeps the old number and is recognized as stale.
  s->board_seq = ++plugs_;
  s->plug_order = s->board_seq;
  s->board = cfg_.session + "-" + std::to_string(s->board_seq);
  const std::string path = (fs::path(cfg_.watch_dir) / entry).string();
  s->adapter = plumbing_.identify(path);
  // A fresh status drops the previous board's attempts, logs and reason; the slot keeps its name.
  PortStatus fresh;
  fresh.slot = s->status.slot;
  fresh.port.path = path;
  fresh.port.device = s->adapter.device;
  fresh.port.by_id = s->adapter.by_id;
  fresh.state = State::waiting;
  s->status = fresh;
  s->percent = -1;
  emit(*s, SlotEvent::Kind::plugged);
}

void Station::unplugged(const std::string &entry) {
  Slot *s = slot_of_entry(entry);
  if (s == nullptr || !s->present) return;
  s->present = false;
  // Only the current board's run is told to end: SIGTERM now, and check_deadlines sends SIGKILL
  // once the grace period is over.
  if (s->attempt && s->attempt->board_seq == s->board_seq) {
    Attempt &a = *s->attempt;
    if (!a.unplugged) {
      a.unplugged = true;
      log(a, "\n=== tidewrite-station: " + s->status.port.path + " unplugged during the run ===\n");
      plumbing_.signal(a.run, SIGTERM);
      a.kill_at = plumbing_.now() + cfg_.grace;
    }
  } else if (s->status.state == State::waiting && s->status.attempts > 0) {
    // Failed and pulled before its retry: that failure is its result.
    board_done("failed", s->status.attempts);
  }
  // With a run still going the state waits for end_attempt; otherwise the slot goes idle and keeps
  // the previous result in last, such as "failed: " followed by its reason.
  if (!s->attempt) {
    if (s->status.state == State::ok || s->status.state == State::failed || s->status.state == State::unplugged)
      s->last = std::string(state_name(s->status.state)) +
                (s->status.reason.empty() || s->status.state == State::ok ? "" : ": " + s->status.reason);
    s->status.state = State::idle;
  }
  emit(*s, SlotEvent::Kind::unplugged);
}

// Called once a board has its final result; it moves the board out of in_progress_boards_ into the
// shift counters.
void Station::board_done(const std::string &result, int attempt) {
  --in_progress_boards_;
  ++counters_.boards;
  if (result == "ok") {
    ++counters_.ok;
    if (attempt == 1) ++counters_.first_pass_ok;
  } else if (result == "unplugged") {
    ++counters_.unplugged;
  } else {
    ++counters_.failed;
  }
}

void Station::start_waiting() {
  // jobs of 0 or less means no limit.
  const int limit = cfg_.jobs > 0 ? cfg_.jobs : 1 << 30;
  while (running() < limit && !no_room_) {
    // Retries first (a failed board takes the place it has just left), then
    // boards in the order they were plugged in.
    Slot *next = nullptr;
    for (auto &s : slots_) {
      if (!waiting(*s)) continue;
      // With a board count, a new board starts only while the count is not reached.
      if (cfg_.count > 0 && s->status.attempts == 0 && counters_.boards + in_progress_boards_ >= cfg_.count) continue;
      // Retries sort first (0 before 1), then lower plug_order: a retry and two new boards start
      // as retry, then the earlier plugged board.
      auto key = [](const Slot &x) { return std::make_pair(x.status.attempts > 0 ? 0 : 1, x.plug_order); };
      if (next == nullptr || key(*s) < key(*next)) next = s.get();
    }
    if (next == nullptr) return;
    // false only when descriptors ran out; starting resumes after end_attempt clears no_room_.
    if (!start_attempt(*next)) return;
  }
}

bool Station::start_attempt(Slot &s) {
  PortStatus &st = s.status;
  // A board without attempts was never counted in in_progress_boards_, so board_done is called
  // only for a retry. Returning true lets start_waiting go on, since the failed slot no longer
  // counts as waiting.
  if (!cfg_.watch) {
    // Nothing is started for a port that is not there (also when one
    // vanishes before a retry): the run would only fail to open it.
    if (plumbing_.identify(st.port.path).device.empty()) {
      st.error = "no such port";
      st.reason = st.error;
      st.state = State::failed;
      if (st.attempts > 0) board_done("failed", st.attempts);
      say(finish_line(st));
      emit(s, SlotEvent::Kind::ended);
      return true;
    }
  }
  std::vector<std::string> words = {cfg_.tidewrite, "-p", st.port.path};
  words.insert(words.end(), cfg_.tidewrite_args.begin(), cfg_.tidewrite_args.end());
  const int run = plumbing_.start(words, cfg_.terminal);
  // Out of descriptors with other runs going, the board waits. With none running, the negative
  // result goes on to be recorded as a start failure.
  if ((run == -EMFILE || run == -ENFILE) && running() > 0) {
    no_room_ = true;  // this board and the rest wait until a run ends and frees its descriptors
    return false;
  }

  auto a = std::make_unique<Attempt>();
  a->run = run;
  a->board_seq = s.board_seq;
  // A board enters in_progress_boards_ at its first attempt only.
  if (st.attempts == 0) ++in_progress_boards_;
  ++st.attempts;
  ++counters_.attempts;
  const auto wall = plumbing_.wall_now();
  a->start = plumbing_.now();
  // Only the first attempt sets the board's start, so a retry's shown time covers all its
  // attempts.
  if (!st.start_wall || st.attempts == 1) {
    st.start = a->start;
    st.start_wall = wall;
  }
  st.end_wall.reset();
  st.exit_status.reset();
  st.term_signal = 0;
  st.error.clear();
  st.reason.clear();
  st.outcome.reset();
  st.last_line.clear();
  s.percent = -1;

  // A log per attempt, named by its slot and start: nothing is overwritten.
  std::string stamp = iso8601_utc(wall);
  // Removing colons and hyphens turns "YYYY-MM-DDTHH:MM:SS.mmmZ" into "YYYYMMDDTHHMMSS.mmmZ" for
  // the file name.
  stamp.erase(std::remove(stamp.begin(), stamp.end(), ':'), stamp.end());
  stamp.erase(std::remove(stamp.begin(), stamp.end(), '-'), stamp.end());
  const std::string base = (fs::path(cfg_.log_dir) / (file_safe(st.slot) + "_" + stamp)).string();
  std::string log_path = base + ".log";
  // O_EXCL never opens an existing file: on a clash base-2.log is tried, and so on up to
  // base-99.log; any other error stops the search.
  for (int n = 2; n < 100; ++n) {
    a->log.reset(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (a->log || errno != EEXIST) break;
    log_path = base + "-" + std::to_string(n) + ".log";
  }
  if (!a->log) {
    a->log_error = "no log: " + log_path + ": " + std::strerror(errno);
    say("tidewrite-station: " + a->log_error);
  }
  st.port.log_path = log_path;
  st.logs.push_back(log_path);

  AttemptRecord &r = a->record;
  // Each attempt gets its own id from the session and a counter; a slot with no board name falls
  // back to session and slot.
  r.id = cfg_.session + "-" + std::to_string(++records_);
  r.board = s.board.empty() ? cfg_.session + "-" + st.slot : s.board;
  r.attempt = st.attempts;
  r.station = cfg_.host;
  r.slot = st.slot;
  r.port = st.port.path;
  r.device = s.adapter.device;
  r.usb_serial = s.adapter.usb_serial;
  r.usb_vendor = s.adapter.usb_vendor;
  r.usb_product = s.adapter.usb_product;
  if (cfg_.digests) {
    const auto files = cfg_.digests();
    r.files = files_text(files);
    // The image digest is set only when "-f" is among the arguments, taken as the first listed
    // file's digest.
    if (!files.empty() && std::find(cfg_.tidewrite_args.begin(), cfg_.tidewrite_args.end(), "-f") !=
                              cfg_.tidewrite_args.end())
      r.image_sha256 = files.front().sha256;
  }
  r.arguments = shell_words(words);
  r.tool_version = cfg_.tool_version;
  r.started = iso8601_utc(wall);
  r.log = a->log ? log_path : std::string();
  if (cfg_.store) {
    // A record that cannot be written is counted and reported; the run goes on.
    if (auto why = cfg_.store->begin(r); !why.empty()) record_error(why);
  }
  log(*a, "=== tidewrite-station: " + st.slot + ", attempt " + std::to_string(st.attempts) + " of " +
              std::to_string(cfg_.retry + 1) + ", " + r.started + ": " + r.arguments + " ===\n");
  s.attempt = std::move(a);
  // A run that could not start is still an attempt: it is logged and recorded, then ended at once
  // with its error as the cause, so it can be retried like any failure.
  if (run < 0) {
    st.error = "cannot start " + cfg_.tidewrite + ": " + std::strerror(-run);
    end_attempt(s, 0, false);
    return true;
  }
  st.state = State::running;
  emit(s, SlotEvent::Kind::started);
  return true;
}

// Every byte reaches the log and the scan, even from a stale run, before the board check below.
void Station::output(Slot &s, Stream stream, const std::string &bytes) {
  Attempt &a = *s.attempt;
  log(a, bytes);
  scan_output(a.scan, stream, bytes);
  if (stream == Stream::err) {
    for (char c : bytes) {
      if (c == '\n' || c == '\r') {
        if (c == '\n' && !a.err_after_cr) {
          if (auto line = printable_trimmed(a.err_partial); !line.empty()) a.err_line = line;
        }
        a.err_after_cr = c == '\r';
        a.err_partial.clear();
      } else if (a.err_partial.size() < 512) {
        a.err_partial.push_back(c);
      }
    }
  }
  if (stream == Stream::out) {
    for (char c : bytes) {
      if (c == '\n' || c == '\r') {
        const std::string line = printable_trimmed(a.out_partial);
        // A standard output line ended by a carriage return and ending in " success" or " fail"
        // does not become out_line.
        if (!line.empty() && !(c == '\r' && (line.ends_with(" success") || line.ends_with(" fail"))))
          a.out_line = line;
        a.out_partial.clear();
      } else if (a.out_partial.size() < 512) {
        a.out_partial.push_back(c);
      }
    }
  }
  // A stale run's output is logged but leaves the slot's new board untouched.
  if (a.board_seq != s.board_seq) return;  // an earlier board's run, ending after an unplug
  s.status.last_line = a.scan.last_line;
  s.status.outcome = a.scan.outcome;
  // Percentages come only from standard error's last line, and an event is sent only on a change:
  // 41 then 41 sends one.
  const int pct = stream == Stream::err ? progress_percent(a.scan.last_line) : -1;
  if (pct >= 0 && pct != s.percent) {
    s.percent = pct;
    emit(s, SlotEvent::Kind::progress);
  }
  dirty_ = true;
}

void Station::end_attempt(Slot &s, int wstatus, bool reaped) {
  // The slot no longer holds the attempt from here on, which running and slot_of_run see. A run
  // has ended, so freed descriptors let waiting boards try again.
  std::unique_ptr<Attempt> owned = std::move(s.attempt);
  Attempt &a = *owned;
  no_room_ = false;
  const bool same_board = a.board_seq == s.board_seq;
  // A run that outlived its board's unplug was for a board no longer here:
  // its record is completed, the slot's new board is left alone.
  PortStatus scratch;
  // A stale attempt writes its times and reason into scratch, which is discarded.
  PortStatus &st = same_board ? s.status : scratch;
  st.last_line = a.scan.last_line;
  st.outcome = a.scan.outcome;
  const auto now = plumbing_.now();
  st.end = now;
  st.end_wall = plumbing_.wall_now();
  std::string how;
  // Unreaped ends, a failed start or an abandoned run, use st.error as the cause.
  if (reaped && WIFEXITED(wstatus)) {
    st.exit_status = WEXITSTATUS(wstatus);
    how = "exit status " + std::to_string(*st.exit_status);
  } else if (reaped && WIFSIGNALED(wstatus)) {
    st.term_signal = WTERMSIG(wstatus);
    how = "ended by " + signal_name(st.term_signal);
  } else {
    how = st.error;
  }
  const double took = std::chrono::duration<double>(now - a.start).count();
  char took_text[48];
  std::snprintf(took_text, sizeof took_text, " after %.3f s", took);
  log(a, "\n=== tidewrite-station: " + how + took_text + " ===\n");

  // A port gone by the end of a failed run was pulled out, whatever the run
  // says; a run whose port was pulled out is never a success.
  bool gone = a.unplugged;
  // An unset exit_status never equals 0, so a run ended by a signal is never ok.
  const bool ok = st.exit_status == 0 && !gone;
  // For a failed run, a fixed port whose device is gone, or a watched socket whose board is
  // absent, counts as unplugged.
  if (!ok && !gone && !cfg_.watch) gone = plumbing_.identify(st.port.path).device.empty();
  if (!ok && !gone && cfg_.watch && same_board) gone = !s.present;

  std::string result;
  if (ok) {
    result = "ok";
  } else if (gone) {
    result = "unplugged";
  } else if (stop_signal_ != 0) {
    result = "interrupted";
  } else {
    result = "failed";
  }
  // The reason is picked in order: unplugged, the last standard error line, the last standard
  // output line when an outcome was seen, the error, the outcome, then how the run ended.
  if (result != "ok") {
    if (gone) st.reason = "unplugged";
    else if (!a.err_line.empty()) st.reason = a.err_line;
    else if (!a.out_line.empty() && st.outcome) st.reason = a.out_line;
    else if (!st.error.empty()) st.reason = st.error;
    else if (st.outcome) st.reason = *st.outcome;
    else st.reason = how;
  }
  // A log failure is added to the error, never to the reason.
  if (!a.log_error.empty()) st.error += (st.error.empty() ? "" : "; ") + a.log_error;

  AttemptRecord &r = a.record;
  r.ended = iso8601_utc(st.end_wall.value_or(WallClock::now()));
  r.exit_status = st.exit_status;
  r.signal = st.term_signal != 0 ? signal_name(st.term_signal) : std::string();
  r.result = result;
  r.reason = result == "ok" ? std::string() : st.reason;
  r.seconds = took;
  if (cfg_.store) {
    if (auto why = cfg_.store->finish(r); !why.empty()) record_error(why);
  }
  // A stale attempt completes its record and counts its board, and leaves the slot alone.
  if (!same_board) {
    board_done(result, r.attempt);
    dirty_ = true;
    return;
  }

  // Only a failure is retried, while the board is present and attempts do not exceed retry: with
  // retry 2, attempts 1 and 2 fail and retry, and attempt 3's failure is final. A retry does not
  // call board_done, so the board stays in progress.
  const bool retry = result == "failed" && st.attempts <= cfg_.retry && s.present;
  if (retry) {
    say_slot(s, retry_line(st, st.attempts + 1, cfg_.retry + 1));
    st.state = State::waiting;  // started again at once, before any board that has not run yet
    emit(s, SlotEvent::Kind::ended);
    return;
  }
  // Outside watch mode an unplugged board shows as failed, with "unplugged" as its error.
  st.state = result == "ok"            ? State::ok
             : result == "interrupted" ? State::interrupted
             : result == "unplugged"   ? (cfg_.watch ? State::unplugged : State::failed)
                                       : State::failed;
  if (!cfg_.watch && result == "unplugged") st.error = st.error.empty() ? "unplugged" : st.error;
  board_done(result, r.attempt);
  say_slot(s, finish_line(st));
  // In watch mode a board already pulled leaves its result in last and the slot goes idle.
  if (cfg_.watch && !s.present) {
    s.last = std::string(state_name(st.state)) + (result == "ok" ? "" : ": " + st.reason);
    st.state = State::idle;
  }
  emit(s, SlotEvent::Kind::ended);
}

void Station::begin_stop(int sig, bool from_terminal) {
  // Only the first stop signal is acted on.
  if (stop_signal_ != 0) return;  // one stop: later signals change nothing
  stop_signal_ = sig;
  for (auto &sp : slots_) {
    Slot &s = *sp;
    if (s.attempt) {
      // A Ctrl-C at the terminal has reached every run already (they share
      // the station's process group); a second signal would cut their
      // tidy-up short.
      if (!(sig == SIGINT && from_terminal)) plumbing_.signal(s.attempt->run, SIGTERM);
      // A deadline already set by an unplug is kept.
      if (!s.attempt->kill_at) s.attempt->kill_at = plumbing_.now() + cfg_.grace;
    } else if (s.status.state == State::waiting && s.present && s.status.attempts > 0) {
      s.status.state = State::failed;  // its retry is called off
      board_done("failed", s.status.attempts);
      say_slot(s, finish_line(s.status));
    } else if (s.status.state == State::waiting && s.present) {
      s.status.state = State::not_started;
    }
  }
  dirty_ = true;
  if (int n = running(); n > 0)
    say("tidewrite-station: " + signal_name(sig) + ": stopping " + std::to_string(n) + (n == 1 ? " run" : " runs"));
}

// Runs told to end (a stop, an unplug) that do not are killed, and those
// that outlive SIGKILL are given up.
void Station::check_deadlines() {
  const auto now = plumbing_.now();
  for (auto &sp : slots_) {
    Slot &s = *sp;
    // Each run whose deadline has passed moves one stage: the first time SIGKILL and a new
    // deadline kill_wait later, the second time it is abandoned and ended.
    if (!s.attempt || !s.attempt->kill_at || now < *s.attempt->kill_at) continue;
    Attempt &a = *s.attempt;
    if (!a.killed) {
      plumbing_.signal(a.run, SIGKILL);
      a.killed = true;
      a.kill_at = now + cfg_.kill_wait;
      continue;
    }
    plumbing_.abandon(a.run);
    // The error is set only when the run still belongs to the slot's board.
    if (s.attempt->board_seq == s.board_seq) s.status.error = "still running after SIGKILL; left behind";
    end_attempt(s, 0, false);
  }
}

// The earliest of the next frame and any kill deadline; empty when neither applies.
std::optional<Clock::time_point> Station::next_wake() const {
  std::optional<Clock::time_point> t;
  auto at = [&](Clock::time_point x) {
    if (!t || x < *t) t = x;
  };
  // A frame is due only when a view is wanted and something changed or runs; last drawn at t, it
  // is due at t + 100 ms.
  if ((cfg_.live || cfg_.on_view) && (dirty_ || running() > 0)) at(last_draw_ + kFrameInterval);
  for (const auto &s : slots_)
    if (s->attempt && s->attempt->kill_at) at(*s->attempt->kill_at);
  return t;
}

StationView Station::view() const {
  StationView v;
  v.counters = counters_;
  v.counters.running = running();
  v.counters.hours = std::chrono::duration<double>(plumbing_.now() - start_).count() / 3600.0;
  const auto now = plumbing_.now();
  for (const auto &sp : slots_) {
    const Slot &s = *sp;
    SlotView row;
    row.name = s.status.slot;
    row.state = s.status.state;
    row.present = s.present;
    row.attempt = s.status.attempts;
    // The percentage is shown only while a run is going.
    row.percent = s.attempt ? s.percent : -1;
    if (s.status.start_wall)
      row.seconds = std::chrono::duration<double>((s.attempt ? now : s.status.end) - s.status.start).count();
    if (row.state == State::idle) row.text = s.last.empty() ? std::string() : "last: " + s.last;
    else if (row.state == State::failed || row.state == State::unplugged) row.text = s.status.reason;
    else row.text = s.status.last_line;
    v.slots.push_back(std::move(row));
  }
  return v;
}

// Unless forced, at most one frame per interval, and none when nothing changed and nothing runs.
void Station::draw(bool force) {
  const auto now = plumbing_.now();
  if (!force && (!(dirty_ || running() > 0) || now - last_draw_ < kFrameInterval)) return;
  if (cfg_.on_view) cfg_.on_view(view());
  // Without a live table only on_view is fed, yet the frame time and dirty flag are updated the
  // same way, so the throttle holds.
  if (!cfg_.live || cfg_.err_fd < 0) {
    last_draw_ = now;
    dirty_ = false;
    return;
  }
  Screen screen;
  winsize ws{};
  // The terminal's size when it can be read; otherwise Screen keeps its own defaults.
  if (::ioctl(cfg_.err_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    screen.width = ws.ws_col;
    screen.height = ws.ws_row;
  }
  std::vector<std::string> lines;
  if (cfg_.watch) {
    lines = watch_table_lines(view(), screen);
  } else {
    std::vector<PortStatus> st;
    for (const auto &s : slots_) st.push_back(s->status);
    lines = table_lines(st, now, std::chrono::duration<double>(now - start_).count(), screen);
  }
  // The previous frame's line count lets frame_bytes draw the new frame over it.
  write_all(cfg_.err_fd, frame_bytes(drawn_lines_, lines));
  drawn_lines_ = static_cast<int>(lines.size());
  last_draw_ = now;
  dirty_ = false;
}

// Plug events are acted on only in watch mode; output and ends from runs no slot holds are
// dropped.
void Station::handle(PlumbingEvent &ev) {
  using K = PlumbingEvent::Kind;
  switch (ev.kind) {
    case K::output:
      if (Slot *s = slot_of_run(ev.run)) output(*s, ev.stream, ev.bytes);
      break;
    case K::ended:
      if (Slot *s = slot_of_run(ev.run)) end_attempt(*s, ev.wstatus, true);
      break;
    case K::signal: begin_stop(ev.sig, ev.from_terminal); break;
    case K::plugged:
      if (cfg_.watch) plugged(ev.name);
      break;
    case K::unplugged:
      if (cfg_.watch) unplugged(ev.name);
      break;
  }
}

StationResult Station::run(const std::vector<Port> &ports) {
  StationResult result;
  start_ = plumbing_.now();
  start_wall_ = plumbing_.wall_now();
  result.start_wall = start_wall_;
  for (size_t i = 0; i < ports.size(); ++i) {
    auto s = std::make_unique<Slot>();
    s->status.port = ports[i];
    // A fixed port's slot name comes from the stem of its log_path, passed through the slot rules.
    s->status.slot = slot_name(cfg_.slots, fs::path(ports[i].log_path).stem().string());
    s->present = true;
    s->board_seq = ++plugs_;
    // plug_order follows the list, so fixed ports start in the order given.
    s->plug_order = i;
    s->board = cfg_.session + "-" + std::to_string(s->board_seq);
    s->adapter.device = ports[i].device;
    s->adapter.by_id = ports[i].by_id;
    // Only a port found with a device is identified again; the others keep the given device and
    // by_id.
    if (!ports[i].device.empty()) s->adapter = plumbing_.identify(ports[i].path);
    slots_.push_back(std::move(s));
  }
  // Every named socket has its row from the start, in the file's order,
  // idle until a board comes.
  if (cfg_.watch) {
    for (const auto &rule : cfg_.slots) {
      slots_.push_back(std::make_unique<Slot>());
      slots_.back()->status.slot = rule.name;
      slots_.back()->status.state = State::idle;
    }
  }
  // A fixed port missing at start fails without an attempt and is not counted as a board.
  for (auto &s : slots_)
    if (!cfg_.watch && s->status.port.device.empty()) {
      s->status.error = "no such port";
      s->status.reason = s->status.error;
      s->status.state = State::failed;
      say(finish_line(s->status));
    }

  std::vector<PlumbingEvent> events;
  for (;;) {
    if (stop_signal_ == 0) start_waiting();
    const bool count_reached = cfg_.count > 0 && counters_.boards >= cfg_.count;
    if (running() == 0) {
      // The loop ends when nothing runs and a stop came or the count is reached; with fixed ports
      // it also ends when no slot waits, while watch mode keeps waiting for plugs.
      if (stop_signal_ != 0 || count_reached) break;
      if (!cfg_.watch && std::none_of(slots_.begin(), slots_.end(), [&](const auto &s) { return waiting(*s); }))
        break;
    }
    check_deadlines();
    // check_deadlines may have abandoned the last runs, leaving nothing to wait for.
    if (running() == 0 && stop_signal_ != 0) break;
    draw(false);
    events.clear();
    plumbing_.wait(next_wake(), events);
    for (auto &ev : events) handle(ev);
  }
  // flush returns once every queued record is written, with any faults not told yet.
  if (cfg_.store) {
    if (auto why = cfg_.store->flush(); !why.empty()) record_error(why);
  }
  // A forced last frame shows the final states even when the interval has not passed.
  draw(true);
  for (const auto &s : slots_) result.ports.push_back(s->status);
  result.counters = counters_;
  result.stop_signal = stop_signal_;
  result.record_failures = record_failures_;
  result.end_wall = plumbing_.wall_now();
  result.seconds = std::chrono::duration<double>(plumbing_.now() - start_).count();
  return result;
}

}  // namespace

StationResult run_station(const StationConfig &config, Plumbing &plumbing, const std::vector<Port> &ports) {
  Station station(config, plumbing);
  return station.run(ports);
}

}  // namespace station
