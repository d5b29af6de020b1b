// What the station's policy needs from the system, as a small interface:
// start a run, signal it, and wait for what happens (a run's output, its
// end, a stop signal, a port appearing in or leaving the watched folder).
// PosixPlumbing is the real one; the policy's tests drive a fake.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "station/output_scan.h"
#include "station/station.h"

namespace station {

struct PlumbingEvent {
  enum class Kind { output, ended, signal, plugged, unplugged };
  Kind kind = Kind::output;
  int run = -1;                   // output, ended
  Stream stream = Stream::out;    // output
  std::string bytes;              // output
  int wstatus = 0;                // ended: as waitpid gives it
  int sig = 0;                    // signal
  bool from_terminal = false;     // signal: sent by the terminal (Ctrl-C) to the whole group
  std::string name;               // plugged, unplugged: the entry's name in the watched folder
};

// Where a port leads and, for a USB adapter, who made it.
struct Adapter {
  std::string device;  // real path; empty when the port does not exist
  std::string by_id;   // a /dev/serial/by-id link to the same device; empty when none
  std::optional<std::string> usb_serial, usb_vendor, usb_product;
};

class Plumbing {
 public:
  virtual ~Plumbing() = default;
  // Starts argv (argv[0] a path) with stdin from /dev/null, stdout into a
  // pipe and stderr into a pipe or, with terminal, a pseudo-terminal (so
  // that progress is drawn). Returns a run id >= 0, or -errno.
  virtual int start(const std::vector<std::string> &argv, bool terminal) = 0;
  virtual void signal(int run, int sig) = 0;
  // Stops following a run that would not end (its descriptors are closed).
  virtual void abandon(int run) = 0;
  // Sleeps until something happens or until `until`, then appends what
  // happened. A run's output always comes before its end. When a folder is
  // watched, the first call reports every entry already there as plugged.
  virtual void wait(std::optional<Clock::time_point> until, std::vector<PlumbingEvent> &events) = 0;
  virtual Clock::time_point now() const = 0;
  virtual WallClock::time_point wall_now() const = 0;
  virtual Adapter identify(const std::string &path) const = 0;
};

}  // namespace station
