// tidewrite-station in watch mode, end to end: a temporary folder stands for
// /dev/serial/by-path and the test plugs and unplugs emulated boards (served
// from this process) by making and removing links to their ports. Each case
// checks the database rows against what happened and the flashes.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifdef TIDEWRITE_HAVE_POSTGRES
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#endif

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
  std::string err() const { return fs::exists(err_) ? testsupport::read_text(err_) : std::string(); }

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

#ifdef TIDEWRITE_HAVE_POSTGRES

// One count from a SQLite file (a station's spool), -1 when it cannot be read.
long sqlite_count(const fs::path &db, const std::string &sql) {
  sqlite3 *h = nullptr;
  long v = -1;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(h, 2000);
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      v = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close(h);
  return v;
}

// A PostgreSQL server of the test's own: initdb in a temporary folder, only a
// Unix socket there, run as an unprivileged user (the server refuses root),
// stopped at the end whatever happened.
class PgServer {
 public:
  PgServer() {
    for (const char *dir : {"/usr/lib/postgresql/17/bin", "/usr/lib/postgresql/16/bin", "/usr/lib/postgresql/15/bin"})
      if (fs::exists(fs::path(dir) / "initdb") && fs::exists(fs::path(dir) / "pg_ctl")) bin_ = dir;
    if (bin_.empty()) {
      why_ = "no PostgreSQL server programs (initdb, pg_ctl) under /usr/lib/postgresql: scripts/setup.sh installs "
             "the postgresql package";
      return;
    }
    fs::create_directories(home_);
    if (::geteuid() == 0) {
      const passwd *pw = ::getpwnam("nobody");
      if (!pw || !fs::exists("/usr/sbin/runuser")) {
        why_ = "running as root, with no user nobody or no runuser to start the server as";
        return;
      }
      as_ = {"/usr/sbin/runuser", "-u", "nobody", "--"};
      ::chmod(tmp_.path().c_str(), 0755);
      if (::chown(home_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        why_ = "cannot hand " + home_.string() + " to nobody";
        return;
      }
    }
    if (auto r = pg({"initdb", "-D", (home_ / "data").string(), "-U", "station", "--auth=trust", "-E", "UTF8",
                     "--no-sync"});
        r.status != 0) {
      why_ = "initdb: " + r.out + r.err;
      return;
    }
    why_ = start();
  }
  ~PgServer() {
    if (running_) pg({"pg_ctl", "-D", (home_ / "data").string(), "-m", "immediate", "-w", "stop"});
  }
  const std::string &why() const { return why_; }

  std::string start() {
    auto r = pg({"pg_ctl", "-D", (home_ / "data").string(), "-w", "-t", "60", "-l", (home_ / "log").string(), "-o",
                 "-k " + home_.string() + " -c listen_addresses= -c fsync=off", "start"});
    running_ = r.status == 0;
    return running_ ? std::string() : "pg_ctl start: " + r.out + r.err + testsupport::read_text(home_ / "log");
  }
  std::string stop() {
    auto r = pg({"pg_ctl", "-D", (home_ / "data").string(), "-m", "fast", "-w", "stop"});
    if (r.status == 0) running_ = false;
    return r.status == 0 ? std::string() : "pg_ctl stop: " + r.out + r.err;
  }
  std::string uri(const std::string &user = "station") const {
    return "postgresql:///postgres?host=" + home_.string() + "&user=" + user;
  }
  // The rows of a query as text ("NULL" for null); why on failure.
  std::vector<std::vector<std::string>> query(const std::string &sql, std::string &why) const {
    std::vector<std::vector<std::string>> out;
    PGconn *c = PQconnectdb(uri().c_str());
    PGresult *r = PQstatus(c) == CONNECTION_OK ? PQexec(c, sql.c_str()) : nullptr;
    const auto st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (st == PGRES_TUPLES_OK) {
      for (int i = 0; i < PQntuples(r); ++i) {
        out.emplace_back();
        for (int j = 0; j < PQnfields(r); ++j)
          out.back().push_back(PQgetisnull(r, i, j) ? "NULL" : PQgetvalue(r, i, j));
      }
    }
    why = st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK ? "" : PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
    return out;
  }
  long count(const std::string &sql) const {
    std::string why;
    auto rows = query(sql, why);
    return why.empty() && !rows.empty() ? std::stol(rows[0][0]) : -1;
  }

 private:
  testsupport::ProcessResult pg(std::vector<std::string> argv) {
    argv[0] = (fs::path(bin_) / argv[0]).string();
    argv.insert(argv.begin(), as_.begin(), as_.end());
    testsupport::ProcessOptions o;
    o.cwd = home_;
    o.timeout = std::chrono::milliseconds(90000);
    return testsupport::run_process(argv, o);
  }

  testsupport::TempDir tmp_;
  fs::path home_ = tmp_ / "pg";  // data, socket and log; the server user's own
  std::string bin_, why_;
  std::vector<std::string> as_;
  bool running_ = false;
};

// The layout made by its owner (a summary creates it), and the role the
// stations log in as, with only the grants the README gives a DBA.
std::string prepare_server(const PgServer &pg) {
  auto made = testsupport::run_process({TIDEWRITE_STATION_BIN, "--summary", pg.uri()});
  if (made.status != 0) return "summary: " + made.err;
  std::string why;
  pg.query("CREATE ROLE line LOGIN; GRANT SELECT, INSERT ON attempts TO line; "
           "GRANT UPDATE (ended, exit_status, signal, result, reason, seconds, log) ON attempts TO line; "
           "GRANT SELECT ON station_layout TO line",
           why);
  return why;
}

// A station of a line writing to the server, with its own hub and spool.
struct PgLine : Line {
  fs::path spool = tmp / "spool.db";
  PgLine() : Line(8 * 1024) {}
  std::vector<std::string> args(const PgServer &pg, const std::string &name, int count) const {
    auto a = Line::args({"--station", name, "--spool", spool.string(), "--count", std::to_string(count)});
    a[3] = pg.uri("line");
    return a;
  }
  long spooled(const std::string &kind) const {
    return sqlite_count(spool, "SELECT count(*) FROM spool WHERE kind = '" + kind + "'");
  }
};

// Four stations write to one server at once while boards come and go; the
// server goes away mid-shift and comes back: every attempt arrives, once.
TEST(StationPostgres, FourStationsAndAServerThatGoesAway) {
  PgServer pg;
  ASSERT_EQ(pg.why(), "");
  ASSERT_EQ(prepare_server(pg), "");
  constexpr int kStations = 4, kPerStation = 5;
  std::vector<std::unique_ptr<PgLine>> lines;
  std::vector<std::unique_ptr<Station>> stations;
  for (int i = 0; i < kStations; ++i) {
    lines.push_back(std::make_unique<PgLine>());
    stations.push_back(std::make_unique<Station>(lines[i]->args(pg, "st" + std::to_string(i), kPerStation),
                                                 lines[i]->tmp.path()));
  }
  auto err = [&] {
    std::string t;
    for (auto &s : stations) t += s->err();
    return t;
  };
  // A round of boards, two per station (one on the last round), plugged a
  // little apart; returns once each station has finished them as done() says.
  std::vector<std::unique_ptr<boardsim::PtyBoard>> boards;
  auto round = [&](int n, const std::string &tag, const std::function<bool()> &done) {
    std::vector<std::pair<int, std::string>> plugged;
    for (int k = 0; k < n; ++k)
      for (int i = 0; i < kStations; ++i) {
        boards.push_back(Line::board());
        const std::string name = "usb-0:" + std::to_string(k) + "-" + tag;
        lines[i]->plug(name, *boards.back());
        plugged.emplace_back(i, name);
        std::this_thread::sleep_for(20ms);
      }
    const bool finished = wait_until(done, 60s);
    for (size_t j = 0; j < plugged.size(); ++j) {
      EXPECT_EQ(boards[boards.size() - plugged.size() + j]->read_flash(0, lines[0]->image.size()), lines[0]->image)
          << plugged[j].second;
      lines[plugged[j].first]->unplug(plugged[j].second);
    }
    return finished;
  };

  ASSERT_TRUE(round(2, "a", [&] { return pg.count("SELECT count(*) FROM attempts WHERE ended IS NOT NULL") == 8; }))
      << err();
  ASSERT_EQ(pg.stop(), "");
  // The line keeps flashing; the attempts wait in each station's spool.
  ASSERT_TRUE(round(2, "b", [&] {
    return std::all_of(lines.begin(), lines.end(), [](const auto &l) { return l->spooled("finish") == 2; });
  })) << err();
  ASSERT_EQ(pg.start(), "");
  ASSERT_TRUE(round(1, "c", [&] { return pg.count("SELECT count(*) FROM attempts WHERE ended IS NOT NULL") == 20; }))
      << err();
  for (auto &s : stations) {
    const auto status = s->wait(30s);
    ASSERT_TRUE(status.has_value()) << s->err();
    EXPECT_EQ(*status, 0) << s->err();
    EXPECT_NE(s->err().find("records server is away"), std::string::npos) << s->err();
    EXPECT_NE(s->err().find("records server is back"), std::string::npos) << s->err();
  }
  for (auto &l : lines) EXPECT_EQ(l->spooled("begin") + l->spooled("finish"), 0) << "the spool is emptied";

  std::string why;
  const auto all = pg.query("SELECT station, slot, board, result, ended FROM attempts ORDER BY station, started", why);
  ASSERT_EQ(why, "");
  ASSERT_EQ(all.size(), static_cast<size_t>(kStations * kPerStation)) << "none lost, none doubled";
  std::map<std::string, std::set<std::string>> slots_of;
  std::set<std::string> boards_seen;
  for (const auto &r : all) {
    EXPECT_EQ(r[3], "ok") << r[0] << " " << r[1];
    EXPECT_NE(r[4], "NULL");
    slots_of[r[0]].insert(r[1]);
    boards_seen.insert(r[0] + " " + r[2]);
  }
  EXPECT_EQ(boards_seen.size(), all.size()) << "one row per board";
  ASSERT_EQ(slots_of.size(), static_cast<size_t>(kStations));
  for (const auto &[station, slots] : slots_of) EXPECT_EQ(slots.size(), 5u) << station;

  // The summary across the stations, and narrowed to one.
  auto whole = testsupport::run_process({TIDEWRITE_STATION_BIN, "--summary", pg.uri("line")});
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_NE(whole.out.find("records: 20 attempts\nboards:                20 (20 ok, 0 not ok)"), std::string::npos)
      << whole.out;
  EXPECT_NE(whole.out.find("st3/usb-0:0-c"), std::string::npos) << whole.out;
  auto one = testsupport::run_process({TIDEWRITE_STATION_BIN, "--summary", pg.uri("line"), "--station", "st2", "--csv"});
  EXPECT_EQ(one.status, 0) << one.err;
  size_t lines_out = 0;
  for (size_t at = 0; (at = one.out.find("\r\n", at)) != std::string::npos; at += 2) ++lines_out;
  EXPECT_EQ(lines_out, 1u + kPerStation) << one.out;
  EXPECT_EQ(one.out.find(",st1,"), std::string::npos) << one.out;
}

// A station killed while the server was away sends its spool on its next
// start; a URI with a password in it is refused without showing it.
TEST(StationPostgres, AKilledStationSendsItsSpoolOnTheNextStart) {
  PgServer pg;
  ASSERT_EQ(pg.why(), "");
  ASSERT_EQ(prepare_server(pg), "");
  PgLine line;
  ASSERT_EQ(pg.stop(), "");
  auto a = Line::board(), b = Line::board(), c = Line::board();
  {
    Station station(line.args(pg, "st", 3), line.tmp.path());
    line.plug("a", *a);
    line.plug("b", *b);
    ASSERT_TRUE(wait_until([&] { return line.spooled("finish") == 2; }, 30s)) << station.err();
    station.signal(SIGKILL);
    ASSERT_TRUE(station.wait(10s).has_value());
  }
  ASSERT_EQ(pg.start(), "");
  EXPECT_EQ(pg.count("SELECT count(*) FROM attempts"), 0);
  line.unplug("a");
  line.unplug("b");
  Station again(line.args(pg, "st", 1), line.tmp.path());
  line.plug("c", *c);
  const auto status = again.wait(30s);
  ASSERT_TRUE(status.has_value()) << again.err();
  EXPECT_EQ(*status, 0) << again.err();
  EXPECT_NE(again.err().find("4 attempts left in the spool"), std::string::npos) << again.err();
  std::string why;
  const auto all = pg.query("SELECT slot, result FROM attempts ORDER BY slot", why);
  ASSERT_EQ(why, "");
  const std::vector<std::vector<std::string>> want = {{"a", "ok"}, {"b", "ok"}, {"c", "ok"}};
  EXPECT_EQ(all, want);
  EXPECT_EQ(line.spooled("begin") + line.spooled("finish"), 0);

  auto refused = testsupport::run_process({TIDEWRITE_STATION_BIN, "--summary", "postgresql://line:hunter2@localhost/db"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find(".pgpass"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("hunter2"), std::string::npos) << refused.err;
}

#endif  // TIDEWRITE_HAVE_POSTGRES

}  // namespace

// ---- The status board (--http) ----

namespace board {

// The port the station says its board listens on, once it has said it.
int board_port(const Station &station) {
  int port = -1;
  wait_until(
      [&] {
        const std::string err = station.err();
        const std::string mark = "status board at http://127.0.0.1:";
        const auto at = err.find(mark);
        if (at == std::string::npos) return false;
        port = std::atoi(err.c_str() + at + mark.size());
        return true;
      },
      10s);
  return port;
}

// A connected loopback socket, or -1; reads and writes give up after limit.
int connect_to(int port, std::chrono::seconds limit = 5s) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{static_cast<time_t>(limit.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends the raw request and reads the answer until the server closes or the
// read times out; empty when nothing came.
std::string http_exchange(int port, const std::string &request) {
  int fd = connect_to(port);
  if (fd < 0) return {};
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse before the end of a long request
    sent += static_cast<size_t>(n);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

std::string get(int port, const std::string &target) {
  return http_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

int status_of(const std::string &answer) {
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : -1;
}

std::string body_of(const std::string &answer) {
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

std::string chromium_path() {
  for (const char *dir : {"/usr/bin", "/usr/local/bin", "/snap/bin"})
    for (const char *name : {"chromium", "chromium-browser"})
      if (fs::path p = fs::path(dir) / name; access(p.c_str(), X_OK) == 0) return p.string();
  return {};
}

// Headless Chromium driven over its DevTools pipe (fd 3 in, fd 4 out,
// messages ended by NUL), each call bounded.
class Browser {
 public:
  Browser(const std::string &exe, const fs::path &profile) {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return;
    std::vector<std::string> words = {exe,
                                      "--headless",
                                      "--no-sandbox",
                                      "--disable-gpu",
                                      "--disable-quic",
                                      "--no-first-run",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--hide-scrollbars",
                                      "--window-size=1280,720",
                                      "--remote-debugging-pipe",
                                      "--user-data-dir=" + profile.string(),
                                      "about:blank"};
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // Out of the way first: the pipes may sit on 3 and 4 themselves.
      const int in = fcntl(to[0], F_DUPFD, 10), out = fcntl(from[1], F_DUPFD, 10);
      const int quiet = ::open("/dev/null", O_RDWR);
      const int log = ::open((profile.parent_path() / "chromium.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(quiet, 0);
      dup2(quiet, 1);
      dup2(log, 2);
      dup2(in, 3);
      dup2(out, 4);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(to[0]);
    close(from[1]);
    in_ = to[1];
    out_ = from[0];
  }
  ~Browser() {
    if (pid_ > 0) {
      call("Browser.close", "{}", "", 5s);
      int st = 0;
      if (!wait_until([&] { return waitpid(pid_, &st, WNOHANG) != 0; }, 5s)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
      }
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }

  // The "result" of a call as JSON text; empty on an error or time-out.
  std::string call(const std::string &method, const std::string &params, const std::string &session,
                   Clock::duration limit = 15s) {
    const int id = ++last_id_;
    std::string msg = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params +
                      (session.empty() ? "" : ",\"sessionId\":\"" + session + "\"") + "}";
    msg.push_back('\0');
    if (write(in_, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) return {};
    const auto end = Clock::now() + limit;
    for (;;) {
      for (size_t nul; (nul = buffer_.find('\0')) != std::string::npos;) {
        std::string one = buffer_.substr(0, nul);
        buffer_.erase(0, nul + 1);
        cJSON *j = cJSON_Parse(one.c_str());
        std::string result;
        bool mine = false;
        if (j != nullptr) {
          const cJSON *jid = cJSON_GetObjectItem(j, "id");
          mine = cJSON_IsNumber(jid) && jid->valueint == id;
          if (const cJSON *r = cJSON_GetObjectItem(j, "result"); mine && r != nullptr) {
            char *t = cJSON_PrintUnformatted(r);
            result = t;
            cJSON_free(t);
          }
          cJSON_Delete(j);
        }
        if (mine) return result;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      pollfd p{out_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return {};
      char buf[65536];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return {};
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  // Opens url in a new page and attaches to it; false when it cannot.
  bool open(const std::string &url) {
    std::string target = field(call("Target.createTarget", "{\"url\":\"" + url + "\"}", ""), "targetId");
    if (target.empty()) return false;
    session_ = field(call("Target.attachToTarget", "{\"targetId\":\"" + target + "\",\"flatten\":true}", ""),
                     "sessionId");
    return !session_.empty();
  }

  // The value of a script's expression (which must give a string).
  std::string eval(const std::string &expression) {
    cJSON *params = cJSON_CreateObject();
    cJSON_AddStringToObject(params, "expression", expression.c_str());
    cJSON_AddBoolToObject(params, "returnByValue", true);
    char *t = cJSON_PrintUnformatted(params);
    std::string text = t;
    cJSON_free(t);
    cJSON_Delete(params);
    const std::string result = call("Runtime.evaluate", text, session_);
    cJSON *j = cJSON_Parse(result.c_str());
    std::string value;
    if (const cJSON *v = cJSON_GetObjectItem(cJSON_GetObjectItem(j, "result"), "value"); cJSON_IsString(v))
      value = v->valuestring;
    cJSON_Delete(j);
    return value;
  }

  // A PNG of the page, or empty.
  std::vector<uint8_t> screenshot() {
    return base64(field(call("Page.captureScreenshot", "{\"format\":\"png\"}", session_), "data"));
  }

 private:
  static std::string field(const std::string &json, const char *name) {
    cJSON *j = cJSON_Parse(json.c_str());
    const cJSON *v = cJSON_GetObjectItem(j, name);
    std::string out = cJSON_IsString(v) ? v->valuestring : "";
    cJSON_Delete(j);
    return out;
  }
  static std::vector<uint8_t> base64(const std::string &text) {
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
      int v = c >= 'A' && c <= 'Z'   ? c - 'A'
              : c >= 'a' && c <= 'z' ? c - 'a' + 26
              : c >= '0' && c <= '9' ? c - '0' + 52
              : c == '+'             ? 62
              : c == '/'             ? 63
                                     : -1;
      if (v < 0) continue;
      acc = (acc << 6) | static_cast<uint32_t>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out.push_back(static_cast<uint8_t>(acc >> bits));
      }
    }
    return out;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int last_id_ = 0;
  std::string buffer_, session_;
};

std::string slots_text(int n) {
  std::string text;
  for (int i = 0; i < n; ++i)
    text += std::string(1, static_cast<char>('A' + i / 4)) + std::to_string(i % 4 + 1) + " usb-0:" +
            std::to_string(i) + "\n";
  return text;
}

}  // namespace board

// The board in a real browser: eight boards flashed in watch mode, one
// failing; the page shows seven tiles ok and one failed with its reason,
// reached through updates pushed to a page that was never reloaded.
TEST(StationBoard, ABrowserSeesTheTilesChange) {
  const std::string chromium = board::chromium_path();
  ASSERT_FALSE(chromium.empty()) << "chromium is not installed (scripts/setup.sh installs it)";
  Line line(48 * 1024);
  testsupport::write_text(line.tmp / "slots.txt", board::slots_text(8));
  Station station(line.args({"--slots", (line.tmp / "slots.txt").string(), "--http", "0"}), line.tmp.path());
  const int port = board::board_port(station);
  ASSERT_GT(port, 0) << station.err();

  const std::string page = board::get(port, "/");
  ASSERT_EQ(board::status_of(page), 200) << page;
  EXPECT_EQ(board::body_of(page).find("://"), std::string::npos) << "the page must fetch nothing from elsewhere";

  board::Browser browser(chromium, line.tmp / "profile");
  ASSERT_TRUE(browser.open("http://127.0.0.1:" + std::to_string(port) + "/")) << "chromium did not answer";
  // Connected (the first event drawn); then a mark that a
  // reload would wipe, and a record of every state each tile shows.
  ASSERT_TRUE(wait_until(
      [&] { return browser.eval("document.readyState==='complete'&&document.getElementById('conn').textContent===''"
                                "?'yes':'no'") == "yes"; },
      20s));
  // The slots file's sockets, idle until their boards come.
  EXPECT_EQ(browser.eval("String(document.querySelectorAll('.tile[data-state=\"idle\"]').length)"), "8");
  browser.eval(
      "window.seen={};new MutationObserver(()=>{for(const t of document.querySelectorAll('.tile'))"
      "(window.seen[t.dataset.slot]=window.seen[t.dataset.slot]||{})[t.dataset.state]=1;})"
      ".observe(document.getElementById('tiles'),{childList:true,subtree:true});'set'");

  std::vector<std::unique_ptr<boardsim::PtyBoard>> boards;
  for (int i = 0; i < 8; ++i) {
    boards.push_back(Line::board(true, [i](boardsim::BoardConfig &c) { c.faults.wrong_hash = i == 5; }));
    line.plug("usb-0:" + std::to_string(i), *boards.back());
  }
  const std::string counts =
      "(()=>{const n=s=>document.querySelectorAll('.tile[data-state=\"'+s+'\"]').length;"
      "return n('ok')+' ok, '+n('failed')+' failed'})()";
  std::string shown;
  EXPECT_TRUE(wait_until([&] { return (shown = browser.eval(counts)) == "7 ok, 1 failed"; }, 60s))
      << shown << "\n" << station.err();
  ASSERT_TRUE(wait_until([&] { return line.finished() == 8; }, 20s)) << station.err();

  const auto failed_rows = rows(line.db, "result = 'failed'");
  ASSERT_EQ(failed_rows.size(), 1u);
  EXPECT_EQ(failed_rows[0].at("slot"), "B2");
  const std::string reason = failed_rows[0].at("reason");
  EXPECT_NE(reason.find("hash"), std::string::npos) << reason;
  EXPECT_EQ(browser.eval("document.querySelector('.tile[data-state=\"failed\"]').dataset.slot"), "B2");

  // The records for other systems, from the same database.
  const std::string attempts = board::get(port, "/api/attempts?since=2000-01-01");
  EXPECT_EQ(board::status_of(attempts), 200) << attempts;
  cJSON *j = cJSON_Parse(board::body_of(attempts).c_str());
  const cJSON *list = cJSON_GetObjectItem(j, "attempts");
  EXPECT_EQ(cJSON_GetArraySize(list), 8) << attempts;
  int failed_in_json = 0;
  for (const cJSON *r = list ? list->child : nullptr; r != nullptr; r = r->next)
    if (std::string(cJSON_GetObjectItem(r, "result")->valuestring) == "failed") {
      ++failed_in_json;
      EXPECT_EQ(std::string(cJSON_GetObjectItem(r, "reason")->valuestring), reason);
    }
  EXPECT_EQ(failed_in_json, 1);
  cJSON_Delete(j);
  EXPECT_NE(board::get(port, "/api/attempts?since=2999-01-01").find("\"attempts\":[]"), std::string::npos);
  EXPECT_EQ(board::status_of(board::get(port, "/api/attempts?since=yesterday")), 400);
  EXPECT_EQ(browser.eval("document.querySelector('.tile[data-state=\"failed\"] .reason').textContent"),
            reason + " \u2014 take the board out");
  EXPECT_NE(browser.eval("document.getElementById('faillist').textContent").find("B2: " + reason),
            std::string::npos);
  EXPECT_EQ(browser.eval("document.getElementById('boards').textContent"), "8");
  EXPECT_EQ(browser.eval("document.getElementById('fpy').textContent"), "87.5 %");
  // The same page all along: its record of states survived, and holds a
  // tile that was flashing before it was ok.
  EXPECT_EQ(browser.eval("typeof window.seen==='object'?'same page':'reloaded'"), "same page");
  EXPECT_EQ(browser.eval("Object.values(window.seen).some(s=>s.running&&s.ok)?'changed':'not seen'"), "changed");

  // Unplugged, a tile no longer waits for its board to be taken out.
  line.unplug("usb-0:0");
  EXPECT_TRUE(wait_until(
      [&] { return browser.eval("document.querySelector('.tile[data-slot=\"A1\"]').dataset.unplug") == "false"; },
      5s));

  const auto png = browser.screenshot();
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
  const fs::path out = fs::current_path() / "test-output";
  fs::create_directories(out);
  std::ofstream(out / "status_board.png", std::ios::binary)
      .write(reinterpret_cast<const char *>(png.data()), static_cast<std::streamsize>(png.size()));
  std::cout << "screenshot: " << (out / "status_board.png").string() << "\n";

  for (int i = 0; i < 8; ++i)
    if (i != 5) {
      EXPECT_EQ(boards[i]->read_flash(0, line.image.size()), line.image) << i;
    }
}

// Hostile clients on the board: very long addresses, unknown methods,
// paths out of the tree, a thousand connections at once. Each is refused,
// the station stays up, and the flashes take as long as without them.
TEST(StationBoard, HostileClientsDelayNoFlash) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
  setrlimit(RLIMIT_NOFILE, &lim);  // the thousand connections, beside the boards

  struct Refusal {
    const char *what;
    std::string request;
    int status;
  };
  const std::vector<Refusal> refusals = {
      {"very long address", "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"unknown method", "BREW /api/status HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"path out of the tree", "GET /../../../../etc/passwd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404},
      {"encoded dots", "GET /%2e%2e/%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404},
      {"a write", "POST /api/status HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}", 405},
      {"a huge body", "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n", 413},
  };

  // Eight paced boards through the station; the longest attempt in seconds.
  auto flash_eight = [&](bool hostile) -> double {
    Line line(48 * 1024);
    Station station(line.args({"--http", "0"}), line.tmp.path());
    const int port = board::board_port(station);
    EXPECT_GT(port, 0) << station.err();
    if (port <= 0) return -1;
    std::atomic<bool> done{false};
    int rounds = 0, most_connected = 0;
    std::thread attacker([&] {
      if (!hostile) return;
      while (!done) {
        std::vector<int> fds;
        for (int i = 0; i < 1000; ++i)
          if (int fd = board::connect_to(port, 2s); fd >= 0) fds.push_back(fd);
        // Pages that open the event stream and never read it: more than the
        // board serves at once.
        for (int i = 0; i < 24; ++i)
          if (int fd = board::connect_to(port, 2s); fd >= 0) {
            const std::string req = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";
            send(fd, req.data(), req.size(), MSG_NOSIGNAL);
            fds.push_back(fd);
          }
        most_connected = std::max(most_connected, static_cast<int>(fds.size()));
        // Refused at once while the crowd holds its connections silent.
        for (const auto &r : refusals) {
          const std::string answer = board::http_exchange(port, r.request);
          if (rounds == 0) {
            EXPECT_EQ(board::status_of(answer), r.status) << r.what << ": " << answer.substr(0, 200);
            EXPECT_EQ(answer.find("root:"), std::string::npos) << r.what;
          }
        }
        // Past the listener's 3 s deferral the silent ones reach the
        // workers, which drop them without holding up a page.
        if (rounds == 0) {
          std::this_thread::sleep_for(3500ms);
          const auto asked = Clock::now();
          const std::string status = board::get(port, "/api/status");
          EXPECT_EQ(board::status_of(status), 200) << status;
          EXPECT_LT(Clock::now() - asked, 2s) << "a page waited behind the silent crowd";
        }
        for (int fd : fds) close(fd);
        ++rounds;
        std::this_thread::sleep_for(50ms);
      }
    });
    std::vector<std::unique_ptr<boardsim::PtyBoard>> boards;
    for (int i = 0; i < 8; ++i) {
      boards.push_back(Line::board(true));
      line.plug("usb-0:" + std::to_string(i), *boards.back());
    }
    EXPECT_TRUE(wait_until([&] { return line.finished() == 8; }, 60s)) << station.err();
    done = true;
    attacker.join();
    if (hostile) {
      EXPECT_GE(rounds, 1);
      EXPECT_GT(most_connected, 500) << "the connections were not even made";
    }
    // Still up and answering, with every board ok.
    std::string status;
    EXPECT_TRUE(wait_until(
        [&] { return (status = board::get(port, "/api/status")).find("\"ok\":8") != std::string::npos; }, 5s))
        << status;
    EXPECT_EQ(board::status_of(status), 200) << status;
    station.signal(SIGTERM);
    const auto ended = station.wait(15s);
    EXPECT_EQ(ended, std::optional<int>(-SIGTERM)) << station.err();
    double longest = 0;
    for (const auto &r : rows(line.db)) {
      EXPECT_EQ(r.at("result"), "ok") << r.at("reason");
      longest = std::max(longest, std::stod(r.at("seconds")));
    }
    for (const auto &b : boards) EXPECT_EQ(b->read_flash(0, line.image.size()), line.image);
    return longest;
  };

  const double quiet = flash_eight(false);
  const double attacked = flash_eight(true);
  std::cout << "longest attempt: " << quiet << " s quiet, " << attacked << " s under attack\n";
  ASSERT_GT(quiet, 0);
  // Generous: the attacker shares the machine's cores with the boards.
  EXPECT_LT(attacked, 2 * quiet + 1.0);
}

// Without --db the records cannot be read from the board: it says so.
TEST(StationBoard, AttemptsWithoutRecordsSaySo) {
  Line line(8 * 1024);
  Station station({"--watch", line.by_path.string(), "--http", "0", "--log-dir", (line.tmp / "logs").string(),
                   "--tidewrite", TIDEWRITE_BIN, "--", "-f", "image.bin", "-v", "lira", "-r"},
                  line.tmp.path());
  const int port = board::board_port(station);
  ASSERT_GT(port, 0) << station.err();
  const std::string answer = board::get(port, "/api/attempts?since=2024-05-17");
  EXPECT_EQ(board::status_of(answer), 404) << answer;
  EXPECT_EQ(board::body_of(answer), "{\"error\":\"no records: the station runs without --db\"}");
  const std::string status = board::get(port, "/api/status");
  EXPECT_EQ(board::status_of(status), 200) << status;
  station.signal(SIGTERM);
  EXPECT_EQ(station.wait(15s), std::optional<int>(-SIGTERM)) << station.err();
}
