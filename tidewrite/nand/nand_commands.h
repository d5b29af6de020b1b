// The five NAND commands of the flash loader, and the composite procedures
// every NAND flow repeats (read-back check, bad-block marking, table copies).
#pragma once

#include <cstdint>

#include "tidewrite/nand/nand_status.h"
#include "tidewrite/serial_port.h"

int nand_get_flash_chipID(UARTHDL hdl, uint8_t *data);            // bytes read (up to 3)
int nand_read_page(UARTHDL hdl, uint8_t *data, int page_address);  // bytes collected (2052 when whole)
int nand_write_page(UARTHDL hdl, const uint8_t *data, int page_address);    // 0 or -1
int nand_write_block(UARTHDL hdl, const uint8_t *data, int block_address);  // 0 or -1
int nand_erase_block(UARTHDL hdl, int block_address);                       // 0 or -1

// Reads the page back into data_r (2112 bytes) and compares 2052 bytes: ok,
// differs, or link_lost when the read came back short.
nand_status nand_verify_page(UARTHDL hdl, const uint8_t *written, int page_address, uint8_t *data_r);
// Pages 0..63 of a block buffer against the device, stopping at the first
// difference (its read-back is left in data_r).
nand_status nand_verify_block(UARTHDL hdl, const uint8_t *block, int block_address, uint8_t *data_r);

// Erase, set the bad-block marker in the read-back page, write it as page 0.
void nand_mark_bad_block(UARTHDL hdl, int block, uint8_t *data_r);
// One table page into page 0 of first, first+1, ... until two copies verify
// or count blocks were tried: ok when at least one copy verified,
// table_not_stored when none did, link_lost.
nand_status nand_write_copies(UARTHDL hdl, const uint8_t *page, int first, int count, const char *fn_name);
