/*
 * Talks to the board over the serial line to reach its downloader and to close a session. Reset
 * sequences drive RTS and DTR through fixed, timed steps, and a sequence counts as successful when
 * a banner containing "Test Mode" or "Download Image" arrives. handshake then returns to 115200
 * baud and, depending on g_cmd_option.enter_download, either pings a lira board and switches it to
 * the configured rate with "ucfg", or wakes a q5 boot ROM, restarting a running application into
 * it when a shell prompt answers. recv_response judges the board's two-byte verdict after a
 * transfer. Failures record a reason through note_failure, where the first recorded cause stands.
 */
#include "tidewrite/dialogue.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "tidewrite/failure_reason.h"
#include "tidewrite/options.h"

namespace {

constexpr int kBaseRate = 115200;
constexpr int kReplyTimeoutMs = 1000;
constexpr int kBannerTimeoutMs = 2000;
constexpr int kBannerMax = 1024;

// These are the levels passed to uart_set_rts and uart_set_dtr.
constexpr int kRelease = 1;
constexpr int kAssert = 0;

// Drops both queued output and unread input, so stale bytes cannot be taken for a reply.
void flush_both(UARTHDL hdl) {
  uart_flush_tx(hdl);
  uart_flush_rx(hdl);
}

void send(UARTHDL hdl, std::string_view text) {
  uart_write(hdl, text.data(), static_cast<int>(text.size()));
}

// The bytes one read delivered, searched as bytes (a NUL does not end them).
bool contains(const char *buf, int n, std::string_view token) {
  // uart_read gives 0 or a negative count on a timeout or failure, which counts as no match.
  if (n <= 0) return false;
  return std::string_view(buf, static_cast<size_t>(n)).find(token) != std::string_view::npos;
}

int read_banner(UARTHDL hdl) {
  // The buffer is zeroed, and only the n bytes actually read are searched.
  char banner[kBannerMax] = {};
  int n = uart_read(hdl, banner, kBannerMax, kBannerTimeoutMs);
  return contains(banner, n, "Test Mode") || contains(banner, n, "Download Image") ? 0 : -1;
}

// Writes "ping\n" and judges the four-byte echo; *n gets the count received.
bool ping_once(UARTHDL hdl, char (&reply)[5], int *n) {
  // reply holds 4 bytes plus a NUL, so printing it after a short read stays inside the buffer.
  std::memset(reply, 0, sizeof reply);
  send(hdl, "ping\n");
  *n = uart_read(hdl, reply, 4, kReplyTimeoutMs);
  return *n == 4 && std::memcmp(reply, "ping", 4) == 0;
}

// Clamps a failed or empty read to 0, so the value can serve as a %.*s precision.
int received_len(int n) { return n > 0 ? n : 0; }

const char *port_name() { return g_cmd_option.port != nullptr ? g_cmd_option.port : "the port given"; }

int handshake_lira(UARTHDL hdl) {
  uart_flush_rx(hdl);
  char reply[5];
  int n = 0;
  // There are two tries; the " rightly" wording in the message marks that something came back, but
  // not the echo.
  if (!ping_once(hdl, reply, &n)) {
    std::printf("ping fail %.*s\n\r", received_len(n), reply);
    if (!ping_once(hdl, reply, &n)) {
      std::printf("ping retry fail %.*s\n\r", received_len(n), reply);
      note_failure("the board did not answer \"ping\"%s: is it in download mode (reset with the boot button "
                   "held), powered and on %s? a q5 board needs -d q5, a liramini -d lrm",
                   n > 0 ? " rightly" : "", port_name());
      return -1;
    }
  }

  uart_flush_rx(hdl);
  char cmd[64];
  // Asks the board to switch to the configured rate; snprintf returns the command length, which is
  // well within 64 bytes for an int.
  int len = std::snprintf(cmd, sizeof cmd, "ucfg %d 0 0\n", g_cmd_option.baud_rate);
  uart_write(hdl, cmd, len);
  // The board switches as soon as it has taken the command; its "OK" comes
  // at the new rate, so the host must switch before it arrives.
  Sleep(100);
  if (uart_set_baudrate(hdl, g_cmd_option.baud_rate) != 0) return -1;
  char ok[2] = {};
  n = uart_read(hdl, ok, 2, kReplyTimeoutMs);
  if (n == 2 && std::memcmp(ok, "OK", 2) == 0) return 0;
  std::printf("ucfg fail\n\r");
  note_failure("the board did not confirm the switch to %d baud with \"OK\" (a USB adapter that cannot take "
               "this rate? try a lower -b)",
               g_cmd_option.baud_rate);
  return -1;
}

// Only the first 8 characters are sent, without the CR LF.
constexpr std::string_view kWakeWord = std::string_view("Vtl4420K\r\n").substr(0, 8);
constexpr std::string_view kRomPrompt = "$4420k>";

bool q5_wake(UARTHDL hdl) {
  send(hdl, kWakeWord);
  char reply[9] = {};
  // Reads up to 9 bytes, enough for the 7-character prompt plus two more.
  int n = uart_read(hdl, reply, sizeof reply, kReplyTimeoutMs);
  return contains(reply, n, kRomPrompt);
}

int handshake_q5(UARTHDL hdl) {
  flush_both(hdl);
  if (q5_wake(hdl)) {
    std::printf("download mode ok\n\r");
    return 0;
  }
  send(hdl, "\r\n");
  // A shell prompt is recognised by a '#' anywhere in the first 127 bytes read.
  char prompt[127] = {};
  int n = uart_read(hdl, prompt, sizeof prompt, kReplyTimeoutMs);
  if (!contains(prompt, n, "#")) {
    std::printf("download mode fail\n\r");
    note_failure("the q5 board answered neither its boot ROM's wake word nor a shell prompt: is it powered and on "
                 "%s? (-d q5 is for q5 boards only)",
                 port_name());
    return -1;
  }
  // A running application answered: ask it to restart into the ROM.
  send(hdl, std::string_view("ATXX\r\n").substr(0, 5));
  // Gives the application a second to restart before the flush and the second wake.
  Sleep(1000);
  flush_both(hdl);
  if (q5_wake(hdl)) {
    std::printf("download mode ok\n\r");
    return 0;
  }
  std::printf("download mode fail\n\r");
  note_failure("the q5 board's application did not restart into the boot ROM: power-cycle the board and retry");
  return -1;
}

}  // namespace

