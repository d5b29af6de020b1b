/*
 * Opens the options' serial port into g_uart_hdl for a named operation, records that name in
 * operation, and forms the connecting note shown first.
 */
#include "tidewrite/operation.h"

#include <cstdio>

#include "tidewrite/options.h"
#include "tidewrite/progress.h"
#include "tidewrite/serial_port.h"

const char *operation = "nop";

int open_operation_port(const char *name) {
  const char *port = g_cmd_option.port;
  progress_note(connecting_text(port));
  g_uart_hdl = uart_open(port);
  if (g_uart_hdl == 0) {
    std::printf("uart %s open fail\n\r", port != nullptr ? port : "(null)");
    return -1;
  }
  // Set only after a successful open; a failed open leaves the previous name in place.
  operation = name;
  return 0;
}

std::string connecting_text(const char *port) {
  return std::string("connecting to ") + (port != nullptr ? port : "(null)") + " at 115200 baud";
}
