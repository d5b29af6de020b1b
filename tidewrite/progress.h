// Progress on standard error for the steps that standard output leaves
// silent or shows only at the end: the NOR upload, the flash loader, the
// wait for an erase, the NAND write, the NAND dump. One step runs at a time,
// like the transfers themselves.
//
// At a terminal: one line redrawn at most ten times a second, finished with
// a last redraw and a line feed when the step ends or fails.
// Anywhere else (a pipe to an IDE, a log file): whole lines only, no
// carriage return or escape sequence: one when the step starts, then at most
// one per tenth of it, so a reader sees the run move without being flooded.
// --no-progress turns both off.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

using progress_clock = std::chrono::steady_clock;

// Set once at start-up from the command line (--no-progress: false).
void progress_set_enabled(bool enabled);

// Where a step may show: both kinds, or only the plain lines (a step whose
// terminal view is standard output's own bar).
enum class progress_view { terminal_and_lines, lines_only };

// what: "upload", "flash loader", "dump", "nand write"; unit: "bytes",
// "pages", "blocks". A total of 0 or less shows nothing.
void progress_begin(const char *what, const char *unit, int64_t total,
                    progress_view view = progress_view::terminal_and_lines);
void progress_add(int64_t n);  // n more done; nothing without a running step
// Takes the line off the terminal so that standard output can print whole
// lines; the next redraw puts it back.
void progress_hide();
// A console line is about to be printed in the middle of a step: a line
// drawn at a terminal is ended with a line feed, so that line starts afresh,
// and the next redraw begins below it.
void progress_break();
// The step did all it had to, whatever the count says (a total that was an
// estimate): the last line shows what was done as the whole.
void progress_complete();
// Last redraw and a line feed at a terminal; in lines, the closing line of a
// step that completed (one that failed leaves that to its failure line).
// Nothing without a running step.
void progress_end();

// One plain line about where the run is going (the port and rate it
// connects at), in lines mode only: at a terminal the user typed it.
void progress_note(const std::string &line);

// A wait with no measure of its own (the board erasing): in lines mode a
// line when it starts and one when the answer came.
void progress_wait_begin(const char *what, int timeout_ms);
void progress_wait_end(bool answered);

// The text of one redraw, without the carriage return before it.
std::string progress_text(const char *what, const char *unit, int64_t done, int64_t total, double seconds,
                          bool finished);

// Ends the step on every way out of a scope.
class ProgressStep {
 public:
  ProgressStep(const char *what, const char *unit, int64_t total,
               progress_view view = progress_view::terminal_and_lines) {
    progress_begin(what, unit, total, view);
  }
  ~ProgressStep() { progress_end(); }
  ProgressStep(const ProgressStep &) = delete;
  ProgressStep &operator=(const ProgressStep &) = delete;
};
