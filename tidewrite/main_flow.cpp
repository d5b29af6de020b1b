#include "tidewrite/main_flow.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "tidewrite/progress.h"
#include "tidewrite/serial_port.h"
#include "tidewrite/stop_signal.h"
#include "tidewrite/unused_options.h"

namespace {

// Standard output and error on one terminal: the outcome line ends with a
// carriage return only, and the shell's prompt would be drawn over it.
bool console_shares_terminal() {
  struct stat out {}, err {};
  if (fstat(STDOUT_FILENO, &out) != 0 || fstat(STDERR_FILENO, &err) != 0) return false;
  return S_ISCHR(out.st_mode) && S_ISCHR(err.st_mode) && out.st_rdev == err.st_rdev && isatty(STDOUT_FILENO) != 0 &&
         isatty(STDERR_FILENO) != 0;
}

void print_outcome(bool success) {
  std::printf(success ? "%s success\r" : "%s fail\r", operation);
  if (!console_shares_terminal()) return;
  std::fflush(stdout);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// The cause of a failed run on standard error: what a layer recorded, or
// else what the step's failure code means.
void print_failure_cause(failed_step step, int result) {
  if (failure_reason().empty()) {
    // The operations leave their port open; the loader's -1 alone means its
    // port did not open.
    const bool port_opened = step == failed_step::flash_loader ? result != -1 : g_uart_hdl != 0;
    note_failure_code(step, result, g_cmd_option.erase_mode >= 0, port_opened);
  }
  print_failure_reason();
}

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
  progress_note(connecting_text(port));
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
    print_failure_cause(lira_nand != 0 ? failed_step::nand_download : failed_step::nor_operation, result);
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
  if (result != 0) print_failure_cause(failed_step::generation, result);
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
    // A port that did not open has been named by uart_open already.
    if (failure_reason().empty() && uart_open_count() > g_opens_before_run) {
      note_failure("the flash-type probe could not set up the serial port %s", g_cmd_option.port);
    }
    print_failure_reason();
    std::printf("detect flash type fail\n\r");
    std::fflush(stdout);
    return -1;
  }
  if (type == 0) {  // NOR flash after all: the NOR operation runs
    lira_nand = 0;
    tell_unused_options(true);
  }
  return std::nullopt;
}

// -U: the flash loader for the flash the run programs.
run_end upload_flash_loader(bool nand) {
  const int r = uboot_flashloader(nand ? "flash_loader_nand.bin" : "flash_loader_nor.bin");
  if (const int sig = stop_signal_caught(); sig != 0) return end_interrupted(sig, r, port_restored());
  if (r >= 0) return std::nullopt;
  print_failure_cause(failed_step::flash_loader, r);
  std::printf(nand ? "NAND flashloader loading fail\n\r" : "NOR flashloader loading fail\n\r");
  print_outcome(false);
  tidy_up_port();
  std::fflush(stdout);
  return r;
}

// --skip-unchanged belongs to a NOR upload alone, and --region-size to it:
// anywhere else they would be silently ignored, so they are refused before
// the port is opened.
int refuse_misplaced_long_options(const long_options_t &longs) {
  if (longs.region_size != 0 && !longs.skip_unchanged) {
    std::fprintf(stderr, "tidewrite: --region-size goes with --skip-unchanged only\n");
    return -1;
  }
  if (!longs.skip_unchanged) return 0;
  const cmd_option_t &o = g_cmd_option;
  const char *other = generate_nand_flash_image != 0 ? "-G"
                      : lira_nand != 0               ? "-n"
                      : o.erase_mode >= 0            ? "-e"
                      : o.is_verify_only != 0        ? "a verify-only -v"
                      : o.fw_file == nullptr         ? "a run without -f"
                                                     : nullptr;
  if (other == nullptr) return 0;
  std::fprintf(stderr, "tidewrite: --skip-unchanged is for a NOR upload (-f), not with %s\n", other);
  return -1;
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
  progress_set_enabled(!longs.no_progress);
  if (parse_option(argc, argv) < 0) {
    print_failure_reason();  // none for -h, which asked for the usage text
    return -1;
  }
  if (refuse_misplaced_long_options(longs) < 0) return -1;
  tell_unused_options();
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
  const int result = finish_run(nand ? nand_download(fw_file_name) : nor_operation(xmodem_txmode, fw_file_name, longs));
  std::fflush(stdout);
  return result;
}

int tidewrite_program(int argc, char **argv) {
  // A reader of the console that goes away (a pipe into head, a station
  // that was killed) must not end the run half way: the writes fail and
  // are dropped, and the operation ends as it would have.
  signal(SIGPIPE, SIG_IGN);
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
  progress_set_enabled(true);
}
