#include "tidewrite/nand/normal_write.h"

#include <array>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tidewrite/files.h"
#include "tidewrite/nand/control_info.h"
#include "tidewrite/nand/image_writer.h"
#include "tidewrite/nand/nand_commands.h"
#include "tidewrite/nand/nand_layout.h"
#include "tidewrite/nand/sections.h"
#include "tidewrite/options.h"

namespace {

constexpr const char *fn_name = "nand_flash_normal_write";

// Blocks 0..5: two verified copies, or after the first failed block every
// block up to 5. ok, link_lost, or table_not_stored when no block verified.
nand_status write_control_info(UARTHDL hdl, const std::vector<uint8_t> &info) {
  const auto crc = static_cast<uint16_t>(crc16(info.data(), page_size));
  printf("crc = 0x%lx \n\r", static_cast<unsigned long>(crc));
  std::array<std::array<uint8_t, page_raw_size>, 2> pages;
  for (int p = 0; p < 2; ++p) nand_control_info_page(info.data(), p, crc, pages[p].data());
  std::array<uint8_t, page_raw_size> data_r;
  data_r.fill(0xFF);

  bool success = false;
  bool fail = false;
  bool any_verified = false;
  for (int b = ctrl_info_block_first; b < ctrl_info_block_first + ctrl_info_block_count; ++b) {
    const int first_page = b * page_per_block_nmb;
    for (int p = 0; p < 2; ++p) {
      if (nand_put_page(hdl, pages[p].data(), first_page + p) == nand_status::link_lost) return nand_status::link_lost;
    }
    bool both_equal = true;
    // Page 1 is checked even after page 0 marked the block: its read-back then
    // differs too, which gives the second message and marking.
    for (int p = 0; p < 2; ++p) {
      const nand_status c = nand_verify_page(hdl, pages[p].data(), first_page + p, data_r.data());
      if (c == nand_status::link_lost) return c;
      if (c == nand_status::differs) {
        printf("%s, block %d write fail! \n\r", fn_name, b);
        fail = true;
        both_equal = false;
        if (nand_mark_bad_block(hdl, b, data_r.data()) == nand_status::link_lost) return nand_status::link_lost;
      }
    }
    if (both_equal) ++nand_tally().written;
    any_verified = any_verified || both_equal;
    if (both_equal && !fail) {
      if (success) break;
      success = true;
    }
  }
  printf("flash_control_info done for download \n\r");
  if (!any_verified) {
    // A board with no readable control information does not boot from NAND.
    printf("%s, no control information block of %d-%d verified !!!\n\r", fn_name, ctrl_info_block_first,
           ctrl_info_block_first + ctrl_info_block_count - 1);
    return nand_status::table_not_stored;
  }
  return nand_status::ok;
}

// Erases the good blocks of 16..23; a block marked bad is left alone. ok or
// link_lost.
nand_status clear_partition_area(UARTHDL hdl) {
  std::array<uint8_t, page_raw_size> page;
  page.fill(0xFF);
  for (int b = partition_block_first; b < partition_block_first + partition_block_count; ++b) {
    if (nand_read_page(hdl, page.data(), b * page_per_block_nmb) < page_xfer_size) return nand_status::link_lost;
    const uint8_t marker = page[page_size + spare_bad_marker];
    if (marker == 0xFF) {
      // An "ER" leaves the old table page, which the table write then finds
      // differing: only a lost link ends the clearing.
      if (nand_erase_checked(hdl, b) == nand_status::link_lost) return nand_status::link_lost;
    } else {
      printf("data[%d] 0x%x \n\r", b, marker);
      printf("Block %d is bad block!\n\r", b);
    }
  }
  return nand_status::ok;
}

// What a normal write needs, read and checked before the board is touched,
// so that a rejected file leaves the flash as it was.
struct normal_inputs {
  std::vector<uint8_t> info;
  std::span<const uint8_t> fw;
  std::vector<nand_section_t> plan;
};

// ok, or input_unusable after the message of what is wrong.
nand_status read_inputs(const char *fw_name, normal_inputs &in) {
  std::optional<std::vector<uint8_t>> info = nand_load_control_info();
  if (!info) return nand_status::input_unusable;
  in.info = std::move(*info);
  const int fw_len = static_cast<int>(in.fw.size());
  if (nand_plan_sections(in.fw.data(), fw_len, in.plan) < 0) {
    nand_print_plan_verdicts(in.plan);
    return nand_status::input_unusable;
  }
  // Erasing the table area and then writing nothing would leave a board that
  // no longer boots, reported as a success.
  if (nand_plan_is_empty(in.plan)) {
    nand_report_nothing_to_write(fn_name, fw_name, fw_len, nand_no_section_why, "the board was not touched");
    return nand_status::input_unusable;
  }
  // Found out only when the table is full would leave the old table erased
  // and hundreds of blocks written for a firmware that cannot be listed.
  if (const std::string why = nand_plan_misfit(in.plan); !why.empty()) {
    fflush(stdout);
    fprintf(stderr, "%s: %s %s; the board was not touched\n", fn_name, fw_name != nullptr ? fw_name : "(null)",
            why.c_str());
    return nand_status::input_unusable;
  }
  return nand_status::ok;
}

// Every section of the plan through the image writer, from block 24 on.
nand_status write_sections(UARTHDL hdl, std::span<const uint8_t> fw, const std::vector<nand_section_t> &plan) {
  block_w_nmb = block_w_start;
  for (const nand_section_t &s : plan) {
    printf("type_id = 0x%x 0x%x\n\r", s.type_id[1], s.type_id[0]);
    if (s.skipped) continue;
    nand_print_section_write(s);
    const nand_status placed = nand_load_image_block(hdl, fw.data() + s.str_address, s.length, s.type_id);
    if (placed != nand_status::ok) {
      // A firmware that is not wholly on the flash and in its table is a failure.
      printf("%s: image at 0x%x not recorded whole, normal write stopped !!!\n\r", fn_name,
             static_cast<unsigned>(s.str_address));
      return placed;
    }
  }
  return nand_status::ok;
}

nand_status normal_write(UARTHDL hdl, const char *fw_name, std::span<const uint8_t> fw) {
  normal_inputs in;
  in.fw = fw;
  nand_status s = read_inputs(fw_name, in);
  if (s == nand_status::ok) s = write_control_info(hdl, in.info);
  if (s == nand_status::ok) s = clear_partition_area(hdl);
  if (s != nand_status::ok) return s;
  print_firmware_length(fw_name, in.fw.size());
  s = write_sections(hdl, in.fw, in.plan);
  if (s != nand_status::ok) return s;
  // A board without a table in 16-19 still had every image written: only a
  // lost link fails the write here.
  return partition_table_copy(hdl) == nand_status::link_lost ? nand_status::link_lost : nand_status::ok;
}

}  // namespace

int nand_flash_normal_write(const char *fw_name, std::span<const uint8_t> fw) {
  block_w_nmb = block_w_start;
  printf("Lira nand flash normal write\n\r");
  return nand_flow_result(normal_write(g_uart_hdl, fw_name, fw));
}
