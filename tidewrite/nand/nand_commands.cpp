#include "tidewrite/nand/nand_commands.h"

#include <array>
#include <chrono>
#include <string>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tidewrite/failure_reason.h"
#include "tidewrite/nand/nand_layout.h"
#include "tidewrite/options.h"
#include "tidewrite/progress.h"
#include "tidewrite/seam.h"
#include "tidewrite/xmodem_r.h"

namespace {

nand_tally_t g_tally;

// The refusals since the board last took a transfer or answered an erase.
struct refusal_streak {
  int count = 0;
  std::chrono::steady_clock::time_point since{};
  std::string last_why;
};
refusal_streak g_streak;

// Every command fits the 64-byte buffer and goes out in one write.
[[gnu::format(printf, 2, 3)]] void send_command(UARTHDL hdl, const char *fmt, ...) {
  char cmd[64];
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(cmd, sizeof cmd, fmt, ap);
  va_end(ap);
  uart_write(hdl, cmd, n);
}

// The bytes of the two-byte reply that came (0 when none did).
int read_reply(UARTHDL hdl, uint8_t (&reply)[2], int timeout) {
  reply[0] = reply[1] = 0;
  const int n = uart_read(hdl, reply, 2, timeout);
  return n > 0 ? n : 0;
}

bool reply_ok(UARTHDL hdl, int timeout) {
  uint8_t reply[2];
  read_reply(hdl, reply, timeout);
  return reply[0] == 'O' && reply[1] == 'K';
}

// Why the board did not take the last write_raw's transfer; empty when it
// did (the end acknowledged), whatever came after it in place of "OK".
std::string g_refusal_why;

int write_raw(UARTHDL hdl, const uint8_t *data, unsigned raw_offset, int len, int reply_timeout) {
  send_command(hdl, "sfwd 0 0 0x%x\n", raw_offset);
  const int tx_ret = xmodem_tx(data, len, true, xmodem_nk, 1);
  g_refusal_why.clear();
  if (tx_ret < 0) {
    g_refusal_why = xmodem_failure_text(tx_ret);
    if (g_refusal_why.empty()) g_refusal_why = "the transfer failed (" + std::to_string(tx_ret) + ")";
  }
  if (reply_ok(hdl, reply_timeout) && tx_ret >= 0) return 0;
  printf("sfwd fail,tx_ret = %d \n\r", tx_ret);
  return -1;
}

void accepted() { g_streak.count = 0; }

// One more refusal; true once the streak means the link is lost (the cause
// then recorded).
bool refused(std::chrono::steady_clock::time_point attempt_start, const std::string &why) {
  const auto now = seam().now();
  if (g_streak.count == 0) g_streak.since = attempt_start;
  ++g_streak.count;
  g_streak.last_why = why;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - g_streak.since).count();
  if (g_streak.count < nand_refusals_max && ms + ms / g_streak.count <= nand_refusal_budget_ms) return false;
  note_failure(
      "the board refused %d transfers or erases in a row over %.1f s (last: %s): the link is lost, not the "
      "flash, so no block was passed over or marked for it (is the NAND flash loader running? reset the "
      "board into download mode and run again)",
      g_streak.count, static_cast<double>(ms) / 1000.0, why.c_str());
  g_streak.count = 0;
  return true;
}

// One write until the board takes the transfer, or the link counts as lost.
// A transfer taken without its "OK" goes on to the read-back, which says
// whether the data are on the flash.
template <class Write>
nand_status put(UARTHDL hdl, Write write) {
  for (;;) {
    if (uart_link_lost(hdl)) return nand_status::link_lost;
    const auto start = seam().now();
    if (write() == 0 || (g_refusal_why.empty() && !uart_link_lost(hdl))) {
      accepted();
      return nand_status::ok;
    }
    // A line that failed under the transfer has its own cause recorded.
    if (uart_link_lost(hdl) || refused(start, g_refusal_why)) return nand_status::link_lost;
  }
}

}  // namespace

int nand_get_flash_chipID(UARTHDL hdl, uint8_t *data) {
  uart_write(hdl, "snb 0x10\n", 9);
  return uart_read(hdl, data, 3, 2000);
}

int nand_read_page(UARTHDL hdl, uint8_t *data, int page_address) {
  send_command(hdl, "snr 0x%x 0 %d 0\n", static_cast<unsigned>(page_address), page_xfer_size);
  int count = 0;
  while (count < page_xfer_size) {
    const int n = uart_read(hdl, data + count, page_xfer_size - count, 3000);
    // Nothing within a read's time-out means the board has gone quiet: report
    // the short count rather than wait on. A lost line has had its cause
    // recorded already (hang-up, stall, silence, a stop signal).
    if (n <= 0) {
      if (!uart_link_lost(hdl)) {
        progress_break();  // the dump's line may be drawn
        fprintf(stderr, "nand_read_page: page %d: %d of %d bytes arrived, the board stopped answering\n",
                page_address, count, page_xfer_size);
      }
      break;
    }
    count += n;
  }
  return count;
}

int nand_write_page(UARTHDL hdl, const uint8_t *data, int page_address) {
  return write_raw(hdl, data, static_cast<unsigned>(page_address) * page_raw_size, page_xfer_size, 2000);
}

