#include "station/posix_plumbing.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char **environ;

namespace station {

namespace fs = std::filesystem;

namespace {

constexpr size_t kReadChunk = 65536;
// The runs' output is gathered at most this often: a table drawn ten times
// a second gains nothing from reading sooner, while dozens of runs, each
// redrawing its progress line ten times a second, would otherwise wake the
// station for every redraw. A pipe or a terminal holds far more than a run
// writes in this time; a plug-in or a stop waits at most this long.
constexpr auto kGatherInterval = std::chrono::milliseconds(25);

sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&set, s);
  return set;
}

int make_pipe(UniqueFd &read_end, UniqueFd &write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  return 0;
}

// Raw, so the bytes reach the log as they were written.
int make_terminal(UniqueFd &master, UniqueFd &slave) {
  master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return errno;
  char name[128];
  if (::ptsname_r(master.get(), name, sizeof name) != 0) return errno;
  slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return errno;
  termios tio{};
  if (::tcgetattr(slave.get(), &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(slave.get(), TCSANOW, &tio);
  }
  ::fcntl(master.get(), F_SETFL, O_NONBLOCK);
  return 0;
}

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnActions(const SpawnActions &) = delete;
  SpawnActions &operator=(const SpawnActions &) = delete;
};

// No signal blocked and the stop signals at their defaults in the run (the
// station blocks and ignores some).
int spawn(const std::vector<std::string> &words, int out, int err, pid_t &pid) {
  SpawnActions sa;
  posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sa.actions, out, 1);
  posix_spawn_file_actions_adddup2(&sa.actions, err, 2);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> copy = words;
  std::vector<char *> argv;
  for (auto &w : copy) argv.push_back(w.data());
  argv.push_back(nullptr);
  return ::posix_spawn(&pid, argv[0], &sa.actions, &sa.attr, argv.data(), environ);
}

// udev lays a link down under a hidden temporary name and renames it.
bool port_name(const char *name) { return name[0] != '\0' && name[0] != '.'; }

std::optional<std::string> sysfs_text(const fs::path &p) {
  std::ifstream in(p);
  std::string s;
  if (!in || !std::getline(in, s)) return std::nullopt;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

PosixPlumbing::PosixPlumbing(std::string watch_dir, std::string by_id_dir)
    : watch_dir_(std::move(watch_dir)), by_id_dir_(std::move(by_id_dir)) {
  sigset_t set = handled_signals();
  sigfd_.reset(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!sigfd_) throw std::runtime_error(std::string("signalfd: ") + std::strerror(errno));
  if (!watch_dir_.empty()) {
    inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify_) throw std::runtime_error(std::string("inotify: ") + std::strerror(errno));
    arm_watch();
    rescan_due_ = true;
  }
}

PosixPlumbing::~PosixPlumbing() = default;

