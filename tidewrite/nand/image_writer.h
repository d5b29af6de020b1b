// Image block writer: one image into consecutive good blocks from the block
// cursor, recorded in 48-block partition records; the copy of the partition
// table into blocks 20-23; and the one search for the table that every flow
// uses.
#pragma once

#include <cstdint>
#include <span>

#include "tidewrite/nand/nand_status.h"
#include "tidewrite/serial_port.h"

extern int block_w_nmb;  // block cursor of the image writers

// Device form: each block written through hdl and read back; a block that
// differs is passed over and the same data go to the next one. ok,
// cursor_past_end, table_full, table_not_stored or link_lost.
nand_status nand_load_image_block(UARTHDL hdl, const uint8_t *fw_buf, int fw_len, const uint8_t *id);
// Copy form: each block built in place in `image` (the whole device in the
// raw layout), the table kept in its blocks 16 and 17; nothing is checked. ok,
// cursor_past_end, table_full, or bad_arguments for an image of another size.
nand_status nand_image_copy_block(std::span<uint8_t> image, const uint8_t *fw_buf, int fw_len, const uint8_t *id);

// The table found in blocks 16-19 copied into page 0 of blocks 20-23: ok,
// no_table or link_lost.
nand_status partition_table_copy(UARTHDL hdl);

// What a search of the table blocks looks for.
enum class table_match {
  // The first block whose bad-block marker is clear, found silently; an
  // erased block reads as a table without records.
  good_block,
  // A partition table page (marker clear, kind 0xC4), each block passed over
  // named ("Block %d is bad block!"), then "partition_table read OK, Block %d "
  // or "can not find partition table !".
  table_page,
};
// Reads page 0 of blocks first .. first+count-1 into page (2112 bytes) until
// one matches: ok, no_table (page holds the last block read) or link_lost.
nand_status nand_find_table(UARTHDL hdl, int first, int count, table_match match, uint8_t *page);