int nand_write_block(UARTHDL hdl, const uint8_t *data, int block_address) {
  const int r = write_raw(hdl, data, static_cast<unsigned>(block_address) * block_raw_size, block_raw_size,
                          1000);
  progress_add(1);  // the NAND write counts blocks sent, whatever their fate
  return r;
}

nand_status nand_put_page(UARTHDL hdl, const uint8_t *data, int page_address) {
  return put(hdl, [&] { return nand_write_page(hdl, data, page_address); });
}

nand_status nand_put_block(UARTHDL hdl, const uint8_t *data, int block_address) {
  return put(hdl, [&] { return nand_write_block(hdl, data, block_address); });
}

nand_status nand_erase_checked(UARTHDL hdl, int block) {
  for (;;) {
    if (uart_link_lost(hdl)) return nand_status::link_lost;
    const auto start = seam().now();
    send_command(hdl, "sne 0x%x 0x%x\n", static_cast<unsigned>(block) * block_raw_size,
                 static_cast<unsigned>(block_raw_size));
    uint8_t reply[2];
    const int n = read_reply(hdl, reply, 1000);
    if (n == 2 && reply[0] == 'O' && reply[1] == 'K') {
      accepted();
      return nand_status::ok;
    }
    printf("sne fail,block_address=0x%x\n\r", static_cast<unsigned>(block));
    if (uart_link_lost(hdl)) return nand_status::link_lost;
    if (n > 0) {
      // An answer, if not "OK": the board's verdict on this block.
      accepted();
      return nand_status::differs;
    }
    if (refused(start, "no answer to an erase")) return nand_status::link_lost;
  }
}

void nand_run_begin() {
  g_streak = refusal_streak{};
  g_tally = nand_tally_t{};
}

nand_tally_t &nand_tally() { return g_tally; }

void nand_tally_passed_over(int block, const uint8_t *data_r) {
  if (data_r[page_size + spare_bad_marker] != 0xFF) g_tally.factory_marked.insert(block);
  else g_tally.passed_over.insert(block);
}

void nand_print_tally(const char *flow) {
  fflush(stdout);
  std::string factory;
  if (!g_tally.factory_marked.empty()) {
    factory = " (and " + std::to_string(g_tally.factory_marked.size()) + " factory-marked passed over)";
  }
  fprintf(stderr, "%s: %d blocks written, %zu passed over, %zu marked bad%s\n", flow, g_tally.written,
          g_tally.passed_over.size(), g_tally.marked_bad.size(), factory.c_str());
}

int nand_erase_block(UARTHDL hdl, int block_address) {
  send_command(hdl, "sne 0x%x 0x%x\n", static_cast<unsigned>(block_address) * block_raw_size,
               static_cast<unsigned>(block_raw_size));
  if (reply_ok(hdl, 1000)) return 0;
  printf("sne fail,block_address=0x%x\n\r", static_cast<unsigned>(block_address));
  return -1;
}

nand_status nand_verify_page(UARTHDL hdl, const uint8_t *written, int page_address, uint8_t *data_r) {
  if (nand_read_page(hdl, data_r, page_address) < page_xfer_size) return nand_status::link_lost;
  return memcmp(written, data_r, page_xfer_size) == 0 ? nand_status::ok : nand_status::differs;
}

nand_status nand_verify_block(UARTHDL hdl, const uint8_t *block, int block_address, uint8_t *data_r) {
  for (int j = 0; j < page_per_block_nmb; ++j) {
    const nand_status c = nand_verify_page(hdl, block + j * page_raw_size,
                                           block_address * page_per_block_nmb + j, data_r);
    if (c != nand_status::ok) return c;
  }
  return nand_status::ok;
}

nand_status nand_mark_bad_block(UARTHDL hdl, int block, uint8_t *data_r) {
  // A block that came marked from the factory is told apart in the summary.
  const bool marked_before = data_r[page_size + spare_bad_marker] != 0xFF;
  // An erase the board refuses with "ER" still leaves the marker to write.
  if (nand_erase_checked(hdl, block) == nand_status::link_lost) return nand_status::link_lost;
  data_r[page_size + spare_bad_marker] = bad_block_mark;
  if (nand_put_page(hdl, data_r, block * page_per_block_nmb) == nand_status::link_lost) return nand_status::link_lost;
  (marked_before ? g_tally.factory_marked : g_tally.marked_bad).insert(block);
  return nand_status::ok;
}

nand_status nand_write_copies(UARTHDL hdl, const uint8_t *page, int first, int count, const char *fn_name) {
  std::array<uint8_t, page_raw_size> data_r;
  data_r.fill(0xFF);
  bool one_passed = false;
  for (int t = 0; t < count; ++t) {
    const int page_address = (first + t) * page_per_block_nmb;
    if (nand_put_page(hdl, page, page_address) == nand_status::link_lost) return nand_status::link_lost;
    const nand_status c = nand_verify_page(hdl, page, page_address, data_r.data());
    if (c == nand_status::link_lost) return c;
    if (c == nand_status::ok) {
      if (one_passed) return nand_status::ok;
      one_passed = true;
    } else {
      printf("%s, block %d write fail! \n\r", fn_name, t);
      if (nand_mark_bad_block(hdl, first + t, data_r.data()) == nand_status::link_lost) return nand_status::link_lost;
    }
  }
  return one_passed ? nand_status::ok : nand_status::table_not_stored;
}
