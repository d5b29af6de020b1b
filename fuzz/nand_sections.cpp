// The firmware section rules and the offline-image writer on firmware files
// made from the input. A rejected plan ends in its rejected section, and the
// rules never name bytes outside the file; the writer must place every
// accepted section whole, in consecutive blocks from 24, listed in the table
// of blocks 16 and 17 - or fail when there is nothing to write or no room.
#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "tidewrite/nand/image_writer.h"
#include "tidewrite/nand/nand_status.h"
#include "tidewrite/nand/offline_image.h"
#include "tidewrite/nand/nand_layout.h"
#include "tidewrite/nand/sections.h"
#include "tidewrite/options.h"

namespace {

// The image is the whole device (132 MiB): it stays allocated across
// inputs, and the blocks an input wrote are erased again after it.
std::vector<uint8_t> &image() {
  static std::vector<uint8_t> device(static_cast<size_t>(device_raw_size), 0xFF);
  return device;
}

uint8_t *block_at(int b) { return image().data() + static_cast<size_t>(b) * block_raw_size; }

void erase_blocks(int first, int end) {
  if (end <= first) return;
  std::memset(block_at(first), 0xFF, static_cast<size_t>(end - first) * block_raw_size);
}

void check_placed(const uint8_t *fw, const std::vector<nand_section_t> &plan) {
  const uint8_t *table = block_at(partition_block_first);
  FUZZ_CHECK(std::memcmp(table, block_at(partition_block_first + 1), block_raw_size) == 0);
  FUZZ_CHECK(table[page_size + spare_page_kind] == page_kind_partition_table);
  int block = block_w_start;
  int record = 0;
  for (const nand_section_t &s : plan) {
    if (s.skipped || s.length == 0) continue;
    const int pages = (s.length + page_size - 1) / page_size;
    const int blocks = (pages + page_per_block_nmb - 1) / page_per_block_nmb;
    for (int n = 0; n < blocks; ++n, ++block) {
      if (n % partition_blocks_per_record == 0) {
        const uint8_t *rec = table + record * sizeof(partition_record_t);
        FUZZ_CHECK(std::memcmp(rec, partition_record_magic, 4) == 0);
        FUZZ_CHECK(rec[4] == s.type_id[0] && rec[5] == s.type_id[1]);
        FUZZ_CHECK(rd_le16(rec + 6) == static_cast<uint16_t>(blocks));
        FUZZ_CHECK(rd_le16(rec + 8) == n / partition_blocks_per_record);
        ++record;
      }
      const uint8_t *rec = table + (record - 1) * sizeof(partition_record_t);
      FUZZ_CHECK(rd_le16(rec + 32 + 2 * (n % partition_blocks_per_record)) == block);
      for (int j = 0; j < page_per_block_nmb; ++j) {
        const uint8_t *page = block_at(block) + j * page_raw_size;
        const int64_t from = (int64_t{n} * page_per_block_nmb + j) * page_size;
        if (from >= s.length) {
          FUZZ_CHECK(std::all_of(page, page + page_raw_size, [](uint8_t b) { return b == 0xFF; }));
          continue;
        }
        const auto have = static_cast<size_t>(std::min<int64_t>(page_size, s.length - from));
        FUZZ_CHECK(std::memcmp(page, fw + s.str_address + from, have) == 0);
        FUZZ_CHECK(std::all_of(page + have, page + page_size, [](uint8_t b) { return b == 0xFF; }));
        FUZZ_CHECK(page[page_size + spare_bad_marker] == 0xFF && page[page_size + spare_page_kind] == s.type_id[0]);
      }
    }
  }
  FUZZ_CHECK(block == block_w_nmb);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > INT_MAX) return 0;
  const int len = static_cast<int>(size);
  std::vector<nand_section_t> quiet;
  const int q = nand_plan_sections(data, len, quiet);
  // A rejected plan ends in its one rejected section, which is not written.
  FUZZ_CHECK((q < 0) == (!quiet.empty() && nand_rejected(quiet.back())));
  for (size_t i = 0; i + 1 < quiet.size(); ++i) FUZZ_CHECK(!nand_rejected(quiet[i]));
  if (q < 0) {
    nand_print_plan_verdicts(quiet);
    quiet.pop_back();
  }

  int64_t records = 0;
  int64_t blocks = 0;
  for (const nand_section_t &s : quiet) {
    if (s.skipped) continue;
    FUZZ_CHECK(s.length >= 0 && s.str_address >= 0 && int64_t{s.str_address} + s.length <= len);
    constexpr int64_t block_data = int64_t{page_per_block_nmb} * page_size;
    const int64_t b = (s.length + block_data - 1) / block_data;
    blocks += b;
    records += (b + partition_blocks_per_record - 1) / partition_blocks_per_record;
  }

  g_cmd_option.fw_file = "fuzz.bin";
  block_w_nmb = block_w_start;
  const nand_status r = nand_image_copy_sections(image(), data, len);
  if (q < 0 || blocks == 0) {
    FUZZ_CHECK(r == nand_status::input_unusable && block_w_nmb == block_w_start);
  } else if (records > partition_records_per_page || block_w_start + blocks > block_nmb) {
    FUZZ_CHECK(r == nand_status::table_full || r == nand_status::cursor_past_end);
  } else {
    FUZZ_CHECK(r == nand_status::ok);
    check_placed(data, quiet);
  }
  erase_blocks(partition_block_first, partition_block_first + 2);
  erase_blocks(block_w_start, std::min(block_w_nmb, block_nmb));
  block_w_nmb = block_w_start;
  g_cmd_option.fw_file = nullptr;
  return 0;
}
