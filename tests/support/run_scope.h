// The programmer's process-wide state for one test: as at program start when
// the scope begins and again when it ends (a port left open is closed), with
// the seam the test asks for in between.
#pragma once

#include "tidewrite/main_flow.h"
#include "tidewrite/seam.h"

namespace testsupport {

// The current seam with one field changed, for a seam_scope:
// seam_scope stall(seam_with(&seam_t::write_stall_ms, 200));
template <class T, class V>
seam_t seam_with(T seam_t::*field, V value) {
  seam_t s = seam();
  s.*field = value;
  return s;
}

class RunScope {
 public:
  explicit RunScope(const seam_t &s = seam()) : seam_(s) { tidewrite_reset_state(); }
  ~RunScope() { tidewrite_reset_state(); }
  RunScope(const RunScope &) = delete;
  RunScope &operator=(const RunScope &) = delete;

 private:
  seam_scope seam_;
};

}  // namespace testsupport
