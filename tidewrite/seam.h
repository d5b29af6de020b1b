// Every effect a run has on the world outside the process, in one table: the
// port's transport and line requests, the pauses, the clock and the console.
// The program runs with the defaults. A test replaces what it needs for one
// scope (a recorded modem line, a pause that returns at once, a read that
// times out at once) and gets the table it had back when the scope ends.
#pragma once

#include <chrono>
#include <cstdint>

#include "tidewrite/serial_port.h"

struct serial_struct;

struct seam_t {
  // The transport the XMODEM sender is bound to: uart_write and uart_read.
  int (*write)(UARTHDL hdl, const void *data, int len);
  int (*read)(UARTHDL hdl, void *data, int len, int timeout);
  // DTR/RTS requests (TIOCMBIS, TIOCMBIC); a pseudo-terminal refuses them.
  int (*modem_request)(int fd, unsigned long request, int bits);
  // The driver's serial flags (TIOCGSERIAL, TIOCSSERIAL), for low-latency
  // mode; a pseudo-terminal has none.
  int (*serial_request)(int fd, unsigned long request, serial_struct *info);
  // Bytes still queued for the line (TIOCOUTQ), which a close lets go out;
  // a pseudo-terminal queues nothing.
  int (*output_queue)(int fd, int *queued);
  // The dialogue's fixed pauses (Sleep); the default ends early on a stop
  // signal.
  void (*sleep)(int ms);
  // The clock and the terminal check of the progress line.
  std::chrono::steady_clock::time_point (*now)();
  bool (*stderr_is_terminal)();
  // After each piece of the offline image reaches its file.
  void (*image_written)(int64_t done, int64_t total);
  // A write ends short once the line has taken no byte for this long (a
  // stuck flow control or a vanished adapter).
  int write_stall_ms;
  // Reads of a port end once the board has sent nothing for this long of
  // waiting in all; then the line is lost.
  int silence_limit_ms;
};

seam_t seam_defaults();
const seam_t &seam();
void seam_set(const seam_t &s);

// Sets a table for its lifetime, then puts back the one before it; scopes
// nest.
class seam_scope {
 public:
  explicit seam_scope(const seam_t &s) : before_(seam()) { seam_set(s); }
  ~seam_scope() { seam_set(before_); }
  seam_scope(const seam_scope &) = delete;
  seam_scope &operator=(const seam_scope &) = delete;

 private:
  seam_t before_;
};
