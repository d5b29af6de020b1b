// The station's policy driven by a fake of its plumbing: plug-ins, unplugs,
// runs' output and ends, and stop signals arrive as scripted; the fake
// records what the policy starts and signals, and a store in memory what it
// records. No process, terminal or folder is involved, and time is the fake's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "station/plumbing.h"
#include "station/scheduler.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using station::PlumbingEvent;
using K = PlumbingEvent::Kind;

// For example exited(1) gives 256, which WIFEXITED accepts and WEXITSTATUS reads back as 1;
// killed_by(SIGTERM) leaves the high byte zero, so WIFSIGNALED holds instead.
int exited(int code) { return code << 8; }           // as waitpid gives an exit
int killed_by(int sig) { return sig; }                // as waitpid gives a signal's end

// Stands in for processes, the port watcher and both clocks: each wait() call plays one scripted
// step, so a test's sequence of plug, out, end and stop calls is the exact order in which the
// policy sees events.
class FakePlumbing final : public station::Plumbing {
 public:
  using Step = std::function<void(std::vector<PlumbingEvent> &)>;

  // One record per successful start; its index in started is the run number that scripted output,
  // end and signals refer to.
  struct Started {
    std::vector<std::string> argv;
    bool terminal;
  };
  std::vector<Started> started;
  std::vector<std::pair<int, int>> signals;  // run, signal
  // Runs the policy gave up on after signalling them.
  std::set<int> abandoned;
  // Played front to back, one per wait() call, so each step is also one tick of the fake clock.
  std::deque<Step> steps;
  std::set<std::string> missing;  // paths that identify() finds absent
  int fail_next_starts = 0;       // that many starts fail with start_error
  int start_error = EMFILE;
  // Set when the script ran out and the fake had to send the stop itself; a test that expects the
  // policy to end on its own checks that this stays false.
  bool ran_out = false;
  // Starts at the clock's epoch and moves only in wait(), either by 1 ms per step or by jumping to
  // a deadline.
  station::Clock::time_point clock{};

  // A failed start returns the negative errno and adds nothing to started, so the run numbers of
  // later starts stay dense: after one failure the next start is still run 0 if none ran before.
  int start(const std::vector<std::string> &argv, bool terminal) override {
    if (fail_next_starts > 0) {
      --fail_next_starts;
      return -start_error;
    }
    started.push_back({argv, terminal});
    return static_cast<int>(started.size()) - 1;
  }
  void signal(int run, int sig) override { signals.emplace_back(run, sig); }
  void abandon(int run) override { abandoned.insert(run); }
  // Plays at most one step per call; a step may push several events or none, as idle() does.
  void wait(std::optional<station::Clock::time_point> until, std::vector<PlumbingEvent> &events) override {
    if (!steps.empty()) {
      Step step = std::move(steps.front());
      steps.pop_front();
      clock += 1ms;
      step(events);
      return;
    }
    // With the script over but a deadline asked for, time jumps straight to it, so grace periods
    // and frame timers expire without any real waiting.
    if (until) {
      clock = std::max(clock, *until);
      return;
    }
    // The script is over and the policy would sleep for ever: stop it.
    ran_out = true;
    events.push_back({K::signal, -1, station::Stream::out, {}, 0, SIGTERM, false, {}});
  }
  station::Clock::time_point now() const override { return clock; }
  // A fixed offset plus the fake clock's elapsed time, so wall time moves 1 ms per step and start
  // stamps and log names are the same on every run of the test.
  station::WallClock::time_point wall_now() const override {
    return station::WallClock::time_point() + 1715933001000ms + (clock - station::Clock::time_point());
  }
  // A path in missing yields a default Adapter, which the fixed-list test expects to be reported
  // as "no such port".
  station::Adapter identify(const std::string &path) const override {
    station::Adapter a;
    if (missing.count(path)) return a;
    // Takes the text after the last '/', e.g. "/dev/serial/by-path/pci-0:1.1" gives
    // "/dev/ttyUSB-pci-0:1.1" and "SN-pci-0:1.1"; with no '/' rfind gives npos, npos + 1 wraps to
    // 0 and the whole path is used.
    a.device = "/dev/ttyUSB-" + path.substr(path.rfind('/') + 1);
    a.usb_serial = "SN-" + path.substr(path.rfind('/') + 1);
    a.usb_vendor = "0403";
    a.usb_product = "6001";
    return a;
  }

