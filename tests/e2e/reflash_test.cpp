// --skip-unchanged against the emulated board, run in this process: which
// regions the board was made to program (its counters and transcript), the
// console bytes, and the flash compared byte for byte with the image, the
// masked area and the bytes around the image left as they were.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "tests/e2e/nor_fixture.h"

namespace nortest {
namespace {

constexpr size_t kFlash = 1u << 20;
constexpr uint32_t kOffset = 0x20000;
constexpr size_t kImageLen = 200123;  // no multiple of any region or block size
constexpr int kRegion = 0x4000;       // --region-size of most cases

std::vector<uint8_t> background() { return random_bytes(kFlash, 99); }

// The flash a board holds: the background with `image` at `offset`.
std::vector<uint8_t> holding(const std::vector<uint8_t> &image, uint32_t offset) {
  auto flash = background();
  std::copy(image.begin(), image.end(), flash.begin() + offset);
  return flash;
}

struct Case {
  const char *name;
  std::vector<std::string> extra;  // after -p, -f, -b, -s, --skip-unchanged
  uint32_t offset = kOffset;
  // Turns the flash a board holding the image has into the board's flash.
  std::function<void(std::vector<uint8_t> &flash)> prepare;
  boardsim::Faults faults{};
  uint64_t programmed;  // bytes the board is to program
  int status = 0;
  uint32_t masked_start = 0, masked_end = 0;  // the masked area, for the check
};

class Reflash : public testing::Test {
 protected:
  TempDir dir;
  fs::path image_path = dir / "image.bin";
  std::vector<uint8_t> img = random_bytes(kImageLen, 7);

