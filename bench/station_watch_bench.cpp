// tidewrite-station --watch on a line that never stops: BOARDS emulated
// boards plugged into SLOTS sockets (links in a folder standing for
// /dev/serial/by-path), each socket refilled after a random pause once its
// board's record is finished. Reports the plug-ins the station missed
// (target 0), its own CPU while it watches an idle folder and while the
// sockets are full of runs (target <= 2 % of a core each), and the time from
// a plug-in to tidewrite's start (target <= 100 ms).
// Boards: paced at 1.5 Mbaud with 1 ms turnaround, served from this process.
// The station draws its live table on a pseudo-terminal. A small image
// turns boards over far faster than a line does (the station's cost per
// board dominates); a large one keeps every socket busy (its cost per run).
// Usage: station_watch_bench [BOARDS [SLOTS [MEAN_PAUSE_MS [IDLE_S [IMAGE_KIB]]]]]
//        (default 1000 64 300 5 32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "boardsim/board.h"
#include "station/summary.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;


// User and system CPU seconds of a running process.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (all.empty()) return -1;
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  if (f.size() < 13) return -1;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Row {
  std::string port, started, ended, result;
};

std::vector<Row> read_rows(sqlite3 *db) {
  std::vector<Row> rows;
  sqlite3_stmt *s = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT port, started, ended, result FROM attempts ORDER BY started", -1, &s,
                         nullptr) != SQLITE_OK)
    return rows;
  while (sqlite3_step(s) == SQLITE_ROW) {
    auto text = [&](int i) {
      const unsigned char *t = sqlite3_column_text(s, i);
      return t ? std::string(reinterpret_cast<const char *>(t)) : std::string();
    };
    rows.push_back({text(0), text(1), text(2), text(3)});
  }
  sqlite3_finalize(s);
  return rows;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char **argv) {
  const int boards = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int slots = argc > 2 ? std::atoi(argv[2]) : 64;
  const int mean_pause_ms = argc > 3 ? std::atoi(argv[3]) : 300;
  const int idle_s = argc > 4 ? std::atoi(argv[4]) : 5;
  const int image_kib = argc > 5 ? std::atoi(argv[5]) : 32;
  const size_t kImageSize = static_cast<size_t>(image_kib) * 1024;
  if (boards < 1 || slots < 1 || mean_pause_ms < 0 || idle_s < 1 || image_kib < 1 || image_kib > 1024) {
    std::fprintf(stderr, "usage: station_watch_bench [BOARDS [SLOTS [MEAN_PAUSE_MS [IDLE_S [IMAGE_KIB]]]]]\n");
    return 2;
  }
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  const fs::path dir = fs::temp_directory_path() / ("station_watch_bench." + std::to_string(getpid()));
  const fs::path by_path = dir / "by-path", db_path = dir / "line.db";
  fs::create_directories(by_path);
  std::vector<uint8_t> image(kImageSize);
  std::mt19937 gen(11);
  for (auto &b : image) b = static_cast<uint8_t>(gen());
  std::ofstream(dir / "image.bin", std::ios::binary)
      .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));

  // The station's table goes to a terminal of 200 x 80, read and dropped here.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  grantpt(master);
  unlockpt(master);
  const std::string slave_name = ptsname(master);
  int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
  winsize ws{};
  ws.ws_col = 200;
  ws.ws_row = 80;
  ioctl(master, TIOCSWINSZ, &ws);
  std::atomic<bool> draining{true};
  std::thread drain([&] {
    char buf[65536];
    while (draining) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 100) > 0 && read(master, buf, sizeof buf) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  std::vector<std::string> words = {TIDEWRITE_STATION_BIN, "--watch", by_path.string(), "--db", db_path.string(),
                                    "--count", std::to_string(boards), "--log-dir", (dir / "logs").string(),
                                    "--tidewrite", TIDEWRITE_BIN, "--", "-f", (dir / "image.bin").string(), "-b",
                                    "1500000", "-x", "32"};
  std::vector<char *> args;
  for (auto &w : words) args.push_back(w.data());
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(slave, 2);
    setenv("TERM", "xterm", 1);
    execv(args[0], args.data());
    _exit(127);
  }
  std::printf("%d boards over %d slots, pauses of %d ms on average, %zu KiB image, paced 1.5 Mbaud, %u cores\n",
              boards, slots, mean_pause_ms, kImageSize / 1024, std::thread::hardware_concurrency());

  // Idle: the folder watched, nothing plugged in.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // its start-up is not idling
  const double idle_cpu0 = cpu_seconds(pid);
  const auto idle_t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_s));
  const double idle_cpu = cpu_seconds(pid) - idle_cpu0;
  const double idle_wall = std::chrono::duration<double>(Clock::now() - idle_t0).count();
  std::printf("idle watching:    station CPU %.3f s over %.1f s = %.2f %% of a core\n", idle_cpu, idle_wall,
              100 * idle_cpu / idle_wall);
  std::fflush(stdout);

  sqlite3 *db = nullptr;
  while (!fs::exists(db_path)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_busy_timeout(db, 2000);

  struct Socket {
    std::unique_ptr<boardsim::PtyBoard> board;
    int finished_seen = 0;  // records of this socket finished so far
    Clock::time_point plug_at{};
    std::string link;
  };
  std::vector<Socket> sockets(slots);
  std::map<std::string, std::vector<double>> plug_times;  // link -> plug-in times (epoch seconds)
  std::exponential_distribution<double> pause(mean_pause_ms > 0 ? 1000.0 / mean_pause_ms : 1e9);
  auto schedule = [&](Socket &s) {
    s.plug_at = Clock::now() + std::chrono::microseconds(static_cast<long long>(pause(gen) * 1e6));
  };
  for (int i = 0; i < slots; ++i) {
    sockets[i].link = (by_path / ("pci-0000:00:14.0-usb-0:" + std::to_string(i / 8 + 1) + "." +
                                  std::to_string(i % 8 + 1) + ":1.0-port0"))
                          .string();
    schedule(sockets[i]);
  }
  int plugged = 0, flashes_ok = 0, flashes_checked = 0;
  const double busy_cpu0 = cpu_seconds(pid);
  const auto busy_t0 = Clock::now();
  // CPU samples while every socket holds a running board.
  double full_cpu = 0, full_wall = 0, last_cpu = busy_cpu0;
  auto last_sample = Clock::now();
  int status = -1;
  for (;;) {
    const auto now = Clock::now();
    for (auto &s : sockets) {
      if (!s.board && plugged < boards && now >= s.plug_at) {
        boardsim::BoardConfig cfg;
        cfg.nor_size = 1024 * 1024;
        cfg.complete_store_on_stop = false;
        cfg.paced = true;
        cfg.turnaround_ms = 1;
        s.board = std::make_unique<boardsim::PtyBoard>(cfg);
        fs::create_symlink(s.board->slave_path(), s.link);
        plug_times[s.link].push_back(std::chrono::duration<double>(Wall::now().time_since_epoch()).count());
        ++plugged;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto rows = read_rows(db);
    std::map<std::string, int> finished;
    int running = 0;
    for (const auto &r : rows) {
      if (!r.ended.empty()) ++finished[r.port];
      else ++running;
    }
    for (auto &s : sockets) {
      if (!s.board || finished[s.link] <= s.finished_seen) continue;
      ++s.finished_seen;
      ++flashes_checked;
      flashes_ok += s.board->read_flash(0, image.size()) == image ? 1 : 0;
      fs::remove(s.link);
      s.board.reset();
      schedule(s);
    }
    if (const auto t = Clock::now(); t - last_sample >= std::chrono::milliseconds(500)) {
      const double cpu = cpu_seconds(pid);
      if (running >= slots * 9 / 10) {
        full_cpu += cpu - last_cpu;
        full_wall += std::chrono::duration<double>(t - last_sample).count();
      }
      last_cpu = cpu;
      last_sample = t;
    }
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (Clock::now() - busy_t0 > std::chrono::minutes(30)) {
      kill(pid, SIGTERM);
      waitpid(pid, &st, 0);
      std::printf("gave up after 30 minutes\n");
      break;
    }
  }
  const double busy_wall = std::chrono::duration<double>(Clock::now() - busy_t0).count();
  const double busy_cpu = last_cpu - busy_cpu0;

  // Plug-in to start: the n-th record of a socket belongs to its n-th plug-in.
  const auto rows = read_rows(db);
  std::map<std::string, std::vector<double>> starts;
  int ok = 0;
  for (const auto &r : rows) {
    starts[r.port].push_back(station::epoch_seconds(r.started));
    ok += r.result == "ok" ? 1 : 0;
  }
  std::vector<double> latency_ms;
  int missed = 0;
  for (const auto &[link, plugs] : plug_times) {
    const auto &s = starts[link];
    for (size_t i = 0; i < plugs.size(); ++i) {
      if (i >= s.size()) {
        ++missed;
        continue;
      }
      latency_ms.push_back(1000 * (s[i] - plugs[i]));
    }
  }
  std::printf("busy:             %d plugged, %zu records (%d ok), %d/%d flashes hold the image, station status %d, "
              "%.1f s\n",
              plugged, rows.size(), ok, flashes_ok, flashes_checked, status, busy_wall);
  std::printf("missed plug-ins:  %d\n", missed);
  std::printf("station CPU:      %.2f %% of a core over the whole run; %.2f %% over %.1f s with >= 90 %% of the "
              "sockets running\n",
              100 * busy_cpu / busy_wall, full_wall > 0 ? 100 * full_cpu / full_wall : 0.0, full_wall);
  std::printf("plug to start:    median %.1f ms, 99th %.1f ms, max %.1f ms (record times have 1 ms steps)\n",
              percentile(latency_ms, 0.5), percentile(latency_ms, 0.99), percentile(latency_ms, 1.0));
  sqlite3_close(db);
  draining = false;
  drain.join();
  close(slave);
  close(master);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
