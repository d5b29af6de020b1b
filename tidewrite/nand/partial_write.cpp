#include "tidewrite/nand/partial_write.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "tidewrite/files.h"
#include "tidewrite/nand/image_writer.h"
#include "tidewrite/nand/nand_commands.h"
#include "tidewrite/nand/nand_layout.h"
#include "tidewrite/nand/sections.h"
#include "tidewrite/options.h"

namespace {

struct partial_target_t {
  const char *hex_text;
  const char *name_text;
  nand_section_kind kind;
  int entry_offset;
  const uint8_t *type_id;
  const char *load_message;
  const char *type_id_message;
  const char *section_name;
};

// In the order the -t text is matched.
const partial_target_t partial_targets[] = {
    {"0xc1c7", "FW1", nand_section_kind::firmware_1, entry_firmware_1, type_id_firmware_1,
     "type_id=0xc1c7, FW1 load\n\r", "type_id is not FW1\n\r", "firmware_1"},
    {"0xb9c8", "FW2", nand_section_kind::firmware_2, entry_firmware_2, type_id_firmware_2,
     "type_id=0xb9c8, FW2 load\n\r", "type_id is not FW2\n\r", "firmware_2"},
    {"0x81cf", "NN_MDL", nand_section_kind::nn, entry_nn, type_id_nn, "type_id=0x81cf, NN load\n\r",
     "type_id is not NN\n\r", "NN"},
};

constexpr const char *fn_name = "nand_flash_partial_image_write";
constexpr int cursor_scan_limit = 0x7FF;  // block numbers above this are not blocks

const partial_target_t *match_target(const char *text) {
  if (text == nullptr) return nullptr;
  for (const partial_target_t &t : partial_targets)
    if (std::strcmp(text, t.hex_text) == 0 || std::strcmp(text, t.name_text) == 0) return &t;
  return nullptr;
}

// The section's verdict: the type id checked here (this flow reads it even
// from an entry cut by the end of the file), the size rules those of the
// normal write. Prints nothing; print_examination prints it.
void examine_section(std::span<const uint8_t> fw, const partial_target_t &t, nand_section_t &s) {
  const int fw_len = static_cast<int>(fw.size());
  uint8_t id[2] = {0xFF, 0xFF};
  if (t.entry_offset + 10 <= fw_len) std::memcpy(id, fw.data() + t.entry_offset + 8, 2);
  if (id[0] != t.type_id[0] || id[1] != t.type_id[1]) {
    s = nand_section_t{t.kind, t.entry_offset, {id[0], id[1]}, 0, 0, true, nand_verdict::wrong_type_id};
    return;
  }
  nand_section_rule(fw.data(), fw_len, t.kind, t.entry_offset, false, s);
  s.type_id[0] = id[0];
  s.type_id[1] = id[1];
}

// This flow's type-id line and message, then the size lines of the rules.
void print_examination(const partial_target_t &t, const nand_section_t &s) {
  printf("type_id = 0x%x 0x%x\n\r", s.type_id[1], s.type_id[0]);
  if (s.verdict == nand_verdict::wrong_type_id) {
    printf("%s", t.type_id_message);
    return;
  }
  nand_print_verdict(s, false);
}

// The table page of the board, found as the first table page in 16-23:
// ok, no_table or link_lost (both said).
nand_status read_table(UARTHDL hdl, uint8_t *table) {
  const nand_status s =
      nand_find_table(hdl, partition_block_first, partition_block_count, table_match::table_page, table);
  if (s == nand_status::link_lost) printf("%s: the board stopped answering, partial write stopped\n\r", fn_name);
  return s;
}

// The section the file holds for the target, checked before the board's
// table is changed: an unusable section must leave that table as it was.
// It is examined quietly here, and its lines are printed where they belong
// once it passes. ok with the section, or input_unusable after the lines.
nand_status check_section(std::span<const uint8_t> fw, const char *fw_name, const partial_target_t &t,
                          nand_section_t &s) {
  examine_section(fw, t, s);
  if (nand_rejected(s)) {
    print_examination(t, s);
    return nand_status::input_unusable;
  }
  // Clearing the old records with no image to put in their place would
  // remove the image from the board and report a success.
  if (s.skipped || s.length == 0) {
    print_examination(t, s);
    const std::string why = std::string("holds no ") + t.section_name +
                            " image to write: the section lies beyond the end of the file, is erased, "
                            "lacks the \"QMZ\" signature or has length 0";
    nand_report_nothing_to_write(fn_name, fw_name, static_cast<int>(fw.size()), why.c_str(),
                                 "the partition table was left as it was");
    return nand_status::input_unusable;
  }
  return nand_status::ok;
}

// Clears every record of the target's type and moves the block cursor past
// every block that the remaining records list (at least block 24).
void drop_records(uint8_t *table, const partial_target_t &t) {
  block_w_nmb = block_w_start;
  for (int r = 0; r < partition_records_per_page; ++r) {
    uint8_t *rec = table + r * sizeof(partition_record_t);
    if (rec[4] == t.type_id[0] && rec[5] == t.type_id[1]) {
      std::memset(rec, 0xFF, sizeof(partition_record_t));
      printf("partition_table record %d clear \n\r", r);
    }
    for (int e = 0; e < partition_blocks_per_record; ++e) {
      const int v = rd_le16(rec + offsetof(partition_record_t, blocks) + 2 * e);
      if (v >= block_w_nmb && v <= cursor_scan_limit) block_w_nmb = v + 1;
    }
  }
  printf("block_w_nmb=%d\n\r", block_w_nmb);
}

// The changed table, sealed, into the first two blocks of 16-23 that verify.
nand_status store_table(UARTHDL hdl, uint8_t *table) {
  partition_table_seal(table);
  const nand_status copies = nand_write_copies(hdl, table, partition_block_first, partition_block_count, fn_name);
  if (copies == nand_status::link_lost) {
    printf("%s: the board stopped answering, partial write stopped\n\r", fn_name);
  } else if (copies != nand_status::ok) {
    printf("%s: no block of %d-%d took the partition table, partial write stopped\n\r", fn_name,
           partition_block_first, partition_block_first + partition_block_count - 1);
  } else {
    printf("update partition_table done \n\r");
  }
  return copies;
}

// The new image behind the remaining ones, then the table copy into 20-23.
nand_status write_new_image(UARTHDL hdl, std::span<const uint8_t> fw, const partial_target_t &t,
                            const nand_section_t &s) {
  print_examination(t, s);
  nand_print_section_write(s);
  const nand_status placed = nand_load_image_block(hdl, fw.data() + s.str_address, s.length, t.type_id);
  if (placed != nand_status::ok) {
    printf("%s: %s image not placed whole (%s), partition table not copied\n\r", fn_name, t.section_name,
           nand_status_text(placed));
    return placed;
  }
  if (partition_table_copy(hdl) == nand_status::link_lost) {
    printf("%s: the board stopped answering, partial write stopped\n\r", fn_name);
    return nand_status::link_lost;
  }
  return nand_status::ok;
}

nand_status partial_write(UARTHDL hdl, const char *type_id_text, const char *fw_name, std::span<const uint8_t> fw) {
  // The run driver printed the file's length when it read it; this flow
  // prints it again, as its own read always did.
  print_firmware_length(fw_name, fw.size());
  std::vector<uint8_t> table(page_raw_size, 0xFF);
  if (const nand_status s = read_table(hdl, table.data()); s != nand_status::ok) return s;
  const partial_target_t *t = match_target(type_id_text);
  if (t == nullptr) {
    printf("type_id is invalid!  \n\r");
    return nand_status::bad_arguments;
  }
  printf("%s", t->load_message);
  nand_section_t s{};
  if (const nand_status c = check_section(fw, fw_name, *t, s); c != nand_status::ok) return c;
  drop_records(table.data(), *t);
  if (const nand_status c = store_table(hdl, table.data()); c != nand_status::ok) return c;
  return write_new_image(hdl, fw, *t, s);
}

}  // namespace

int nand_flash_partial_image_write(const char *type_id_text, const char *fw_name, std::span<const uint8_t> fw) {
  printf("Lira nand flash partial image write\n\r");
  return nand_flow_result(partial_write(g_uart_hdl, type_id_text, fw_name, fw));
}
