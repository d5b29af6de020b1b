// NAND page reads (2,052 bytes each) from an emulated board paced at
// 1,500,000 baud with a 1 ms turnaround, in this process: wall time per page
// against its wire time, and what the reading thread spends on them (CPU time
// and the waits it blocked in, each a wake-up). A quick view of the read
// path that the whole-program NAND write (nand_write_bench b) spends most of
// its host time in.
// Usage: page_read_bench [PAGES] (default 1000).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "boardsim/board.h"
#include "tidewrite/dialogue.h"
#include "tidewrite/nand/nand_commands.h"
#include "tidewrite/nand/nand_layout.h"
#include "tidewrite/options.h"
#include "tidewrite/serial_port.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBaud = 1500000;
constexpr double kTurnaroundS = 0.001;

struct ThreadUse {
  double cpu_s;
  long waits;
};

// The calling thread only: the emulated board runs on its own thread.
ThreadUse thread_use() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  auto secs = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {secs(ru.ru_utime) + secs(ru.ru_stime), ru.ru_nvcsw};
}

}  // namespace

int main(int argc, char **argv) {
  const int pages = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (pages <= 0) return 2;
  boardsim::BoardConfig cfg;
  cfg.flash = boardsim::FlashKind::nand;
  cfg.complete_store_on_stop = false;
  cfg.paced = true;
  cfg.turnaround_ms = static_cast<int>(kTurnaroundS * 1000);
  boardsim::PtyBoard board(cfg);
  reset_option_globals();
  g_cmd_option.baud_rate = kBaud;
  const UARTHDL hdl = uart_open(board.slave_path().c_str());
  if (hdl <= 0 || handshake(hdl) != 0) {
    std::fprintf(stderr, "no session with the emulated board\n");
    return 1;
  }

  std::vector<uint8_t> page(page_raw_size);
  const ThreadUse before = thread_use();
  const auto t0 = Clock::now();
  int failures = 0;
  for (int i = 0; i < pages; ++i) failures += nand_read_page(hdl, page.data(), 64 * 24 + i % 64) != page_xfer_size;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const ThreadUse after = thread_use();
  uart_close(hdl);

  char cmd[64];
  const int cmd_len = std::snprintf(cmd, sizeof cmd, "snr 0x%x 0 %d 0\n", 64 * 24, page_xfer_size);
  const double wire = (cmd_len + page_xfer_size) * 10.0 / kBaud + kTurnaroundS;
  const double per_page = wall / pages;
  std::printf("%d page reads at %d baud: %.3f ms per page, wire time and turnaround %.3f ms (%+.1f %%)\n", pages,
              kBaud, per_page * 1e3, wire * 1e3, (per_page / wire - 1) * 100);
  std::printf("reading thread: %.1f us CPU and %.1f waits per page, %.2f %% of the wall time\n",
              (after.cpu_s - before.cpu_s) / pages * 1e6, double(after.waits - before.waits) / pages,
              (after.cpu_s - before.cpu_s) / wall * 100);
  if (failures != 0) std::fprintf(stderr, "%d page reads came back short\n", failures);
  return failures == 0 ? 0 : 1;
}
