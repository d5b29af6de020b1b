// Offline NAND image for mass production: the whole device in the raw layout,
// built without a board and appended to "flash_nand_generate_image.bin" in
// the current directory.
#pragma once

#include <cstdint>

// 0 when the image file was written whole and synced, else -1 with the file
// as it was before.
int nand_flash_generate_image();
// The section step of the offline image: every section the rules accept,
// copied into fw_g_buf from block_w_nmb on. 0, or -1 after the message of a
// rejected section, of a firmware with nothing to write, or of a full device.
int nand_image_copy_sections(const uint8_t *fw, int fw_len);
