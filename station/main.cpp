// tidewrite-station: flashes many boards at once, one tidewrite per port:
// a fixed list of ports, or each board as it is plugged in.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bsp_version.h"
#include "station/args.h"
#include "station/digests.h"
#include "station/locate.h"
#include "station/ports.h"
#include "station/postgres.h"
#include "station/posix_plumbing.h"
#include "station/records.h"
#include "station/report.h"
#include "station/runner.h"
#include "station/scheduler.h"
#include "station/status_server.h"
#include "station/summary.h"
#include "station/table.h"

// Passed to posix_spawn so the version query runs with the station's own environment.
extern char **environ;

namespace fs = std::filesystem;

namespace {

// Status 2 means the command line or set-up was refused before any run, as the usage text states.
constexpr int kSetupError = 2;

// Only command-line errors pass usage_hint; set-up failures print just the reason.
int refuse(const std::string &why, bool usage_hint = false) {
  std::string text = "tidewrite-station: " + why + "\n";
  if (usage_hint) text += "(tidewrite-station --help shows the usage)\n";
  station::write_all(2, text);
  return kSetupError;
}

// Descriptors 0 to 2 stay taken, so no pipe or log lands on them.
void hold_standard_fds() {
  // fcntl(F_GETFD) fails only on a closed descriptor, and open takes the lowest free number.
  // Because the lower ones have already been checked, each open fills exactly the gap being
  // checked.
  for (int fd = 0; fd <= 2; ++fd)
    if (::fcntl(fd, F_GETFD) < 0) ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
}

// Each run holds a log and two pipes or a pipe and a terminal: a long line
// of ports can pass the usual soft limit of 1024 descriptors.
void allow_descriptors(size_t ports) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  // Three descriptors per port plus 64 spare: 400 ports want 1264. Only the soft limit is raised,
  // never lowered and never past the hard limit; a failed setrlimit leaves the old limit.
  const rlim_t want = static_cast<rlim_t>(3 * ports + 64);
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min(want, lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

bool stderr_is_terminal() {
  const char *term = std::getenv("TERM");
  // TERM=dumb counts as no terminal, so one line per port is printed instead of the live table.
  return ::isatty(2) && !(term != nullptr && std::strcmp(term, "dumb") == 0);
}

// The first line "tidewrite --version" prints; empty when it says nothing.
std::string tool_version(const std::string &tidewrite) {
  int fds[2];
  // Both pipe ends are close-on-exec; the child's standard output is a dup2 copy, which does not
  // inherit that flag. The parent closes its own write end right after the spawn so that a read
  // sees end of file once the child exits.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string exe = tidewrite, flag = "--version";
  char *argv[] = {exe.data(), flag.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn without a PATH search: tidewrite is already an absolute path.
  const int err = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string text;
  if (err == 0) {
    // Bounded: a program that does not answer --version at once costs the
    // records its version, never the line's start.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    char buf[256];
    // At most about 4 KiB is read, all within three seconds in total.
    while (text.size() < 4096) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      pollfd p{fds[0], POLLIN, 0};
      // A timeout or poll error clears the text, so a late or partial answer gives an empty
      // version. End of file after output keeps what was read.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        text.clear();
        break;
      }
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::kill(pid, SIGKILL);  // ended already, or never will on its own
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
  ::close(fds[0]);
  // Keeps the first line only; with no line break, the whole text is kept.
  text = text.substr(0, text.find_first_of("\r\n"));
  return text;
}

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // The buffer is zeroed and gethostname gets one byte less, so the name always ends in a NUL. A
  // failure or an empty name gives "station".
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "station";
  return name;
}

// Where a station keeps the attempts its server has not yet got: the same
// file from one start to the next, so that a killed station sends them then.
std::string default_spool(const std::string &log_dir) {
  // Only absolute XDG_STATE_HOME or HOME values are used; otherwise the spool is a file in the log
  // folder.
  const char *state = std::getenv("XDG_STATE_HOME");
  const char *home = std::getenv("HOME");
  fs::path dir;
  if (state && *state == '/') dir = fs::path(state) / "tidewrite-station";
  else if (home && *home == '/') dir = fs::path(home) / ".local/state/tidewrite-station";
  else return (fs::path(log_dir) / "station-spool.db").string();
  std::error_code ec;
  // An error here is not checked; it shows later when the spool at this path is opened.
  fs::create_directories(dir, ec);
  return (dir / "spool.db").string();
}

// Summary mode opens the records, passes since to the store, and applies --station as a filter on
// the rows returned. It then writes either CSV or the summary to standard output.
int summary(const station::Args &args) {
  std::string why;
  std::unique_ptr<station::RecordStore> store;
  std::string name = args.summary;
  if (station::is_postgres_uri(args.summary)) {
    if (why = station::refused_postgres_uri(args.summary); !why.empty()) return refuse(why);
    // Messages name the store by redacted_uri's form of the URI, not by the URI as given.
    name = station::redacted_uri(args.summary);
    store = station::open_postgres_store(args.summary, why);
  } else {
    // A SQLite file that does not exist is refused before any open is tried.
    if (!fs::exists(args.summary)) return refuse("no records " + args.summary);
    store = station::open_sqlite_store(args.summary, why);
  }
  if (!store) return refuse(why);
  std::vector<station::AttemptRecord> rows;
  if (why = store->attempts(args.since, rows); !why.empty()) return refuse(name + ": " + why);
  if (!args.station.empty())
    std::erase_if(rows, [&](const station::AttemptRecord &r) { return r.station != args.station; });
  const std::string text = args.csv ? station::attempts_csv(rows)
                                    : station::summary_text(station::summarize(rows), args.since);
  // Status 1 when standard output cannot be written.
  return station::write_all(1, text) ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  station::block_signals();
  // Runs before anything else opens a descriptor, so no pipe, log or socket gets 0, 1 or 2.
  hold_standard_fds();

  station::Args args;
  if (auto why = station::parse_args(std::vector<std::string>(argv + 1, argv + argc), args); !why.empty())
    return refuse(why, true);
  if (args.help) {
    std::fputs(station::usage_text(), stdout);
    return 0;
  }
  if (args.version) {
    std::printf("tidewrite-station %s\n", kBspVersion);
    return 0;
  }
  // Summary mode returns before tidewrite is looked for, so it needs no tidewrite at all.
  if (!args.summary.empty()) return summary(args);

  std::string why;
  const char *path_env = std::getenv("PATH");
  const std::string tidewrite =
      station::find_tidewrite(args.tidewrite, station::self_exe_path(), path_env ? path_env : "", why);
  if (tidewrite.empty()) return refuse(why);

  std::vector<station::SlotRule> slots;
  if (!args.slots.empty()) {
    std::ifstream in(args.slots);
    if (!in) return refuse("cannot read the slots file " + args.slots);
    std::stringstream text;
    text << in.rdbuf();
    if (why = station::parse_slots(text.str(), slots); !why.empty()) return refuse(args.slots + ": " + why);
  }
  std::vector<station::Port> ports;
  // Only a fixed list is described up front; in watch mode ports appear while the station runs.
  if (!args.watch) {
    if (why = station::describe_ports(args.ports, station::kByIdDir, args.log_dir, ports); !why.empty())
      return refuse(why);
  }
  if (!args.report.empty()) {
    fs::path dir = fs::path(args.report).parent_path();
    // The report's folder is checked before anything runs, so a missing folder is refused with
    // status 2.
    if (!dir.empty() && !fs::is_directory(dir)) return refuse("no folder " + dir.string() + " for the report");
  }
  std::unique_ptr<station::RecordStore> store;
  // A PostgreSQL store is wrapped first in the spool and then in a queue; a SQLite store only in
  // the queue. Without --db there is no store and config.store is null.
  if (station::is_postgres_uri(args.db)) {
    if (why = station::refused_postgres_uri(args.db); !why.empty()) return refuse(why);
    // The line flashes whether or not the server answers: every attempt
    // goes through the spool, and the writer thread sends it.
    const std::string uri = args.db, spool = args.spool.empty() ? default_spool(args.log_dir) : args.spool;
    store = station::spooled_store(
        spool, [uri](std::string &failed) { return station::open_postgres_store(uri, failed); },
        [](const std::string &text) { station::write_all(2, "tidewrite-station: " + text + "\n"); }, why);
    if (!store) return refuse("cannot open the spool: " + why);
    store = station::queued_store(std::move(store));
  } else if (!args.db.empty()) {
    store = station::open_sqlite_store(args.db, why);
    if (!store) return refuse("cannot open the records: " + why);
    store = station::queued_store(std::move(store));
  }
  std::error_code ec;
  fs::create_directories(args.log_dir, ec);
  if (ec || !fs::is_directory(args.log_dir)) return refuse("cannot make the log folder " + args.log_dir);
  // The board's clients get descriptors of their own beyond the runs' share:
  // a crowd of connections must not leave a flash without its pipes.
  allow_descriptors((args.watch ? 256 : ports.size()) + (args.http_host.empty() ? 0 : 1400));
  std::unique_ptr<station::RecordStore> board_records;  // a reader of its own: WAL lets it read beside the writer
  std::unique_ptr<station::StatusServer> board;
  if (!args.http_host.empty()) {
    if (station::is_postgres_uri(args.db)) {
      // A server that is away must not stop the line: the board then only
      // lacks its rows of the records.
      board_records = station::open_postgres_store(args.db, why);
      if (!board_records)
        station::write_all(2, "tidewrite-station: the status board shows no records (" + why + ")\n");
    } else if (!args.db.empty()) {
      board_records = station::open_sqlite_store(args.db, why);
      if (!board_records) return refuse("cannot open the records for the status board: " + why);
    }
    board = std::make_unique<station::StatusServer>(args.station.empty() ? host_name() : args.station,
                                                    board_records.get());
    const int port = board->start(args.http_host, args.http_port, why);
    if (port < 0) return refuse(why);
    // An address containing ':' is an IPv6 literal and is put in brackets for the URL.
    const std::string host = args.http_host.find(':') == std::string::npos ? args.http_host : "[" + args.http_host + "]";
    station::write_all(2, "tidewrite-station: status board at http://" + host + ":" + std::to_string(port) + "/\n");
  }

  station::StationConfig config;
  config.tidewrite = tidewrite;
  config.tidewrite_args = args.tidewrite_args;
  config.jobs = args.jobs;
  config.retry = args.retry;
  config.live = stderr_is_terminal();
  // In watch mode every run reports its progress, for the slot's percentage.
  config.terminal = config.live || args.watch;
  config.watch = args.watch;
  config.watch_dir = args.watch_dir;
  config.count = args.count;
  config.slots = slots;
  // The log folder is made absolute from the current folder at start; if that fails, ec is set and
  // the path as given is normalized instead.
  config.log_dir = fs::absolute(args.log_dir, ec).lexically_normal().string();
  config.store = store.get();
  config.host = args.station.empty() ? host_name() : args.station;
  // The session is host, process id and start time in milliseconds, which tells apart successive
  // runs on one host.
  config.session = config.host + "-" + std::to_string(::getpid()) + "-" +
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      station::WallClock::now().time_since_epoch())
                                      .count());
  config.tool_version = tool_version(tidewrite);
  const auto sent = station::sent_files(args.tidewrite_args, tidewrite);
  station::DigestCache digest_cache;
  // The lambdas capture digest_cache, sent and board by reference; all of them live until main
  // returns, after run_station has finished.
  config.digests = [&] { return digest_cache.digests(sent); };
  if (board) {
    config.on_view = [&](const station::StationView &v) { board->publish(v); };
    config.on_event = [&](const station::SlotEvent &e) { board->note(e); };
  }

