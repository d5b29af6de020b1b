// The control information that opens the flash (blocks 0-5 on a board,
// blocks 0 and 1 of the offline image), built from the shipped data file.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

// The control information, control_info_size bytes, from
// "flash_control_info.bin" (read_data_file). A shorter file is padded with
// 0xFF (warning on stderr); an empty file is refused.
std::optional<std::vector<uint8_t>> nand_load_control_info();
// Page 0 or 1 of the control information as a page+spare buffer (2112 bytes):
// spare 0xFF, 0xD0, crc low, crc high, then 0xFF.
void nand_control_info_page(const uint8_t *info, int page, uint16_t crc, uint8_t *out);
