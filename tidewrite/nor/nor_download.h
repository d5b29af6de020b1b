// NOR image download: the image goes out in at most two pieces around the
// masked area, each by XMODEM after a start command, optionally followed by
// a SHA-256 comparison; or only the comparison (verify); or an erase.
#pragma once

#include "tidewrite/serial_port.h"

// Download, verify or erase, as the options say; opens the port and leaves
// it open. 0 or a negative code.
int nor_operation(int xmodem_txmode, const char *fw_file_name);

// The parts of the image that are sent, around the masked area: piece i is
// the file range [piece_start[i], piece_start[i] + piece_size[i]) and goes
// to flash address img_offset + piece_start[i].
struct nor_pieces {
  int piece_cnt;
  int piece_start[2];
  int piece_size[2];
};
// From the options: 0, -4 (masked start not below its end) or -5 (the image
// ends inside the masked area); prints the error lines. Every piece lies
// within [0, fw_len].
int nor_split_pieces(int fw_len, nor_pieces *pieces);

int start_xmodem(UARTHDL hdl, int pin_idx, int start);
int start_xmodem_16k(UARTHDL hdl, int pin_idx, int start);
