/*
 * Turns the seam's modem-control and sleep hooks into step strings on the most recently built
 * recorder. The hooks are static, so the file-level pointer is their only route to it: a newer
 * recorder takes over, and destroying either one stops all recording.
 */
#include "tests/support/line_recorder.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace testsupport {

namespace {
LineRecorder *g_active = nullptr;
}

seam_t LineRecorder::recording(const seam_t &base) {
  seam_t s = base;
  s.modem_request = &LineRecorder::modem_hook;
  s.sleep = &LineRecorder::sleep_hook;
  return s;
}

// seam() is read as the argument before seam_ installs the copy, so every other hook of the
// current seam is kept.
LineRecorder::LineRecorder(bool real_pauses) : divisor_(real_pauses ? 1 : 0), seam_(recording(seam())) {
  g_active = this;
}

LineRecorder::~LineRecorder() { g_active = nullptr; }

int LineRecorder::modem_hook(int, unsigned long request, int bits) {
  std::string verb = request == TIOCMBIS ? "assert" : request == TIOCMBIC ? "release" : "request?";
  std::string line = bits == TIOCM_DTR ? "DTR" : bits == TIOCM_RTS ? "RTS" : "lines?";
  if (verb.back() == '?' || line.back() == '?') {
    char buf[64];
    std::snprintf(buf, sizeof buf, "request 0x%lx bits 0x%x", request, bits);
    verb = buf;
    line.clear();
  }
  std::string step = line.empty() ? verb : verb + " " + line;
  if (g_active != nullptr) {
    g_active->steps_.push_back(step);
    if (g_active->on_request_) g_active->on_request_(step);
  }
  return 0;
}

void LineRecorder::sleep_hook(int ms) {
  if (g_active != nullptr) {
    g_active->steps_.push_back("pause " + std::to_string(ms));
    // A divisor of 2 turns "pause 50" into a 25 ms sleep; with no recorder alive, the full pause
    // is slept.
    if (g_active->divisor_ <= 0) return;
    ms /= g_active->divisor_;
  }
  usleep(static_cast<useconds_t>(ms) * 1000);
}

}  // namespace testsupport
