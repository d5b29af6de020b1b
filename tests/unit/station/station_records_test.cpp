// The records: the SQLite store (round trip, reopening, a killed writer,
// a reader beside the writer), the summary's figures, the CSV, the slots
// file and the digests of the files a run sends.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "station/digests.h"
#include "station/records.h"
#include "station/sql.h"
#include "station/slots.h"
#include "station/summary.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using station::AttemptRecord;

// Builds a record for station line3 whose port and arguments derive from the slot name. An empty
// ended leaves the attempt unfinished, with ended, result, reason, exit_status and seconds unset.
// A finished attempt gets exit status 0 for "ok", 250 for any other result, and 1.5 seconds.
AttemptRecord attempt(const std::string &id, const std::string &board, int n, const std::string &slot,
                      const std::string &started, const std::string &ended, const std::string &result,
                      const std::string &reason = "") {
  AttemptRecord r;
  r.id = id;
  r.board = board;
  r.attempt = n;
  r.station = "line3";
  r.slot = slot;
  r.port = "/dev/serial/by-path/" + slot;
  r.arguments = "tidewrite -p /dev/serial/by-path/" + slot + " -f image.bin";
  r.started = started;
  if (!ended.empty()) {
    r.ended = ended;
    r.result = result;
    r.reason = reason;
    r.exit_status = result == "ok" ? 0 : 250;
    r.seconds = 1.5;
  }
  return r;
}

// Runs one query on a fresh read-only connection and returns the first column of its first row, or
// -1 when preparing fails or no row comes back. A separate connection shows what is on disk rather
// than what a store holds.
int sql_int(const fs::path &db, const char *sql) {
  sqlite3 *h = nullptr;
  sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt *s = nullptr;
  int v = -1;
  if (sqlite3_prepare_v2(h, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    v = sqlite3_column_int(s, 0);
  sqlite3_finalize(s);
  sqlite3_close(h);
  return v;
}

TEST(SqliteStore, RowsRoundTripAndSurviveReopening) {
  testsupport::TempDir tmp;
  const auto db = tmp / "line.db";
  std::string why;
  {
    auto store = station::open_sqlite_store(db.string(), why);
    ASSERT_NE(store, nullptr) << why;
    AttemptRecord r = attempt("s-1", "s-b1", 1, "A1", "2024-05-17T08:00:00.000Z", "", "");
    r.usb_serial = "FT12345";
    r.usb_vendor = "0403";
    r.files = "abc  image.bin\n";
    // The doubled quote checks that arguments are stored exactly as given, not read as SQL
    // quoting.
    r.arguments = "tidewrite -p 'it''s' -f image.bin";  // quotes reach the row as they are
    EXPECT_EQ(store->begin(r), "");
    EXPECT_NE(store->begin(r), "");  // the same id twice is refused
    r.ended = "2024-05-17T08:00:01.500Z";
    r.result = "failed";
    r.reason = "hash not match";
    r.exit_status = 250;
    r.seconds = 1.5;
    EXPECT_EQ(store->finish(r), "");
    // Finishing an id that was never begun is refused.
    EXPECT_NE(store->finish(attempt("nope", "b", 1, "A1", "x", "y", "ok")), "");
  }
  // The store above was closed at the end of its block, so this query and the reopening below read
  // what is on disk; the layout version stored in user_version is 1.
  EXPECT_EQ(sql_int(db, "PRAGMA user_version"), 1);
  auto store = station::open_sqlite_store(db.string(), why);
  ASSERT_NE(store, nullptr) << why;
  std::vector<AttemptRecord> rows;
  ASSERT_EQ(store->attempts("", rows), "");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].usb_serial, "FT12345");
  // A field never set comes back unset, not as an empty string.
  EXPECT_EQ(rows[0].usb_product, std::nullopt);
  EXPECT_EQ(rows[0].arguments, "tidewrite -p 'it''s' -f image.bin");
  EXPECT_EQ(rows[0].exit_status, 250);
  EXPECT_EQ(rows[0].reason, "hash not match");
  EXPECT_EQ(rows[0].ended, "2024-05-17T08:00:01.500Z");
  rows.clear();
  // The one row started at 08:00:00.000, before the given time, so filtering on start time leaves
  // nothing.
  ASSERT_EQ(store->attempts("2024-05-17T08:00:01", rows), "");
  EXPECT_TRUE(rows.empty()) << "--since keeps attempts started from that time";
}

