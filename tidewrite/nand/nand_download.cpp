#include "tidewrite/nand/nand_download.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <string>

#include "tidewrite/dialogue.h"
#include "tidewrite/files.h"
#include "tidewrite/nand/ftl_write.h"
#include "tidewrite/nand/nand_commands.h"
#include "tidewrite/nand/nand_layout.h"
#include "tidewrite/nand/normal_write.h"
#include "tidewrite/nand/partial_write.h"
#include "tidewrite/operation.h"
#include "tidewrite/options.h"
#include "tidewrite/output_file.h"
#include "tidewrite/progress.h"
#include "tidewrite/stop_signal.h"
#include "tidewrite/xmodem_r.h"

namespace {

constexpr int64_t nand_block_data_size = int64_t{page_size} * page_per_block_nmb;

void say_appending(const char *name, off_t old_size, const char *what) {
  if (old_size <= 0) return;
  fflush(stdout);
  fprintf(stderr, "tidewrite: %s holds %lld bytes already; %s is appended after them\n", name,
          static_cast<long long>(old_size), what);
}

}  // namespace

int nand_dump_file_check() {
  if (lira_nand_dump != 1) return 0;
  // Reversed, the range would dump nothing and the run would end as if the
  // dump had been taken.
  if (block_os > block_e) {
    fprintf(stderr,
            "tidewrite: -o %d %d: the first block comes after the last, so nothing would be dumped; "
            "give the lower block first (-o %d %d); nothing done\n",
            block_os, block_e, block_e, block_os);
    return -6;
  }
  const std::string why = output_file_refusal(dump_file_name);
  if (why.empty()) return 0;
  fprintf(stderr, "tidewrite: %s: %s; the dump cannot be written, nothing done\n", dump_file_name, why.c_str());
  return -6;
}

int nand_inputs_check(const char *fw_file_name) {
  if (fw_file_name == nullptr || access(fw_file_name, R_OK) != 0) {
    fprintf(stderr, "tidewrite: %s: %s; nothing done (checked before the board is reset)\n",
            fw_file_name != nullptr ? fw_file_name : "(no -f file)",
            fw_file_name != nullptr ? std::strerror(errno) : "no firmware file given");
    return -2;
  }
  const bool normal_write = type_id_w == nullptr && lira_nand_ftl_w != 1;
  // A program path too long to search beside is left to the read, which
  // names it.
  if (normal_write && !find_data_file(control_info_file_name, data_path_limit) &&
      shipped_data_file(control_info_file_name, data_path_limit)) {
    fprintf(stderr,
            "tidewrite: %s is in none of the places searched: %s; the NAND normal write needs it, "
            "nothing done (checked before the board is reset)\n",
            control_info_file_name, data_file_places(data_path_limit).c_str());
    return -2;
  }
  return 0;
}

int nand_download(const char *fw_file_name) {
  // Refused before the port is opened, so the board is never touched for a
  // run whose dump has nowhere to go.
  if (const int r = nand_dump_file_check(); r != 0) return r;
  if (open_operation_port("nand download") < 0) return -1;
  printf("%s opened\n\r", g_cmd_option.port);
  if (handshake(g_uart_hdl) < 0) return -1;
  xmodem_bind(g_uart_hdl);

  uint8_t chip_id[3] = {0, 0, 0};
  // The first command after the handshake: a board that does not answer it
  // has gone (or runs no NAND loader), and every later command would only
  // wait out its own time-out.
  const int got = nand_get_flash_chipID(g_uart_hdl, chip_id);
  if (got < static_cast<int>(sizeof chip_id)) {
    if (!uart_link_lost(g_uart_hdl)) {
      fprintf(stderr, "nand_download: %d of 3 chip ID bytes arrived: the board stopped answering, nothing written\n",
              got > 0 ? got : 0);
    }
    return -1;
  }
  printf("Flash chip ID is 0x%2x 0x%2x 0x%2x \n\r", chip_id[0], chip_id[1], chip_id[2]);

  // Read once here and handed to the flow.
  const std::optional<std::vector<uint8_t>> fw = load_firmware(fw_file_name);
  if (!fw) return -2;
  const int fw_len = static_cast<int>(fw->size());

  nand_run_begin();
  int result = 0;
  {
    // Counted in blocks sent. The firmware's length gives the count a whole
    // write needs near enough (headers and passed-over blocks aside); a
    // partial write needs fewer, and the step ends whole all the same.
    ProgressStep progress("nand write", "blocks", (int64_t{fw_len} + nand_block_data_size - 1) / nand_block_data_size,
                          progress_view::lines_only);
    if (type_id_w != nullptr) {
      if (nand_flash_partial_image_write(type_id_w, fw_file_name, *fw) != 0) result = -5;
    } else if (lira_nand_ftl_w == 1) {
      printf("Lira nand flash FTL write\n\r");
      printf("start block is %d\n\r", block_s);
      printf("back start block is %d\n\r", block_bs);
      if (nand_load_ftl_block(g_uart_hdl, fw->data(), fw_len, block_s, block_bs) != 0) result = -4;
    } else {
      if (nand_flash_normal_write(fw_file_name, *fw) != 0) result = -3;
    }
    if (result == 0) progress_complete();
  }
  // One line for what the "block N write fail!" lines add up to; a stopped
  // run ends with the one line naming the signal instead.
  if (stop_signal_caught() == 0) nand_print_tally("nand download");
  if (result != 0) return result;

  if (lira_nand_dump == 1 && nand_flash_dump(block_os, block_e) != 0) return -6;
  return 0;
}

