// The station's plumbing on Linux: posix_spawn, pipes and pseudo-terminals
// for the runs, SIGCHLD and the stop signals through a signalfd, the watched
// folder through inotify, all waited for in one poll.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "station/fd.h"
#include "station/plumbing.h"

namespace station {

class PosixPlumbing final : public Plumbing {
 public:
  // watch_dir: the folder whose entries are ports (empty: none watched).
  // by_id_dir: where the by-id names of adapters are looked up.
  PosixPlumbing(std::string watch_dir, std::string by_id_dir);
  ~PosixPlumbing() override;

  int start(const std::vector<std::string> &argv, bool terminal) override;
  void signal(int run, int sig) override;
  void abandon(int run) override;
  void wait(std::optional<Clock::time_point> until, std::vector<PlumbingEvent> &events) override;
  Clock::time_point now() const override { return Clock::now(); }
  WallClock::time_point wall_now() const override { return WallClock::now(); }
  Adapter identify(const std::string &path) const override;

 private:
  struct Run {
    pid_t pid = -1;
    UniqueFd out, err;
  };
  void drain(int id, Run &run, std::vector<PlumbingEvent> &events, bool to_end);
  void reap(std::vector<PlumbingEvent> &events);
  void read_signals(std::vector<PlumbingEvent> &events);
  void arm_watch();
  void read_watch(std::vector<PlumbingEvent> &events);
  void rescan(std::vector<PlumbingEvent> &events);

  std::string watch_dir_, by_id_dir_;
  UniqueFd sigfd_, inotify_;
  int dir_wd_ = -1;     // the watched folder itself
  int parent_wd_ = -1;  // its nearest existing ancestor while the folder is missing
  uint64_t parent_dev_ = 0, parent_ino_ = 0;  // which folder parent_wd_ watches
  bool rescan_due_ = false;
  std::set<std::string> present_;  // entries reported plugged and not yet unplugged
  std::map<int, Run> runs_;
  int next_id_ = 0;
  bool reap_due_ = false;
};

}  // namespace station
