#include "tidewrite/nand/ftl_write.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "tidewrite/nand/nand_commands.h"
#include "tidewrite/nand/nand_layout.h"
#include "tidewrite/nand/sections.h"
#include "tidewrite/options.h"

namespace {

constexpr int ftl_last_data_block = ftl_block_first - 1;  // 1019
constexpr const char *fn_name = "nand_load_ftl_block";

// Arguments that would make the run overwrite what it must not: refused before
// the table blocks are erased.
nand_status check_ftl_arguments(int first, int backup_first, int block_w_total) {
  if (first < 0 || backup_first < 0) {
    printf("FTL write refused: negative block number (start %d, backup start %d)\n\r", first, backup_first);
    return nand_status::bad_arguments;
  }
  // Backups are taken upwards from backup_first: one below the data area
  // would overwrite the control information or the partition table, one past
  // the device names no block.
  if (backup_first < block_w_start || backup_first >= block_nmb) {
    fflush(stdout);
    fprintf(stderr,
            "%s: -w backup start %d lies outside blocks %d-%d (blocks 0-%d hold the control information and "
            "the partition table, the device ends at %d); nothing written, the FTL table left as it was\n",
            fn_name, backup_first, block_w_start, block_nmb - 1, block_w_start - 1, block_nmb - 1);
    return nand_status::bad_arguments;
  }
  if (block_w_total == 0) return nand_status::ok;
  const int last = first + block_w_total - 1;
  if (first > ftl_last_data_block || last > ftl_last_data_block) {
    printf("FTL write refused: target blocks %d-%d run past block %d (FTL table from block %d)\n\r", first,
           last, ftl_last_data_block, ftl_block_first);
    return nand_status::bad_arguments;
  }
  if (backup_first >= first && backup_first <= last) {
    printf("FTL write refused: backup start %d lies inside the target blocks %d-%d\n\r", backup_first, first, last);
    return nand_status::bad_arguments;
  }
  return nand_status::ok;
}

// One FTL write: its targets, the backup cursor (the lowest block that may
// serve as the next backup), the table page and the block buffers.
struct ftl_run {
  UARTHDL hdl;
  int first;
  int last;
  int backup_cursor;
  // The table page travels with spare bytes 0xFF: it carries no marking.
  std::vector<uint8_t> table = std::vector<uint8_t>(page_raw_size, 0xFF);
  std::vector<uint8_t> data = std::vector<uint8_t>(block_raw_size, 0xFF);
  std::vector<uint8_t> data_r = std::vector<uint8_t>(page_raw_size, 0xFF);