  // Script helpers.
  void then(Step s) { steps.push_back(std::move(s)); }
  // Plugs and unplugs carry the port's name under watch_dir, not its full path, and no run.
  void plug(const std::string &name) {
    then([name](auto &ev) { ev.push_back({K::plugged, -1, station::Stream::out, {}, 0, 0, false, name}); });
  }
  void unplug(const std::string &name) {
    then([name](auto &ev) { ev.push_back({K::unplugged, -1, station::Stream::out, {}, 0, 0, false, name}); });
  }
  void out(int run, station::Stream stream, const std::string &bytes) {
    then([=](auto &ev) { ev.push_back({K::output, run, stream, bytes, 0, 0, false, {}}); });
  }
  void end(int run, int wstatus) {
    then([=](auto &ev) { ev.push_back({K::ended, run, station::Stream::out, {}, wstatus, 0, false, {}}); });
  }
  void stop(int sig) {
    then([=](auto &ev) { ev.push_back({K::signal, -1, station::Stream::out, {}, 0, sig, false, {}}); });
  }
  void idle() {
    then([](auto &) {});
  }
};

// Keeps the attempt rows in memory in the order begun, and fails the test if an attempt is
// finished twice or without a begin.
class MemoryStore final : public station::RecordStore {
 public:
  std::vector<station::AttemptRecord> rows;
  std::string begin(const station::AttemptRecord &r) override {
    rows.push_back(r);
    return {};
  }
  // Matches by id and overwrites the whole row, so the fields as finished replace those recorded
  // at the start.
  std::string finish(const station::AttemptRecord &r) override {
    for (auto &row : rows)
      if (row.id == r.id) {
        EXPECT_FALSE(row.ended.has_value()) << "attempt " << r.id << " finished twice";
        row = r;
        return {};
      }
    ADD_FAILURE() << "finish of an attempt never begun: " << r.id;
    return "no such attempt";
  }
  // Ignores the filter argument and hands back every row.
  std::string attempts(const std::string &, std::vector<station::AttemptRecord> &out) override {
    out = rows;
    return {};
  }
  // Each row as "slot:attempt:result", e.g. "p1:2:failed" for the second try on slot p1.
  std::vector<std::string> results() const {
    std::vector<std::string> v;
    for (const auto &r : rows) v.push_back(r.slot + ":" + std::to_string(r.attempt) + ":" + r.result);
    return v;
  }
};

class Policy : public testing::Test {
 protected:
  Policy() {
    cfg.tidewrite = "/opt/tidewrite";
    cfg.tidewrite_args = {"-f", "image.bin", "-r"};
    cfg.err_fd = -1;
    cfg.watch = true;
    cfg.watch_dir = "/dev/serial/by-path";
    cfg.log_dir = tmp.path().string();
    cfg.store = &store;
    cfg.host = "line3";
    cfg.session = "line3-1";
    cfg.tool_version = "tidewrite 1.0.0";
    // One digest of 64 'c' characters for image.bin, which the first test expects as both the
    // image hash and the files listing.
    cfg.digests = [] { return std::vector<station::FileDigest>{{"image.bin", std::string(64, 'c'), ""}}; };
    cfg.on_event = [this](const station::SlotEvent &e) { events.push_back(e); };
  }
  // Any step left unplayed means the policy returned before the script wanted it to; the assertion
  // catches that in every test that uses this helper.
  station::StationResult run() {
    auto r = station::run_station(cfg, fake, {});
    EXPECT_FALSE(fake.steps.size()) << "the policy stopped before the script's end";
    return r;
  }
  std::string port(const std::string &name) { return cfg.watch_dir + "/" + name; }