  station::StationResult result;
  try {
    // The plumbing gets the watch folder only in watch mode; otherwise it gets an empty string.
    station::PosixPlumbing plumbing(args.watch ? args.watch_dir : std::string(), station::kByIdDir);
    result = station::run_station(config, plumbing, ports);
  } catch (const std::exception &e) {
    station::write_all(2, std::string("tidewrite-station: ") + e.what() + "\n");
    return 1;
  }
  if (board) board->stop();

  char took[32];
  std::snprintf(took, sizeof took, " in %.1f s", result.seconds);
  std::string summary = "tidewrite-station: ";
  if (result.stop_signal != 0) summary += "stopped by " + station::signal_name(result.stop_signal) + "; ";
  int status = 0;
  if (args.watch) {
    const auto &c = result.counters;
    // In watch mode the status is 0 only when every board counted ended ok.
    status = c.ok == c.boards ? 0 : 1;
    summary += station::counters_text(c) + took;
  } else {
    const bool all_ok = std::all_of(result.ports.begin(), result.ports.end(),
                                    [](const station::PortStatus &p) { return p.state == station::State::ok; });
    status = all_ok ? 0 : 1;
    summary += std::to_string(ports.size()) + (ports.size() == 1 ? " port: " : " ports: ") +
               station::totals_text(result.ports) + took;
  }
  // Records that could not be written make the status 1 even when every board flashed.
  if (result.record_failures > 0) {
    summary += "; records not written (see above)";
    status = 1;
  }
  if (!args.report.empty()) {
    station::RunSummary run;
    run.tidewrite = tidewrite;
    run.tidewrite_args = args.tidewrite_args;
    run.start_wall = result.start_wall;
    run.end_wall = result.end_wall;
    run.seconds = result.seconds;
    run.stop_signal = result.stop_signal;
    // The report records the status before its own writing; a failed write still turns the final
    // status to 1.
    run.exit_status = status;
    run.tool_version = config.tool_version;
    // The digests are taken again at the end, so the report shows the files as they are now;
    // unchanged files reuse the cached hashes.
    run.files = digest_cache.digests(sent);
    if (auto failed = station::write_file_atomically(args.report, station::report_json(run, result.ports));
        !failed.empty()) {
      summary += "\ntidewrite-station: no report: " + failed;
      status = 1;
    } else {
      summary += "; report " + args.report;
    }
  }
  station::write_all(2, summary + "\n");
  // The summary is written first; with a stop signal, the station then ends by that signal instead
  // of returning status.
  if (result.stop_signal != 0) station::die_by_signal(result.stop_signal);
  return status;
}