TEST(SqliteStore, ANewerLayoutIsRefusedNotOverwritten) {
  testsupport::TempDir tmp;
  const auto db = tmp / "line.db";
  std::string why;
  // The first open creates the file. The raw connection then raises user_version to 7, and the
  // second open must refuse with a message that mentions "newer".
  ASSERT_NE(station::open_sqlite_store(db.string(), why), nullptr);
  sqlite3 *h = nullptr;
  sqlite3_open(db.c_str(), &h);
  sqlite3_exec(h, "PRAGMA user_version=7", nullptr, nullptr, nullptr);
  sqlite3_close(h);
  EXPECT_EQ(station::open_sqlite_store(db.string(), why), nullptr);
  EXPECT_NE(why.find("newer"), std::string::npos) << why;
}

// A writer killed between an attempt's start and end leaves a database that
// opens, with every finished row and the running one unfinished.
TEST(SqliteStore, AKilledWriterLeavesAReadableDatabase) {
  testsupport::TempDir tmp;
  const auto db = tmp / "line.db";
  // The pipe lets the child report that its last begin has returned; only then does the parent
  // kill it, so the running attempt is already in the file.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string why;
    auto store = station::open_sqlite_store(db.string(), why);
    if (!store) _exit(1);
    // Twenty attempts begun and finished, then one begun only, give the expected 21 rows with
    // exactly one unfinished.
    for (int i = 0; i < 20; ++i) {
      auto r = attempt("k-" + std::to_string(i), "k-b" + std::to_string(i), 1, "A1", "2024-05-17T08:00:00.000Z", "", "");
      store->begin(r);
      r.ended = "2024-05-17T08:00:01.000Z";
      r.result = "ok";
      store->finish(r);
    }
    store->begin(attempt("k-run", "k-brun", 1, "A1", "2024-05-17T08:00:02.000Z", "", ""));
    (void)!write(ready[1], "x", 1);
    // After writing the readiness byte the child pauses forever, so only SIGKILL ends it and no
    // destructor or close runs.
    for (;;) pause();
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  // SIGKILL cannot be caught, so the store gets no chance to finish or close.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  std::string why;
  auto store = station::open_sqlite_store(db.string(), why);
  ASSERT_NE(store, nullptr) << why;
  std::vector<AttemptRecord> rows;
  ASSERT_EQ(store->attempts("", rows), "");
  ASSERT_EQ(rows.size(), 21u);
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const auto &r) { return !r.ended; }), 1);
  EXPECT_EQ(sql_int(db, "SELECT count(*) FROM attempts WHERE result = 'ok'"), 20);
}

// The queue in front of a store: writes in order from its own thread, a
// fault told by the next call, everything written once flush returns.
TEST(QueuedStore, WritesInOrderAndTellsFaultsLater) {
  // An inner store whose begin sleeps 5 ms and logs, whose begin for id "bad" reports "disk full",
  // and whose attempts returns as many rows as there are log lines, so a read shows how many
  // writes reached it.
  struct Slow final : station::RecordStore {
    std::vector<std::string> *log;
    std::string begin(const AttemptRecord &r) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      log->push_back("begin " + r.id);
      return r.id == "bad" ? "disk full" : "";
    }
    std::string finish(const AttemptRecord &r) override {
      log->push_back("finish " + r.id);
      return {};
    }
    std::string attempts(const std::string &, std::vector<AttemptRecord> &out) override {
      out.resize(log->size());
      return {};
    }
  };
  std::vector<std::string> log;
  auto inner = std::make_unique<Slow>();
  inner->log = &log;
  auto store = station::queued_store(std::move(inner));
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(store->begin(attempt(std::to_string(i), "b", 1, "A1", "t", "", "")), "");
    EXPECT_EQ(store->finish(attempt(std::to_string(i), "b", 1, "A1", "t", "u", "ok")), "");
  }
  // Ten begins at 5 ms each would take at least 50 ms on the caller's thread; finishing under 40
  // ms shows the calls were only queued.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(40)) << "the caller waited for the disk";
  std::vector<AttemptRecord> rows;
  // attempts passes through the queue too, so it runs only after all 20 queued writes; a size of
  // 20 shows that.
  EXPECT_EQ(store->attempts("", rows), "");
  EXPECT_EQ(rows.size(), 20u) << "a read sees every write queued before it";
  ASSERT_EQ(log.size(), 20u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(log[2 * i], "begin " + std::to_string(i));
    EXPECT_EQ(log[2 * i + 1], "finish " + std::to_string(i));
  }
  // This begin returns before the inner fault is known; the fault is reported by the next flush.
  store->begin(attempt("bad", "b", 1, "A1", "t", "", ""));
  EXPECT_EQ(store->flush(), "disk full");
  EXPECT_EQ(store->flush(), "") << "a fault is told once";
}

