/*
 * Turns the station's command-line words into an Args and checks how the options combine,
 * returning a message rather than throwing. parse_args reads options until "--", takes every later
 * word as tidewrite's arguments, and then refuses options that belong to another mode. count and
 * normalized_time check numeric and time values, and refused_tidewrite_arg rejects tidewrite
 * options that parallel runs would clash on. Args may be partly filled when a message is returned.
 */
#include "station/args.h"

#include <charconv>
#include <optional>

#include "station/postgres.h"
#include "station/status_server.h"

namespace station {

namespace {

// Accepts only a whole decimal int of at least min. A leading '+', spaces, trailing text,
// overflow, empty input or a value below min give nullopt: with min 1, "3" gives 3, while "0" and
// "3x" give nothing.
std::optional<int> count(const std::string &s, int min) {
  int n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || n < min) return std::nullopt;
  return n;
}

// tidewrite takes a word beginning with a dash as an option named by its
// second character, and the last -p wins: one in the common arguments would
// send every run to the same port.
std::string refused_tidewrite_arg(const std::string &w) {
  // Words shorter than two characters or without a leading dash pass. A long option such as
  // "--pretty" passes too, because its second character is '-' and falls to the default case.
  if (w.size() < 2 || w[0] != '-') return {};
  switch (w[1]) {
    case 'p':
      return "give the ports before \"--\", not with " + w + " (each run gets its own -p)";
    case 'G':
      return w + " builds an offline image without a port: run tidewrite itself for that";
    case 'o':
      return w + " dumps to flash_log.bin in the current folder, which parallel runs would share";
    default:
      return {};
  }
}

}  // namespace

// A space at index 10 becomes 'T' and one trailing 'Z' is dropped. Only lengths 10, 16 and 19 are
// then accepted, each checked against the matching prefix of kForm. "2024-05-17 08:00Z" becomes
// "2024-05-17T08:00", and "2024-5-17" gives "".
std::string normalized_time(const std::string &text) {
  std::string t = text;
  if (t.size() > 10 && t[10] == ' ') t[10] = 'T';
  if (!t.empty() && t.back() == 'Z') t.pop_back();
  static const std::string kForm = "dddd-dd-ddTdd:dd:dd";
  if (t.size() != 10 && t.size() != 16 && t.size() != 19) return {};
  for (size_t i = 0; i < t.size(); ++i) {
    const bool digit = t[i] >= '0' && t[i] <= '9';
    if (kForm[i] == 'd' ? !digit : t[i] != kForm[i]) return {};
  }
  return t;
}

const char *usage_text() {
  return R"(usage: tidewrite-station [options] PORT... -- TIDEWRITE-ARGS...
       tidewrite-station --watch [DIR] [options] -- TIDEWRITE-ARGS...
       tidewrite-station --summary DB [--since TIME] [--station NAME] [--csv]
Runs one tidewrite per port, in parallel, as "tidewrite -p PORT TIDEWRITE-ARGS...",
shows how each stands and ends with status 0 only when every run ended with 0.
With --watch, runs until SIGINT or SIGTERM and flashes each port that appears
in DIR (default /dev/serial/by-path), once per plug-in.

  --jobs N          run at most N ports at once (default: all)
  --retry K         run a failed port again, up to K more times (default 0)
  --report FILE     write a JSON report (through a temporary file and rename)
  --log-dir DIR     keep each attempt's output in DIR/<slot>_<start>.log
                    (default .)
  --watch [DIR]     flash boards as they are plugged in (see above)
  --count N         with --watch: stop after N boards have their result
  --slots FILE      lines "NAME PATTERN": the slot name for the port (or glob)
                    PATTERN in DIR
  --db FILE|URI     record every attempt in this SQLite database, or on the
                    PostgreSQL server of URI ("postgresql://user@host/db";
                    "postgresql://" alone takes the PG* variables); no
                    password in the URI: use ~/.pgpass or PGPASSWORD
  --spool FILE      with a server: keep the attempts here until it has them
                    (default $XDG_STATE_HOME/tidewrite-station/spool.db)
  --http [ADDR:]PORT  serve the status board (a page of large tiles, one per
                    slot, and read-only JSON at /api/status and
                    /api/attempts?since=TIME) on ADDR (default 127.0.0.1);
                    port 0 takes a free one, said on standard error
  --summary DB      print the records' summary (boards, yields, per slot,
                    failures by reason, boards per hour) and run nothing
  --since TIME      with --summary: attempts started from TIME (UTC,
                    "2024-05-17" or "2024-05-17T08:00")
  --station NAME    the station's name in the records (default: the host
                    name); with --summary: only that station's attempts
                    (default: every station in the records)
  --csv             with --summary: every attempt as CSV instead
  --tidewrite PATH  the tidewrite to run (default: beside this program, else
                    on PATH)
  -h, --help        this text
  --version         print the version

A live table is drawn on standard error when it is a terminal; otherwise one
line per port as it finishes. SIGINT or SIGTERM stops every run, writes the
report and ends the station by the same signal. Exit status: 0 all ports ok,
1 any port not ok (or the report could not be written), 2 a refused command
line or set-up (nothing was run).

example:
  tidewrite-station --report line.json --log-dir logs /dev/ttyUSB* -- \
      -f image.bin -b 1500000 -v lira -r
  tidewrite-station --watch --slots slots.txt --db line.db --log-dir logs -- \
      -f image.bin -b 1500000 -v lira -r
  tidewrite-station --summary line.db --since 2024-05-17T06:00
)";
}