  testsupport::TempDir tmp;
  station::StationConfig cfg;
  FakePlumbing fake;
  MemoryStore store;
  std::vector<station::SlotEvent> events;
};

// Run 0 starts on the plug, ends ok, and the two idle steps prove nothing restarts while the board
// stays plugged; the re-plug starts run 1, again as attempt 1 of a new board.
TEST_F(Policy, EachPlugInIsFlashedOnceAndAgainAfterARePlug) {
  fake.plug("pci-0:1.1");
  fake.out(0, station::Stream::out, "upload success\r");
  fake.end(0, exited(0));
  fake.idle();  // plugged still: nothing more runs
  fake.idle();
  fake.unplug("pci-0:1.1");
  fake.plug("pci-0:1.1");
  fake.end(1, exited(0));
  const auto r = run();

  ASSERT_EQ(fake.started.size(), 2u);
  EXPECT_EQ(fake.started[0].argv,
            (std::vector<std::string>{"/opt/tidewrite", "-p", port("pci-0:1.1"), "-f", "image.bin", "-r"}));
  EXPECT_EQ(store.results(), (std::vector<std::string>{"pci-0:1.1:1:ok", "pci-0:1.1:1:ok"}));
  const auto &row = store.rows[0];
  EXPECT_EQ(row.station, "line3");
  EXPECT_EQ(row.port, port("pci-0:1.1"));
  EXPECT_EQ(row.device, "/dev/ttyUSB-pci-0:1.1");
  EXPECT_EQ(row.usb_serial, "SN-pci-0:1.1");
  EXPECT_EQ(row.image_sha256, std::string(64, 'c'));
  EXPECT_EQ(row.files, std::string(64, 'c') + "  image.bin\n");
  EXPECT_EQ(row.tool_version, "tidewrite 1.0.0");
  EXPECT_EQ(row.exit_status, 0);
  EXPECT_EQ(row.started, "2024-05-17T08:03:21.001Z");
  EXPECT_TRUE(row.ended.has_value());
  EXPECT_NE(store.rows[0].board, store.rows[1].board) << "a re-plug is a new board";
  EXPECT_NE(store.rows[0].id, store.rows[1].id);
  // The attempt's log: its own file, named by slot and start.
  EXPECT_EQ(row.log, (tmp / "pci-0:1.1_20240517T080321.001Z.log").string());
  // The log file holds the run's raw output, carriage return included.
  EXPECT_NE(testsupport::read_text(row.log).find("upload success\r"), std::string::npos);
  EXPECT_EQ(r.counters.boards, 2);
  EXPECT_EQ(r.counters.first_pass_ok, 2);
  // Once the script is over, the fake sends SIGTERM itself, and the result reports that signal.
  EXPECT_EQ(r.stop_signal, SIGTERM);  // the end of the script
}

// With retry 2 a board gets at most three runs, numbered 0, 1 and 2 in start order; the two idle
// steps show that no fourth run starts while it stays plugged.
TEST_F(Policy, AFailingBoardIsRetriedWhileItStaysThenWaitsForTheUnplug) {
  cfg.retry = 2;
  fake.plug("p1");
  fake.out(0, station::Stream::err, "no reply to the erase command within 500 ms\n");
  fake.end(0, exited(1));
  fake.end(1, exited(1));
  fake.out(2, station::Stream::out, "hash not match\n\rupload fail\r");
  fake.end(2, exited(250));
  fake.idle();
  fake.idle();
  run();
  EXPECT_EQ(fake.started.size(), 3u) << "one run and two retries, then no more while plugged";
  EXPECT_EQ(store.results(), (std::vector<std::string>{"p1:1:failed", "p1:2:failed", "p1:3:failed"}));
  // The reason comes from the run's own error text when there is one, else from the exit status,
  // as the second row shows.
  EXPECT_EQ(store.rows[0].reason, "no reply to the erase command within 500 ms");
  EXPECT_EQ(store.rows[1].reason, "exit status 1");
  EXPECT_EQ(store.rows[2].reason, "hash not match");
  for (const auto &row : store.rows) EXPECT_EQ(row.board, store.rows[0].board) << "retries are the same board";
}

