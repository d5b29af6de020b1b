// NOR image download: the image goes out in at most two pieces around the
// masked area, each by XMODEM after a start command, optionally followed by
// a SHA-256 comparison; or only the comparison (verify); or an erase.
#pragma once

#include <cstdint>
#include <span>

#include "tidewrite/long_options.h"
#include "tidewrite/serial_port.h"

// Download, verify or erase, as the options say; opens the port and leaves
// it open. 0 or a negative code. With longs.skip_unchanged an upload sends
// only what the board does not already hold (nor/reflash.h).
int nor_operation(int xmodem_txmode, const char *fw_file_name, const long_options_t &longs = {});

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

// One transfer (start command, XMODEM) of bytes to a flash address: 0, or
// -8 when no "OK" followed (the transfer's own failure is kept as the cause).
int nor_send_piece(int txmode, std::span<const uint8_t> bytes, int address);

int start_xmodem(UARTHDL hdl, int pin_idx, int start);
int start_xmodem_16k(UARTHDL hdl, int pin_idx, int start);
