// Offline NAND image for mass production: the whole device in the raw layout,
// built without a board and appended to "flash_nand_generate_image.bin" in
// the current directory.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tidewrite/nand/nand_status.h"

// The image while nand_flash_generate_image builds it (a view of the region
// appended to the output file), empty otherwise.
extern std::span<uint8_t> fw_g_buf;

// 0 when the image file was written whole and synced, else -1 with the file
// as it was before.
int nand_flash_generate_image();
// The same with the firmware file (fw_file) already read whole: its length
// line is printed where the generation's own read would print it, and the
// 16 MiB or so are not read a second time.
int nand_flash_generate_image(std::vector<uint8_t> firmware);
// The section step of the offline image: every section the rules accept,
// built into image (the whole device) from block_w_nmb on. ok, or
// input_unusable, cursor_past_end or table_full after the message of a
// rejected section, of a firmware with nothing to write, or of a full device.
nand_status nand_image_copy_sections(std::span<uint8_t> image, const uint8_t *fw, int fw_len);
