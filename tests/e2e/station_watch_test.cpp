// tidewrite-station in watch mode, end to end: a temporary folder stands for
// /dev/serial/by-path and the test plugs and unplugs emulated boards (served
// from this process) by making and removing links to their ports. Each case
// checks the database rows against what happened and the flashes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "boardsim/board.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Row = std::map<std::string, std::string>;  // column -> text ("NULL" for null)

std::vector<uint8_t> random_image(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(gen());
  return v;
}

// The station's records, read as another program would while it writes.
std::vector<Row> rows(const fs::path &db, const std::string &where = "1") {
  std::vector<Row> out;
  sqlite3 *h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return out;
  }
  sqlite3_busy_timeout(h, 2000);
  sqlite3_stmt *s = nullptr;
  const std::string sql = "SELECT * FROM attempts WHERE " + where + " ORDER BY started, id";
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      Row r;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        const unsigned char *t = sqlite3_column_text(s, i);
        r[sqlite3_column_name(s, i)] = t ? reinterpret_cast<const char *>(t) : "NULL";
      }
      out.push_back(std::move(r));
    }
  }
  sqlite3_finalize(s);
  sqlite3_close(h);
  return out;
}

// Polls until done() or the limit; true when done.
bool wait_until(const std::function<bool()> &done, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class Station {
 public:
  Station(const std::vector<std::string> &args, const fs::path &dir) : err_(dir / "station.err") {
    std::vector<std::string> words = {TIDEWRITE_STATION_BIN};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::string err = err_.string(), cwd = dir.string();
    pid_ = fork();
    if (pid_ == 0) {
      int in = open("/dev/null", O_RDWR);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || e < 0 || chdir(cwd.c_str()) != 0) _exit(126);
      dup2(in, 0);
      dup2(in, 1);
      dup2(e, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Station() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void signal(int sig) { kill(pid_, sig); }
  std::optional<int> wait(Clock::duration limit) {
    int st = 0;
    if (!wait_until([&] { return waitpid(pid_, &st, WNOHANG) != 0; }, limit)) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  }
  std::string err() const { return testsupport::read_text(err_); }

 private:
  pid_t pid_ = -1;
  fs::path err_;
};

struct Line {
  testsupport::TempDir tmp;
  fs::path by_path = tmp / "by-path";
  fs::path db = tmp / "line.db";
  std::vector<uint8_t> image;

  explicit Line(size_t image_size) : image(random_image(image_size, 77)) {
    fs::create_directories(by_path);
    testsupport::write_file(tmp / "image.bin", image);
  }
  std::vector<std::string> args(std::vector<std::string> extra, const std::string &baud = "1500000") const {
    std::vector<std::string> a = {"--watch", by_path.string(), "--db", db.string(), "--log-dir",
                                  (tmp / "logs").string(), "--tidewrite", TIDEWRITE_BIN};
    a.insert(a.end(), extra.begin(), extra.end());
    for (const char *w : {"--", "-f", "image.bin", "-x", "32", "-v", "lira", "-r", "-b"}) a.push_back(w);
    a.push_back(baud);
    return a;
  }
  static std::unique_ptr<boardsim::PtyBoard> board(bool paced = false, std::function<void(boardsim::BoardConfig &)> f = {}) {
    boardsim::BoardConfig cfg;
    cfg.nor_size = 256 * 1024;
    cfg.complete_store_on_stop = false;
    cfg.paced = paced;
    if (f) f(cfg);
    return std::make_unique<boardsim::PtyBoard>(cfg);
  }
  void plug(const std::string &name, const boardsim::PtyBoard &b) const {
    fs::create_symlink(b.slave_path(), by_path / name);
  }
  void unplug(const std::string &name) const { fs::remove(by_path / name); }
  size_t finished(const std::string &where = "1") const { return rows(db, "ended IS NOT NULL AND " + where).size(); }
};

// A board plugged in after the station started is flashed; one pulled out
// mid-flash is recorded "unplugged" and flashed again when plugged back; a
// failing board is retried while it stays; slots name them all.
TEST(StationWatch, LateUnpluggedReplugedAndRetriedBoards) {
  Line line(128 * 1024);  // about 0.9 s on a paced 1.5 Mbaud line
  testsupport::write_text(line.tmp / "slots.txt", "# the hub's sockets\nA1 late\nA2 pulled\nB1 flaky*\n");
  Station station(line.args({"--slots", (line.tmp / "slots.txt").string(), "--retry", "1"}), line.tmp.path());

  // Late: the station is already watching an empty folder.
  std::this_thread::sleep_for(300ms);
  auto late = Line::board(true);
  line.plug("late", *late);

  // Pulled out once its transfer has begun, then plugged back.
  auto pulled = Line::board(true);
  line.plug("pulled", *pulled);
  ASSERT_TRUE(wait_until([&] { return pulled->stats().transfers >= 1; }, 20s)) << station.err();
  line.unplug("pulled");
  ASSERT_TRUE(wait_until([&] { return line.finished("slot = 'A2'") == 1; }, 20s)) << station.err();
  line.plug("pulled", *pulled);

  // Block 1 of its first transfer is refused more often than the sender
  // tries: the first attempt fails, the retry passes.
  auto flaky = Line::board(true, [](boardsim::BoardConfig &c) {
    c.faults.block_faults.push_back({1, 1, boardsim::BlockFaultKind::nak, 100});
  });
  line.plug("flaky-1", *flaky);

  ASSERT_TRUE(wait_until([&] { return line.finished() == 5; }, 60s)) << station.err();
  std::this_thread::sleep_for(300ms);  // nothing more starts while the boards stay
  station.signal(SIGTERM);
  const auto status = station.wait(15s);
  ASSERT_TRUE(status.has_value()) << station.err();
  EXPECT_EQ(*status, -SIGTERM) << station.err();

  const auto all = rows(line.db);
  ASSERT_EQ(all.size(), 5u) << station.err();
  std::map<std::string, std::vector<Row>> by_slot;
  for (const auto &r : all) by_slot[r.at("slot")].push_back(r);

  ASSERT_EQ(by_slot["A1"].size(), 1u);
  EXPECT_EQ(by_slot["A1"][0].at("result"), "ok");
  EXPECT_EQ(by_slot["A1"][0].at("port"), (line.by_path / "late").string());
  EXPECT_EQ(by_slot["A1"][0].at("device"), late->slave_path());
  EXPECT_EQ(by_slot["A1"][0].at("usb_serial"), "NULL") << "a pseudo-terminal has no USB identity";
  EXPECT_EQ(late->read_flash(0, line.image.size()), line.image);

  ASSERT_EQ(by_slot["A2"].size(), 2u);
  EXPECT_EQ(by_slot["A2"][0].at("result"), "unplugged");
  EXPECT_EQ(by_slot["A2"][0].at("reason"), "unplugged");
  EXPECT_NE(by_slot["A2"][0].at("exit_status"), "0");
  EXPECT_EQ(by_slot["A2"][1].at("result"), "ok");
  EXPECT_EQ(by_slot["A2"][1].at("attempt"), "1");
  EXPECT_NE(by_slot["A2"][0].at("board"), by_slot["A2"][1].at("board")) << "plugged back: a new board";
  EXPECT_EQ(pulled->read_flash(0, line.image.size()), line.image);

  ASSERT_EQ(by_slot["B1"].size(), 2u);
  EXPECT_EQ(by_slot["B1"][0].at("result"), "failed");
  EXPECT_NE(by_slot["B1"][0].at("reason"), "NULL");
  EXPECT_EQ(by_slot["B1"][1].at("result"), "ok");
  EXPECT_EQ(by_slot["B1"][1].at("attempt"), "2");
  EXPECT_EQ(by_slot["B1"][0].at("board"), by_slot["B1"][1].at("board"));
  EXPECT_EQ(flaky->read_flash(0, line.image.size()), line.image);

  for (const auto &r : all) {
    EXPECT_EQ(r.at("image_sha256").size(), 64u);
    EXPECT_NE(r.at("tool_version").find("tidewrite"), std::string::npos);
    EXPECT_EQ(r.at("arguments").rfind(TIDEWRITE_BIN, 0), 0u);
    // Each attempt has its own log, named by its slot.
    EXPECT_EQ(fs::path(r.at("log")).filename().string().rfind(r.at("slot") + "_", 0), 0u) << r.at("log");
    EXPECT_TRUE(fs::exists(r.at("log")));
  }
  std::set<std::string> logs;
  for (const auto &r : all) logs.insert(r.at("log"));
  EXPECT_EQ(logs.size(), all.size());

  // The summary from the same records.
  auto summary = testsupport::run_process({TIDEWRITE_STATION_BIN, "--summary", line.db.string()});
  EXPECT_EQ(summary.status, 0) << summary.err;
  EXPECT_NE(summary.out.find("boards:                4 (3 ok, 1 not ok, 1 unplugged)"), std::string::npos)
      << summary.out;
  EXPECT_NE(summary.out.find("first-pass yield:      50.0%"), std::string::npos) << summary.out;
  EXPECT_NE(summary.out.find("yield after retries:   75.0%"), std::string::npos) << summary.out;
  auto csv = testsupport::run_process({TIDEWRITE_STATION_BIN, "--summary", line.db.string(), "--csv"});
  size_t records = 0;  // CRLF ends a record; a quoted field (the files) may hold a plain line feed
  for (size_t at = csv.out.find("\r\n"); at != std::string::npos; at = csv.out.find("\r\n", at + 2)) ++records;
  EXPECT_EQ(records, 6u) << csv.out;
}

// 200 boards through 16 sockets, each swapped for a fresh board as soon as
// its record is finished; the station stops by itself after 200.
TEST(StationWatch, TwoHundredBoardsThroughSixteenSlots) {
  constexpr int kSlots = 16, kBoards = 200;
  Line line(8 * 1024);
  std::string slots;
  for (int i = 0; i < kSlots; ++i)
    slots += std::string(1, static_cast<char>('A' + i / 4)) + std::to_string(i % 4 + 1) + " usb-0:" +
             std::to_string(i) + "\n";
  testsupport::write_text(line.tmp / "slots.txt", slots);
  Station station(line.args({"--slots", (line.tmp / "slots.txt").string(), "--count", std::to_string(kBoards)}),
                  line.tmp.path());

  std::vector<std::unique_ptr<boardsim::PtyBoard>> in_slot(kSlots);
  std::vector<int> done(kSlots, 0);
  int plugged = 0, checked = 0;
  auto name = [](int i) { return "usb-0:" + std::to_string(i); };
  for (int i = 0; i < kSlots; ++i, ++plugged) {
    in_slot[i] = Line::board();
    line.plug(name(i), *in_slot[i]);
  }
  const auto give_up = Clock::now() + 240s;
  while (checked < kBoards && Clock::now() < give_up) {
    std::map<std::string, int> finished;
    for (const auto &r : rows(line.db, "ended IS NOT NULL")) ++finished[r.at("port")];
    for (int i = 0; i < kSlots; ++i) {
      if (!in_slot[i] || finished[(line.by_path / name(i)).string()] <= done[i]) continue;
      ++done[i];
      ++checked;
      EXPECT_EQ(in_slot[i]->read_flash(0, line.image.size()), line.image) << "slot " << i;
      line.unplug(name(i));
      in_slot[i].reset();
      if (plugged < kBoards) {
        in_slot[i] = Line::board();
        line.plug(name(i), *in_slot[i]);
        ++plugged;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  const auto status = station.wait(30s);
  ASSERT_TRUE(status.has_value()) << station.err();
  EXPECT_EQ(*status, 0) << station.err();
  const auto all = rows(line.db);
  ASSERT_EQ(all.size(), static_cast<size_t>(kBoards));
  std::map<std::string, int> per_slot;
  std::set<std::string> boards;
  for (const auto &r : all) {
    EXPECT_EQ(r.at("result"), "ok") << r.at("slot") << ": " << r.at("reason");
    ++per_slot[r.at("slot")];
    boards.insert(r.at("board"));
  }
  EXPECT_EQ(boards.size(), static_cast<size_t>(kBoards));
  EXPECT_EQ(per_slot.size(), static_cast<size_t>(kSlots));
  EXPECT_EQ(per_slot.count("D4"), 1u);
  EXPECT_EQ(checked, kBoards);
}

// A station killed outright mid-run leaves a database that opens, with
// every finished attempt and at most the running ones unfinished.
TEST(StationWatch, SigkillMidRunLeavesAReadableDatabase) {
  Line line(64 * 1024);
  Station station(line.args({}), line.tmp.path());
  auto a = Line::board(true), b = Line::board(true);
  line.plug("a", *a);
  line.plug("b", *b);
  ASSERT_TRUE(wait_until([&] { return line.finished() == 2; }, 30s)) << station.err();
  // Its XMODEM start never comes: the run waits for it.
  auto stuck = Line::board(true, [](boardsim::BoardConfig &c) { c.faults.no_start_request = true; });
  line.plug("stuck", *stuck);
  ASSERT_TRUE(wait_until([&] { return rows(line.db, "slot = 'stuck'").size() == 1; }, 20s)) << station.err();
  station.signal(SIGKILL);
  ASSERT_TRUE(station.wait(10s).has_value());

  sqlite3 *h = nullptr;
  ASSERT_EQ(sqlite3_open_v2(line.db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_stmt *s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(h, "PRAGMA integrity_check", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(s, 0)), "ok");
  sqlite3_finalize(s);
  sqlite3_close(h);
  const auto all = rows(line.db);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].at("result"), "ok");
  EXPECT_EQ(all[1].at("result"), "ok");
  EXPECT_EQ(all[2].at("slot"), "stuck");
  EXPECT_EQ(all[2].at("ended"), "NULL");
  auto summary = testsupport::run_process({TIDEWRITE_STATION_BIN, "--summary", line.db.string()});
  EXPECT_EQ(summary.status, 0) << summary.err;
  EXPECT_NE(summary.out.find("3 attempts (1 unfinished)"), std::string::npos) << summary.out;
  stuck->stop();  // the orphaned run ends on the closed line
}

// udev removes /dev/serial/by-path with its last link and makes it again
// with the next: the station watches a folder that comes and goes.
TEST(StationWatch, AFolderThatComesAndGoes) {
  Line line(16 * 1024);
  const fs::path hub = line.tmp / "serial" / "by-path";  // not there yet
  auto args = line.args({"--count", "2"});
  args[1] = hub.string();
  Station station(args, line.tmp.path());
  std::this_thread::sleep_for(200ms);
  auto first = Line::board();
  fs::create_directories(hub);
  fs::create_symlink(first->slave_path(), hub / "usb-0:1");
  ASSERT_TRUE(wait_until([&] { return line.finished() == 1; }, 20s)) << station.err();
  fs::remove(hub / "usb-0:1");
  fs::remove(hub);
  fs::remove(hub.parent_path());
  std::this_thread::sleep_for(100ms);
  auto second = Line::board();
  fs::create_directories(hub);
  fs::create_symlink(second->slave_path(), hub / "usb-0:2");
  const auto status = station.wait(20s);
  ASSERT_TRUE(status.has_value()) << station.err();
  EXPECT_EQ(*status, 0) << station.err();
  const auto all = rows(line.db);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].at("slot"), "usb-0:2");
  EXPECT_EQ(second->read_flash(0, line.image.size()), line.image);
}

// A fixed list records every attempt too: a failing board's two attempts
// share their board and carry the reason.
TEST(StationRecords, AFixedListRecordsEveryAttempt) {
  Line line(16 * 1024);
  auto good = Line::board();
  auto bad = Line::board(false, [](boardsim::BoardConfig &c) { c.faults.wrong_hash = true; });
  std::vector<std::string> args = {"--db", line.db.string(), "--retry", "1", "--log-dir", (line.tmp / "logs").string(),
                                   "--tidewrite", TIDEWRITE_BIN, good->slave_path(), bad->slave_path(), "--", "-f",
                                   "image.bin", "-v", "lira", "-r", "-b", "1500000"};
  Station station(args, line.tmp.path());
  const auto status = station.wait(30s);
  ASSERT_TRUE(status.has_value()) << station.err();
  EXPECT_EQ(*status, 1) << station.err();
  const auto all = rows(line.db);
  ASSERT_EQ(all.size(), 3u);
  std::vector<Row> failed;
  for (const auto &r : all) {
    if (r.at("device") == bad->slave_path()) failed.push_back(r);
    else EXPECT_EQ(r.at("result"), "ok");
  }
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].at("board"), failed[1].at("board"));
  EXPECT_EQ(failed[1].at("attempt"), "2");
  for (const auto &r : failed) {
    EXPECT_EQ(r.at("result"), "failed");
    EXPECT_EQ(r.at("exit_status"), "250");
    // tidewrite's own cause line, not only its last standard-output line.
    EXPECT_EQ(r.at("reason"), "the flash does not hold what was sent: the hash verification failed");
  }
}

}  // namespace