  std::span<uint8_t, block_raw_size> block() { return std::span<uint8_t, block_raw_size>(data.data(), block_raw_size); }
};

// Blocks 1020-1023 erased, and a table holding only its magic.
// ok or link_lost: an erase the board answers "ER" shows in the table
// write's read-back.
nand_status clear_ftl_table(ftl_run &run) {
  for (int b = ftl_block_first; b < ftl_block_first + ftl_block_count; ++b) {
    if (nand_erase_checked(run.hdl, b) == nand_status::link_lost) return nand_status::link_lost;
  }
  printf("clear FTL table done \n\r");
  std::memcpy(run.table.data(), ftl_table_magic, sizeof(ftl_table_magic));
  return nand_status::ok;
}

// The data block into `block` and read back: ok, differs (said, the block
// marked bad) or link_lost.
nand_status write_checked(ftl_run &run, int block) {
  if (nand_put_block(run.hdl, run.data.data(), block) == nand_status::link_lost) return nand_status::link_lost;
  const nand_status c = nand_verify_block(run.hdl, run.data.data(), block, run.data_r.data());
  if (c == nand_status::ok) ++nand_tally().written;
  if (c == nand_status::differs) {
    printf("%s, block %d write fail! \n\r", fn_name, block);
    if (nand_mark_bad_block(run.hdl, block, run.data_r.data()) == nand_status::link_lost) return nand_status::link_lost;
  }
  return c;
}

// The first backup candidate that takes the data: ok with it in `backup`,
// no_backup_block or link_lost. After failures at B the candidates run B,
// B + 2, B + 5, B + 9, ...; a backup never takes a target's place or a
// table block.
nand_status take_backup_block(ftl_run &run, int &backup) {
  for (int k = 0;; ++k) {
    backup = run.backup_cursor + k;
    printf("block %d is block_backup_w_nmb! \n\r", backup);
    if (backup >= ftl_block_first || (backup >= run.first && backup <= run.last)) {
      printf("All backup blocks are used, Qorin stop !!! \n\r");
      return nand_status::no_backup_block;
    }
    const nand_status c = write_checked(run, backup);
    if (c != nand_status::differs) return c;
    run.backup_cursor = backup + 1;
  }
}

// The move of target to backup into the table, and the whole table into the
// first two of blocks 1020-1023 that verify.
nand_status record_move(ftl_run &run, int target, int backup) {
  if (!ftl_table_add_entry(run.table.data(), target, backup)) {
    // The data now live in a block that no table entry names: reporting
    // success would lose them.
    printf("%s: FTL table full (%d entries), block %d cannot be recorded, FTL write stopped\n\r", fn_name,
           ftl_entries_max, target);
    return nand_status::table_full;
  }
  const nand_status copies = nand_write_copies(run.hdl, run.table.data(), ftl_block_first, ftl_block_count, fn_name);
  if (copies == nand_status::table_not_stored) {
    // Without a readable table the moved block cannot be found again.
    printf("%s: no block of %d-%d took the FTL table, FTL write stopped\n\r", fn_name, ftl_block_first,
           ftl_block_first + ftl_block_count - 1);
  }
  if (copies != nand_status::ok) return copies;
  printf("update ftl_table done \n\r");
  run.backup_cursor = backup + 1;
  return nand_status::ok;
}

// The built data block into its target, or into a backup block recorded in
// the table when the target fails.
nand_status place_data_block(ftl_run &run, int target) {
  const nand_status c = write_checked(run, target);
  if (c == nand_status::ok) printf("block %d write sucess! \n\r", target);
  if (c != nand_status::differs) return c;
  int backup = 0;
  if (const nand_status b = take_backup_block(run, backup); b != nand_status::ok) return b;
  return record_move(run, target, backup);
}

nand_status ftl_write(UARTHDL hdl, std::span<const uint8_t> file, int first, int backup_first) {
  const int64_t pages = (static_cast<int64_t>(file.size()) + page_size - 1) / page_size;
  const int block_w_total = static_cast<int>((pages + page_per_block_nmb - 1) / page_per_block_nmb);
  printf("fw_len = %d , block_w_total = %d\n\r", static_cast<int>(file.size()), block_w_total);
  if (const nand_status s = check_ftl_arguments(first, backup_first, block_w_total); s != nand_status::ok) return s;
  // Erasing the FTL table and writing nothing would lose the map of the
  // blocks moved earlier, reported as a success.
  if (block_w_total == 0) {
    nand_report_nothing_to_write(fn_name, g_cmd_option.fw_file, 0, "is empty", "the FTL table was left as it was");
    return nand_status::input_unusable;
  }
  ftl_run run{hdl, first, first + block_w_total - 1, backup_first};
  if (clear_ftl_table(run) == nand_status::link_lost) {
    printf("%s: the board stopped answering, FTL write stopped\n\r", fn_name);
    return nand_status::link_lost;
  }
  // FTL pages carry no marking: every spare byte stays 0xFF.
  std::array<uint8_t, spare_size> spare;
  spare.fill(0xFF);
  for (int i = 0; i < block_w_total; ++i) {
    pack_block(run.block(), file, i, spare);
    if (const nand_status s = place_data_block(run, first + i); s != nand_status::ok) {
      if (s == nand_status::link_lost) printf("%s: the board stopped answering, FTL write stopped\n\r", fn_name);
      return s;
    }
  }
  return nand_status::ok;
}

}  // namespace

bool ftl_table_add_entry(uint8_t *table, int logical, int backup) {
  for (int k = 0; k < ftl_entries_max; ++k) {
    uint8_t *e = table + sizeof(ftl_table_magic) + k * sizeof(ftl_record_t);
    if (std::any_of(e, e + sizeof(ftl_record_t), [](uint8_t b) { return b != 0xFF; })) continue;
    e[0] = 'B';
    e[1] = 'B';
    wr_le16(e + 2, static_cast<uint32_t>(logical));
    wr_le16(e + 4, static_cast<uint32_t>(backup));
    e[6] = 'b';
    e[7] = 'b';
    return true;
  }
  return false;
}

int nand_load_ftl_block(UARTHDL hdl, const uint8_t *fw_buf, int fw_len, int first, int backup_first) {
  const std::span<const uint8_t> file(fw_buf, static_cast<size_t>(std::max(fw_len, 0)));
  return nand_flow_result(ftl_write(hdl, file, first, backup_first));
}
