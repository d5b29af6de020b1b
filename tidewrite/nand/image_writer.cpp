#include "tidewrite/nand/image_writer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tidewrite/nand/nand_commands.h"
#include "tidewrite/nand/nand_layout.h"

int block_w_nmb = block_w_start;

namespace {

using block_span = std::span<uint8_t, block_raw_size>;

void report_table_full(const uint8_t *rec) {
  printf("partition_table has no empty record, record %d of type_id 0x%x 0x%x not stored !!!\n\r",
         rd_le16(rec + 8), rec[5], rec[4]);
}

// Where the device form puts what it builds: the board behind its handle.
// Blocks are built in its own buffer, written and read back; a record goes
// into the table page found on the board and out again as verified copies.
class device_sink {
 public:
  explicit device_sink(UARTHDL hdl) : hdl_(hdl) { data_r_.fill(0xFF); }

  block_span block() { return block_span(data_.data(), block_raw_size); }

  // The built block into block_w_nmb: ok, differs (said) or link_lost.
  nand_status place_block() {
    if (nand_put_block(hdl_, data_.data(), block_w_nmb) == nand_status::link_lost) return nand_status::link_lost;
    const nand_status c = nand_verify_block(hdl_, data_.data(), block_w_nmb, data_r_.data());
    if (c == nand_status::differs) {
      printf("%s, block %d write fail! \n\r", fn_name, block_w_nmb);
      nand_tally_passed_over(block_w_nmb, data_r_.data());
    } else if (c == nand_status::ok) {
      ++nand_tally().written;
    }
    return c;
  }

  nand_status store_record(const uint8_t *rec) {
    std::array<uint8_t, page_raw_size> page;
    page.fill(0xFF);
    // With no good block among 16-23 the page of block 23, as read, is the
    // base of the update.
    if (nand_find_table(hdl_, partition_block_first, partition_block_count, table_match::good_block,
                        page.data()) == nand_status::link_lost) {
      return nand_status::link_lost;
    }
    if (partition_table_insert(page.data(), rec) < 0) {
      report_table_full(rec);
      return nand_status::table_full;
    }
    partition_table_seal(page.data());
    const nand_status w =
        nand_write_copies(hdl_, page.data(), partition_block_first, partition_block_count, fn_name);
    if (w == nand_status::table_not_stored) {
      printf("partition_table: no block of %d-%d verified, record not stored !!!\n\r", partition_block_first,
             partition_block_first + partition_block_count - 1);
    }
    if (w != nand_status::ok) return w;
    printf("update partition_table done \n\r");
    return nand_status::ok;
  }

 private:
  static constexpr const char *fn_name = "nand_load_image_block";
  UARTHDL hdl_;
  std::vector<uint8_t> data_ = std::vector<uint8_t>(block_raw_size);
  std::array<uint8_t, page_raw_size> data_r_;
};

// Where the copy form puts what it builds: the image it is given, the whole
// device in the raw layout. Blocks are built where they belong, so placing
// one is a no-op; the table lives in blocks 16 and 17.
class copy_sink {
 public:
  explicit copy_sink(std::span<uint8_t> image) : image_(image) {}

  block_span block() { return block_at(block_w_nmb); }
  nand_status place_block() { return nand_status::ok; }

  nand_status store_record(const uint8_t *rec) {
    const block_span table = block_at(partition_block_first);
    if (partition_table_insert(table.data(), rec) < 0) {
      report_table_full(rec);
      return nand_status::table_full;
    }
    partition_table_seal(table.data());
    std::ranges::copy(table, block_at(partition_block_first + 1).begin());
    printf("update partition_table done \n\r");
    return nand_status::ok;
  }

