// --skip-unchanged against a board that keeps a real flash's time: a 4 MiB
// image, boardsim paced at 1,500,000 baud with a 1 ms turnaround and the
// typical flash timing, run in this process. Rows: the full upload without
// the option (the reference), then --skip-unchanged on an identical board,
// with one 64 KiB region changed, with 5 % and 50 % of the regions changed at
// scattered places, and on an erased board. Each row: wall time, its share
// of the full upload, and its lower bound (bytes on the wire at 10 bits per
// byte, the handshake's fixed pauses, the flash's erase times, and per reply
// the longer of the turnaround and the flash's program or hash time). The targets are printed beside.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "boardsim/board.h"
#include "tidewrite/main_flow.h"

namespace {

namespace fs = std::filesystem;

constexpr int kImageSize = 4 << 20;
constexpr int kRegion = 64 * 1024;
constexpr int kRegions = kImageSize / kRegion;
constexpr int kBlock = 1024;
constexpr int kBaud = 1500000;
constexpr int kRomBaud = 115200;
constexpr double kTurnaroundS = 0.001;
constexpr double kDialoguePausesS = 0.2;  // 100 ms after 115200 is set, 100 ms before following ucfg
// The emulated flash's figures (boardsim --flash-timing typical).
constexpr double kBlockEraseS = 0.150;
constexpr double kPageProgramS = 0.0004;
constexpr double kHashBytesPerS = 20e6;

void write_file(const fs::path &p, const std::vector<uint8_t> &bytes) {
  FILE *f = std::fopen(p.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::exit(1);
  std::fclose(f);
}

struct Row {
  const char *name;
  bool skip;
  std::vector<int> changed;  // regions the board holds otherwise; all when erased
  bool erased = false;
  double target = 0;  // share of the full upload, 0: none
};

struct Result {
  int status;
  double seconds;
  bool flash_ok;
  uint64_t programmed;
};

Result run(const fs::path &dir, const std::vector<uint8_t> &image, const std::vector<uint8_t> &flash, bool skip) {
  write_file(dir / "nor.bin", flash);
  boardsim::BoardConfig cfg;
  cfg.flash = boardsim::FlashKind::nor;
  cfg.nor_size = 8u << 20;
  cfg.store_path = (dir / "nor.bin").string();
  cfg.complete_store_on_stop = false;
  cfg.paced = true;
  cfg.turnaround_ms = 1;
  cfg.flash_timing = true;
  boardsim::PtyBoard board(cfg);

  std::vector<std::string> words = {"tidewrite", "-p", board.slave_path(), "-f", (dir / "image.bin").string(),
                                    "-b", std::to_string(kBaud)};
  if (skip) words.push_back("--skip-unchanged");
  std::vector<char *> argv;
  for (auto &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  tidewrite_reset_state();
  const auto t0 = std::chrono::steady_clock::now();
  const int status = tidewrite_main(static_cast<int>(words.size()), argv.data());
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {status, s, board.read_flash(0, image.size()) == image, board.stats().nor_bytes_programmed};
}

double handshake_bound() {
  const double rom_bytes = 5 + 4 + std::strlen("ucfg 1500000 0 0\n");
  return rom_bytes * 10 / kRomBaud + 2 * 10.0 / kBaud + 2 * kTurnaroundS + kDialoguePausesS;
}

// One transfer of n bytes: start command, 'C', the frames and their ACKs, the
// end and its ACK, "OK". The flash erases and programs each block before its
// ACK; the turnaround runs from the same last byte, so a reply waits for the
// longer of the two, not both.
double transfer_bound(int n) {
  const int frames = (n + kBlock - 1) / kBlock;
  const double bytes = std::strlen("fwd 0 0 3f0000 \n") + 1 + double(frames) * (3 + kBlock + 2 + 1) + 4 + 1 + 2;
  const double per_frame = std::max(kTurnaroundS, kBlock / 256.0 * kPageProgramS);
  const double erases = std::ceil(n / double(kRegion)) * kBlockEraseS;
  return bytes * 10 / kBaud + frames * per_frame + erases + 3 * kTurnaroundS;
}

// One hash of n bytes: the address set by an empty transfer (start, 'C',
// EOT, ACK), the query and its 38-byte answer once the board has hashed (the
// turnaround overlapping the hashing).
double hash_bound(int n) {
  const double bytes = std::strlen("fwd 0 0 3f0000 \n") + 1 + 1 + 1 + std::strlen("hashq 65536 0 0 \n") + 38;
  return bytes * 10 / kBaud + 2 * kTurnaroundS + std::max(kTurnaroundS, n / kHashBytesPerS);
}

double bound(const Row &row) {
  double t = handshake_bound();
  if (!row.skip) return t + transfer_bound(kImageSize);
  t += hash_bound(kImageSize);
  if (row.changed.empty()) return t;
  t += kRegions * hash_bound(kRegion);
  // Changed regions next to each other make one transfer.
  for (size_t i = 0; i < row.changed.size();) {
    size_t j = i + 1;
    while (j < row.changed.size() && row.changed[j] == row.changed[j - 1] + 1) ++j;
    t += transfer_bound(static_cast<int>(j - i) * kRegion);
    i = j;
  }
  return t + hash_bound(kImageSize);  // the proof
}

std::vector<int> every(int step, int count) {
  std::vector<int> v;
  for (int i = 0; i < count; ++i) v.push_back(3 + i * step);
  return v;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/reflash-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  std::vector<uint8_t> image(kImageSize);
  std::mt19937 gen(1);
  for (auto &b : image) b = static_cast<uint8_t>(gen());
  write_file(dir / "image.bin", image);

  std::vector<int> all;
  for (int i = 0; i < kRegions; ++i) all.push_back(i);
  std::vector<int> half;
  for (int i = 0; i < kRegions; i += 2) half.push_back(i);
  const Row rows[] = {
      {"full upload (reference)", false, all},
      {"identical board", true, {}, false, 0.05},
      {"one 64 KiB region changed", true, {37}, false, 0.08},
      {"5 % of regions, scattered", true, every(17, 4), false, 0.15},  // 4 of 64
      {"50 % of regions, every other", true, half},
      {"erased board", true, all, true, 1.05},
  };

  std::printf("reflash of %d MiB, paced at %d baud, %.0f ms turnaround, typical flash timing\n", kImageSize >> 20,
              kBaud, kTurnaroundS * 1000);
  double reference = 0;
  int failures = 0;
  for (const Row &row : rows) {
    std::vector<uint8_t> flash = image;
    if (row.erased) {
      std::fill(flash.begin(), flash.end(), 0xFF);
    } else {
      for (int r : row.changed) flash[static_cast<size_t>(r) * kRegion + 777] ^= 0xA5;
    }
    const Result res = run(dir, image, flash, row.skip);
    if (!row.skip) reference = res.seconds;
    const double share = res.seconds / reference;
    std::printf("  %-30s %7.3f s  %6.2f %% of full  bound %7.3f s  programmed %8llu  status %d  flash %s", row.name,
                res.seconds, share * 100, bound(row), static_cast<unsigned long long>(res.programmed), res.status,
                res.flash_ok ? "ok" : "WRONG");
    if (row.target > 0) {
      std::printf("  target <= %.0f %%: %s", row.target * 100, share <= row.target ? "met" : "MISSED");
    }
    std::printf("\n");
    std::fflush(stdout);
    failures += res.status != 0 || !res.flash_ok || (row.target > 0 && share > row.target);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return failures == 0 ? 0 : 1;
}
