#include "tidewrite/main_flow.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "bsp_version.h"
#include "tidewrite/dialogue.h"
#include "tidewrite/failure_reason.h"
#include "tidewrite/files.h"
#include "tidewrite/long_options.h"
#include "tidewrite/nand/image_writer.h"
#include "tidewrite/nand/nand_download.h"
#include "tidewrite/nand/nand_layout.h"
#include "tidewrite/nand/offline_image.h"
#include "tidewrite/nor/nor_download.h"
#include "tidewrite/nor/uart_boot.h"
#include "tidewrite/operation.h"
#include "tidewrite/options.h"
#include "tidewrite/serial_port.h"
#include "tidewrite/stop_signal.h"

namespace {

void print_outcome(bool success) { std::printf(success ? "%s success\r" : "%s fail\r", operation); }

bool g_interruption_told = false;  // the line naming the stop signal is out
int g_opens_before_run = 0;

void tell_interruption(int sig, const char *what_was_undone) {
  if (g_interruption_told) return;
  g_interruption_told = true;
  std::fprintf(stderr, "tidewrite: interrupted by %s%s\n", stop_signal_name(sig).c_str(), what_was_undone);
  std::fflush(stderr);
}

const char *port_restored() { return uart_open_count() > g_opens_before_run ? ", port restored" : ""; }

// The end of a run that a stop signal cut short: what the flows met on the
// way out was only the signal, so no cause line; the fail line, the port put
// back as at open (lines released, lock freed), and one line naming the
// signal. The caller of tidewrite_main ends the process by it.
int end_interrupted(int sig, int result, const char *what_was_undone) {
  forget_failure_reason();
  print_outcome(false);
  std::fflush(stdout);
  tidy_up_port();
  tell_interruption(sig, what_was_undone);
  return result != 0 ? result : -1;
}

}  // namespace

int setup(const char *fw_file_name) {
  int ignored = 0;
  return setup(fw_file_name, ignored);
}

int setup(const char *fw_file_name, int &generate_result) {
  if (generate_nand_flash_image == 0) return 0;
  g_cmd_option.fw_file = fw_file_name;
  operation = "generate nand flash image";
  // The generation takes this read over instead of reading the file again;
  // it prints the same lines as with a read of its own.
  std::optional<std::vector<uint8_t>> fw = load_firmware(fw_file_name);
  if (!fw) return -1;
  generate_result = nand_flash_generate_image(std::move(*fw));
  return 1;
}

int lira_detect_flash_type() {
  const char *port = g_cmd_option.port;
  UARTHDL hdl = uart_open(port);
  if (hdl == 0) {
    std::printf("uart %s open fail\n\r", port != nullptr ? port : "(null)");
    return -1;
  }
  if (uart_setup(hdl) != 0) {
    uart_close(hdl);
    return -1;
  }
  reset_to_download_mode(hdl);
  uart_flush_rx(hdl);
  uart_write(hdl, "hashq 0 0 0\n", 12);
  char reply[64] = {};
  int n = uart_read(hdl, reply, sizeof reply, 1000);
  uart_close(hdl);
  return n >= 5 && std::memcmp(reply, "hashs", 5) == 0 ? 0 : 1;
}

int finish_run(int result) {
  // A stopped run resets nothing: it ends as soon as the port is put back.
  if (const int sig = stop_signal_caught(); sig != 0) return end_interrupted(sig, result, port_restored());
  if (g_cmd_option.is_reset != 0 && g_uart_hdl != 0) {
    reset_device(g_uart_hdl);
    hw_reset_device(g_uart_hdl);
  }
  // From here the outcome is decided: a signal that comes now no longer
  // turns a success into a stop.
  if (const int sig = stop_signals_hold(); sig != 0) return end_interrupted(sig, result, port_restored());
  if (result != 0) {
    print_failure_reason();
    print_outcome(false);
  } else if (g_cmd_option.is_reset == 1 || g_cmd_option.erase_mode == 0) {
    print_outcome(true);
  }
  tidy_up_port();
  return result;
}

void tidy_up_port() {
  if (g_uart_hdl == 0) return;
  // Released lines leave the board free to run once the program is gone.
  uart_set_dtr(g_uart_hdl, 1);
  uart_set_rts(g_uart_hdl, 1);
  uart_close(g_uart_hdl);
  g_uart_hdl = 0;
}

