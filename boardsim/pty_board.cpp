// The boards on pseudo-terminals, served by one background thread: one poll
// loop, one inotify instance and one timer for the whole set, however many
// boards. The thread owns the devices; other threads only read the flash
// (each store locks itself) and the counters (under the board's mutex).
//
// Who holds a port is followed two ways, since neither alone is exact:
// inotify reports each opening and closing of a slave, but the kernel merges
// two alike events that follow each other unread (a second program opening
// the port just as the host does leaves one IN_OPEN); the master reports a
// hang-up exactly while no descriptor of the slave is open, but says nothing
// of an opening and closing that fall between two looks. So an IN_OPEN on an
// idle port starts a session (the reset), the hang-up alone ends one, and a
// count of openings that reaches zero while the master shows no hang-up is
// settled within kSettle: an IN_OPEN by then is a new session, else a holder
// whose opening was merged away still has the port.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "boardsim/board.h"
#include "boardsim/device.h"
#include "boardsim/flash_store.h"
#include "boardsim/pty_util.h"

namespace boardsim {

namespace {

// How long a count of openings that fell to zero waits for the master's
// hang-up or a new IN_OPEN (the closing queues its event before the kernel
// lets go of the slave; an opening takes the slave before queueing its event).
constexpr auto kSettle = std::chrono::milliseconds(100);

// One board on one pseudo-terminal.
struct Port {
  BoardConfig cfg;
  std::unique_ptr<FlashStore> store;
  std::unique_ptr<Device> dev;
  Fd master;
  std::string slave;
  std::string label;  // transcript prefix: empty for a lone board
  Transcript *transcript = nullptr;
  int watch = -1;
  mutable std::mutex mu;  // guards dev
  bool dead = false;      // the line was hung up: no more serving

  // Pacing state: bytes in flight on the emulated line, with the time each
  // one has fully arrived.
  std::deque<std::pair<Clock::time_point, uint8_t>> in_line, out_line;
  Clock::time_point in_clock{}, out_clock{}, last_rx{};

  // Who has the port: openings counted from inotify, and whether a host
  // session is on. settle_until: the count fell to zero while the master
  // showed no hang-up.
  int holders = 0;
  bool held = false;
  std::optional<Clock::time_point> settle_until;

  // From the last turn of the device.
  Clock::time_point wake{};
  bool reading = true;
  // The device gets a turn in the next round: the port had events. Ports
  // with none get one only when their wake-up has come.
  bool due = true;

  void log(Clock::time_point t, const std::string &text) const {
    if (transcript != nullptr) transcript->line(t, label + text);
  }
  Clock::duration byte_time() const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(10.0 / dev->baud()));
  }
  bool settling() const { return settle_until.has_value(); }
  bool ready_out(Clock::time_point now) const { return !out_line.empty() && out_line.front().first <= now; }

  void turn(Clock::time_point now);
  Clock::time_point next_wake(Clock::time_point now) const;
  short master_events(Clock::time_point now) const;
  void queue_output(Clock::time_point now);
  void flush_output(Clock::time_point now);
  void read_master(Clock::time_point now, std::span<uint8_t> buf);
  void session_start(Clock::time_point now);
  void opened(Clock::time_point now);
  void closed(Clock::time_point now);
  void hung_up(Clock::time_point now);
  bool idle_now() const;
  void settle_due(Clock::time_point now);
};

}  // namespace

struct PtyBoards::Impl {
  std::vector<std::unique_ptr<Port>> ports;
  std::map<std::string, std::unique_ptr<Transcript>> transcripts;  // by path
  std::unordered_map<int, Port *> by_watch;
  Fd notify;
  Fd timer;  // absolute wake-ups on the steady clock, to the nanosecond
  Fd stop_r, stop_w;
  std::thread thread;
  bool stopped = false;
  std::vector<uint8_t> rbuf = std::vector<uint8_t>(65536);

  void serve();
  bool arm_timer(Clock::time_point wake);
  void on_notify(Clock::time_point now);
};

