/*
 * Shows progress for one step and one wait on standard error, in one of two forms. On a terminal a
 * single line is redrawn with a carriage return at most every 100 ms. Elsewhere plain lines are
 * printed at each new tenth, plus a closing line. All state sits in g_step and g_wait:
 * progress_begin resets the step, then progress_add, progress_complete and progress_end follow.
 * progress_hide and progress_break clear or finish the terminal line before other output. The
 * clock and the terminal test come from seam().
 */
#include "tidewrite/progress.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "tidewrite/seam.h"

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

// nothing means progress_begin declined the step (disabled, a total of 0 or less, or a terminal
// without terminal_and_lines). Every later step call then returns at once.
enum class Shown { nothing, terminal, lines };

struct Step {
  Shown shown_as = Shown::nothing;
  const char *what = "";
  const char *unit = "";
  int64_t total = 0;
  int64_t done = 0;
  bool complete = false;
  progress_clock::time_point start{};
  progress_clock::time_point last_draw{};
  size_t shown = 0;    // characters of the line now on the terminal (0: none)
  int last_tenth = 0;  // of the last plain line printed
};

struct Wait {
  bool running = false;
  const char *what = "";
  progress_clock::time_point start{};
};

bool g_enabled = true;
Step g_step;
Wait g_wait;

void put(const std::string &s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// Plain lines: whatever standard output holds goes first, so that a reader
// of both pipes sees them in the order they were made.
void put_line(const std::string &s) {
  std::fflush(stdout);
  put(s + "\n");
}

double seconds_since(progress_clock::time_point t, progress_clock::time_point now) {
  return std::chrono::duration<double>(now - t).count();
}

void draw(progress_clock::time_point now, bool finished) {
  // Whatever standard output holds goes first, so the two never mix on a
  // shared terminal.
  std::fflush(stdout);
  std::string line = progress_text(g_step.what, g_step.unit, g_step.done, g_step.total,
                                   seconds_since(g_step.start, now), finished);
  const size_t len = line.size();
  // If the last line was 40 characters and this one is 37, 3 spaces cover what would be left of
  // the old one.
  if (len < g_step.shown) line.append(g_step.shown - len, ' ');  // wipe the longer line before
  put("\r" + line);
  g_step.shown = len;
  g_step.last_draw = now;
}

// The redraw's text without the padding that keeps a redrawn line steady.
std::string plain_text(progress_clock::time_point now, bool finished) {
  std::string text = progress_text(g_step.what, g_step.unit, g_step.done, g_step.total,
                                   seconds_since(g_step.start, now), finished);
  // Each search restarts at the erased spot, so any run of spaces shrinks to one: the %3d padding
  // in "bytes   5%" becomes "bytes 5%".
  for (size_t i = text.find("  "); i != std::string::npos; i = text.find("  ", i)) text.erase(i, 1);
  return text;
}

// done is capped at total: 2500 of 10000 gives 2, and anything past the total gives 10.
int tenth_of(const Step &s) {
  const int64_t done = s.done < s.total ? s.done : s.total;
  return static_cast<int>(done * 10 / s.total);
}

bool lines_wanted() { return g_enabled && !seam().stderr_is_terminal(); }

// Binary prefixes apply only to the unit "bytes": 1536 per second prints "1.5 KiB/s", and any
// other unit keeps its own name.
std::string rate_text(const char *unit, double per_second) {
  char buf[32];
  if (std::string_view(unit) != "bytes") {
    std::snprintf(buf, sizeof buf, "%.1f %s/s", per_second, unit);
  } else if (per_second < 1024) {
    std::snprintf(buf, sizeof buf, "%.0f B/s", per_second);
  } else if (per_second < 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f KiB/s", per_second / 1024);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f MiB/s", per_second / (1024 * 1024));
  }
  return buf;
}

std::string duration_text(double seconds) {
  // Rounded up, so 3725.2 s shows as 3726 s, "1:02:06"; below an hour it is minutes and seconds,
  // e.g. "0:07".
  const long long s = static_cast<long long>(std::ceil(seconds));
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
  }
  return buf;
}

}  // namespace

