/*
 * Checks station::parse_args, which reads the station's command-line words into an Args record and
 * returns an empty string when it accepts them or a message saying why it refuses. Two
 * parameterized tables cover accepted lines, compared field by field, and refused lines, matched
 * on part of the message. The remaining tests cover watch mode, the summary and its time filter
 * through station::normalized_time, help and version, and the host and port of the HTTP status
 * board. Words before the first "--" are ports and station options, and every word after it goes
 * to tidewrite unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "station/args.h"

namespace {

using station::Args;
using station::parse_args;
using Words = std::vector<std::string>;

// One accepted command line and every Args field it must produce; tidewrite_args holds the words
// after the separator.
struct Accepted {
  const char *name;
  Words words;
  int jobs, retry;
  std::string report, log_dir, tidewrite;
  Words ports, tidewrite_args;
};

class AcceptedLines : public testing::TestWithParam<Accepted> {};

// An empty string means accepted; none of these lines may set help or version.
TEST_P(AcceptedLines, FillTheRecord) {
  const Accepted &c = GetParam();
  Args a;
  ASSERT_EQ(parse_args(c.words, a), "");
  EXPECT_EQ(a.jobs, c.jobs);
  EXPECT_EQ(a.retry, c.retry);
  EXPECT_EQ(a.report, c.report);
  EXPECT_EQ(a.log_dir, c.log_dir);
  EXPECT_EQ(a.tidewrite, c.tidewrite);
  EXPECT_EQ(a.ports, c.ports);
  EXPECT_EQ(a.tidewrite_args, c.tidewrite_args);
  EXPECT_FALSE(a.help);
  EXPECT_FALSE(a.version);
}

// The defaults row shows the unset values: jobs and retry 0, report and tidewrite empty, log_dir
// "."; options may sit between ports and may take their value after "=".
INSTANTIATE_TEST_SUITE_P(
    Station, AcceptedLines,
    testing::Values(
        Accepted{"defaults", {"/dev/ttyUSB0", "--", "-f", "a.bin", "-b", "1500000"}, 0, 0, "", ".", "",
                 {"/dev/ttyUSB0"}, {"-f", "a.bin", "-b", "1500000"}},
        Accepted{"every_option",
                 {"--jobs", "4", "--retry", "2", "--report", "r.json", "--log-dir", "logs", "--tidewrite", "/x/tw",
                  "/dev/ttyUSB0", "/dev/ttyUSB1", "--", "-e", "chip"},
                 4, 2, "r.json", "logs", "/x/tw", {"/dev/ttyUSB0", "/dev/ttyUSB1"}, {"-e", "chip"}},
        Accepted{"equals_forms_and_options_between_ports",
                 {"/dev/a", "--jobs=1", "/dev/b", "--retry=0", "--report=out/r.json", "--", "-f", "x"}, 1, 0,
                 "out/r.json", ".", "", {"/dev/a", "/dev/b"}, {"-f", "x"}},
        // Everything after "--" is tidewrite's, even words that look like ours.
        Accepted{"after_separator_untouched",
                 {"/dev/a", "--", "-f", "--jobs", "-v", "lira", "--", "-r"}, 0, 0, "", ".", "", {"/dev/a"},
                 {"-f", "--jobs", "-v", "lira", "--", "-r"}}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// A refused line and a piece of the message it must produce; only a substring is matched, so the
// rest of the text can change.
struct Refused {
  const char *name;
  Words words;
  const char *message_part;
};

class RefusedLines : public testing::TestWithParam<Refused> {};

TEST_P(RefusedLines, SayWhy) {
  const Refused &c = GetParam();
  Args a;
  std::string why = parse_args(c.words, a);
  EXPECT_NE(why.find(c.message_part), std::string::npos) << why;
}

// Refusals include no port or no separator, bad numbers (jobs 0, words, trailing characters, a
// negative retry), a missing value or empty path, unknown options, the tidewrite words -p, -G and
// the -n ... -o dump, watch mode with ports, options that need a partner such as --count with
// --watch or --since with --summary, and malformed --http values.
INSTANTIATE_TEST_SUITE_P(
    Station, RefusedLines,
    testing::Values(Refused{"nothing", {}, "no port"},
                    Refused{"no_port", {"--", "-f", "a"}, "no port"},
                    Refused{"no_separator", {"/dev/a", "-f", "a"}, "unknown option -f"},
                    Refused{"separator_missing_after_ports", {"/dev/a", "/dev/b"}, "no \"--\""},
                    Refused{"nothing_after_separator", {"/dev/a", "--"}, "no tidewrite arguments"},
                    Refused{"jobs_zero", {"--jobs", "0", "/dev/a", "--", "-e", "chip"}, "--jobs"},
                    Refused{"jobs_word", {"--jobs", "many", "/dev/a", "--", "-e", "chip"}, "--jobs"},
                    Refused{"jobs_trailing", {"--jobs", "4x", "/dev/a", "--", "-e", "chip"}, "--jobs"},
                    Refused{"retry_negative", {"--retry", "-1", "/dev/a", "--", "-e", "chip"}, "--retry"},
                    Refused{"value_missing", {"/dev/a", "--report"}, "missing value for --report"},
                    Refused{"empty_path", {"--log-dir=", "/dev/a", "--", "-e", "chip"}, "--log-dir wants a path"},
                    Refused{"unknown", {"--speed", "3", "/dev/a", "--", "-e", "chip"}, "unknown option --speed"},
                    // A -p among the common words would win over each run's own.
                    Refused{"port_in_common", {"/dev/a", "--", "-f", "x", "-p", "/dev/b"}, "-p"},
                    Refused{"port_glued", {"/dev/a", "--", "-p/dev/b", "-f", "x"}, "-p/dev/b"},
                    Refused{"offline_image", {"/dev/a", "--", "-f", "x", "-G"}, "-G"},
                    Refused{"shared_dump", {"/dev/a", "--", "-f", "x", "-n", "lira", "-o", "0", "3"},
                            "flash_log.bin"},
                    Refused{"watch_with_ports", {"--watch", "/w", "/dev/a", "--", "-e", "chip"},
                            "not from the command line (/dev/a)"},
                    Refused{"watch_without_args", {"--watch", "--"}, "no tidewrite arguments"},
                    Refused{"count_without_watch", {"--count", "3", "/dev/a", "--", "-e", "chip"},
                            "--count goes with --watch"},
                    Refused{"count_zero", {"--watch", "--count", "0", "--", "-e", "chip"}, "--count"},
                    Refused{"since_without_summary", {"--since", "2024-05-17", "/dev/a", "--", "-e", "chip"},
                            "go with --summary"},
                    Refused{"since_not_a_time", {"--summary", "l.db", "--since", "yesterday"}, "--since wants"},
                    Refused{"since_half_a_time", {"--summary", "l.db", "--since", "2024-05-17T8"}, "--since wants"},
                    Refused{"summary_runs_nothing", {"--summary", "l.db", "/dev/a", "--", "-e", "chip"},
                            "--summary runs nothing"},
                    Refused{"empty_db", {"--db=", "/dev/a", "--", "-e", "chip"}, "--db wants a path"},
                    Refused{"http_word", {"--http", "web", "/dev/a", "--", "-e", "chip"}, "--http wants"},
                    Refused{"http_port_too_big", {"--http", "65536", "/dev/a", "--", "-e", "chip"}, "--http wants"},
                    Refused{"http_no_port", {"--http", "0.0.0.0:", "/dev/a", "--", "-e", "chip"}, "--http wants"},
                    Refused{"http_no_address", {"--http", ":80", "/dev/a", "--", "-e", "chip"}, "--http wants"},
                    Refused{"http_open_bracket", {"--http", "[::1", "/dev/a", "--", "-e", "chip"}, "--http wants"},
                    Refused{"http_with_summary", {"--summary", "l.db", "--http", "80"}, "--http goes with a run"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(StationArgs, WatchModeAndItsFolder) {
  struct Case {
    Words words;
    std::string dir;
    Words tidewrite_args;
  };
  // With no folder after --watch, watch_dir falls back to the serial by-path folder; a folder can
  // follow as its own word or after "=", and a following option or "--" is not taken as one.
  const Case cases[] = {
      {{"--watch", "--", "-f", "a.bin"}, "/dev/serial/by-path", {"-f", "a.bin"}},
      {{"--watch", "/tmp/hub", "--jobs", "8", "--", "-f", "a.bin"}, "/tmp/hub", {"-f", "a.bin"}},
      {{"--jobs", "8", "--watch=/tmp/hub", "--", "-e", "chip"}, "/tmp/hub", {"-e", "chip"}},
      {{"--watch", "--count", "5", "--", "-e", "chip"}, "/dev/serial/by-path", {"-e", "chip"}},
  };
  for (const auto &c : cases) {
    Args a;
    ASSERT_EQ(parse_args(c.words, a), "") << c.words[0];
    EXPECT_TRUE(a.watch);
    EXPECT_EQ(a.watch_dir, c.dir);
    EXPECT_TRUE(a.ports.empty());
    EXPECT_EQ(a.tidewrite_args, c.tidewrite_args);
  }
  Args a;
  // Slots file, database path and count are stored as given once watch mode is on.
  ASSERT_EQ(parse_args({"--watch", "--slots", "s.txt", "--db", "l.db", "--count", "200", "--", "-e", "chip"}, a), "");
  EXPECT_EQ(a.slots, "s.txt");
  EXPECT_EQ(a.db, "l.db");
  EXPECT_EQ(a.count, 200);
}

TEST(StationArgs, SummaryAndItsTimes) {
  Args a;
  // A space between date and time is stored as a T.
  ASSERT_EQ(parse_args({"--summary", "l.db", "--since", "2024-05-17 08:00", "--csv"}, a), "");
  EXPECT_EQ(a.summary, "l.db");
  EXPECT_EQ(a.since, "2024-05-17T08:00");
  EXPECT_TRUE(a.csv);
  // normalized_time returns an empty string for anything it refuses: a one-digit month and
  // fractional seconds are refused, a trailing Z is dropped and a bare date is kept.
  EXPECT_EQ(station::normalized_time("2024-05-17"), "2024-05-17");
  EXPECT_EQ(station::normalized_time("2024-05-17T08:00:30Z"), "2024-05-17T08:00:30");
  EXPECT_EQ(station::normalized_time("2024-5-17"), "");
  EXPECT_EQ(station::normalized_time("2024-05-17T08:00:30.5"), "");
}

TEST(StationArgs, HelpNeedsNothingElse) {
  // Help is set and the line accepted even beside a --jobs 0 that would otherwise be refused, and
  // with no separator.
  for (const Words &w : {Words{"--help"}, Words{"-h"}, Words{"/dev/a", "-h", "--jobs", "0"}}) {
    Args a;
    EXPECT_EQ(parse_args(w, a), "");
    EXPECT_TRUE(a.help);
  }
}

// --version, like --help, needs nothing else; after "--" it is tidewrite's word.
TEST(StationArgs, VersionNeedsNothingElse) {
  // Version is accepted with no port and even beside an invalid --jobs 0.
  for (const Words &w : {Words{"--version"}, Words{"/dev/a", "--version", "--jobs", "0"}}) {
    Args a;
    EXPECT_EQ(parse_args(w, a), "");
    EXPECT_TRUE(a.version);
  }
  Args a;
  EXPECT_EQ(parse_args({"/dev/a", "--", "--version"}, a), "");
  EXPECT_FALSE(a.version);
  EXPECT_EQ(a.tidewrite_args, Words{"--version"});
}

// The status board binds loopback unless told otherwise.
TEST(StationArgs, HttpAddressAndPort) {
  struct Case {
    std::string value, host;
    int port;
  };
  // A bare port binds the loopback host, and 0 is a valid port here though --jobs 0 is not;
  // host:port keeps the host as written, and the brackets around an IPv6 host are removed.
  const Case cases[] = {
      {"8080", "127.0.0.1", 8080},
      {"0", "127.0.0.1", 0},
      {"0.0.0.0:80", "0.0.0.0", 80},
      {"192.168.1.20:65535", "192.168.1.20", 65535},
      {"[::1]:8080", "::1", 8080},
      {"station.local:9000", "station.local", 9000},
  };
  for (const auto &c : cases) {
    Args a;
    // --watch gives the line a run without naming ports.
    ASSERT_EQ(parse_args({"--watch", "--http", c.value, "--", "-e", "chip"}, a), "") << c.value;
    EXPECT_EQ(a.http_host, c.host) << c.value;
    EXPECT_EQ(a.http_port, c.port) << c.value;
  }
  Args none;
  ASSERT_EQ(parse_args({"/dev/a", "--", "-e", "chip"}, none), "");
  EXPECT_TRUE(none.http_host.empty()) << "no board unless asked for";
}

}  // namespace