PtyBoards::PtyBoards(const std::vector<BoardConfig> &configs) : impl_(std::make_unique<Impl>()) {
  Impl &m = *impl_;
  m.notify = Fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!m.notify) throw std::runtime_error(std::string("boardsim: inotify failed: ") + std::strerror(errno));
  m.timer = Fd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!m.timer) throw std::runtime_error(std::string("boardsim: timerfd failed: ") + std::strerror(errno));
  int p[2];
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("boardsim: pipe failed");
  m.stop_r = Fd(p[0]);
  m.stop_w = Fd(p[1]);
  for (size_t i = 0; i < configs.size(); ++i) {
    auto port = std::make_unique<Port>();
    Port &b = *port;
    b.cfg = configs[i];
    if (configs.size() > 1) b.label = "board " + std::to_string(i) + ": ";
    auto &t = m.transcripts[b.cfg.transcript_path];
    if (!t) {
      t = std::make_unique<Transcript>();
      t->open(b.cfg.transcript_path);
    }
    b.transcript = t.get();
    if (b.cfg.flash == FlashKind::nand) {
      b.store = std::make_unique<FlashStore>(b.cfg.store_path, kNandRawSize, kNandBlockRaw, false);
    } else {
      b.store = std::make_unique<FlashStore>(b.cfg.store_path, b.cfg.nor_size, 64 * 1024, true);
    }
    b.master = open_pty_master(b.slave);
    b.watch = inotify_add_watch(m.notify.get(), b.slave.c_str(), IN_OPEN | IN_CLOSE);
    if (b.watch < 0)
      throw std::runtime_error(std::string("boardsim: cannot watch ") + b.slave + ": " + std::strerror(errno));
    m.by_watch[b.watch] = &b;
    int master_fd = b.master.get();
    auto host_baud = [master_fd] { return pty_host_baud(master_fd); };
    auto log = [&b](Clock::time_point when, const std::string &text) { b.log(when, text); };
    b.dev = std::make_unique<Device>(b.cfg, *b.store, Clock::now(), host_baud, log);
    m.ports.push_back(std::move(port));
  }
  // Links last: a link names a port that is ready to be opened. A link that
  // cannot be made takes the ones made before it away again.
  for (size_t i = 0; i < m.ports.size(); ++i) {
    const Port &b = *m.ports[i];
    if (b.cfg.link_path.empty()) continue;
    std::error_code ec;
    if (std::filesystem::is_symlink(b.cfg.link_path, ec)) std::filesystem::remove(b.cfg.link_path, ec);
    std::filesystem::create_symlink(b.slave, b.cfg.link_path, ec);
    if (ec) {
      for (size_t j = 0; j < i; ++j) {
        std::error_code ignored;
        if (!m.ports[j]->cfg.link_path.empty()) std::filesystem::remove(m.ports[j]->cfg.link_path, ignored);
      }
      throw std::runtime_error("boardsim: cannot make the link " + b.cfg.link_path + ": " + ec.message());
    }
  }
  m.thread = std::thread([this] { impl_->serve(); });
}

PtyBoards::~PtyBoards() { stop(); }

size_t PtyBoards::size() const { return impl_->ports.size(); }

const std::string &PtyBoards::slave_path(size_t i) const { return impl_->ports.at(i)->slave; }

std::vector<uint8_t> PtyBoards::read_flash(size_t i, uint64_t offset, size_t length) const {
  return impl_->ports.at(i)->store->read(offset, length);
}

uint64_t PtyBoards::flash_size(size_t i) const { return impl_->ports.at(i)->store->size(); }

BoardStats PtyBoards::stats(size_t i) const {
  const Port &b = *impl_->ports.at(i);
  std::lock_guard lock(b.mu);
  return b.dev->stats();
}

void PtyBoards::stop() {
  Impl &m = *impl_;
  if (m.stopped) return;
  m.stopped = true;
  char c = 'x';
  (void)!write(m.stop_w.get(), &c, 1);
  if (m.thread.joinable()) m.thread.join();
  for (const auto &port : m.ports) {
    // A temporary store goes with the process: filling it would only cost.
    if (port->cfg.complete_store_on_stop && !port->cfg.store_path.empty()) port->store->complete();
    if (!port->cfg.link_path.empty()) {
      std::error_code ec;
      std::filesystem::remove(port->cfg.link_path, ec);
    }
    port->master.reset();
  }
}

void PtyBoards::Impl::on_notify(Clock::time_point now) {
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t k = read(notify.get(), buf, sizeof buf);
    if (k <= 0) return;
    for (char *q = buf; q < buf + k;) {
      auto *e = reinterpret_cast<inotify_event *>(q);
      q += sizeof(inotify_event) + e->len;
      auto it = by_watch.find(e->wd);
      if (it == by_watch.end() || it->second->dead) continue;
      it->second->due = true;
      if (e->mask & IN_OPEN) it->second->opened(now);
      if (e->mask & IN_CLOSE) it->second->closed(now);
    }
  }
}