// Run 0 gets SIGTERM when p1 goes away, and its later exit status 0 still records as unplugged;
// run 1 on p2 never ends, so the deadlines the fake jumps to carry it through the grace, SIGKILL
// and abandonment.
TEST_F(Policy, APortThatVanishesMidRunIsNeverASuccess) {
  fake.plug("p1");
  fake.out(0, station::Stream::err, "upload 100/400 bytes  25%\r");
  fake.unplug("p1");
  fake.end(0, exited(0));  // the run claims success after its port went away
  fake.plug("p2");
  fake.unplug("p2");       // this one never ends by itself
  const auto r = run();
  ASSERT_GE(fake.signals.size(), 2u);
  EXPECT_EQ(fake.signals[0], std::make_pair(0, SIGTERM));
  EXPECT_EQ(store.results()[0], "p1:1:unplugged");
  EXPECT_EQ(store.rows[0].reason, "unplugged");
  // The second run was told to end, killed after the grace, and given up
  // when even SIGKILL did not end it.
  EXPECT_NE(std::find(fake.signals.begin(), fake.signals.end(), std::make_pair(1, SIGKILL)), fake.signals.end());
  EXPECT_EQ(fake.abandoned, std::set<int>{1});
  EXPECT_EQ(store.results()[1], "p2:1:unplugged");
  EXPECT_EQ(r.counters.ok, 0);
  EXPECT_EQ(r.counters.unplugged, 2);
  // The progress got to a screen as a percentage.
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const station::SlotEvent &e) {
    return e.kind == station::SlotEvent::Kind::progress && e.percent == 25 && e.slot == "p1";
  }));
}

// The unplug signals run 0, and the re-plug starts run 1 before run 0's end arrives; each end is
// then matched to its own attempt and board.
TEST_F(Policy, ABoardPluggedBackWhileItsKilledRunEndsStartsAfresh) {
  fake.plug("p1");
  fake.unplug("p1");
  fake.plug("p1");        // back before the old run has ended
  fake.end(0, killed_by(SIGTERM));
  fake.end(1, exited(0));
  run();
  EXPECT_EQ(store.results(), (std::vector<std::string>{"p1:1:unplugged", "p1:1:ok"}));
  EXPECT_NE(store.rows[0].board, store.rows[1].board);
}

// With jobs 2, runs 0 and 1 go to c and a, and b starts only once run 0 ends, so starts follow
// plug order rather than name order.
TEST_F(Policy, JobsCapTheRunsAndBoardsGoInPlugOrder) {
  cfg.jobs = 2;
  fake.plug("c");
  fake.plug("a");
  fake.plug("b");
  fake.end(0, exited(0));
  fake.end(1, exited(0));
  fake.end(2, exited(0));
  run();
  ASSERT_EQ(fake.started.size(), 3u);
  EXPECT_EQ(fake.started[0].argv[2], port("c"));
  EXPECT_EQ(fake.started[1].argv[2], port("a"));
  EXPECT_EQ(fake.started[2].argv[2], port("b"));
  EXPECT_TRUE(fake.started[0].terminal == cfg.terminal);
}

// Runs 0 and 1 finish the count of two, so c is never started and the policy returns with no stop
// signal; exit status 3 is the one failure.
TEST_F(Policy, CountStopsAfterThatManyBoardsWithoutASignal) {
  cfg.count = 2;
  fake.plug("a");
  fake.plug("b");
  fake.plug("c");  // beyond the count: never started
  fake.end(0, exited(0));
  fake.end(1, exited(3));
  const auto r = run();
  EXPECT_FALSE(fake.ran_out);
  EXPECT_EQ(r.stop_signal, 0);
  EXPECT_EQ(fake.started.size(), 2u);
  EXPECT_EQ(r.counters.boards, 2);
  EXPECT_EQ(r.counters.failed, 1);
}

