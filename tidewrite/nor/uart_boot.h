// Flash-loader upload over UART boot: the loader file goes to the boot ROM
// by XMODEM, the board is told to run it, and the port is closed so that the
// operation that follows starts afresh against the loader.
#pragma once

#include "tidewrite/serial_port.h"

// 0, or -1 port, -2 handshake, -3 loader unreadable, -4 no "OK" after the
// transfer, -9 loader file in none of the places searched.
int uboot_flashloader(const char *loader_name);
int start_uart_boot_xmodem(UARTHDL hdl, int start);
