/*
 * Reads the shipped control information through the data-file search and fixes it at
 * control_info_size bytes. It then lays out one page of it as page data followed by a spare area
 * that marks the page kind and carries its CRC.
 */
#include "tidewrite/nand/control_info.h"

#include <cstdio>
#include <cstring>

#include "tidewrite/files.h"
#include "tidewrite/nand/nand_layout.h"
#include "tidewrite/options.h"

std::optional<std::vector<uint8_t>> nand_load_control_info() {
  const char *saved = g_cmd_option.fw_file;
  g_cmd_option.fw_file = control_info_file_name;  // messages name the file being read
  std::optional<std::vector<uint8_t>> file = read_data_file(control_info_file_name);
  g_cmd_option.fw_file = saved;
  if (!file) return std::nullopt;
  if (file->empty()) {
    printf("%s is empty, control information missing !!!\n\r", control_info_file_name);
    return std::nullopt;
  }
  if (file->size() < static_cast<size_t>(control_info_size)) {
    // A package may ship only the first page; the rest reads as erased flash.
    fprintf(stderr, "warning: %s holds %zu bytes, the missing %zu of %d are taken as 0xFF\n",
            control_info_file_name, file->size(), control_info_size - file->size(),
            control_info_size);
    file->resize(control_info_size, 0xFF);
  }
  // A file longer than control_info_size is cut to that size. After the padding above, this resize
  // changes nothing.
  file->resize(control_info_size);
  return file;
}

void nand_control_info_page(const uint8_t *info, int page, uint16_t crc, uint8_t *out) {
  // The page_size bytes at page * page_size are copied, and the spare area after them is rebuilt,
  // so out must hold page_size + spare_size bytes.
  memcpy(out, info + page * page_size, page_size);
  uint8_t *spare = out + page_size;
  memset(spare, 0xFF, spare_size);
  spare[spare_page_kind] = page_kind_control_info;
  spare[spare_crc_lo] = static_cast<uint8_t>(crc);
  spare[spare_crc_hi] = static_cast<uint8_t>(crc >> 8);
}

