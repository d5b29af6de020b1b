/*
 * Keeps a single process-wide reason for a failed run. note_failure formats into a 512-byte buffer
 * and stores the text only while none is stored, so the first cause wins. print_failure_reason
 * writes it to standard error and clears it, while forget_failure_reason clears it without
 * printing. note_failure_code turns a step's numeric failure code into text, for failures whose
 * layers recorded nothing themselves.
 */
#include "tidewrite/failure_reason.h"

#include <cstdarg>
#include <cstdio>

namespace {

std::string g_reason;

}  // namespace

void note_failure(const char *fmt, ...) {
  // Checked before formatting, so later causes never overwrite the first one.
  if (!g_reason.empty()) return;
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  // Longer messages are cut to 511 characters; vsnprintf still ends the buffer with a NUL.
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

constexpr const char *kBoardHint =
    " (is the board in download mode, powered and on this port? a q5 board needs -d q5)";

std::string code_meaning(failed_step step, int code, bool erasing) {
  switch (step) {
    case failed_step::nor_operation:
      switch (code) {
        // For nor_operation, -1 means the erase failed when erasing, and the port failed
        // otherwise.
        case -1: return erasing ? std::string("the erase failed") + kBoardHint : "the serial port failed";
        case -2: return "the firmware file could not be read";
        case -3: return std::string("the handshake with the board failed") + kBoardHint;
        case -4: return "the masked area's start is not below its end";
        case -5: return "the masked area, the offset and the image size do not fit together";
        case -6:
        // -6 and -7 share one message.
        case -7: return "the flash does not hold what was sent: the hash verification failed";
        case -8: return "the board did not acknowledge an image transfer";
        default: return "the operation failed with code " + std::to_string(code);
      }
    case failed_step::nand_download:
      switch (code) {
        case -1: return std::string("the handshake with the board failed") + kBoardHint;
        case -2: return "the firmware file could not be read";
        case -3: return "the NAND normal write failed";
        case -4: return "the FTL table write failed";
        case -5: return "the partial image write failed";
        case -6: return "the NAND dump failed";
        default: return "the NAND operation failed with code " + std::to_string(code);
      }
    case failed_step::flash_loader:
      switch (code) {
        case -1: return "the serial port failed during the flash loader upload";
        case -2: return std::string("the handshake with the board failed") + kBoardHint;
        case -3: return "the flash loader file could not be read";
        case -4: return "the board did not acknowledge the flash loader";
        case -9: return "the flash loader file was not found";
        default: return "the flash loader upload failed with code " + std::to_string(code);
      }
    // The generation step has one message, whatever its code.
    case failed_step::generation: return "the offline NAND image was not written";
  }
  // Reached only for a value outside the enum's named steps.
  return {};
}

}  // namespace

void note_failure_code(failed_step step, int code, bool erasing, bool port_opened) {
  // A -1 from a port that never opened has already been explained by the open. The generation step
  // is exempt, since its message does not depend on the code.
  if (!port_opened && code == -1 && step != failed_step::generation) return;
  // The text is passed through "%s", so a '%' inside it is not read as a conversion.
  note_failure("%s", code_meaning(step, code, erasing).c_str());
}