int nand_flash_dump(int first_block, int last_block) {
  printf("Lira nand flash dump\n\r");
  printf("start block is %d\n\r", first_block);
  printf("end block is %d\n\r", last_block);
  g_cmd_option.log_file = dump_file_name;
  printf("Dump %s\n\r", dump_file_name);
  if (first_block > last_block) return 0;
  if (first_block < 0 || last_block >= block_nmb) {
    printf("dump range %d-%d lies outside blocks 0-%d, nothing dumped !!!\n\r", first_block, last_block,
           block_nmb - 1);
    return -6;
  }
  // The file is opened once and its length noted: a write the disk refuses
  // is taken back whole, so the file never ends in a torn page. Pages read
  // before a board fell silent are kept: they are what the flash holds.
  output_file out;
  std::string why;
  if (!out.open(dump_file_name, why)) {
    printf("%s could not be written, dump stopped !!!\n\r", dump_file_name);
    fprintf(stderr, "tidewrite: %s: %s; nothing dumped\n", dump_file_name, why.c_str());
    return -6;
  }
  say_appending(dump_file_name, out.old_size(), "a dump");
  // Whole blocks, first page of the start block through the last page of the end block.
  const UARTHDL hdl = g_uart_hdl;
  std::array<uint8_t, page_raw_size> page;
  const int first = first_block * page_per_block_nmb;
  const int last = last_block * page_per_block_nmb + page_per_block_nmb - 1;
  ProgressStep progress("dump", "pages", last - first + 1);
  for (int p = first; p <= last; ++p) {
    page.fill(0xFF);
    if (nand_read_page(hdl, page.data(), p) < page_xfer_size) {
      progress_end();
      printf("page %d could not be read, dump stopped !!!\n\r", p);
      if (!out.sync(why) || !out.close(why)) {
        out.take_back();
        fprintf(stderr, "tidewrite: %s: %s while syncing the dump; the file is back to its %lld bytes\n",
                dump_file_name, why.c_str(), static_cast<long long>(out.old_size()));
      }
      return -6;
    }
    if (!out.append(page.data(), page_size, why)) {
      progress_end();
      const int64_t written = int64_t{p - first} * page_size;
      out.take_back();
      printf("%s could not be written, dump stopped !!!\n\r", dump_file_name);
      fprintf(stderr, "tidewrite: %s: %s after %lld bytes of the dump; the file is back to its %lld bytes\n",
              dump_file_name, why.c_str(), static_cast<long long>(written), static_cast<long long>(out.old_size()));
      return -6;
    }
    progress_add(1);
  }
  // On the storage before the run reports the dump taken.
  if (!out.sync(why) || !out.close(why)) {
    out.take_back();
    printf("%s could not be written, dump stopped !!!\n\r", dump_file_name);
    fprintf(stderr, "tidewrite: %s: %s while syncing the dump; the file is back to its %lld bytes\n",
            dump_file_name, why.c_str(), static_cast<long long>(out.old_size()));
    return -6;
  }
  return 0;
}