// A server that can be away, or fail after a given number of writes; it
// keeps one row per id, as the real one does for a spool.
struct FakeServer {
  bool away = false;
  int fail_after = -1;  // writes until the link drops; -1 = never
  std::vector<std::string> log;
  // Counts successful opens only; an open refused while away is not counted.
  int connects = 0;
};

// Returns a ServerOpener. Each call fails with "connection refused" while the server is away;
// otherwise it counts a connection and returns a link that writes into the shared FakeServer. The
// lambda holds a reference, so the FakeServer must outlive every store built from it.
station::ServerOpener opener(FakeServer &server) {
  struct Link final : station::RecordStore {
    FakeServer *s;
    // With fail_after at 3, the first three writes succeed and count it down to 0; the fourth
    // marks the server away and fails, and every later write fails until the test clears away. A
    // text already in the log is not added again, so a resend leaves one entry.
    std::string write(const std::string &what) {
      if (s->away) return "server closed the connection";
      if (s->fail_after == 0) {
        s->away = true;
        return "server closed the connection";
      }
      if (s->fail_after > 0) --s->fail_after;
      if (std::find(s->log.begin(), s->log.end(), what) == s->log.end()) s->log.push_back(what);
      return {};
    }
    std::string begin(const AttemptRecord &r) override { return write("begin " + r.id + " " + r.slot); }
    std::string finish(const AttemptRecord &r) override { return write("finish " + r.id + " " + r.result); }
    std::string attempts(const std::string &, std::vector<AttemptRecord> &) override { return {}; }
  };
  return [&server](std::string &why) -> std::unique_ptr<station::RecordStore> {
    if (server.away) {
      why = "connection refused";
      return nullptr;
    }
    ++server.connects;
    auto link = std::make_unique<Link>();
    link->s = &server;
    return link;
  };
}

// The line keeps going while the server is away; what it did arrives in
// order, once, when the server is back, also when the link drops midway.
TEST(SpooledStore, SendsInOrderOnceWhenTheServerIsBack) {
  testsupport::TempDir tmp;
  FakeServer server;
  server.away = true;
  std::vector<std::string> told;
  std::string why;
  // The server is away from the start, so every write goes to spool.db; the callback collects the
  // notices the store gives.
  auto store = station::spooled_store((tmp / "spool.db").string(), opener(server),
                                      [&](const std::string &t) { told.push_back(t); }, why);
  ASSERT_NE(store, nullptr) << why;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(store->begin(attempt(std::to_string(i), "b", 1, "A" + std::to_string(i), "t", "", "")), "")
        << "a spooled attempt is no fault";
    EXPECT_EQ(store->finish(attempt(std::to_string(i), "b", 1, "A1", "t", "u", i == 1 ? "failed" : "ok")), "");
  }
  // Three begins and three finishes wait in the spool: six rows, none of them at the server.
  EXPECT_TRUE(store->backlog());
  EXPECT_TRUE(server.log.empty());
  ASSERT_EQ(told.size(), 1u) << "one notice for the outage, not one per attempt";
  EXPECT_NE(told[0].find("away (connection refused)"), std::string::npos) << told[0];
  EXPECT_EQ(sql_int(tmp / "spool.db", "SELECT count(*) FROM spool"), 6);

  server.away = false;
  // fail_after 3 lets three spooled writes through before the link drops; the flush stops there
  // and the other three stay spooled.
  server.fail_after = 3;  // the link drops after three writes
  store->flush();
  EXPECT_TRUE(store->backlog());
  EXPECT_EQ(server.log.size(), 3u);
  server.away = false;
  server.fail_after = -1;
  // The second flush sends the remaining three in order. The write that failed at the drop was
  // never logged, so sending it again adds it once. connects ends at 2, one per flush, because the
  // opener counts nothing while the server is away.
  store->flush();
  EXPECT_FALSE(store->backlog());
  const std::vector<std::string> want = {"begin 0 A0", "finish 0 ok",     "begin 1 A1",
                                         "finish 1 failed", "begin 2 A2", "finish 2 ok"};
  EXPECT_EQ(server.log, want);
  EXPECT_EQ(server.connects, 2);
  EXPECT_EQ(sql_int(tmp / "spool.db", "SELECT count(*) FROM spool"), 0);
  EXPECT_NE(told.back().find("is back"), std::string::npos) << told.back();

  // Once the spool is empty, an attempt goes straight through.
  EXPECT_EQ(store->begin(attempt("3", "b", 1, "A3", "t", "", "")), "");
  EXPECT_EQ(server.log.back(), "begin 3 A3");
  EXPECT_FALSE(store->backlog());
}

