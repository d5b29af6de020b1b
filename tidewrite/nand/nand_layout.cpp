/*
 * Builds the bytes that NAND tables and images are laid down with: a bit-by-bit CRC-16, 128-byte
 * partition records filled in place, and the table page that takes them. A record starts as all
 * 0xFF (init), gets its block numbers (set_block), then its magic, type id, total and index
 * (complete). Insert copies it into the first slot whose type-id bytes are both 0xFF. Seal must
 * follow the last insert, since its CRC covers the page's 2048 data bytes.
 */
#include "tidewrite/nand/nand_layout.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// CRC-16/ARC parameters.
constexpr int order = 16;
constexpr uint64_t polynom = 0x8005;
constexpr uint64_t crcxor = 0;
constexpr int refin = 1;
constexpr int refout = 1;
constexpr uint64_t crcinit_direct = 0;
constexpr uint64_t crcmask = 0xFFFF;
constexpr uint64_t crchighbit = 0x8000;

}  // namespace

// Reverses the low bitnum bits and drops any above them; for example, reflect(0b0011, 4) gives
// 0b1100.
uint64_t reflect(uint64_t crc, int bitnum) {
  uint64_t out = 0;
  for (int i = 0; i < bitnum; ++i) {
    out = (out << 1) | (crc & 1);
    crc >>= 1;
  }
  return out;
}

// Bit by bit, as the tables' CRC-16/ARC is defined; only whole table pages
// pass through here, so a lookup table would buy nothing measurable.
uint64_t crc16(const uint8_t *p, uint64_t len) {
  uint64_t crc = crcinit_direct;
  for (uint64_t n = 0; n < len; ++n) {
    const uint64_t c = refin ? reflect(p[n], 8) : p[n];
    // Each reflected byte enters most significant bit first, so the input bits go in low bit
    // first.
    for (uint64_t j = 0x80; j != 0; j >>= 1) {
      uint64_t bit = crc & crchighbit;
      crc <<= 1;
      if (c & j) bit ^= crchighbit;
      if (bit) crc ^= polynom;
    }
  }
  if (refout) crc = reflect(crc, order);
  return (crc ^ crcxor) & crcmask;
}

// Emptiness is judged by the type-id bytes alone.
bool partition_record_empty(const uint8_t *rec) { return rec[4] == 0xFF && rec[5] == 0xFF; }

int partition_table_insert(uint8_t *page, const uint8_t *rec) {
  for (int r = 0; r < partition_records_per_page; ++r) {
    uint8_t *slot = page + r * static_cast<int>(sizeof(partition_record_t));
    if (partition_record_empty(slot)) {
      printf("partition_table record %d is empty \n\r", r);
      memcpy(slot, rec, sizeof(partition_record_t));
      return r;
    }
  }
  return -1;
}

uint16_t partition_table_seal(uint8_t *page) {
  const auto crc = static_cast<uint16_t>(crc16(page, page_size));
  printf("crc = 0x%lx \n\r", static_cast<unsigned long>(crc));
  uint8_t *spare = page + page_size;
  spare[spare_bad_marker] = 0xFF;
  spare[spare_page_kind] = page_kind_partition_table;
  spare[spare_crc_lo] = static_cast<uint8_t>(crc);
  spare[spare_crc_hi] = static_cast<uint8_t>(crc >> 8);
  return crc;
}

void partition_record_init(uint8_t *rec) { memset(rec, 0xFF, sizeof(partition_record_t)); }

void partition_record_set_block(uint8_t *rec, int i, int block) {
  // i picks one of the 48 two-byte slots in blocks[]; only the low 16 bits of block are kept.
  wr_le16(rec + offsetof(partition_record_t, blocks) + 2 * i, static_cast<uint32_t>(block));
}

void partition_record_complete(uint8_t *rec, const uint8_t *id, int block_total, int index) {
  memcpy(rec, partition_record_magic, sizeof partition_record_magic);
  rec[4] = id[0];
  rec[5] = id[1];
  wr_le16(rec + 6, static_cast<uint32_t>(block_total));
  wr_le16(rec + 8, static_cast<uint32_t>(index));
}

void pack_block(std::span<uint8_t, block_raw_size> block, std::span<const uint8_t> image, int n,
                std::span<const uint8_t, spare_size> spare) {
  for (int j = 0; j < page_per_block_nmb; ++j) {
    uint8_t *page = block.data() + j * page_raw_size;
    const int64_t from = (int64_t{n} * page_per_block_nmb + j) * page_size;
    // Pages past the image's end are erased in both data and spare; a short last page still gets
    // the given spare.
    if (from >= static_cast<int64_t>(image.size())) {
      memset(page, 0xFF, page_raw_size);
      continue;
    }
    // With a 3000-byte image, n=0 and j=1: from=2048, so len=952 and the remaining 1096 data bytes
    // are set to 0xFF.
    const auto len = static_cast<size_t>(std::min<int64_t>(page_size, static_cast<int64_t>(image.size()) - from));
    memcpy(page, image.data() + from, len);
    memset(page + len, 0xFF, page_size - len);
    memcpy(page + page_size, spare.data(), spare_size);
  }
}
