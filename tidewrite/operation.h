// What every operation that talks to the board shares: the name printed in
// its outcome line, and the port it opens, stores in g_uart_hdl and leaves
// open for the main flow to reset and tidy up.
#pragma once

#include <string>

extern const char *operation;  // names the running operation in the outcome line

// Opens g_cmd_option.port into g_uart_hdl and names the operation. 0, or -1
// after "uart %s open fail\n\r" (the name then stays as it was).
int open_operation_port(const char *name);

// The line that tells a reader of standard error, within a moment of the
// start, where the run is going: every port opens at 115200 baud.
std::string connecting_text(const char *port);