  void SetUp() override { testsupport::write_file(image_path, img); }
  std::vector<std::string> args(const std::string &port, std::vector<std::string> extra, uint32_t offset = kOffset) {
    char off[16];
    std::snprintf(off, sizeof off, "0x%x", offset);
    std::vector<std::string> a = {"-p", port,   "-f", image_path.string(), "-b", "1500000",
                                  "-s", off, "--skip-unchanged"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // The board's flash: the image at its offset, the background everywhere
  // else, and in the masked area what the board held before (`before`).
  void expect_flash(NorBoard &board, uint32_t offset, const std::vector<uint8_t> &before = {}, uint32_t mstart = 0,
                    uint32_t mend = 0) {
    auto want = holding(img, offset);
    if (mstart != 0) std::copy(before.begin() + mstart, before.begin() + mend, want.begin() + mstart);
    const auto got = board.flash(0, kFlash);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < kFlash; ++i) {
      if (got[i] != want[i]) {
        ADD_FAILURE() << "flash differs first at 0x" << std::hex << i;
        return;
      }
    }
  }
};

void flip(std::vector<uint8_t> &flash, size_t at) { flash[at] ^= 0x5A; }

boardsim::Faults hash_fault(boardsim::HashFaultKind kind, std::vector<int> queries) {
  boardsim::Faults f;
  f.hash_fault = kind;
  f.hash_fault_queries = std::move(queries);
  return f;
}

TEST_F(Reflash, WritesOnlyTheRegionsThatDiffer) {
  const size_t last = kOffset + kImageLen - 1;
  const uint64_t last_region = (kOffset + kImageLen) % kRegion;  // partial
  const std::string rs = std::to_string(kRegion);
  const Case cases[] = {
      {"identical board", {"--region-size", rs}, kOffset, [](auto &) {}, {}, 0},
      {"identical board, default regions", {}, kOffset, [](auto &) {}, {}, 0},
      {"first region", {"--region-size", rs}, kOffset, [](auto &f) { flip(f, kOffset + 10); }, {}, kRegion},
      {"middle region", {"--region-size", rs}, kOffset, [](auto &f) { flip(f, kOffset + 100000); }, {}, kRegion},
      {"last, partial region", {"--region-size", rs}, kOffset, [last](auto &f) { flip(f, last); }, {}, last_region},
      {"three regions, two of them neighbours",
       {"--region-size", rs},
       kOffset,
       [](auto &f) {
         flip(f, kOffset + 5);
         flip(f, kOffset + kRegion + 5);
         flip(f, kOffset + 6 * kRegion);
       },
       {},
       3 * kRegion},
      // Region size 64 KiB by default: the middle change costs one such region.
      {"default region size", {}, kOffset, [](auto &f) { flip(f, kOffset + 100000); }, {}, 0x10000},
      // The first region runs from 0x21234 to 0x24000 (11724 bytes), so its
      // transfer is stretched to whole 1 KiB blocks: 12 KiB.
      {"offset inside a region", {"--region-size", rs}, 0x21234,
       [](auto &f) { flip(f, 0x21234 + 3); }, {}, 12 * 1024},
      {"change just before and just after the masked area",
       {"--region-size", rs, "-m", "0x40000", "0x48000"},
       kOffset,
       [](auto &f) {
         flip(f, 0x3FFFF);
         flip(f, 0x48000);
       },
       {},
       2 * kRegion,
       0,
       0x40000,
       0x48000},
      {"change inside the masked area only",
       {"--region-size", rs, "-m", "0x40000", "0x48000"},
       kOffset,
       [](auto &f) { flip(f, 0x44000); },
       {},
       0,
       0,
       0x40000,
       0x48000},
      // Query 1 asks for the whole piece, 2 for region 0, 3 for region 1.
      {"wrong digest for one region",
       {"--region-size", rs},
       kOffset,
       [](auto &f) { flip(f, kOffset + 3 * kRegion); },
       hash_fault(boardsim::HashFaultKind::wrong, {3}),
       2 * kRegion},
      {"garbled reply for the whole piece: all written",
       {"--region-size", rs},
       kOffset,
       [](auto &f) { flip(f, kOffset + 3 * kRegion); },
       hash_fault(boardsim::HashFaultKind::garbled, {1}),
       kImageLen},
      // A short reply for region 2: it and every region after it are written.
      {"short reply for one region: it and the rest written",
       {"--region-size", rs},
       kOffset,
       [](auto &f) { flip(f, kOffset + 10); },
       hash_fault(boardsim::HashFaultKind::short_digest, {4}),
       kRegion + (kImageLen - 2 * kRegion)},
      // Queries 1 to 14 ask for the piece and its 13 regions; the proof after
      // writing (15) is told wrong: the piece goes once more in
      // full and is proved by the next query.
      {"proof fails once: rewritten in full",
       {"--region-size", rs},
       kOffset,
       [](auto &f) { flip(f, kOffset + 10); },
       hash_fault(boardsim::HashFaultKind::wrong, {15}),
       kRegion + kImageLen},
      // No digest ever: everything is written twice and the run fails as a
      // verify failure, the flash right all the same.
      {"every hash reply short",
       {"--region-size", rs},
       kOffset,
       [](auto &f) { flip(f, kOffset + 10); },
       hash_fault(boardsim::HashFaultKind::short_digest, {}),
       2 * kImageLen,
       -7},
      // Left half-written by an interrupted run: the new image up to 100000,
      // an older one after it. Regions 6 (from 98304) to 12 are written.
      {"half-written board",
       {"--region-size", rs},
       kOffset,
       [](auto &f) {
         const auto old = random_bytes(kImageLen, 8);
         std::copy(old.begin() + 100000, old.end(), f.begin() + kOffset + 100000);
       },
       {},
       kImageLen - 6 * kRegion},
      {"erased board", {"--region-size", rs}, kOffset,
       [](auto &f) { std::fill(f.begin() + kOffset, f.begin() + kOffset + kImageLen, 0xFF); }, {}, kImageLen},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir bdir;
    auto flash = holding(img, c.offset);
    if (c.masked_start != 0) {
      const auto bg = background();
      std::copy(bg.begin() + c.masked_start, bg.begin() + c.masked_end, flash.begin() + c.masked_start);
    }
    c.prepare(flash);
    boardsim::BoardConfig cfg;
    cfg.faults = c.faults;
    NorBoard board(bdir.path(), cfg, flash);
    const auto r = run_in_process(args(board.port(), c.extra, c.offset));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(board.stats().nor_bytes_programmed, c.programmed) << r.err << board.transcript();
    if (c.programmed == 0) {
      EXPECT_EQ(board.stats().nor_programs, 0);
    }
    EXPECT_OUT(r.out, c.status == 0 ? "" : "upload fail\r");
    expect_flash(board, c.offset, flash, c.masked_start, c.masked_end);
  }
}

// Every transfer mode: the block size sets the least region size, and with
// -v lira the console carries exactly the lines of a full upload's check.
TEST_F(Reflash, EveryModeAndTheComparisonLines) {
  for (const char *mode : {"1", "4", "8", "16", "32"}) {
    SCOPED_TRACE(std::string("mode ") + mode);
    const int block = std::string(mode) == "1" ? 1024 : std::stoi(mode) * 1024;
    TempDir bdir;
    auto flash = holding(img, kOffset);
    flip(flash, kOffset + 100000);
    NorBoard board(bdir.path(), {}, flash);
    const auto r = run_in_process(args(board.port(), {"-x", mode, "--region-size", "4096", "-v", "lira"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_OUT(r.out, hash_pass_lines(img.data(), img.size()));
    EXPECT_EQ(board.stats().nor_bytes_programmed, static_cast<uint64_t>(std::max(block, 4096)));
    expect_flash(board, kOffset);
  }
}

TEST_F(Reflash, TellsWhatWasLeftAndWritten) {
  auto flash = holding(img, kOffset);
  flip(flash, kOffset + 10);
  flip(flash, kOffset + 3 * 0x10000 + 1);
  NorBoard board(dir.path(), {}, flash);
  const auto r = run_in_process(args(board.port(), {}));
  EXPECT_EQ(r.status, 0);
  // 200123 bytes in 64 KiB regions: four, the last of 4667 bytes.
  EXPECT_NE(r.err.find("unchanged: 2 of 4 regions (128 KiB) left as they are; wrote 2 regions (67.4 KiB) in 2 "
                       "transfers\n"),
            std::string::npos)
      << r.err;
  const auto again = run_in_process(args(board.port(), {"-v", "lira"}));
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.err.find("unchanged: 4 of 4 regions (195.4 KiB) left as they are; wrote nothing\n"),
            std::string::npos)
      << again.err;
  EXPECT_OUT(again.out, hash_pass_lines(img.data(), img.size()));
  expect_flash(board, kOffset);
}

// Two pieces around a masked area, each proved: the lines of both, in order.
TEST_F(Reflash, TwoPiecesPrintTheLinesOfBoth) {
  auto flash = holding(img, kOffset);
  const auto bg = background();
  std::copy(bg.begin() + 0x40000, bg.begin() + 0x48000, flash.begin() + 0x40000);
  flip(flash, 0x49000);
  NorBoard board(dir.path(), {}, flash);
  const auto r = run_in_process(args(board.port(), {"-m", "0x40000", "0x48000", "-v", "lira"}));
  EXPECT_EQ(r.status, 0) << r.err;
  const size_t first = 0x40000 - kOffset, second = 0x48000 - kOffset;
  EXPECT_OUT(r.out, hash_pass_lines(img.data(), first) + hash_pass_lines(img.data() + second, kImageLen - second));
  expect_flash(board, kOffset, flash, 0x40000, 0x48000);
}

// Nothing is kept on the host: a second board with other contents behind
// the same port name gets what it lacks.
TEST_F(Reflash, AnotherBoardOnTheSamePort) {
  const std::string link = (dir / "ttyBOARD").string();
  {
    TempDir bdir;
    boardsim::BoardConfig cfg;
    cfg.link_path = link;
    NorBoard a(bdir.path(), cfg, holding(img, kOffset));
    const auto r = run_in_process(args(link, {}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(a.stats().nor_bytes_programmed, 0u);
  }
  TempDir bdir;
  boardsim::BoardConfig cfg;
  cfg.link_path = link;
  auto flash = holding(img, kOffset);
  flip(flash, kOffset + 70000);
  NorBoard b(bdir.path(), cfg, flash);
  const auto r = run_in_process(args(link, {}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(b.stats().nor_bytes_programmed, 0x10000u);
  expect_flash(b, kOffset);
}

// The flash loader first, then the reflash against it.
TEST_F(Reflash, AfterTheFlashLoader) {
  testsupport::write_file(dir / "flash_loader_nor.bin", random_bytes(3000, 8));
  testsupport::ScopedCwd cwd(dir.path());
  auto flash = holding(img, kOffset);
  flip(flash, kOffset + 150000);
  NorBoard board(dir.path(), {}, flash);
  const auto r = run_in_process(args(board.port(), {"-U", "-v", "lira"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_OUT(r.out, hash_pass_lines(img.data(), img.size()));
  EXPECT_NE(board.transcript().find("restart into the uploaded loader"), std::string::npos);
  EXPECT_EQ(board.stats().nor_bytes_programmed, 0x10000u);
  expect_flash(board, kOffset);
}

// A board without the hash query: the image goes in full, and it is said.
TEST_F(Reflash, BoardWithoutHashQueryIsWrittenInFull) {
  boardsim::BoardConfig cfg;
  cfg.chip = boardsim::Chip::lrm;
  NorBoard board(dir.path(), cfg, holding(img, kOffset));
  const auto r = run_in_process(args(board.port(), {"-d", "lrm"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("--skip-unchanged: the lrm board has no hash query; the image is written in full\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(board.stats().nor_bytes_programmed, kImageLen);
  expect_flash(board, kOffset);
}

// Anything but a NOR upload: one line, status -1 (255), the port never opened.
TEST_F(Reflash, RefusedOutsideANorUpload) {
  NorBoard board(dir.path());
  const std::string img_arg = image_path.string();
  const std::vector<std::vector<std::string>> cases = {
      {"-p", board.port(), "-e", "chip", "--skip-unchanged"},
      {"-p", board.port(), "-e", "0x0", "0x10000", "--skip-unchanged"},
      {"-p", board.port(), "-f", img_arg, "-b", "1500000", "-v", "lira", "only", "--skip-unchanged"},
      {"-p", board.port(), "-f", img_arg, "-b", "1500000", "-n", "lira", "--skip-unchanged"},
      {"--skip-unchanged", "-p", board.port(), "-G", "-f", img_arg, "-b", "1500000"},
      {"-p", board.port(), "-f", img_arg, "-b", "1500000", "--region-size", "65536"},
  };
  for (const auto &a : cases) {
    SCOPED_TRACE(a[2] + " " + a[3]);
    const auto r = run_in_process(a);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("tidewrite: ", 0), 0u) << r.err;
    EXPECT_OUT(r.out, "");
  }
  EXPECT_EQ(board.stats().opens, 0);
  EXPECT_EQ(board.stats().nor_programs, 0);
}

// On a terminal: a step while the regions are compared, then the upload
// counting only the bytes that go out.
TEST_F(Reflash, ProgressCountsOnlyWhatIsSent) {
  auto flash = holding(img, kOffset);
  flip(flash, kOffset + 100000);
  NorBoard board(dir.path(), {}, flash);
  const auto r = [&] {
    seam_scope terminal(testsupport::seam_with(&seam_t::stderr_is_terminal, [] { return true; }));
    return run_in_process(args(board.port(), {"--region-size", "0x4000"}));
  }();
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string err = testsupport::escaped(r.err);
  EXPECT_NE(r.err.find("\rcomparing regions 0/13 regions   0%"), std::string::npos) << err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\rcomparing regions 13/13 regions 100%[^\r\n]*\n"))) << err;
  EXPECT_NE(r.err.find("\rupload 0/16384 bytes   0%"), std::string::npos) << err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\rupload 16384/16384 bytes 100%[^\r\n]*\n"))) << err;
  EXPECT_EQ(r.err.find("/200123 bytes"), std::string::npos) << err;
  expect_flash(board, kOffset);
}

// The station passes the option through to every run: each board gets what
// it lacks, and the logs carry the lines of a full upload's check.
TEST_F(Reflash, StationRunsPassItThrough) {
  std::vector<std::unique_ptr<NorBoard>> boards;
  std::vector<std::string> ports;
  for (int i = 0; i < 2; ++i) {
    const fs::path bdir = dir / ("board" + std::to_string(i));
    fs::create_directories(bdir);
    auto flash = holding(img, kOffset);
    if (i == 1) flip(flash, kOffset + 70000);
    boardsim::BoardConfig cfg;
    cfg.link_path = (dir / ("tty" + std::to_string(i))).string();
    ports.push_back(cfg.link_path);
    boards.push_back(std::make_unique<NorBoard>(bdir, cfg, flash));
  }
  std::vector<std::string> argv = {TIDEWRITE_STATION_BIN, "--tidewrite", TIDEWRITE_BIN, "--log-dir",
                                   (dir / "logs").string()};
  argv.insert(argv.end(), ports.begin(), ports.end());
  for (const char *w : {"--", "-f", "image.bin", "-b", "1500000", "-s", "0x20000", "-v", "lira", "-r",
                        "--skip-unchanged"}) {
    argv.push_back(w);
  }
  testsupport::ProcessOptions opts;
  opts.cwd = dir.path();
  opts.timeout = std::chrono::seconds(60);
  const auto res = testsupport::run_process(argv, opts);
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(boards[0]->stats().nor_programs, 0);
  EXPECT_EQ(boards[1]->stats().nor_bytes_programmed, 0x10000u);
  for (auto &b : boards) expect_flash(*b, kOffset);
  int logs = 0;
  for (const auto &entry : fs::directory_iterator(dir / "logs")) {
    ++logs;
    // Standard error's progress and the line of what was left come between
    // the standard-output lines in the log.
    const std::string log = std::regex_replace(testsupport::without_progress_lines(testsupport::read_text(entry.path())),
                                               std::regex("(comparing regions [^\n]*|unchanged: [^\n]*)\n"), "");
    EXPECT_NE(log.find(hash_pass_lines(img.data(), img.size()) + "upload success\r"), std::string::npos) << log;
  }
  EXPECT_EQ(logs, 2);
}

}  // namespace
}  // namespace nortest
