#include "tidewrite/nor/uart_boot.h"

#include <cstdio>
#include <optional>
#include <string>

#include "tidewrite/dialogue.h"
#include "tidewrite/failure_reason.h"
#include "tidewrite/files.h"
#include "tidewrite/operation.h"
#include "tidewrite/options.h"
#include "tidewrite/progress.h"
#include "tidewrite/serial_port.h"
#include "tidewrite/xmodem_r.h"

namespace {

constexpr size_t kLoaderPathLimit = 2048;
constexpr int kAfterResetPauseMs = 100;

int close_port(int rc) {
  uart_close(g_uart_hdl);
  g_uart_hdl = 0;
  return rc;
}

}  // namespace

int start_uart_boot_xmodem(UARTHDL hdl, int /*start*/) {
  uart_write(hdl, "uboot \n", 7);
  return 0;
}

int uboot_flashloader(const char *loader_name) {
  if (open_operation_port("Uart boot") < 0) return -1;

  if (handshake(g_uart_hdl) < 0) return close_port(-2);

  // The current directory wins over the copies shipped with the program.
  const std::optional<std::string> loader_path = find_data_file(loader_name, kLoaderPathLimit);
  if (!loader_path) {
    note_failure("%s is in none of the places searched: %s", loader_name,
                 data_file_places(kLoaderPathLimit).c_str());
    std::printf("flash loader not found\n\r");
    return close_port(-9);
  }

  // Read once and sent from this buffer; the options record keeps naming the
  // firmware of the operation that follows.
  int fw_len = 0;
  const auto fw = read_fw_file(loader_path->c_str(), &fw_len);
  if (!fw) {
    std::printf("fw_buf is NULL, goto exit !!!\n\r");
    return close_port(-3);
  }

  xmodem_bind(g_uart_hdl);
  start_uart_boot_xmodem(g_uart_hdl, 0);
  bool acknowledged = false;
  {
    ProgressStep progress("flash loader", "bytes", static_cast<int64_t>(fw->size()));
    // A failed transfer shows as the missing "OK" that follows.
    const int tx = xmodem_tx(fw->data(), static_cast<int>(fw->size()), true, 1, 0);
    if (tx < 0) note_failure("%s", xmodem_failure_text(tx).c_str());
    acknowledged = recv_response(g_uart_hdl) == 0;
  }
  if (!acknowledged) {
    std::printf("uboot fail\n\r");
    return close_port(-4);
  }

  reset_device(g_uart_hdl);
  Sleep(kAfterResetPauseMs);
  return close_port(0);
}