// Only an opening of an idle port stands in for the reset lines: a second
// program opening a port that is in use (and finding it locked) changes
// nothing on a real line either.
void Port::session_start(Clock::time_point now) {
  std::lock_guard lock(mu);
  dev->host_opened(now);
  dev->take_output();
  in_line.clear();
  out_line.clear();
  held = true;
  settle_until.reset();
  log(now, "host opened the port");
}

void Port::opened(Clock::time_point now) {
  // Not held, or every counted holder gone while the master still shows the
  // slave open: the port was let go and taken anew.
  if (!held || holders == 0) {
    holders = 1;
    session_start(now);
    return;
  }
  ++holders;
  log(now, "host opened the port again while it was open");
}

void Port::closed(Clock::time_point now) {
  // No drain here: the host may already have opened the port again and
  // written to it, and those bytes belong to the new session. What an old
  // session left unread is flushed by the next opening.
  log(now, "host closed the port");
  if (holders > 0) --holders;
  if (held && holders == 0 && !settling()) settle_until = now + kSettle;
}

// The master shows no descriptor of the slave open: the session is over,
// however the events were counted.
void Port::hung_up(Clock::time_point now) {
  if (!held) return;
  held = false;
  holders = 0;
  settle_until.reset();
  out_line.clear();  // nobody listens: a real line would lose them too
  log(now, "port idle");
}

