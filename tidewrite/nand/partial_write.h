// NAND partial write: one image (firmware_1, firmware_2 or the NN model),
// chosen by its type id, replaced on a board that carries a partition table.
#pragma once

#include <cstdint>
#include <span>

// 0, or -1 after the message of what failed.
// The firmware file read once by the run driver; fw_name names it in lines.
int nand_flash_partial_image_write(const char *type_id_w, const char *fw_name, std::span<const uint8_t> fw);