std::string progress_text(const char *what, const char *unit, int64_t done, int64_t total, double seconds,
                          bool finished) {
  const int64_t shown_done = done < total ? done : total;
  // A total of 0 or less shows 100%. 512 of 2048 shows 25%, using integer division.
  const int percent = total > 0 ? static_cast<int>(shown_done * 100 / total) : 100;
  char head[160];
  std::snprintf(head, sizeof head, "%s %" PRId64 "/%" PRId64 " %s %3d%%", what, shown_done, total, unit, percent);
  std::string text = head;
  // Without elapsed time and some data there is no rate, so the line stops after the percentage.
  if (seconds <= 0 || done <= 0) return text;  // no rate to tell yet
  const double rate = static_cast<double>(done) / seconds;
  text += " " + rate_text(unit, rate);
  // For 1 MiB of 4 MiB done in 2 s, the rate is 512 KiB/s and the 3 MiB left give "0:06 left". A
  // finished step shows its elapsed time instead.
  if (finished && done >= total) {
    text += " in " + duration_text(seconds);
  } else if (done < total) {
    text += " " + duration_text(static_cast<double>(total - done) / rate) + " left";
  }
  return text;
}

void progress_set_enabled(bool enabled) { g_enabled = enabled; }

void progress_begin(const char *what, const char *unit, int64_t total, progress_view view) {
  g_step = Step{};
  if (!g_enabled || total <= 0) return;
  const bool terminal = seam().stderr_is_terminal();
  if (terminal && view != progress_view::terminal_and_lines) return;
  g_step.shown_as = terminal ? Shown::terminal : Shown::lines;
  g_step.what = what;
  g_step.unit = unit;
  g_step.total = total;
  g_step.start = seam().now();
  if (terminal) {
    draw(g_step.start, false);
  } else {
    put_line(plain_text(g_step.start, false));
  }
}

void progress_add(int64_t n) {
  if (g_step.shown_as == Shown::nothing) return;
  g_step.done += n;
  const auto now = seam().now();
  if (g_step.shown_as == Shown::terminal) {
    if (now - g_step.last_draw >= kRedrawInterval) draw(now, false);
    return;
  }
  // The whole step is the closing line's, printed when it ends.
  const int tenth = tenth_of(g_step);
  // The 100% line is left for progress_end, so a step that reaches its total is not printed twice.
  if (tenth > g_step.last_tenth && tenth < 10) {
    g_step.last_tenth = tenth;
    put_line(plain_text(now, false));
  }
}

void progress_hide() {
  if (g_step.shown_as != Shown::terminal || g_step.shown == 0) return;
  put("\r" + std::string(g_step.shown, ' ') + "\r");
  g_step.shown = 0;
}

void progress_break() {
  if (g_step.shown_as != Shown::terminal || g_step.shown == 0) return;
  put("\n");
  g_step.shown = 0;
}

void progress_complete() {
  if (g_step.shown_as == Shown::nothing) return;
  g_step.complete = true;
  // The step then counts as whole: the last draw shows 100%, and in line form progress_end prints
  // the closing line even if less than announced was done.
  g_step.total = g_step.done;  // what was done is the whole of it
}

void progress_end() {
  if (g_step.shown_as == Shown::terminal) {
    draw(seam().now(), true);
    put("\n");
  } else if (g_step.shown_as == Shown::lines && (g_step.complete || g_step.done >= g_step.total)) {
    put_line(plain_text(seam().now(), true));
  }
  // The reset turns later add, hide and break calls into no-ops until the next progress_begin.
  g_step = Step{};
}

void progress_note(const std::string &line) {
  if (lines_wanted()) put_line(line);
}

void progress_wait_begin(const char *what, int timeout_ms) {
  g_wait = Wait{};
  if (!lines_wanted()) return;
  // Waits are reported only as plain lines; on a terminal, or when disabled, the wait is never
  // marked as running.
  g_wait = {true, what, seam().now()};
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s: waiting for the board, up to %s", what,
                duration_text(timeout_ms / 1000.0).c_str());
  put_line(buf);
}

void progress_wait_end(bool answered) {
  // The copy is taken before the reset, so every wait ends here. A wait that was never running, or
  // got no answer, prints no "done" line.
  const Wait w = g_wait;
  g_wait = Wait{};
  if (!w.running || !answered) return;
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s: done in %s", w.what, duration_text(seconds_since(w.start, seam().now())).c_str());
  put_line(buf);
}