// A hang-up the poll reported may be stale by the time the openings read
// after it are handled (the port let go and taken again in between): only
// one the master still shows counts.
bool Port::idle_now() const {
  pollfd p{master.get(), 0, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

void Port::settle_due(Clock::time_point now) {
  if (!settling() || *settle_until > now) return;
  // Neither a hang-up nor a new opening: a holder whose opening the kernel
  // merged into another's still has the port; its session goes on.
  settle_until.reset();
  holders = 1;
  log(now, "port still held (an opening went unseen)");
}

void Port::queue_output(Clock::time_point now) {
  std::vector<uint8_t> bytes = dev->take_output();
  if (bytes.empty()) return;
  // A reply begins no sooner than the turnaround after the last byte heard.
  Clock::time_point start = std::max(now, last_rx + Millis(cfg.turnaround_ms));
  if (out_line.empty()) out_clock = std::max(out_clock, start);
  auto bt = cfg.paced ? byte_time() : Clock::duration::zero();
  for (uint8_t b : bytes) {
    out_clock = std::max(out_clock, start) + bt;
    out_line.emplace_back(out_clock, b);
  }
}

void Port::flush_output(Clock::time_point now) {
  if (!held) {
    out_line.clear();  // nobody listens: a real line would lose them too
    return;
  }
  if (settling()) return;  // kept until it is known who has the port
  std::vector<uint8_t> chunk;
  for (auto &[t, b] : out_line) {
    if (t > now) break;
    chunk.push_back(b);
  }
  if (chunk.empty()) return;
  ssize_t k = write(master.get(), chunk.data(), chunk.size());
  if (k > 0) out_line.erase(out_line.begin(), out_line.begin() + k);
}

void Port::turn(Clock::time_point now) {
  settle_due(now);
  std::lock_guard lock(mu);
  // Bytes that have crossed the emulated line go to the device; a reply
  // they cause is timed from the arrival of the last of them.
  std::vector<uint8_t> arrived;
  while (!in_line.empty() && in_line.front().first <= now) {
    last_rx = in_line.front().first;
    arrived.push_back(in_line.front().second);
    in_line.pop_front();
  }
  if (!arrived.empty()) dev->feed(arrived, now);
  dev->tick(now);
  queue_output(now);
  flush_output(now);
  wake = dev->next_deadline();
  reading = dev->reading();
  // The line goes down once the last reply is out, as when the adapter is
  // pulled: the host's reads and writes fail from then on.
  if (dev->hang_up_due() && out_line.empty()) {
    log(now, "line hung up");
    master.reset();
    dead = true;
  }
}

Clock::time_point Port::next_wake(Clock::time_point now) const {
  // Bytes in flight go to the device at least this often, so a long frame is
  // seen arriving (its silence timers run) without a wake-up per byte.
  constexpr auto kInBatch = std::chrono::milliseconds(1);
  Clock::time_point w = wake;
  // Wake exactly when the last byte read so far has arrived (a frame's end
  // or a command's line end), and in between no later than kInBatch.
  if (!in_line.empty()) w = std::min({w, in_line.back().first, in_line.front().first + kInBatch});
  // Bytes due but not taken by the terminal wait for POLLOUT, not the timer.
  if (!out_line.empty() && !ready_out(now)) w = std::min(w, out_line.front().first);
  if (settle_until) w = std::min(w, *settle_until);
  return w;
}

// What to wait for on the master; -1: leave it out. An idle master reports
// a hang-up at every poll, so it is watched only while a host holds the
// port: its hang-up then ends the session. A board that has stopped reading
// leaves the host's bytes in the line.
short Port::master_events(Clock::time_point now) const {
  if (dead || !held) return -1;
  if (settling()) return 0;
  return short((reading ? POLLIN : 0) | (ready_out(now) ? POLLOUT : 0));
}

void Port::read_master(Clock::time_point now, std::span<uint8_t> buf) {
  // Bounded, so replies still go out while a host writes without pause.
  for (int round = 0; round < 16; ++round) {
    ssize_t k = read(master.get(), buf.data(), buf.size());
    if (k <= 0) return;
    bool drained = size_t(k) < buf.size();
    std::lock_guard lock(mu);
    if (!cfg.paced) {
      last_rx = now;
      dev->feed(buf.first(size_t(k)), now);
    } else {
      auto bt = byte_time();
      for (ssize_t i = 0; i < k; ++i) {
        in_clock = std::max(in_clock, now) + bt;
        in_line.emplace_back(in_clock, buf[size_t(i)]);
      }
    }
    if (drained) return;  // a short read took all there was
  }
}

// Arms the timer for an absolute steady-clock time; false when that time has
// already come (nothing to wait for).
bool PtyBoards::Impl::arm_timer(Clock::time_point wake) {
  static_assert(std::is_same_v<Clock, std::chrono::steady_clock>, "the timer runs on CLOCK_MONOTONIC");
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wake.time_since_epoch()).count();
  if (ns <= 0) return false;
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
  spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
  return timerfd_settime(timer.get(), TFD_TIMER_ABSTIME, &spec, nullptr) == 0;
}

void PtyBoards::Impl::serve() {
  // The line is emulated by sleeping to exact deadlines: ask the kernel not
  // to stretch this thread's wake-ups (the default slack is 50 us per sleep).
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::vector<pollfd> fds;
  std::vector<Port *> polled;  // the port of fds[3 + i]
  for (;;) {
    auto now = Clock::now();
    Clock::time_point wake = now + std::chrono::milliseconds(100);
    fds.assign({{stop_r.get(), POLLIN, 0}, {notify.get(), POLLIN, 0}, {timer.get(), POLLIN, 0}});
    polled.clear();
    for (const auto &port : ports) {
      Port &b = *port;
      if (b.dead) continue;
      if (b.due || b.next_wake(now) <= now) {
        b.turn(now);
        if (b.dead) continue;
      }
      b.due = false;
      wake = std::min(wake, b.next_wake(now));
      const short events = b.master_events(now);
      if (events < 0) continue;
      fds.push_back({b.master.get(), events, 0});
      polled.push_back(&b);
    }
    int timeout = -1;
    if (wake <= now) {
      timeout = 0;
    } else if (!arm_timer(wake)) {
      timeout = static_cast<int>(std::chrono::ceil<Millis>(wake - now).count());  // coarse, but never stuck
    }
    int r = poll(fds.data(), fds.size(), timeout);
    if (r < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    if (fds[2].revents & POLLIN) {
      uint64_t expirations;
      (void)!read(timer.get(), &expirations, sizeof expirations);
    }
    now = Clock::now();
    // Openings and closings first: bytes a new session wrote come after its
    // opening and must not reach the old one.
    if (fds[1].revents & POLLIN) on_notify(now);
    for (size_t i = 0; i < polled.size(); ++i) {
      Port &b = *polled[i];
      const short rev = fds[3 + i].revents;
      if (rev == 0) continue;
      if (b.held && !b.settling() && (rev & POLLIN)) b.read_master(now, rbuf);
      if ((rev & POLLHUP) && b.idle_now()) b.hung_up(now);
      b.due = true;
    }
  }
}

}  // namespace boardsim