// A station killed while the server was away: its next start sends what the
// spool holds before anything new.
TEST(SpooledStore, TheNextStartSendsWhatAKilledStationLeft) {
  testsupport::TempDir tmp;
  const auto spool = (tmp / "spool.db").string();
  FakeServer server;
  server.away = true;
  std::string why;
  {
    // This first store sees the server away throughout and has no notice callback. Leaving the
    // block closes it with three writes spooled: a finished attempt 1 and a begun attempt 2.
    auto store = station::spooled_store(spool, opener(server), {}, why);
    ASSERT_NE(store, nullptr) << why;
    store->begin(attempt("1", "b", 1, "A1", "t", "", ""));
    store->finish(attempt("1", "b", 1, "A1", "t", "u", "ok"));
    store->begin(attempt("2", "b", 1, "A2", "t", "", ""));  // running when the station died
  }
  server.away = false;
  std::vector<std::string> told;
  auto store = station::spooled_store(spool, opener(server), [&](const std::string &t) { told.push_back(t); }, why);
  ASSERT_NE(store, nullptr) << why;
  EXPECT_TRUE(store->backlog());
  // Opening with a backlog sends nothing; retry() makes the first send explicitly here.
  EXPECT_TRUE(server.log.empty()) << "opening waits for no server";
  store->retry();  // the writer thread's first try
  const std::vector<std::string> want = {"begin 1 A1", "finish 1 ok", "begin 2 A2"};
  EXPECT_EQ(server.log, want);
  EXPECT_FALSE(store->backlog());
  ASSERT_FALSE(told.empty());
  // The notice counts the three spooled writes: two for attempt 1 and one for attempt 2.
  EXPECT_NE(told[0].find("3 attempts left in the spool"), std::string::npos) << told[0];
}

// What the server does with a resend: a store fed from a spool keeps one row
// per attempt; one written directly refuses the same id again.
TEST(SqlStore, AResentAttemptStaysOneRow) {
  testsupport::TempDir tmp;
  std::string why;
  auto link = station::open_sqlite_link((tmp / "server.db").string(), why);
  ASSERT_NE(link, nullptr) << why;
  // With Resent::ignored, a repeated begin or finish for the same id succeeds and the table still
  // holds one row.
  auto store = station::sql_store(std::move(link), station::Resent::ignored, why);
  ASSERT_NE(store, nullptr) << why;
  auto r = attempt("1", "b", 1, "A1", "2024-05-17T08:00:00.000Z", "", "");
  EXPECT_EQ(store->begin(r), "");
  EXPECT_EQ(store->begin(r), "");
  auto done = attempt("1", "b", 1, "A1", "2024-05-17T08:00:00.000Z", "2024-05-17T08:00:01.000Z", "ok");
  // 0.1 + 0.2 is not exactly 0.3 as a double, so the == check below needs the stored seconds read
  // back bit for bit.
  done.seconds = 0.1 + 0.2;  // not a short decimal: read back exactly
  EXPECT_EQ(store->finish(done), "");
  EXPECT_EQ(store->finish(done), "");
  std::vector<AttemptRecord> rows;
  ASSERT_EQ(store->attempts("", rows), "");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].result, "ok");
  EXPECT_EQ(rows[0].seconds, 0.1 + 0.2);
}

