// make_sample_firmware DIR: writes the demo's sample firmware (fw.bin, every
// section kind, small enough for a quick run), a synthetic
// flash_control_info.bin and a synthetic boot_recover.bin into DIR, so that
// both a NAND run and an offline image (-G) can start there. Built with the
// programs, never installed.
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>

#include "tests/support/fw_builder.h"

namespace fs = std::filesystem;

namespace {

void usage(std::FILE *to) {
  std::fprintf(to,
               "usage: make_sample_firmware DIR\n"
               "Writes fw.bin (a sample firmware with every section kind), flash_control_info.bin and\n"
               "boot_recover.bin (synthetic stand-ins) into DIR, creating it when missing.\n"
               "A DIR that begins with a dash is written ./-name.\n");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    usage(stdout);
    return 0;
  }
  // A word with a dash is an option this tool does not have, not a folder.
  if (argc != 2 || argv[1][0] == '-' || argv[1][0] == '\0') {
    if (argc == 2 && argv[1][0] == '-') std::fprintf(stderr, "make_sample_firmware: unknown option %s\n", argv[1]);
    usage(stderr);
    return 2;
  }
  try {
    const fs::path dir = argv[1];
    fs::create_directories(dir);
    const fwbuild::Sample sample = fwbuild::sample_firmware();
    fwbuild::write_bytes((dir / "fw.bin").string(), sample.file);
    fwbuild::write_bytes((dir / "flash_control_info.bin").string(), fwbuild::control_info());
    fwbuild::write_bytes((dir / "boot_recover.bin").string(), fwbuild::pattern(8192, 0xB007));
    std::printf("sample firmware (%zu bytes, %zu images), control information and recovery boot image written to %s\n",
                sample.file.size(), sample.images.size(), argv[1]);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "make_sample_firmware: %s\n", e.what());
    return 1;
  }
  return 0;
}