// udev removes /dev/serial/by-path with its last link and makes it again
// with the next: while the folder is missing, its nearest existing ancestor
// is watched for it to come back.
void PosixPlumbing::arm_watch() {
  if (dir_wd_ >= 0) return;
  constexpr uint32_t kDirEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                  IN_MOVE_SELF | IN_ONLYDIR;
  dir_wd_ = ::inotify_add_watch(inotify_.get(), watch_dir_.c_str(), kDirEvents);
  if (dir_wd_ >= 0) {
    if (parent_wd_ >= 0) ::inotify_rm_watch(inotify_.get(), parent_wd_);
    parent_wd_ = -1;
    return;
  }
  // The nearest existing ancestor; its watch is kept while it stays the same,
  // since taking a watch off queues an event that would wake this again.
  fs::path up = fs::absolute(watch_dir_).lexically_normal();
  while (up.has_parent_path() && up != up.parent_path()) {
    up = up.parent_path();
    if (::access(up.c_str(), F_OK) == 0) break;
  }
  // Same path is not enough: a folder removed and made again is a new one.
  struct stat now{};
  const bool same = parent_wd_ >= 0 && ::stat(up.c_str(), &now) == 0 && now.st_dev == parent_dev_ &&
                    now.st_ino == parent_ino_;
  if (!same) {
    if (parent_wd_ >= 0) ::inotify_rm_watch(inotify_.get(), parent_wd_);
    parent_wd_ = ::inotify_add_watch(inotify_.get(), up.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    struct stat info{};
    if (parent_wd_ >= 0 && ::stat(up.c_str(), &info) == 0) {
      parent_dev_ = info.st_dev;
      parent_ino_ = info.st_ino;
    }
  }
  // The folder may have come between the two calls.
  if (::access(watch_dir_.c_str(), F_OK) == 0) arm_watch();
}

// The entries now there against those reported: a plug-in or unplug that
// fell between the watch's events (or before it) is not lost.
void PosixPlumbing::rescan(std::vector<PlumbingEvent> &events) {
  rescan_due_ = false;
  std::set<std::string> now;
  std::error_code ec;
  for (fs::directory_iterator it(watch_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (port_name(name.c_str())) now.insert(name);
  }
  for (const auto &name : present_)
    if (!now.count(name)) events.push_back({PlumbingEvent::Kind::unplugged, -1, Stream::out, {}, 0, 0, false, name});
  for (const auto &name : now)
    if (!present_.count(name)) events.push_back({PlumbingEvent::Kind::plugged, -1, Stream::out, {}, 0, 0, false, name});
  present_ = std::move(now);
}

void PosixPlumbing::read_watch(std::vector<PlumbingEvent> &events) {
  alignas(inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
    if (n <= 0) break;
    for (char *p = buf; p < buf + n;) {
      const auto *ev = reinterpret_cast<const inotify_event *>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        rescan_due_ = true;
        continue;
      }
      if (ev->wd == parent_wd_) {
        if (ev->mask & IN_IGNORED) parent_wd_ = -1;  // that ancestor is gone
        rescan_due_ = true;  // an ancestor changed: perhaps the folder is back
        continue;
      }
      if (ev->wd != dir_wd_) continue;
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        if (!(ev->mask & IN_IGNORED)) ::inotify_rm_watch(inotify_.get(), dir_wd_);
        dir_wd_ = -1;
        rescan_due_ = true;
        continue;
      }
      if (ev->len == 0 || !port_name(ev->name)) continue;
      const std::string name = ev->name;
      if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
        if (present_.insert(name).second)
          events.push_back({PlumbingEvent::Kind::plugged, -1, Stream::out, {}, 0, 0, false, name});
      } else if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
        if (present_.erase(name) > 0)
          events.push_back({PlumbingEvent::Kind::unplugged, -1, Stream::out, {}, 0, 0, false, name});
      }
    }
  }
}

int PosixPlumbing::start(const std::vector<std::string> &argv, bool terminal) {
  UniqueFd out_r, out_w, err_r, err_w;
  int err = make_pipe(out_r, out_w);
  if (err == 0) err = terminal ? make_terminal(err_r, err_w) : make_pipe(err_r, err_w);
  pid_t pid = -1;
  if (err == 0) err = spawn(argv, out_w.get(), err_w.get(), pid);
  if (err != 0) return -err;
  const int id = next_id_++;
  Run &run = runs_[id];
  run.pid = pid;
  run.out = std::move(out_r);
  run.err = std::move(err_r);
  return id;
}

void PosixPlumbing::signal(int run, int sig) {
  if (auto it = runs_.find(run); it != runs_.end() && it->second.pid > 0) ::kill(it->second.pid, sig);
}

void PosixPlumbing::abandon(int run) { runs_.erase(run); }