// Board B1 passes first time; B2 fails, is retried and passes; B3 fails
// twice for two reasons; B4 was pulled out; B5 still runs.
std::vector<AttemptRecord> shift() {
  // Seven attempts by four finished boards plus the running B5, on two slots; the Summary checks
  // below are worked from these rows.
  return {
      attempt("1", "B1", 1, "A1", "2024-05-17T08:00:00.000Z", "2024-05-17T08:00:30.000Z", "ok"),
      attempt("2", "B2", 1, "A2", "2024-05-17T08:00:10.000Z", "2024-05-17T08:00:40.000Z", "failed", "hash not match"),
      attempt("3", "B2", 2, "A2", "2024-05-17T08:00:41.000Z", "2024-05-17T08:01:10.000Z", "ok"),
      attempt("4", "B3", 1, "A1", "2024-05-17T08:01:00.000Z", "2024-05-17T08:01:20.000Z", "failed", "hash not match"),
      attempt("5", "B3", 2, "A1", "2024-05-17T08:01:21.000Z", "2024-05-17T08:01:30.000Z", "failed",
              "no reply to the erase command within 500 ms"),
      attempt("6", "B4", 1, "A2", "2024-05-17T08:02:00.000Z", "2024-05-17T08:02:05.000Z", "unplugged", "unplugged"),
      attempt("7", "B5", 1, "A1", "2024-05-17T08:05:00.000Z", "", ""),
  };
}

TEST(Summary, YieldsPerSlotCountsAndReasons) {
  const auto rows = shift();
  const auto s = station::summarize(rows);
  EXPECT_EQ(s.attempts, 7);
  EXPECT_EQ(s.unfinished, 1);
  EXPECT_EQ(s.boards, 4);  // B5 has no result yet
  EXPECT_EQ(s.first_pass_ok, 1);
  // ok counts the boards whose attempts ended ok, B1 and B2. first_pass_ok counts only B1, which
  // passed on attempt 1.
  EXPECT_EQ(s.ok, 2);
  EXPECT_EQ(s.unplugged, 1);
  EXPECT_NEAR(s.hours, 125.0 / 3600.0, 1e-9);  // 08:00:00 to 08:02:05
  // A1 saw B1, B3 and the unfinished B5 but counts 2 boards, while its 4 attempts include B5's
  // running one.
  EXPECT_EQ(s.slots.at("A1").boards, 2);
  EXPECT_EQ(s.slots.at("A1").ok, 1);
  EXPECT_EQ(s.slots.at("A1").attempts, 4);
  EXPECT_EQ(s.slots.at("A2").boards, 2);
  EXPECT_EQ(s.slots.at("A2").failed, 1);
  // Three distinct reasons: "hash not match" twice, the erase timeout and "unplugged". The
  // twice-seen one comes first.
  ASSERT_EQ(s.reasons.size(), 3u);
  EXPECT_EQ(s.reasons[0], std::make_pair(std::string("hash not match"), 2));
  const std::string text = station::summary_text(s, "2024-05-17T08:00");
  // 25.0% is 1 first-pass board of 4, and 50.0% is 2 passing boards of 4. 115.2 is 4 boards over
  // 125/3600 hours, that is 4 × 3600 / 125.
  EXPECT_NE(text.find("first-pass yield:      25.0%"), std::string::npos) << text;
  EXPECT_NE(text.find("yield after retries:   50.0%"), std::string::npos) << text;
  EXPECT_NE(text.find("boards per hour:       115.2"), std::string::npos) << text;
  EXPECT_NE(text.find("     2  hash not match\n"), std::string::npos) << text;
  EXPECT_NE(text.find("since 2024-05-17T08:00 UTC"), std::string::npos) << text;
  // No boards: no yield to tell, and no division by zero.
  const std::string none = station::summary_text(station::summarize({}), "");
  EXPECT_NE(none.find("first-pass yield:      -\n"), std::string::npos) << none;
  EXPECT_NE(none.find("boards per hour:       -\n"), std::string::npos) << none;
}

TEST(Summary, CsvQuotesWhatNeedsIt) {
  auto rows = shift();
  // A reason holding quotes and commas must be wrapped in quotes, with each inner quote doubled.
  rows[1].reason = "said \"ER\", then, nothing";
  const std::string csv = station::attempts_csv(rows);
  EXPECT_EQ(csv.rfind("id,board,attempt,station,slot,", 0), 0u);
  EXPECT_NE(csv.find(",\"said \"\"ER\"\", then, nothing\","), std::string::npos) << csv;
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 8);  // header and 7 rows
  // Rows end in "\r\n", so the row of attempt 7 follows one.
  EXPECT_NE(csv.find("\r\n7,B5,1,line3,A1,"), std::string::npos) << csv;
}

