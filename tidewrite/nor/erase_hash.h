// Chip and sector erase, and the comparison of the board's SHA-256 of what
// it holds with the digest computed here.
#pragma once

#include <cstdint>

#include "tidewrite/serial_port.h"

// Flash addresses are 27 bits wide; the upper bits of an address typed as a
// memory-mapped location (0x08100000) are dropped.
inline constexpr uint32_t flash_address_mask = 0x7FFFFFF;

// 0 on "OK", else -1 after "ceras cmd fail\n\r".
int erase_device(UARTHDL hdl, int mode, int start, int end, int flash_pin);
// 0 when the board's digest of fw_len bytes matches, else -1.
int hash_verify(UARTHDL hdl, int fw_len, const uint8_t *hash_local);
int hash_verify_lira(UARTHDL hdl, int fw_len, int fw_offset, const uint8_t *hash_local);
void print_hash(const uint8_t *hash);
// The board's digest of fw_len bytes from the address of the last download
// start, asked in the form hash_verify (lira false) or hash_verify_lira
// uses, printing nothing: 0 with 32 bytes in digest when the reply was
// "hashs " and a whole digest, else -1 (short, other bytes, time-out).
int board_digest(UARTHDL hdl, int fw_len, int fw_offset, bool lira, uint8_t *digest);
// The lines a comparison prints ("device:", "local :", "hash match\n\r" or
// "hash not match\n\r") for a digest already received.
void print_comparison(const uint8_t *board, const uint8_t *hash_local);