// With jobs 1, b is still queued when the stop arrives, so only run 0 is signalled, and b never
// runs.
TEST_F(Policy, AStopEndsTheRunsAsInterruptedAndStartsNothing) {
  cfg.jobs = 1;
  fake.plug("a");
  fake.plug("b");
  fake.stop(SIGTERM);
  fake.end(0, killed_by(SIGTERM));
  const auto r = run();
  EXPECT_FALSE(fake.ran_out);
  EXPECT_EQ(r.stop_signal, SIGTERM);
  EXPECT_EQ(fake.started.size(), 1u);
  EXPECT_EQ(fake.signals, (std::vector<std::pair<int, int>>{{0, SIGTERM}}));
  EXPECT_EQ(store.results(), std::vector<std::string>{"a:1:interrupted"});
  EXPECT_EQ(store.rows[0].signal, "SIGTERM");
}

// The second step sets the start failure before it reports b's plug, so b's first start fails with
// EMFILE; b starts as run 1 only after run 0's end frees a descriptor.
TEST_F(Policy, OutOfDescriptorsABoardWaitsForARunToEnd) {
  fake.plug("a");
  fake.then([this](auto &ev) {
    fake.fail_next_starts = 1;
    ev.push_back({K::plugged, -1, station::Stream::out, {}, 0, 0, false, "b"});
  });
  fake.end(0, exited(0));
  fake.end(1, exited(0));
  run();
  EXPECT_EQ(store.results(), (std::vector<std::string>{"a:1:ok", "b:1:ok"}));
}

// Unlike EMFILE, this start error is recorded as the attempt's failure instead of being retried
// later.
TEST_F(Policy, AProgramThatCannotStartIsAFailedAttemptWithItsReason) {
  fake.fail_next_starts = 1;
  fake.start_error = ENOEXEC;
  fake.plug("a");
  fake.idle();
  run();
  ASSERT_EQ(store.rows.size(), 1u);
  EXPECT_EQ(store.rows[0].result, "failed");
  EXPECT_NE(store.rows[0].reason.find("cannot start /opt/tidewrite"), std::string::npos) << store.rows[0].reason;
}

// A slot pattern ending in '*' matches any port with that prefix and names the slot with its own
// text "B*"; a port that no pattern matches, such as pci-0:9, keeps its port name as its slot.
TEST_F(Policy, SlotsNameThePortsEverywhere) {
  cfg.slots = {{"A1", "pci-0:1.1"}, {"B*", "pci-0:2.*"}};
  fake.plug("pci-0:1.1");
  fake.plug("pci-0:2.3");
  fake.plug("pci-0:9");
  fake.end(0, exited(0));
  fake.end(1, exited(0));
  fake.end(2, exited(0));
  const auto r = run();
  std::vector<std::string> slots;
  for (const auto &row : store.rows) slots.push_back(row.slot);
  EXPECT_EQ(slots, (std::vector<std::string>{"A1", "B*", "pci-0:9"}));
  EXPECT_EQ(fs::path(store.rows[0].log).filename().string().rfind("A1_", 0), 0u);
  // The named sockets' rows come first, in the file's order.
  ASSERT_EQ(r.ports.size(), 3u);
  EXPECT_EQ(r.ports[0].slot, "A1");
  EXPECT_EQ(r.ports[1].slot, "B*");
  EXPECT_EQ(r.ports[2].slot, "pci-0:9");
}

