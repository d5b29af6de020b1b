/*
 * Tests the pure renderers of the station's state: the per-port table for fixed lists, with its
 * column dropping and row trimming for small screens, the escape bytes that redraw a frame in
 * place, the one-line finish and retry messages, the watch-mode table and the status board's JSON.
 * Each test builds state by hand and compares exact text, so any change to spacing, rounding or
 * wording shows up here. The port helper places every start and end in seconds after a fixed time
 * t0, so row times are differences against the now passed in.
 */
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "station/status_server.h"
#include "station/table.h"

namespace {

using namespace std::chrono_literals;
using station::Clock;
using station::PortStatus;
using station::SlotView;
using station::State;
using station::StationView;

const Clock::time_point t0 = Clock::time_point() + 1000s;

// A negative started or ended leaves that time unset; giving a start also marks one attempt, e.g.
// port(p, State::ok, 0, 3.94) shows as 3.9s.
PortStatus port(const std::string &path, State state, double started = -1, double ended = -1) {
  PortStatus p;
  p.port.path = path;
  p.state = state;
  if (started >= 0) {
    p.start = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(started));
    p.start_wall = station::WallClock::time_point();
    p.attempts = 1;
  }
  if (ended >= 0) p.end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(ended));
  return p;
}

std::vector<PortStatus> line_of_five() {
  std::vector<PortStatus> v;
  v.push_back(port("/dev/ttyUSB0", State::ok, 0, 3.94));
  // emplace returns the new outcome, so the last line and the outcome hold the same text.
  v.back().last_line = v.back().outcome.emplace("upload success");
  v.push_back(port("/dev/ttyUSB1", State::failed, 0, 2.5));
  v.back().exit_status = 250;
  v.back().last_line = v.back().outcome.emplace("upload fail");
  v.push_back(port("/dev/ttyUSB2", State::running, 0.5));
  v.back().attempts = 2;
  v.back().last_line = "programing [#####          ] 40%";
  v.push_back(port("/dev/ttyUSB3", State::waiting));
  v.push_back(port("/dev/ttyUSB9", State::failed));
  v.back().error = "no such port";
  return v;
}

TEST(StationTable, FrameFromAGivenState) {
  // The running row's time is now minus its start, 4 - 0.5 = 3.5s; the totals take the separate
  // elapsed 4.04 and show 4.0 s, and rows with nothing in later columns carry no trailing spaces.
  const auto lines = station::table_lines(line_of_five(), t0 + 4s, 4.04, {100, 40});
  const std::vector<std::string> expected = {
      "PORT          STATE           TIME  LAST LINE                                 OUTCOME",
      "/dev/ttyUSB0  ok              3.9s  upload success                            upload success",
      "/dev/ttyUSB1  failed          2.5s  upload fail                               upload fail",
      "/dev/ttyUSB2  running #2      3.5s  programing [#####          ] 40%",
      "/dev/ttyUSB3  waiting",
      "/dev/ttyUSB9  failed                no such port",
      "5 ports: 1 ok, 2 failed, 1 running, 1 waiting; 4.0 s",
  };
  EXPECT_EQ(lines, expected);
}

// No line may reach the last column: the terminal would wrap it and the next
// frame would be drawn over the wrong lines.
TEST(StationTable, NoLineWrapsAtAnyWidth) {
  auto ports = line_of_five();
  ports[0].port.path = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
  ports[2].last_line = std::string(300, '#');
  // Below 20 columns the bound stays at 20, so the table keeps a minimum width; at every width all
  // seven lines (heading, five ports, totals) are still present.
  for (int width = 1; width <= 200; ++width) {
    const auto lines = station::table_lines(ports, t0 + 4s, 4, {width, 40});
    ASSERT_EQ(lines.size(), 7u);
    for (const auto &l : lines) EXPECT_LT(l.size(), static_cast<size_t>(std::max(width, 20))) << width << ": " << l;
  }
}

