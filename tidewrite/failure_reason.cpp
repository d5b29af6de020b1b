#include "tidewrite/failure_reason.h"

#include <cstdarg>
#include <cstdio>

namespace {

std::string g_reason;

}  // namespace

void note_failure(const char *fmt, ...) {
  if (!g_reason.empty()) return;
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_reason = buf;
}

const std::string &failure_reason() { return g_reason; }

void print_failure_reason() {
  if (g_reason.empty()) return;
  std::fprintf(stderr, "%s\n", g_reason.c_str());
  g_reason.clear();
}

void forget_failure_reason() { g_reason.clear(); }

namespace {

const char *const kBoardHint =
    "is the board in download mode, powered and on this port? a q5 board needs -d q5";

}  // namespace

void note_failure_code(failed_step step, int code, bool erasing, bool port_opened) {
  if (!port_opened && code == -1 && step != failed_step::generation) return;
  switch (step) {
    case failed_step::nor_operation:
      switch (code) {
        case -1:
          if (erasing) return note_failure("the erase failed (%s)", kBoardHint);
          return note_failure("the serial port failed");
        case -2: return note_failure("the firmware file could not be read");
        case -3: return note_failure("the handshake with the board failed (%s)", kBoardHint);
        case -4: return note_failure("the masked area's start is not below its end");
        case -5: return note_failure("the masked area, the offset and the image size do not fit together");
        case -6:
        case -7: return note_failure("the flash does not hold what was sent: the hash verification failed");
        case -8: return note_failure("the board did not acknowledge an image transfer");
        default: return note_failure("the operation failed with code %d", code);
      }
    case failed_step::nand_download:
      switch (code) {
        case -1: return note_failure("the handshake with the board failed (%s)", kBoardHint);
        case -2: return note_failure("the firmware file could not be read");
        case -3: return note_failure("the NAND normal write failed");
        case -4: return note_failure("the FTL table write failed");
        case -5: return note_failure("the partial image write failed");
        case -6: return note_failure("the NAND dump failed");
        default: return note_failure("the NAND operation failed with code %d", code);
      }
    case failed_step::flash_loader:
      switch (code) {
        case -1: return note_failure("the serial port failed during the flash loader upload");
        case -2: return note_failure("the handshake with the board failed (%s)", kBoardHint);
        case -3: return note_failure("the flash loader file could not be read");
        case -4: return note_failure("the board did not acknowledge the flash loader");
        case -9: return note_failure("the flash loader file was not found");
        default: return note_failure("the flash loader upload failed with code %d", code);
      }
    case failed_step::generation: return note_failure("the offline NAND image was not written");
  }
}
