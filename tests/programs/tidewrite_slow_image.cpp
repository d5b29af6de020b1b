// tidewrite itself, with the offline image laid down slowly (a pause after
// every 4 MiB piece of its region reaches the file), so that a test can stop
// it by a signal while the image file grows.
#include <chrono>
#include <cstdint>
#include <thread>

#include "tidewrite/main_flow.h"
#include "tidewrite/seam.h"

int main(int argc, char **argv) {
  seam_t slow = seam_defaults();
  slow.image_written = [](int64_t, int64_t) { std::this_thread::sleep_for(std::chrono::milliseconds(40)); };
  seam_scope scope(slow);
  return tidewrite_program(argc, argv);
}
