// What a shift's records add up to, for people (text) and for a
// spreadsheet or an MES import (CSV).
#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

#include "station/records.h"

namespace station {

struct SlotCounts {
  int boards = 0, ok = 0, failed = 0, attempts = 0;
};

struct Summary {
  int attempts = 0;
  int unfinished = 0;       // attempts without an end: running, or the station was killed
  int boards = 0;           // boards with at least one finished attempt
  int first_pass_ok = 0;    // boards whose first attempt passed
  int ok = 0;               // boards with a passing attempt
  int unplugged = 0;        // boards whose last attempt ended by an unplug
  double hours = 0;         // first start to last end
  std::map<std::string, SlotCounts> slots;
  std::vector<std::pair<std::string, int>> reasons;  // failed attempts per reason, most first
};

Summary summarize(std::span<const AttemptRecord> attempts);
std::string summary_text(const Summary &s, const std::string &since);

// A header line, then a line per attempt (RFC 4180 quoting, CRLF line ends).
std::string attempts_csv(std::span<const AttemptRecord> attempts);

// Seconds since the epoch of "2024-05-17T08:03:21.042Z"; -1 when it is not that form.
double epoch_seconds(const std::string &iso);

}  // namespace station