int uart_setup(UARTHDL hdl) {
  // Any rate left by an earlier handshake is undone, so the board is spoken to at 115200 first.
  if (uart_set_baudrate(hdl, kBaseRate) != 0) return -1;
  Sleep(100);
  flush_both(hdl);
  return 0;
}

// Drives a timed sequence of RTS and DTR levels. The flush before the last toggles drops bytes
// from earlier steps, so the banner read sees only what came after. Returns 0 when the banner
// appeared and -1 otherwise.
int hw_enter_download_mode(UARTHDL hdl) {
  uart_set_rts(hdl, kRelease);
  Sleep(50);
  uart_set_dtr(hdl, kAssert);
  Sleep(10);
  uart_set_rts(hdl, kRelease);
  Sleep(50);
  flush_both(hdl);
  uart_set_dtr(hdl, kRelease);
  Sleep(10);
  uart_set_rts(hdl, kAssert);
  Sleep(50);
  uart_set_rts(hdl, kRelease);
  Sleep(10);
  uart_set_dtr(hdl, kAssert);
  // The banner is read straight after the final DTR change, waiting up to 2000 ms.
  int seen = read_banner(hdl);
  Sleep(50);
  flush_both(hdl);
  Sleep(100);
  return seen;
}

// A shorter sequence: both lines change together twice, 50 ms apart, followed by the same banner
// check.
int hw_enter_download_mode_mini(UARTHDL hdl) {
  uart_set_dtr(hdl, kRelease);
  uart_set_rts(hdl, kAssert);
  Sleep(50);
  uart_set_dtr(hdl, kAssert);
  uart_set_rts(hdl, kRelease);
  Sleep(50);
  int seen = read_banner(hdl);
  Sleep(50);
  flush_both(hdl);
  Sleep(50);
  return seen;
}

int reset_to_download_mode(UARTHDL hdl) {
  // lrm boards get only the short sequence. Other boards try the long one and fall back to the
  // short one when no banner came. The banner results choose the path, but 0 is returned either
  // way.
  if (g_cmd_option.enter_download == chip_lrm) {
    hw_enter_download_mode_mini(hdl);
  } else if (hw_enter_download_mode(hdl) != 0) {
    hw_enter_download_mode_mini(hdl);
  }
  return 0;
}

int handshake(UARTHDL hdl) {
  // Every handshake starts from 115200 on a flushed line, whatever rate was in use before.
  if (uart_set_baudrate(hdl, kBaseRate) != 0) return -1;
  Sleep(100);
  flush_both(hdl);
  return g_cmd_option.enter_download == chip_q5 ? handshake_q5(hdl) : handshake_lira(hdl);
}

int recv_response(UARTHDL hdl) {
  char ok[2] = {};
  int n = uart_read(hdl, ok, 2, kReplyTimeoutMs);
  if (n == 2 && std::memcmp(ok, "OK", 2) == 0) return 0;
  // n <= 0 covers both a timeout and a failed read.
  if (n <= 0) {
    note_failure("no \"OK\" came from the board within %d ms after the transfer", kReplyTimeoutMs);
  } else if (n == 2 && std::memcmp(ok, "ER", 2) == 0) {
    note_failure("the board answered \"ER\" instead of \"OK\": it refused the data (does the image run past the "
                 "end of the flash?)");
  } else {
    // printable keeps the board's bytes readable inside the quotes.
    note_failure("the board answered \"%s\" instead of \"OK\" after the transfer", printable(ok, n).c_str());
  }
  return -1;
}

void reset_device(UARTHDL hdl) {
  // Non-q5 boards get "disc\n" at whatever rate is in use. A q5 board is spoken to at 115200, so
  // the rate is set back and the line flushed before its command.
  if (g_cmd_option.enter_download != chip_q5) {
    send(hdl, "disc\n");
    return;
  }
  uart_set_baudrate(hdl, kBaseRate);
  flush_both(hdl);
  send(hdl, "WDTRST\r\n");
}

// Both lines are released, RTS is asserted for 50 ms, then both are released again.
void hw_reset_device(UARTHDL hdl) {
  uart_set_dtr(hdl, kRelease);
  uart_set_rts(hdl, kRelease);
  Sleep(50);
  uart_set_dtr(hdl, kRelease);
  uart_set_rts(hdl, kAssert);
  Sleep(50);
  uart_set_dtr(hdl, kRelease);
  uart_set_rts(hdl, kRelease);
}

// Printable ASCII passes through, except '"' and '\', which are written as \xNN like every other
// byte so the result can sit inside quotes; for example, the two bytes O and newline become O\x0a.
std::string printable(const char *bytes, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}
