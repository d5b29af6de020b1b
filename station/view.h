// How the station stands, as plain data: a row per slot and the shift's
// counters. The terminal table is drawn from it; so can any other screen.
#pragma once

#include <string>
#include <vector>

#include "station/station.h"

namespace station {

struct SlotView {
  std::string name;
  State state = State::idle;  // idle, waiting, running, ok, failed, unplugged, interrupted
  bool present = false;       // a board is plugged in: ok or failed then waits for the unplug
  int attempt = 0;            // of the board now in the slot
  int percent = -1;           // while running, when the run has told it
  double seconds = 0;         // of the running or the last attempt
  std::string text;           // running: the last line; failed: the reason; idle: the last board's result
};

struct ShiftCounters {
  int boards = 0;  // boards with a final result
  int ok = 0;
  int first_pass_ok = 0;  // ok at their first attempt
  int failed = 0;
  int unplugged = 0;  // pulled out before their result
  int attempts = 0;
  int running = 0;
  double hours = 0;  // since the station started
};

struct StationView {
  std::vector<SlotView> slots;
  ShiftCounters counters;
};

// What changed, for a screen that follows the station as it goes.
struct SlotEvent {
  enum class Kind { plugged, started, progress, ended, unplugged };
  Kind kind = Kind::plugged;
  std::string slot;
  State state = State::idle;
  int percent = -1;
  std::string text;
};

}  // namespace station