TEST(StationTable, NarrowScreensDropColumnsAndKeepThePortEnds) {
  auto ports = line_of_five();
  ports[0].port.path = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
  // 80 columns: the port column is a quarter of the width and keeps the name's end.
  auto lines = station::table_lines(ports, t0 + 4s, 4, {80, 40});
  // The long path is cut from the front to "..." plus its last 16 characters, 19 in all, with two
  // spaces before the state.
  EXPECT_EQ(lines[1].substr(0, 23), "...285BI-if00-port0  ok") << lines[1];
  EXPECT_NE(lines[0].find("OUTCOME"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].substr(lines[1].size() - 14), "upload success");
  // 60 columns: no room for both text columns; the outcome goes first.
  lines = station::table_lines(ports, t0 + 4s, 4, {60, 40});
  EXPECT_EQ(lines[0].find("OUTCOME"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("LAST LINE"), std::string::npos) << lines[0];
  // 40 columns: port, state and time only.
  lines = station::table_lines(ports, t0 + 4s, 4, {40, 40});
  EXPECT_EQ(lines[0], "PORT          STATE           TIME");
  EXPECT_EQ(lines[3], "/dev/ttyUSB2  running #2      3.5s");
}

// Port 7 becomes failed, leaving 39 ok, 20 waiting (40 to 59) and 4 running (60 to 63).
TEST(StationTable, ManyPortsKeepTheRowsThatNeedAnEye) {
  std::vector<PortStatus> ports;
  for (int i = 0; i < 64; ++i) {
    State s = i < 40 ? State::ok : i < 60 ? State::waiting : State::running;
    ports.push_back(port("/dev/ttyUSB" + std::to_string(i), s, s == State::waiting ? -1 : 0, 3));
  }
  ports[7].state = State::failed;
  // 12 rows: heading, totals and the cursor leave 9, one of them for the rest.
  const auto lines = station::table_lines(ports, t0 + 4s, 4, {100, 12});
  // Heading, eight kept rows, the "more" line and totals make 11, one short of the 12 rows, so the
  // cursor's line stays free.
  ASSERT_EQ(lines.size(), 11u);
  // Failed, then running, then waiting ports are kept, shown in their own order.
  const char *kept[] = {"/dev/ttyUSB7 ", "/dev/ttyUSB40", "/dev/ttyUSB41", "/dev/ttyUSB42",
                        "/dev/ttyUSB60", "/dev/ttyUSB61", "/dev/ttyUSB62", "/dev/ttyUSB63"};
  // The eight kept rows are the failed one, all four running ones and the first three waiting
  // ones, printed in port order, so 40 to 42 come before 60.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(lines[1 + i].substr(0, 13), kept[i]);
  // 64 - 8 = 56 hidden: 39 ok and 20 - 3 = 17 waiting.
  EXPECT_EQ(lines[9], "... 56 more: 39 ok, 17 waiting");
  EXPECT_EQ(lines[10], "64 ports: 39 ok, 1 failed, 4 running, 20 waiting; 4.0 s");
}

TEST(StationTable, FrameBytesReplaceThePreviousFrame) {
  // The first argument is the previous frame's line count: each line ends with ESC[K to erase what
  // was there, ESC[J clears below, and with 3 the cursor first goes to column one and up three
  // lines.
  EXPECT_EQ(station::frame_bytes(0, {"a", "bc"}), "a\x1b[K\nbc\x1b[K\n\x1b[J");
  EXPECT_EQ(station::frame_bytes(3, {"x"}), "\r\x1b[3Ax\x1b[K\n\x1b[J");
}

TEST(StationTable, FinishLines) {
  auto ports = line_of_five();
  EXPECT_EQ(station::finish_line(ports[0]), "/dev/ttyUSB0: ok in 3.9 s: upload success");
  EXPECT_EQ(station::finish_line(ports[1]), "/dev/ttyUSB1: failed in 2.5 s, exit status 250: upload fail");
  EXPECT_EQ(station::finish_line(ports[4]), "/dev/ttyUSB9: failed, no such port");

  PortStatus p = port("/dev/ttyUSB4", State::failed, 0, 12.3);
  p.attempts = 3;
  p.exit_status = 248;
  p.last_line = "erase fail";  // no outcome line without -r
  // Without an outcome line the last line is shown after "last line:"; with one, the outcome comes
  // first and the last line follows after a semicolon.
  EXPECT_EQ(station::finish_line(p), "/dev/ttyUSB4: failed in 12.3 s (3 attempts), exit status 248: last line: erase fail");
  p.outcome = "upload fail";
  p.last_line = "ping timeout";
  EXPECT_EQ(station::finish_line(p),
            "/dev/ttyUSB4: failed in 12.3 s (3 attempts), exit status 248: upload fail; last line: ping timeout");
  p.state = State::interrupted;
  p.exit_status.reset();
  p.term_signal = SIGTERM;
  p.outcome.reset();
  p.last_line.clear();
  EXPECT_EQ(station::finish_line(p), "/dev/ttyUSB4: interrupted in 12.3 s (3 attempts), killed by SIGTERM");
  // The previous attempt's number is one less than the attempt that now starts, here 2 of 3.
  EXPECT_EQ(station::retry_line(p, 2, 3), "/dev/ttyUSB4: attempt 1 failed (killed by SIGTERM); attempt 2 of 3 starts");
}

// Watch mode: the shift's counters on top, a row per slot saying what the
// operator must do there.
TEST(WatchTable, CountersThenARowPerSlot) {
  station::StationView v;
  v.counters = {8, 7, 6, 1, 0, 10, 2, 0.5};
  auto slot = [](const char *name, State st, bool present, int attempt, int pct, double secs, const char *text) {
    station::SlotView r;
    r.name = name;
    r.state = st;
    r.present = present;
    r.attempt = attempt;
    r.percent = pct;
    r.seconds = secs;
    r.text = text;
    return r;
  };
  v.slots = {slot("A1", State::idle, false, 0, -1, 0, ""),
             slot("A2", State::running, true, 1, 42, 3.25, "upload 4200/10000 bytes  42%"),
             slot("A3", State::ok, true, 1, -1, 7.5, "upload success"),
             slot("A4", State::failed, true, 2, -1, 4, "hash not match"),
             slot("B1", State::waiting, true, 1, -1, 4, ""),
             slot("B2", State::idle, false, 1, -1, 4, "last: unplugged: unplugged")};
  const auto lines = station::watch_table_lines(v, {100, 30});
  ASSERT_EQ(lines.size(), 8u);
  // From the counters: first pass 6 of 8 boards is 75.0%, yield 7 of 8 is 87.5%, and 8 boards in
  // 0.5 h is 16.0/h.
  EXPECT_EQ(lines[0], "boards 8 (ok 7, failed 1) | first pass 75.0% | yield 87.5% | 16.0/h | 2 running");
  EXPECT_EQ(lines[1], "SLOT  STATE               TIME  LAST LINE / REASON");
  EXPECT_EQ(lines[2], "A1    idle");
  // A running slot reads as flashing with its percentage, and its 3.25 s shows as 3.2s.
  EXPECT_EQ(lines[3], "A2    flashing 42%        3.2s  upload 4200/10000 bytes  42%");
  // A finished board that is still present asks to be unplugged, and a failure is written in
  // capitals; a waiting slot reads as retry.
  EXPECT_EQ(lines[4], "A3    ok, unplug          7.5s  upload success");
  EXPECT_EQ(lines[5], "A4    FAILED, unplug      4.0s  hash not match");
  EXPECT_EQ(lines[6], "B1    retry               4.0s");
  EXPECT_EQ(lines[7], "B2    idle                      last: unplugged: unplugged");

  // 64 slots on a short screen: the failed one stays in sight, the rest are
  // counted, and no line is as wide as the screen.
  v.slots.clear();
  for (int i = 0; i < 64; ++i) v.slots.push_back(slot(("S" + std::to_string(i)).c_str(), State::idle, false, 0, -1, 0, ""));
  v.slots[50] = slot("S50", State::failed, true, 1, -1, 2, std::string(200, 'x').c_str());
  const auto short_screen = station::watch_table_lines(v, {60, 12});
  // Counters, heading, eight slot rows and the "more" line make 11 of the 12 rows; 64 - 8 = 56
  // slots are counted.
  ASSERT_EQ(short_screen.size(), 11u);
  EXPECT_NE(std::find_if(short_screen.begin(), short_screen.end(),
                         [](const std::string &l) { return l.rfind("S50 ", 0) == 0; }),
            short_screen.end());
  EXPECT_EQ(short_screen.back(), "... 56 more slots");
  for (const auto &l : short_screen) EXPECT_LT(l.size(), 60u) << l;
}

// The board's JSON: what each tile needs, the yield and the rate, and a
// reason with quotes and a line end that stays one string.
TEST(StationBoardJson, SlotsCountersAndFailures) {
  StationView v;
  v.counters.boards = 8;
  v.counters.ok = 7;
  v.counters.failed = 1;
  v.counters.first_pass_ok = 7;
  v.counters.running = 1;
  v.counters.hours = 0.5;
  auto slot = [](const char *name, State st, bool present, int percent, const char *text) {
    SlotView s;
    s.name = name;
    s.state = st;
    s.present = present;
    s.percent = percent;
    s.text = text;
    return s;
  };
  v.slots = {slot("A1", State::ok, true, -1, "upload success"),
             slot("A2", State::failed, true, -1, "bad \"hash\"\nline"),
             slot("A3", State::running, true, 42, "upload 42%"),
             slot("A4", State::idle, false, -1, "last: ok"),
             slot("B1", State::ok, false, -1, "")};
  // The failure's reason holds a quote and a newline, which must come back from the parser
  // unchanged.
  const std::string text = station::status_json(v, {{"2026-01-01T06:00:00Z", "A2", "bad \"hash\"\nline"}}, "st1");
  cJSON *j = cJSON_Parse(text.c_str());
  ASSERT_NE(j, nullptr) << text;
  const cJSON *c = cJSON_GetObjectItem(j, "counters");
  EXPECT_DOUBLE_EQ(cJSON_GetObjectItem(c, "first_pass_yield")->valuedouble, 87.5);
  EXPECT_DOUBLE_EQ(cJSON_GetObjectItem(c, "boards_per_hour")->valuedouble, 16.0);
  EXPECT_EQ(cJSON_GetObjectItem(c, "running")->valueint, 1);
  const cJSON *slots = cJSON_GetObjectItem(j, "slots");
  ASSERT_EQ(cJSON_GetArraySize(slots), 5);
  struct Want {
    const char *state;
    bool unplug;
    int percent;  // -1: null
  };
  const Want want[] = {{"ok", true, -1}, {"failed", true, -1}, {"running", false, 42}, {"idle", false, -1},
                       {"ok", false, -1}};
  for (int i = 0; i < 5; ++i) {
    const cJSON *s = cJSON_GetArrayItem(slots, i);
    EXPECT_STREQ(cJSON_GetObjectItem(s, "state")->valuestring, want[i].state) << i;
    // Only slots whose board is done and still present, ok or failed, wait for an unplug; the ok
    // slot B1 with no board present does not.
    EXPECT_EQ(cJSON_IsTrue(cJSON_GetObjectItem(s, "waiting_for_unplug")), want[i].unplug) << i;
    const cJSON *p = cJSON_GetObjectItem(s, "percent");
    if (want[i].percent < 0) EXPECT_TRUE(cJSON_IsNull(p)) << i;
    else EXPECT_EQ(p->valueint, want[i].percent) << i;
  }
  EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(slots, 1), "text")->valuestring, "bad \"hash\"\nline");
  const cJSON *f = cJSON_GetArrayItem(cJSON_GetObjectItem(j, "failures"), 0);
  EXPECT_STREQ(cJSON_GetObjectItem(f, "slot")->valuestring, "A2");
  EXPECT_STREQ(cJSON_GetObjectItem(f, "reason")->valuestring, "bad \"hash\"\nline");
  // The JSON is sent as a single event data line, so escaping must leave no raw newline in it.
  EXPECT_EQ(text.find('\n'), std::string::npos) << "one line: an event's data line";
  cJSON_Delete(j);

  // No boards, or under a minute: no yield and no rate yet, rather than 0 or a guess.
  v.counters = {};
  // 0.01 h is 36 s, under a minute, and with no boards the yield has nothing to divide by; both
  // come out null.
  v.counters.hours = 0.01;
  cJSON *early = cJSON_Parse(station::status_json(v, {}, "st1").c_str());
  EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItem(cJSON_GetObjectItem(early, "counters"), "first_pass_yield")));
  EXPECT_TRUE(cJSON_IsNull(cJSON_GetObjectItem(cJSON_GetObjectItem(early, "counters"), "boards_per_hour")));
  cJSON_Delete(early);
}

}  // namespace