TEST(Slots, FileLinesAndMatching) {
  std::vector<station::SlotRule> rules;
  // The text mixes a comment line, a blank line, leading spaces, a tab separator and a CRLF
  // ending; all are accepted and give two rules.
  EXPECT_EQ(station::parse_slots("# hub 1\nA1 pci-0000:00:14.0-usb-0:1.1:1.0-port0\n\n  A2\tpci-*-usb-0:1.2:*\r\n", rules),
            "");
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(station::slot_name(rules, "pci-0000:00:14.0-usb-0:1.1:1.0-port0"), "A1");
  // A2's pattern holds "*" wildcards, so a port differing only in those parts matches. A name that
  // no rule matches comes back as it is.
  EXPECT_EQ(station::slot_name(rules, "pci-0000:00:14.0-usb-0:1.2:1.0-port0"), "A2");
  EXPECT_EQ(station::slot_name(rules, "pci-0000:00:14.0-usb-0:1.3:1.0-port0"), "pci-0000:00:14.0-usb-0:1.3:1.0-port0");
  const std::pair<const char *, const char *> faults[] = {
      {"A1\n", "line 1: slot A1 has no port pattern"},
      {"A1 x\nA1 y\n", "line 2: slot A1 named twice"},
      {"A1 x y\n", "line 1: more than \"NAME PATTERN\""},
      {"A1 ../x\n", "line 1: the pattern is a name in the watched folder, without '/'"},
  };
  for (const auto &[text, says] : faults) {
    std::vector<station::SlotRule> r;
    EXPECT_EQ(station::parse_slots(text, r), says) << text;
  }
  // file_safe turns "/" into "_" and gives "port" for "..".
  EXPECT_EQ(station::file_safe("line/A1"), "line_A1");
  EXPECT_EQ(station::file_safe(".."), "port");
}

TEST(Digests, KnownAnswerAndARehashWhenTheFileChanges) {
  testsupport::TempDir tmp;
  const auto f = (tmp / "image.bin").string();
  testsupport::write_text(f, "abc");
  station::DigestCache cache;
  auto d = cache.digests({f, (tmp / "missing.bin").string()});
  ASSERT_EQ(d.size(), 2u);
  // FIPS 180-4's example "abc".
  EXPECT_EQ(d[0].sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(d[1].sha256, "");
  EXPECT_FALSE(d[1].error.empty());
  // The image swapped under the same name mid-shift.
  testsupport::write_text(tmp / "new.bin", "");
  fs::rename(tmp / "new.bin", f);
  EXPECT_EQ(cache.digests({f})[0].sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // FIPS 180-4's one million "a": read in several pieces, the last one partial.
  testsupport::write_text(tmp / "new.bin", std::string(1000000, 'a'));
  fs::rename(tmp / "new.bin", f);
  EXPECT_EQ(cache.digests({f})[0].sha256, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Digests, TheFilesARunSends) {
  // Only the -f value is a sent file; the values after -b and -m, including both words after -m,
  // are not.
  EXPECT_EQ(station::sent_files({"-f", "image.bin", "-b", "1500000", "-m", "0", "1000", "-r"}, "/opt/tw/tidewrite"),
            std::vector<std::string>{"image.bin"});
  EXPECT_EQ(station::sent_files({"-e", "chip", "-r"}, "/opt/tw/tidewrite"), std::vector<std::string>{});
  // The last -f wins, as in tidewrite; a value that looks like an option is a value.
  EXPECT_EQ(station::sent_files({"-f", "a.bin", "-l", "-f", "-f", "b.bin"}, "/opt/tw/tidewrite"),
            std::vector<std::string>{"b.bin"});
  testsupport::TempDir tmp;
  fs::create_directories(tmp / "bin");
  fs::create_directories(tmp / "share/tidewrite");
  testsupport::write_text(tmp / "share/tidewrite/flash_loader_nor.bin", "x");
  testsupport::write_text(tmp / "bin/flash_loader_nand.bin", "y");
  // With -U, two loader files follow the image: the one placed under share/tidewrite beside the
  // program's bin folder, then the one placed in the program's own folder.
  EXPECT_EQ(station::sent_files({"-U", "-f", "i.bin"}, (tmp / "bin/tidewrite").string()),
            (std::vector<std::string>{"i.bin", (tmp / "share/tidewrite/flash_loader_nor.bin").string(),
                                      (tmp / "bin/flash_loader_nand.bin").string()}));
}

}  // namespace
