// Command line of tidewrite-station:
//   tidewrite-station [options] PORT... -- TIDEWRITE-ARGS...
//   tidewrite-station --watch [DIR] [options] -- TIDEWRITE-ARGS...
//   tidewrite-station --summary DB [--since TIME] [--station NAME] [--csv]
#pragma once

#include <string>
#include <vector>

namespace station {

struct Args {
  int jobs = 0;   // at most this many tidewrite runs at once; 0 = all ports
  int retry = 0;  // extra runs for a port whose run failed
  std::string report;           // JSON report file; empty = none
  std::string log_dir = ".";    // one log per port
  std::string tidewrite;        // empty = beside this program, else on PATH
  std::vector<std::string> ports;
  std::vector<std::string> tidewrite_args;  // given to every run after "-p PORT"
  // Watch mode: ports come and go as entries of watch_dir.
  bool watch = false;
  std::string watch_dir = "/dev/serial/by-path";
  int count = 0;           // stop after this many boards; 0 = until a stop signal
  std::string slots;       // file of "NAME PATTERN" lines; empty = none
  std::string db;          // SQLite file or postgresql:// URI of the attempts; empty = none
  std::string spool;       // with a server: the local spool; empty = the default place
  std::string http_host;   // the status board's address; empty = no board
  int http_port = 0;       // 0 = any free port (said on standard error)
  // Summary mode: reads the records, runs nothing.
  std::string summary;     // the database to sum up
  std::string since;       // only attempts started at or after this UTC time
  bool csv = false;        // every attempt as CSV instead of the summary
  std::string station;     // this station's name in the records (else the host's); with --summary: only its attempts
  bool help = false;
  bool version = false;  // --version: print the name and version, run nothing
};

// Fills args from the words after the program name. Returns an empty string
// on success, else the message for the user.
std::string parse_args(const std::vector<std::string> &words, Args &args);

const char *usage_text();

// "2024-05-17", "2024-05-17T08:00", "2024-05-17 08:00:30" (UTC) as the
// records' own form "2024-05-17T08:00:30"; empty when it is none of these.
std::string normalized_time(const std::string &text);

}  // namespace station
