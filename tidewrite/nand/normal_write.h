// NAND normal write: the control information into blocks 0-5, every section
// of the firmware file into good blocks from block 24, each image recorded in
// the partition table (blocks 16-23, copied to 20-23).
#pragma once

#include <cstdint>
#include <span>

// 0, or -1 after the message of what failed; a firmware whose sections are
// rejected, or that holds nothing to write, leaves the board untouched.
// The firmware file read once by the run driver; fw_name names it in lines.
int nand_flash_normal_write(const char *fw_name, std::span<const uint8_t> fw);