 private:
  block_span block_at(int b) {
    return image_.subspan(static_cast<size_t>(b) * block_raw_size).first<block_raw_size>();
  }
  std::span<uint8_t> image_;
};

// Image blocks x*48 .. of one record, each into the next block that takes
// it, listed in rec: ok, cursor_past_end or link_lost.
template <class Sink>
nand_status place_record_blocks(Sink &sink, std::span<const uint8_t> image, int block_w_total, int x,
                                std::span<const uint8_t, spare_size> spare, uint8_t *rec) {
  for (int i = 0; x * partition_blocks_per_record + i < block_w_total && i < partition_blocks_per_record;) {
    if (block_w_nmb >= block_nmb) {
      printf("Error block_w_nmb>block_nmb %d\n\r", block_nmb);
      return nand_status::cursor_past_end;
    }
    const int n = x * partition_blocks_per_record + i;
    pack_block(sink.block(), image, n, spare);
    const nand_status placed = sink.place_block();
    if (placed == nand_status::link_lost) return placed;
    if (placed == nand_status::ok) {
      partition_record_set_block(rec, i, block_w_nmb);
      printf("block_w_total=%d , block_w_done=%d , block_w_nmb=%d  \n\r", block_w_total, n, block_w_nmb);
      ++i;
    }
    ++block_w_nmb;  // past a block that differed too: it is neither listed nor tried again
  }
  return nand_status::ok;
}

// One algorithm for both forms, so the offline image and the board cannot
// drift apart; the sink says where blocks and records go.
template <class Sink>
nand_status write_image(Sink &sink, const uint8_t *fw_buf, int fw_len, const uint8_t *id) {
  const int len = std::max(fw_len, 0);
  const int page_w_total = (len + page_size - 1) / page_size;
  const int block_w_total = (page_w_total + page_per_block_nmb - 1) / page_per_block_nmb;
  const int rec_w_total = (block_w_total + partition_blocks_per_record - 1) / partition_blocks_per_record;
  printf("fw_len = %d , block_w_total = %d, rec_w_total = %d\n\r", fw_len, block_w_total, rec_w_total);
  if (rec_w_total == 0) return nand_status::ok;

  const std::span<const uint8_t> image(fw_buf, static_cast<size_t>(len));
  std::array<uint8_t, spare_size> spare;
  spare.fill(0xFF);
  spare[spare_page_kind] = id[0];
  for (int x = 0; x < rec_w_total; ++x) {
    uint8_t rec[sizeof(partition_record_t)];
    partition_record_init(rec);
    if (const nand_status s = place_record_blocks(sink, image, block_w_total, x, spare, rec); s != nand_status::ok) {
      return s;
    }
    partition_record_complete(rec, id, block_w_total, x);
    printf("image download done \n\r");
    if (const nand_status s = sink.store_record(rec); s != nand_status::ok) return s;
  }
  return nand_status::ok;
}

}  // namespace

nand_status nand_load_image_block(UARTHDL hdl, const uint8_t *fw_buf, int fw_len, const uint8_t *id) {
  device_sink device(hdl);
  return write_image(device, fw_buf, fw_len, id);
}

nand_status nand_image_copy_block(std::span<uint8_t> image, const uint8_t *fw_buf, int fw_len, const uint8_t *id) {
  if (image.size() != static_cast<size_t>(device_raw_size)) return nand_status::bad_arguments;
  copy_sink copy(image);
  return write_image(copy, fw_buf, fw_len, id);
}

nand_status nand_find_table(UARTHDL hdl, int first, int count, table_match match, uint8_t *page) {
  const bool say = match == table_match::table_page;
  for (int b = first; b < first + count; ++b) {
    if (nand_read_page(hdl, page, b * page_per_block_nmb) < page_xfer_size) return nand_status::link_lost;
    const uint8_t *spare = page + page_size;
    if (spare[spare_bad_marker] == 0xFF &&
        (match == table_match::good_block || spare[spare_page_kind] == page_kind_partition_table)) {
      if (say) printf("partition_table read OK, Block %d \n\r", b);
      return nand_status::ok;
    }
    if (say) printf("Block %d is bad block!\n\r", b);
  }
  if (say) printf("can not find partition table !\n\r");
  return nand_status::no_table;
}

nand_status partition_table_copy(UARTHDL hdl) {
  printf("Lira nand partition_table_copy 20-23\n\r");
  std::array<uint8_t, page_raw_size> page;
  std::array<uint8_t, page_raw_size> data_r;
  page.fill(0xFF);
  data_r.fill(0xFF);
  const nand_status found = nand_find_table(hdl, partition_block_first, partition_copy_block_first - partition_block_first,
                                            table_match::table_page, page.data());
  if (found != nand_status::ok) return found;
  for (int t = partition_copy_block_first; t < partition_copy_block_first + partition_copy_block_count; ++t) {
    if (nand_put_page(hdl, page.data(), t * page_per_block_nmb) == nand_status::link_lost) return nand_status::link_lost;
    const nand_status c = nand_verify_page(hdl, page.data(), t * page_per_block_nmb, data_r.data());
    if (c == nand_status::link_lost) return c;
    if (c == nand_status::differs) {
      printf("bolck %d write fail! \n\r", t);
      if (nand_mark_bad_block(hdl, t, data_r.data()) == nand_status::link_lost) return nand_status::link_lost;
    }
  }
  printf("Lira nand partition_table_copy done\n\r");
  return nand_status::ok;
}
