// FTL write: a raw file into consecutive blocks from block_s; a block that
// fails its read-back is marked bad and its data moved to a backup block from
// block_bs, each move recorded in the FTL table in blocks 1020-1023.
#pragma once

#include <cstdint>

#include "tidewrite/serial_port.h"

// 0, or -1 after the message of what failed.
int nand_load_ftl_block(UARTHDL hdl, const uint8_t *fw_buf, int fw_len, int block_s, int block_bs);
// Puts one entry into the first free slot of an FTL table page (2048 bytes,
// magic first); false when all 255 entries are in use.
bool ftl_table_add_entry(uint8_t *table, int logical, int backup);
