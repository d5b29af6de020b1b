// The NAND run driver: opens the port, hands shakes, reads the chip ID, runs
// the normal, partial or FTL write and optionally dumps pages to a file.
#pragma once

// 0, or -1 port or handshake (or no chip ID), -2 firmware file unreadable,
// -3 normal write, -4 FTL write, -5 partial write, -6 dump failed.
int nand_download(const char *fw_file_name);
// Pages of blocks first_block..last_block (-o) appended to "flash_log.bin";
// 0 or -6.
int nand_flash_dump(int first_block, int last_block);
// With -o (and a range that dumps anything): -6 and the reason on standard
// error when "flash_log.bin" cannot take the dump (not a regular file), else 0.
int nand_dump_file_check();
// Before the flash-type probe resets the board: the firmware file readable
// and, for a normal write, the control information file found. 0, or -2 with
// the reason on standard error.
int nand_inputs_check(const char *fw_file_name);
