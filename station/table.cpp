/*
 * Turns port and slot status into text for standard error: the live table frames, the shift
 * counters, the state totals, and the one-line reports for ended or retried ports. Both tables
 * take their widths from the screen width minus one and cut every row to it. When rows outnumber
 * the screen height minus three, they rank the rows, keep the first ones in their original order,
 * and collapse the rest into one line. frame_bytes redraws a frame over the previous one, so the
 * caller must pass the line count of the frame it drew last.
 */
#include "station/table.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace station {

namespace {

constexpr int kStateWidth = 11;  // "not started", "interrupted"
constexpr int kTimeWidth = 7;    // "9999.9s"
// The narrowest last-line column worth drawing; with less room than this, the column is dropped
// entirely.
constexpr int kMinLastLine = 10;
// The length of "nand download success".
constexpr size_t kOutcomeWidth = 21;

// Negative when b precedes a; callers clamp the result with std::max(0.0, ...).
double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Never shortens: a longer string comes back unchanged, so callers cut it first.
std::string pad(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// Keeps the end, where port names differ (/dev/serial/by-id/...-port0).
std::string cut_left(const std::string &s, size_t width) {
  // Example: "/dev/ttyUSB10" at width 8 keeps its last 5 characters, giving "...USB10". At width 3
  // or less there is no room for the dots, so only the tail is kept.
  if (s.size() <= width) return s;
  if (width <= 3) return s.substr(s.size() - width);
  return "..." + s.substr(s.size() - (width - 3));
}

std::string cut_right(const std::string &s, size_t width) {
  if (s.size() <= width) return s;
  if (width <= 3) return s.substr(0, width);
  return s.substr(0, width - 3) + "...";
}

// Empty for a port that never started. A running port is timed up to now, an ended one up to its
// end.
std::string elapsed_text(const PortStatus &p, Clock::time_point now) {
  if (!p.start_wall) return {};
  double s = seconds_between(p.start, p.state == State::running ? now : p.end);
  char b[32];
  std::snprintf(b, sizeof b, "%.1fs", std::max(0.0, s));
  return b;
}

// The third attempt of a running port reads "running #3"; the first reads plain "running".
std::string state_text(const PortStatus &p) {
  std::string s = state_name(p.state);
  if (p.state == State::running && p.attempts > 1) s += " #" + std::to_string(p.attempts);
  return s;
}

// When rows must be dropped, lower ranks are kept first: ports needing attention, then running,
// then waiting, with ok and idle dropped first.
int rank(State s) {
  switch (s) {
    case State::failed:
    case State::interrupted:
    case State::not_started:
    case State::unplugged: return 0;
    case State::running: return 1;
    case State::waiting: return 2;
    case State::ok:
    case State::idle: return 3;
  }
  return 3;
}

}  // namespace

// "?" covers values outside the listed enumerators.
const char *state_name(State state) {
  switch (state) {
    case State::waiting: return "waiting";
    case State::running: return "running";
    case State::ok: return "ok";
    case State::failed: return "failed";
    case State::interrupted: return "interrupted";
    case State::not_started: return "not started";
    case State::idle: return "idle";
    case State::unplugged: return "unplugged";
  }
  return "?";
}

std::string signal_name(int sig) {
  // sigabbrev_np (a glibc extension) returns null for numbers without a name, which leads to the
  // numeric fallback.
  if (const char *abbrev = sigabbrev_np(sig)) return std::string("SIG") + abbrev;
  return "signal " + std::to_string(sig);
}

std::string totals_text(std::span<const PortStatus> ports) {
  // Idle and unplugged ports are not in this list, so they are counted in a port total but never
  // named here.
  static constexpr std::array kOrder = {State::ok,          State::failed,  State::interrupted,
                                        State::not_started, State::running, State::waiting};
  std::string s;
  for (State st : kOrder) {
    auto n = std::count_if(ports.begin(), ports.end(), [st](const PortStatus &p) { return p.state == st; });
    if (n == 0) continue;
    if (!s.empty()) s += ", ";
    s += std::to_string(n) + " " + state_name(st);
  }
  return s;
}

std::vector<std::string> table_lines(std::span<const PortStatus> ports, Clock::time_point now,
                                     double run_seconds, Screen screen) {
  // Screens narrower than 20 columns are treated as 20. The minus one keeps every line off the
  // last column; for example, 80 columns give 79.
  const size_t width = static_cast<size_t>(std::max(screen.width, 20) - 1);

  // Column widths stay put from frame to frame: the port column fits the
  // longest port (up to a quarter of the width, so that 80 columns keep both
  // text columns), the outcome column "nand download success".
  size_t port_w = 4;
  for (const auto &p : ports) port_w = std::max(port_w, p.port.path.size());
  // At width 79 the cap is max(12, 19) = 19, so a 30-character path gets 19 columns and is cut
  // from the left.
  port_w = std::min(port_w, std::max<size_t>(12, width / 4));
  const size_t outcome_w = kOutcomeWidth;
  // Worked example at width 79 with port_w 19: fixed = 19+2+11+2+7+2 = 43. Since 43+10+2+21 = 76
  // fits, line_w = 79-43-2-21 = 13.
  size_t fixed = port_w + 2 + kStateWidth + 2 + kTimeWidth + 2;
  bool show_outcome = true;
  size_t line_w = 0;
  if (width >= fixed + kMinLastLine + 2 + outcome_w) {
    line_w = width - fixed - 2 - outcome_w;
  } else if (width >= fixed + kMinLastLine) {
    // Without the outcome column, the last line takes all the remaining width.
    show_outcome = false;
    line_w = width - fixed;
  } else {
    // With line_w left at 0, row() drops the last-line column too.
    show_outcome = false;
  }

  auto row = [&](const std::string &port, const std::string &state, const std::string &time,
                 const std::string &last, const std::string &outcome) {
    std::string r = pad(cut_left(port, port_w), port_w) + "  " + pad(state, kStateWidth) + "  ";
    r += std::string(kTimeWidth - std::min<size_t>(kTimeWidth, time.size()), ' ') + time;
    // When it is the final column, the last line is not padded, so the trailing-space trim has
    // less to remove.
    if (line_w > 0) r += "  " + pad(cut_right(last, line_w), show_outcome ? line_w : 0);
    if (show_outcome) r += "  " + cut_right(outcome, outcome_w);
    while (!r.empty() && r.back() == ' ') r.pop_back();
    // In the narrowest layout the fixed columns alone can exceed the width, so this final cut is
    // needed.
    return cut_right(r, width);
  };

  // Rows that fit: heading and totals take two lines, and the cursor one.
  const size_t room = static_cast<size_t>(std::max(screen.height - 3, 1));
  // Indices rather than copies, so that the original port order can be restored after choosing
  // which rows to keep.
  std::vector<size_t> shown(ports.size());
  for (size_t i = 0; i < shown.size(); ++i) shown[i] = i;
  std::vector<size_t> hidden;
  // Keeps room-1 rows, so that one line is left for the "... N more" summary. The stable sort lets
  // earlier ports win ties within a rank.
  if (ports.size() > room) {
    std::stable_sort(shown.begin(), shown.end(),
                     [&](size_t a, size_t b) { return rank(ports[a].state) < rank(ports[b].state); });
    hidden.assign(shown.begin() + static_cast<long>(room - 1), shown.end());
    shown.resize(room - 1);
    // Puts the kept rows back into port order so they do not jump around between frames.
    std::sort(shown.begin(), shown.end());
  }

  std::vector<std::string> lines;
  lines.push_back(row("PORT", "STATE", "TIME", "LAST LINE", "OUTCOME"));
  for (size_t i : shown) {
    const auto &p = ports[i];
    // A port that never ran has no line of its own: its reason stands there.
    const std::string &last = p.last_line.empty() ? p.error : p.last_line;
    lines.push_back(row(p.port.path, state_text(p), elapsed_text(p, now), last, p.outcome.value_or("")));
  }
  if (!hidden.empty()) {
    // Copies are made because totals_text takes a contiguous span.
    std::vector<PortStatus> rest;
    for (size_t i : hidden) rest.push_back(ports[i]);
    lines.push_back(cut_right("... " + std::to_string(hidden.size()) + " more: " + totals_text(rest), width));
  }
  char took[32];
  std::snprintf(took, sizeof took, "%.1f s", run_seconds);
  // The totals cover every port, hidden ones included.
  lines.push_back(cut_right(std::to_string(ports.size()) + (ports.size() == 1 ? " port: " : " ports: ") +
                                totals_text(ports) + "; " + took,
                            width));
  return lines;
}

std::string counters_text(const ShiftCounters &c) {
  char b[256];
  std::string s = "boards " + std::to_string(c.boards) + " (ok " + std::to_string(c.ok) + ", failed " +
                  std::to_string(c.failed);
  if (c.unplugged > 0) s += ", unplugged " + std::to_string(c.unplugged);
  s += ")";
  // The guard against a zero board count avoids dividing by zero. Example: 12 boards with 11
  // passing first gives 91.7%.
  if (c.boards > 0) {
    std::snprintf(b, sizeof b, " | first pass %.1f%% | yield %.1f%%", 100.0 * c.first_pass_ok / c.boards,
                  100.0 * c.ok / c.boards);
    s += b;
  }
  if (c.hours > 0) {
    std::snprintf(b, sizeof b, " | %.1f/h", c.boards / c.hours);
    s += b;
  }
  s += " | " + std::to_string(c.running) + " running";
  return s;
}

std::vector<std::string> watch_table_lines(const StationView &view, Screen screen) {
  const size_t width = static_cast<size_t>(std::max(screen.width, 20) - 1);
  size_t name_w = 4;
  for (const auto &r : view.slots) name_w = std::max(name_w, r.name.size());
  // The name column is capped at a fifth of the width, but never below 8.
  name_w = std::min(name_w, std::max<size_t>(8, width / 5));
  constexpr size_t kSlotState = 15;  // "failed, unplug", "flashing 100%"
  auto state_of = [](const SlotView &r) {
    std::string s;
    switch (r.state) {
      case State::running:
        s = "flashing";
        if (r.percent >= 0) s += " " + std::to_string(r.percent) + "%";
        break;
      // Waiting after an attempt means the board in the slot is due for a retry.
      case State::waiting: s = r.attempt > 0 ? "retry" : "waiting"; break;
      case State::ok: s = r.present ? "ok, unplug" : "ok"; break;
      case State::failed: s = r.present ? "FAILED, unplug" : "FAILED"; break;
      case State::unplugged: s = "unplugged"; break;
      default: s = state_name(r.state);
    }
    return s;
  };
  auto row = [&](const std::string &name, const std::string &state, const std::string &time, const std::string &text) {
    std::string r = pad(cut_left(name, name_w), name_w) + "  " + pad(state, kSlotState) + "  ";
    r += std::string(kTimeWidth - std::min<size_t>(kTimeWidth, time.size()), ' ') + time + "  " + text;
    while (!r.empty() && r.back() == ' ') r.pop_back();
    return cut_right(r, width);
  };
  std::vector<std::string> lines;
  lines.push_back(cut_right(counters_text(view.counters), width));
  lines.push_back(row("SLOT", "STATE", "TIME", "LAST LINE / REASON"));
  const size_t room = static_cast<size_t>(std::max(screen.height - 3, 1));
  std::vector<size_t> shown(view.slots.size());
  for (size_t i = 0; i < shown.size(); ++i) shown[i] = i;
  size_t hidden = 0;
  if (shown.size() > room) {
    auto need = [&](size_t i) {
      const auto &r = view.slots[i];
      // Failed and unplugged slots are kept first, then running slots, then everything else.
      return r.state == State::failed || r.state == State::unplugged ? 0 : r.state == State::running ? 1 : 2;
    };
    std::stable_sort(shown.begin(), shown.end(), [&](size_t a, size_t b) { return need(a) < need(b); });
    // Example: 30 slots with room 21 show 20 rows and count 10 as hidden.
    hidden = shown.size() - (room - 1);
    shown.resize(room - 1);
    std::sort(shown.begin(), shown.end());
  }
  for (size_t i : shown) {
    const auto &r = view.slots[i];
    std::string time;
    // Idle slots and slots with no attempt yet leave the time column blank.
    if (r.state != State::idle && r.attempt > 0) {
      char b[32];
      std::snprintf(b, sizeof b, "%.1fs", std::max(0.0, r.seconds));
      time = b;
    }
    lines.push_back(row(r.name, state_of(r), time, r.text));
  }
  if (hidden > 0) lines.push_back("... " + std::to_string(hidden) + " more slots");
  return lines;
}

// "\r" and ESC[nA move to the start of the old frame. ESC[K erases what a longer old line left
// behind. ESC[J clears leftover rows when the new frame is shorter.
std::string frame_bytes(int previous_lines, const std::vector<std::string> &lines) {
  std::string out;
  if (previous_lines > 0) out += "\r\x1b[" + std::to_string(previous_lines) + "A";
  for (const auto &l : lines) out += l + "\x1b[K\n";
  out += "\x1b[J";
  return out;
}

namespace {

// A signal takes precedence over an exit status; the result is empty when neither is known.
std::string ending(const PortStatus &p) {
  if (p.term_signal != 0) return "killed by " + signal_name(p.term_signal);
  if (p.exit_status) return "exit status " + std::to_string(*p.exit_status);
  return {};
}

}  // namespace

std::string finish_line(const PortStatus &p) {
  std::string s = p.port.path + ": " + state_name(p.state);
  if (p.start_wall) {
    char b[48];
    std::snprintf(b, sizeof b, " in %.1f s", std::max(0.0, seconds_between(p.start, p.end)));
    s += b;
  }
  if (p.attempts > 1) s += " (" + std::to_string(p.attempts) + " attempts)";
  // An ok port gets no ending. The last line is added only for a port that did not succeed, and
  // only when it differs from the outcome already shown.
  if (p.state != State::ok) {
    if (auto e = ending(p); !e.empty()) s += ", " + e;
  }
  if (!p.error.empty()) s += ", " + p.error;
  if (p.outcome) s += ": " + *p.outcome;
  if (p.state != State::ok && !p.last_line.empty() && p.last_line != p.outcome.value_or(""))
    s += (p.outcome ? "; last line: " : ": last line: ") + p.last_line;
  return s;
}

std::string retry_line(const PortStatus &p, int next, int total) {
  // next-1 is the attempt that just failed. With next 2 and total 3, the line reads "attempt 1
  // failed ...; attempt 2 of 3 starts".
  std::string s = p.port.path + ": attempt " + std::to_string(next - 1) + " failed";
  if (auto e = ending(p); !e.empty()) s += " (" + e + ")";
  if (!p.error.empty()) s += ", " + p.error;
  return s + "; attempt " + std::to_string(next) + " of " + std::to_string(total) + " starts";
}

}  // namespace station