namespace {

// A step of the run: nullopt when the run goes on, else the status it ends
// with (its lines printed, the port tidied up).
using run_end = std::optional<int>;

// An offline image, once setup has run it: the port is never opened, and a
// written image is a success like any other. An interrupted generation has
// taken back whatever it appended.
int end_of_generation(int generated, int generate_result) {
  const int result = generated < 0 ? -1 : generate_result;
  if (const int sig = stop_signals_hold(); sig != 0) return end_interrupted(sig, result, ", no image written");
  print_outcome(result == 0);
  tidy_up_port();
  std::fflush(stdout);
  return result;
}

// -n lira: the flash-type probe, which may turn the run into a NOR one.
run_end detect_nand_flash(const char *fw_file_name) {
  // The detection already resets the board (and takes seconds): missing
  // inputs and a dump file that cannot take the dump are refused before the
  // port is opened at all.
  int r = nand_inputs_check(fw_file_name);
  if (r == 0) r = nand_dump_file_check();
  if (r != 0) {
    print_outcome(false);
    std::fflush(stdout);
    return r;
  }
  const int type = lira_detect_flash_type();
  if (const int sig = stop_signal_caught(); sig != 0) return end_interrupted(sig, -1, port_restored());
  if (type < 0) {
    print_failure_reason();
    std::printf("detect flash type fail\n\r");
    std::fflush(stdout);
    return -1;
  }
  if (type == 0) lira_nand = 0;  // NOR flash after all: the NOR operation runs
  return std::nullopt;
}

// -U: the flash loader for the flash the run programs.
run_end upload_flash_loader(bool nand) {
  const int r = uboot_flashloader(nand ? "flash_loader_nand.bin" : "flash_loader_nor.bin");
  if (const int sig = stop_signal_caught(); sig != 0) return end_interrupted(sig, r, port_restored());
  if (r >= 0) return std::nullopt;
  print_failure_reason();
  std::printf(nand ? "NAND flashloader loading fail\n\r" : "NOR flashloader loading fail\n\r");
  print_outcome(false);
  tidy_up_port();
  std::fflush(stdout);
  return r;
}

}  // namespace

int tidewrite_main(int argc, char **argv) {
  // Only the whole first word: anywhere else the walk treats it like any
  // other unknown option, and the usage text stays as it is.
  if (argc >= 2 && argv[1] != nullptr && std::strcmp(argv[1], "--version") == 0) {
    std::printf("tidewrite %s\n", kBspVersion);
    std::fflush(stdout);
    return 0;
  }
  forget_failure_reason();
  g_interruption_told = false;
  g_opens_before_run = uart_open_count();
  long_options_t longs;
  if (take_long_options(argc, argv, longs) < 0) return -1;
  if (parse_option(argc, argv) < 0) return -1;
  const char *fw_file_name = g_cmd_option.fw_file;

  int generate_result = -1;
  if (const int generated = setup(fw_file_name, generate_result); generated != 0) {
    return end_of_generation(generated, generate_result);
  }
  if (lira_nand != 0) {
    if (const run_end end = detect_nand_flash(fw_file_name)) return *end;
  }
  const bool nand = lira_nand != 0;
  if (uart_boot != 0) {
    if (const run_end end = upload_flash_loader(nand)) return *end;
  }
  const int result = finish_run(nand ? nand_download(fw_file_name) : nor_operation(xmodem_txmode, fw_file_name));
  std::fflush(stdout);
  return result;
}

int tidewrite_program(int argc, char **argv) {
  stop_signals_install();
  const int result = tidewrite_main(argc, argv);
  std::fflush(stdout);
  if (const int sig = stop_signal_caught(); sig != 0) {
    // A signal that came while a failure was being reported: the port is
    // back as it was already.
    tidy_up_port();
    tell_interruption(sig, port_restored());
    stop_signal_reraise(sig);
  }
  return result;
}

void tidewrite_reset_state() {
  tidy_up_port();
  reset_option_globals();
  operation = "nop";
  block_w_nmb = block_w_start;
  forget_failure_reason();
  stop_signal_forget();
}