std::string parse_args(const std::vector<std::string> &words, Args &args) {
  size_t i = 0;
  bool separator = false;
  for (; i < words.size(); ++i) {
    const std::string &w = words[i];
    // i is moved past "--" before the break, so the tail taken at the end starts at tidewrite's
    // first argument.
    if (w == "--") {
      separator = true;
      ++i;
      break;
    }
    // Help and version return at once, so any later word, even a wrong one, is never looked at.
    if (w == "-h" || w == "--help") {
      args.help = true;
      return {};
    }
    if (w == "--version") {
      args.version = true;
      return {};
    }
    if (w == "--csv") {
      args.csv = true;
      continue;
    }
    if (w == "--watch" || w.rfind("--watch=", 0) == 0) {
      args.watch = true;
      // Only "--watch=DIR" is longer than 8 characters. "--watch=" with nothing after it falls
      // through to the next-word check below, like a bare "--watch".
      if (w.size() > 8) {
        args.watch_dir = w.substr(8);
      } else if (i + 1 < words.size() && !words[i + 1].empty() && words[i + 1][0] != '-') {
        args.watch_dir = words[++i];  // no ports in watch mode: a word here is the folder
      }
      if (args.watch_dir.empty()) return "--watch wants a folder";
      continue;
    }
    // A lone "-" is not an option and ends up as a port.
    if (w.size() > 1 && w[0] == '-') {
      std::string name = w, value;
      bool has_value = false;
      // Only long options are split at '='. "--jobs=" gives has_value with an empty value, which
      // the checks below then refuse.
      if (auto eq = w.find('='); w.rfind("--", 0) == 0 && eq != std::string::npos) {
        name = w.substr(0, eq);
        value = w.substr(eq + 1);
        has_value = true;
      }
      bool known = name == "--jobs" || name == "--retry" || name == "--report" || name == "--log-dir" ||
                   name == "--tidewrite" || name == "--count" || name == "--slots" || name == "--db" ||
                   name == "--summary" || name == "--since" ||
                   name == "--station" || name == "--spool" || name == "--http";
      if (!known) return "unknown option " + w;
      if (!has_value) {
        // The value is the next word even when it starts with a dash: "--report --jobs" takes
        // "--jobs" as the report path.
        if (i + 1 >= words.size()) return "missing value for " + name;
        value = words[++i];
      }
      if (name == "--jobs") {
        auto n = count(value, 1);
        if (!n) return "--jobs wants a whole number of at least 1, not \"" + value + "\"";
        args.jobs = *n;
      } else if (name == "--retry") {
        auto n = count(value, 0);
        if (!n) return "--retry wants a whole number of at least 0, not \"" + value + "\"";
        args.retry = *n;
      } else if (name == "--count") {
        auto n = count(value, 1);
        if (!n) return "--count wants a whole number of at least 1, not \"" + value + "\"";
        args.count = *n;
      } else if (name == "--since") {
        args.since = normalized_time(value);
        if (args.since.empty())
          return "--since wants a UTC time such as 2024-05-17 or 2024-05-17T08:00, not \"" + value + "\"";
      } else if (name == "--http") {
        if (auto why = parse_http_address(value, args.http_host, args.http_port); !why.empty()) return why;
      } else if (value.empty()) {
        return name + (name == "--station" ? " wants a name" : " wants a path");
      } else if (name == "--report") {
        args.report = value;
      } else if (name == "--slots") {
        args.slots = value;
      } else if (name == "--db") {
        args.db = value;
      } else if (name == "--spool") {
        args.spool = value;
      } else if (name == "--station") {
        args.station = value;
      } else if (name == "--summary") {
        args.summary = value;
      } else if (name == "--log-dir") {
        args.log_dir = value;
      } else {
        args.tidewrite = value;
      }
      continue;
    }
    // Every other word before "--" is a port, in order, with repeats kept.
    args.ports.push_back(w);
  }
  // Summary mode returns here, so none of the run checks below apply to it.
  if (!args.summary.empty()) {
    if (args.watch || !args.ports.empty() || separator) return "--summary runs nothing: no ports, --watch or \"--\"";
    if (!args.http_host.empty()) return "--http goes with a run, not with --summary";
    return {};
  }
  // The checks run in this order, so only the first combination that fails is reported.
  if (!args.since.empty() || args.csv) return "--since and --csv go with --summary";
  // --spool is refused unless --db is a PostgreSQL URI as is_postgres_uri judges it.
  if (!args.spool.empty() && !is_postgres_uri(args.db)) return "--spool goes with --db postgresql://…";
  if (args.count > 0 && !args.watch) return "--count goes with --watch";
  if (args.watch && !args.ports.empty())
    return "--watch takes its ports from " + args.watch_dir + ", not from the command line (" + args.ports[0] + ")";
  if (args.ports.empty() && !args.watch) return "no port given";
  if (!separator) return "no \"--\" before the tidewrite arguments";
  // i is the index just after "--", so the tail is every word after it.
  args.tidewrite_args.assign(words.begin() + static_cast<long>(i), words.end());
  if (args.tidewrite_args.empty()) return "no tidewrite arguments after \"--\"";
  // Every word is checked, values of other options included: "-f -p.bin" is refused, because
  // "-p.bin" reads as a -p option.
  for (const auto &w : args.tidewrite_args)
    if (auto why = refused_tidewrite_arg(w); !why.empty()) return why;
  return {};
}

}  // namespace station
