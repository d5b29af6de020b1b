// The station's policy: which port runs when, retries, plug-ins and unplugs,
// the attempt logs and records, what the operator sees. It reaches the
// system only through Plumbing (and the files of its logs), so its tests
// drive it with a fake.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "station/digests.h"
#include "station/plumbing.h"
#include "station/records.h"
#include "station/slots.h"
#include "station/station.h"
#include "station/view.h"

namespace station {

struct StationConfig {
  std::string tidewrite;
  std::vector<std::string> tidewrite_args;  // after "-p PORT"
  int jobs = 0;                             // 0 = no cap
  int retry = 0;
  bool live = false;      // draw the table on err_fd (a terminal)
  bool terminal = false;  // give each run a pseudo-terminal, so that it reports its progress
  int err_fd = 2;         // -1: say nothing
  std::chrono::milliseconds grace{5000};      // from SIGTERM to a run to SIGKILL
  std::chrono::milliseconds kill_wait{2000};  // from SIGKILL to giving it up

  // Watch mode: boards come and go as entries of watch_dir.
  bool watch = false;
  std::string watch_dir;
  int count = 0;  // stop after this many boards have their result; 0 = never
  std::vector<SlotRule> slots;

  std::string log_dir;  // absolute; one log per attempt
  RecordStore *store = nullptr;
  std::string host;          // the station's name in the records
  std::string session;       // unique per station start: part of each record's id
  std::string tool_version;  // tidewrite's
  std::function<std::vector<FileDigest>()> digests;  // of the files each attempt sends
  std::function<void(const SlotEvent &)> on_event;
  // The whole state after a change, at most ten times a second (and once at
  // the end): what a screen other than the terminal table draws from.
  std::function<void(const StationView &)> on_view;
};

struct StationResult {
  std::vector<PortStatus> ports;  // fixed list: in the order given; watch: per slot
  ShiftCounters counters;
  int stop_signal = 0;
  int record_failures = 0;  // rows that could not be written
  WallClock::time_point start_wall{}, end_wall{};
  double seconds = 0;
};

// Runs the fixed list of ports (config.watch false) to its end, or watches
// for boards until a stop signal or config.count boards.
StationResult run_station(const StationConfig &config, Plumbing &plumbing, const std::vector<Port> &ports);

// The words of a command line, quoted for a shell where they need it.
std::string shell_words(const std::vector<std::string> &words);

// The percentage in a progress line ("upload 123/456 bytes  26% ..."), or -1.
int progress_percent(const std::string &line);

}  // namespace station