Adapter PosixPlumbing::identify(const std::string &path) const {
  Adapter a;
  std::error_code ec;
  fs::path dev = fs::canonical(path, ec);
  if (ec) return a;
  a.device = dev.string();
  for (fs::directory_iterator it(by_id_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (fs::canonical(it->path(), ec2) == dev && !ec2 && (a.by_id.empty() || it->path().string() < a.by_id))
      a.by_id = it->path().string();
  }
  // /sys/class/tty/ttyUSB0/device leads into the USB interface; the
  // device with idVendor above it is the adapter. A pseudo-terminal has none.
  if (dev.parent_path() != "/dev") return a;
  fs::path sys = fs::canonical(fs::path("/sys/class/tty") / dev.filename() / "device", ec);
  for (int up = 0; !ec && up < 6 && sys.has_relative_path(); ++up, sys = sys.parent_path()) {
    if (auto vendor = sysfs_text(sys / "idVendor")) {
      a.usb_vendor = vendor;
      a.usb_product = sysfs_text(sys / "idProduct");
      a.usb_serial = sysfs_text(sys / "serial");
      break;
    }
  }
  return a;
}

void PosixPlumbing::drain(int id, Run &run, std::vector<PlumbingEvent> &events, bool to_end) {
  for (UniqueFd *fd : {&run.out, &run.err}) {
    const Stream stream = fd == &run.out ? Stream::out : Stream::err;
    for (int rounds = 0; *fd && rounds < (to_end ? 1024 : 1); ++rounds) {
      char buf[kReadChunk];
      ssize_t n = ::read(fd->get(), buf, sizeof buf);
      if (n > 0) {
        events.push_back({PlumbingEvent::Kind::output, id, stream, std::string(buf, static_cast<size_t>(n)), 0, 0,
                          false, {}});
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // End of file or an error; at the end also "nothing more for now" (a
      // descendant may hold the pipe).
      if (n == 0 || (errno != EAGAIN) || to_end) fd->reset();
      break;
    }
  }
}

void PosixPlumbing::reap(std::vector<PlumbingEvent> &events) {
  for (;;) {
    int wstatus = 0;
    pid_t pid = ::waitpid(-1, &wstatus, WNOHANG);
    if (pid <= 0) return;
    for (auto it = runs_.begin(); it != runs_.end(); ++it) {
      if (it->second.pid != pid) continue;
      drain(it->first, it->second, events, true);  // everything it wrote is in the pipes by now
      events.push_back({PlumbingEvent::Kind::ended, it->first, Stream::out, {}, wstatus, 0, false, {}});
      runs_.erase(it);
      break;
    }
  }
}

void PosixPlumbing::read_signals(std::vector<PlumbingEvent> &events) {
  signalfd_siginfo info;
  while (::read(sigfd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    const int sig = static_cast<int>(info.ssi_signo);
    if (sig == SIGCHLD) {
      reap_due_ = true;
      continue;
    }
    events.push_back({PlumbingEvent::Kind::signal, -1, Stream::out, {}, 0, sig, info.ssi_code == SI_KERNEL, {}});
  }
}

void PosixPlumbing::wait(std::optional<Clock::time_point> until, std::vector<PlumbingEvent> &events) {
  if (rescan_due_) {
    if (dir_wd_ < 0) arm_watch();
    rescan(events);
    if (!events.empty()) return;
  }
  std::vector<pollfd> fds;
  std::vector<int> owners;  // run id per descriptor; -1 signals, -2 the watch
  fds.push_back({sigfd_.get(), POLLIN, 0});
  owners.push_back(-1);
  if (inotify_) {
    fds.push_back({inotify_.get(), POLLIN, 0});
    owners.push_back(-2);
  }
  for (auto &[id, run] : runs_) {
    if (run.out) fds.push_back({run.out.get(), POLLIN, 0}), owners.push_back(id);
    if (run.err) fds.push_back({run.err.get(), POLLIN, 0}), owners.push_back(id);
  }
  int timeout = -1;
  if (until) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
    timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
  }
  int n = ::poll(fds.data(), fds.size(), timeout);
  if (n < 0 && errno != EINTR) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
  if (n <= 0) return;
  // A plug-in is handled at once; only the runs' output is worth gathering.
  bool only_output = true;
  for (size_t i = 0; i < fds.size(); ++i)
    if (fds[i].revents != 0 && owners[i] < 0) only_output = false;
  if (only_output) {
    // Gather, but wake at once for a plug-in: a board plugged in meanwhile
    // starts without waiting for the rest of the pause. Not for SIGCHLD:
    // with dozens of runs ending, that would cut most pauses short.
    if (inotify_) {
      pollfd watch{inotify_.get(), POLLIN, 0};
      ::poll(&watch, 1, static_cast<int>(kGatherInterval.count()));
    } else {
      const timespec pause{0, static_cast<long>(std::chrono::nanoseconds(kGatherInterval).count())};
      ::nanosleep(&pause, nullptr);
    }
    n = ::poll(fds.data(), fds.size(), 0);
    if (n <= 0) return;
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    if (owners[i] == -1) {
      read_signals(events);
    } else if (owners[i] == -2) {
      read_watch(events);
    } else if (auto it = runs_.find(owners[i]); it != runs_.end()) {
      Run &run = it->second;
      UniqueFd &fd = run.out.get() == fds[i].fd ? run.out : run.err;
      if (fd.get() != fds[i].fd) continue;
      char buf[kReadChunk];
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) {
        events.push_back({PlumbingEvent::Kind::output, it->first, fd.get() == run.out.get() ? Stream::out : Stream::err,
                          std::string(buf, static_cast<size_t>(got)), 0, 0, false, {}});
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        fd.reset();
      }
    }
  }
  if (rescan_due_) {
    if (dir_wd_ < 0) arm_watch();
    rescan(events);
  }
  // Only after a SIGCHLD: each wait walks every child, dozens of them.
  if (reap_due_) {
    reap_due_ = false;
    reap(events);
  }
}

}  // namespace station
