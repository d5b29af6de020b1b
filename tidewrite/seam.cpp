#include "tidewrite/seam.h"

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "tidewrite/stop_signal.h"

namespace {

int real_modem_request(int fd, unsigned long request, int bits) { return ioctl(fd, request, &bits); }

int real_serial_request(int fd, unsigned long request, serial_struct *info) { return ioctl(fd, request, info); }

int real_output_queue(int fd, int *queued) { return ioctl(fd, TIOCOUTQ, queued); }

// In pieces, so that a stop signal ends the pause within a fraction of a
// second even when it did not interrupt the sleep itself.
void real_sleep(int ms) {
  using std::chrono::steady_clock;
  const auto end = steady_clock::now() + std::chrono::milliseconds(ms);
  while (stop_signal_caught() == 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - steady_clock::now()).count();
    if (left <= 0) return;
    const long piece = std::min<long>(static_cast<long>(left), 200);
    timespec pause{piece / 1000, (piece % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
  }
}

std::chrono::steady_clock::time_point real_now() { return std::chrono::steady_clock::now(); }

bool real_stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

constexpr seam_t kDefaults{
      .write = uart_write,
      .read = uart_read,
      .modem_request = real_modem_request,
      .serial_request = real_serial_request,
      .output_queue = real_output_queue,
      .sleep = real_sleep,
      .now = real_now,
      .stderr_is_terminal = real_stderr_is_terminal,
      .image_written = nullptr,
      .write_stall_ms = 5000,
      .silence_limit_ms = 20000,
};

// Constant-initialised: a table of addresses, in place before any code runs.
seam_t g_seam = kDefaults;

}  // namespace

seam_t seam_defaults() { return kDefaults; }

const seam_t &seam() { return g_seam; }

void seam_set(const seam_t &s) { g_seam = s; }