// The slots are listed A2 then A1, so views and ports keep the configured order and A1 is index 1;
// A2 is never plugged and stays idle with no attempts.
TEST_F(Policy, NamedSocketsShowIdleBeforeAnyBoard) {
  cfg.slots = {{"A2", "x2"}, {"A1", "x1"}};
  std::vector<station::StationView> views;
  cfg.on_view = [&](const station::StationView &v) { views.push_back(v); };
  fake.plug("x1");
  fake.out(0, station::Stream::err, "upload 50/100 bytes  50%\r");
  // Advancing the clock 150 ms lets a frame fall due while run 0 is at 50%, so a view with that
  // percentage is sent.
  fake.then([this](auto &) { fake.clock += 150ms; });  // a frame's time passes
  fake.end(0, exited(0));
  const auto r = run();
  // A screen other than the table sees the same state: the flashing slot's
  // percentage, then the result and the counters.
  ASSERT_FALSE(views.empty());
  EXPECT_TRUE(std::any_of(views.begin(), views.end(), [](const station::StationView &v) {
    return v.slots.size() == 2 && v.slots[1].state == station::State::running && v.slots[1].percent == 50;
  }));
  EXPECT_EQ(views.back().slots[1].state, station::State::ok);
  EXPECT_EQ(views.back().counters.boards, 1);
  EXPECT_EQ(views.back().counters.first_pass_ok, 1);
  ASSERT_EQ(r.ports.size(), 2u);
  EXPECT_EQ(r.ports[0].slot, "A2");
  EXPECT_EQ(r.ports[0].state, station::State::idle);
  EXPECT_EQ(r.ports[0].attempts, 0);
  EXPECT_EQ(r.ports[1].slot, "A1");
  EXPECT_EQ(r.ports[1].state, station::State::ok);
}

// The fixed list runs on the same policy: every port once, retries, and a
// port that is missing is failed without a run.
TEST_F(Policy, FixedListRunsEachPortToItsEnd) {
  // Without watching, the given ports run once each in order: run 0 is ttyA, runs 1 and 2 are
  // ttyB's failure and its single retry, and ttyGONE is failed from identify() alone, with no
  // start.
  cfg.watch = false;
  cfg.retry = 1;
  fake.missing.insert("/dev/ttyGONE");
  std::vector<station::Port> ports = {{"/dev/ttyA", "/dev/ttyA", "", (tmp / "ttyA.log").string()},
                                      {"/dev/ttyGONE", "", "", (tmp / "ttyGONE.log").string()},
                                      {"/dev/ttyB", "/dev/ttyB", "", (tmp / "ttyB.log").string()}};
  fake.end(0, exited(0));
  fake.end(1, exited(1));
  fake.end(2, exited(0));
  const auto r = station::run_station(cfg, fake, ports);
  EXPECT_FALSE(fake.ran_out);
  ASSERT_EQ(r.ports.size(), 3u);
  EXPECT_EQ(r.ports[0].state, station::State::ok);
  EXPECT_EQ(r.ports[1].state, station::State::failed);
  EXPECT_EQ(r.ports[1].error, "no such port");
  EXPECT_EQ(r.ports[2].state, station::State::ok);
  EXPECT_EQ(r.ports[2].attempts, 2);
  EXPECT_EQ(r.ports[2].logs.size(), 2u);
  EXPECT_EQ(store.results(), (std::vector<std::string>{"ttyA:1:ok", "ttyB:1:failed", "ttyB:2:ok"}));
}

// The percentage is the number just before a '%'; a line with no '%' or no digits before it gives
// -1.
TEST(ProgressPercent, FromTheProgressLine) {
  EXPECT_EQ(station::progress_percent("upload 123/456 bytes  26% 1.2 MiB/s 0:01 left"), 26);
  EXPECT_EQ(station::progress_percent("upload 456/456 bytes 100%"), 100);
  EXPECT_EQ(station::progress_percent("dump 0/64 pages   0%"), 0);
  EXPECT_EQ(station::progress_percent("handshake done"), -1);
  EXPECT_EQ(station::progress_percent("% done"), -1);
}

}  // namespace
