// Progress of whole runs. On a terminal as standard error one line appears
// and ends with one line feed while standard output keeps its bytes. On a
// pipe (an IDE reading the uploader) plain lines come as the run goes, the
// first within a second, and standard output arrives line by line, not at
// the end. --no-progress leaves standard error empty. In-process runs show
// the flash loader, the NAND write and the dump steps.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>

#include "tests/e2e/nand_fixture.h"
#include "tests/e2e/nor_fixture.h"
#include "tests/support/pty_pair.h"
#include "tidewrite/progress.h"

namespace {

using nortest::hash_pass_lines;
using nortest::NorBoard;
using nortest::random_bytes;
using testsupport::escaped;
using testsupport::TempDir;
namespace fs = std::filesystem;

extern "C" char **environ;

// What a process wrote on each pipe, piece by piece, with the time each
// piece arrived (milliseconds since the start).
struct TimedRun {
  struct Piece {
    double ms;
    bool err;
    std::string bytes;
  };
  std::vector<Piece> pieces;
  int status = -1;
  double end_ms = 0;

  std::string stream(bool err) const {
    std::string s;
    for (const auto &p : pieces) {
      if (p.err == err) s += p.bytes;
    }
    return s;
  }
  // Each line of a stream (without its line feed) and when it had arrived whole.
  std::vector<std::pair<std::string, double>> lines(bool err) const {
    std::vector<std::pair<std::string, double>> out;
    std::string partial;
    for (const auto &p : pieces) {
      if (p.err != err) continue;
      for (const char c : p.bytes) {
        if (c != '\n') {
          partial += c;
          continue;
        }
        out.emplace_back(partial, p.ms);
        partial.clear();
      }
    }
    return out;
  }
};

TimedRun run_timed(const std::vector<std::string> &args, int timeout_ms = 30000) {
  using clock = std::chrono::steady_clock;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char *> argv;
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  TimedRun run;
  const auto start = clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  auto ms = [&] { return std::chrono::duration<double, std::milli>(clock::now() - start).count(); };
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_pipes = 2;
  while (spawned == 0 && open_pipes > 0 && ms() < timeout_ms) {
    if (poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        run.pieces.push_back({ms(), i == 1, std::string(buf, static_cast<size_t>(n))});
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (const auto &f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  if (spawned != 0) return run;
  if (open_pipes > 0) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  run.end_ms = ms();
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return run;
}

// Standard error taken for a terminal, with the real clock.
seam_t terminal_seam() {
  return testsupport::seam_with(&seam_t::stderr_is_terminal, [] { return true; });
}

// One line that counted from 0 to total and ended with a single line feed.
void expect_whole_step(const std::string &err, const std::string &what, const std::string &unit, int total) {
  const std::string start = "\r" + what + " 0/" + std::to_string(total) + " " + unit + "   0%";
  EXPECT_NE(err.find(start), std::string::npos) << escaped(err);
  const std::regex last("\\r" + what + " " + std::to_string(total) + "/" + std::to_string(total) + " " + unit +
                        " 100% [0-9.]+ [A-Za-z/]+ in \\d+:\\d\\d *\\n");
  EXPECT_TRUE(std::regex_search(err, last)) << escaped(err);
}

class ProgressRun : public testing::Test {
 protected:
  TempDir dir;
  fs::path image_path = dir / "image.bin";
  // Two pieces around the masked area, each compared: 0x10000 + 0x8000 bytes.
  std::vector<uint8_t> img = random_bytes(0x20000, 21);
  void SetUp() override { testsupport::write_file(image_path, img); }
  std::vector<std::string> args(const NorBoard &board) const {
    return {TIDEWRITE_BIN, "-p", board.port(), "-f", image_path.string(), "-b", "1500000",
            "-m", "0x10000", "0x18000", "-v", "lira", "-r"};
  }
  std::string expected_out() const {
    return hash_pass_lines(img.data(), 0x10000) + hash_pass_lines(img.data() + 0x18000, 0x8000) +
           "upload success\r";
  }
};

TEST_F(ProgressRun, DrawnOnATerminalWithStdoutUnchanged) {
  boardsim::BoardConfig cfg;
  cfg.paced = true;  // about 0.7 s on the line, so the line is redrawn on the way
  NorBoard board(dir.path(), cfg);
  testsupport::PtyPair terminal;
  testsupport::ProcessOptions opts;
  opts.stderr_fd = terminal.slave();
  const auto r = testsupport::run_process(args(board), opts);
  const std::string err = testsupport::read_for(terminal.master(), 300);

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(escaped(r.out), escaped(expected_out()));
  EXPECT_EQ(board.flash(0, 0x10000), nortest::slice(img, 0, 0x10000));
  expect_whole_step(err, "upload", "bytes", 0x18000);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << escaped(err);
  EXPECT_TRUE(err.ends_with("\n")) << escaped(err);
  // Wiped while the first piece's comparison printed its lines.
  EXPECT_NE(err.find("\r" + std::string(10, ' ')), std::string::npos) << escaped(err);
  const auto redraws = std::count(err.begin(), err.end(), '\r');
  EXPECT_GE(redraws, 4);  // the first line, a redraw on the way, the wipe, the last line
  EXPECT_LE(redraws, 10 * r.seconds + 4) << escaped(err);
}

// An IDE's view: both streams on pipes, read as they come. About 2 s on the
// paced line at 115200 baud: 16 KiB, the masked area, then 4 KiB.
TEST_F(ProgressRun, LinesInAPipeAsTheRunGoes) {
  img = random_bytes(0x6000, 23);
  testsupport::write_file(image_path, img);
  boardsim::BoardConfig cfg;
  cfg.paced = true;
  NorBoard board(dir.path(), cfg);
  const TimedRun r = run_timed({TIDEWRITE_BIN, "-p", board.port(), "-f", image_path.string(), "-b", "115200", "-m",
                                "0x4000", "0x5000", "-v", "lira", "-r"});
  ASSERT_EQ(r.status, 0) << r.stream(true);
  const std::string out = r.stream(false);
  const std::string err = r.stream(true);
  EXPECT_EQ(escaped(out), escaped(hash_pass_lines(img.data(), 0x4000) +
                                  hash_pass_lines(img.data() + 0x5000, 0x1000) + "upload success\r"));
  EXPECT_EQ(board.flash(0, 0x4000), nortest::slice(img, 0, 0x4000));
  EXPECT_EQ(board.flash(0x5000, 0x1000), nortest::slice(img, 0x5000, 0x1000));

  // No redraws and no terminal controls anywhere on the pipe.
  EXPECT_EQ(err.find_first_of("\r\x1b"), std::string::npos) << escaped(err);
  const auto lines = r.lines(true);
  ASSERT_GE(lines.size(), 3u) << escaped(err);
  EXPECT_EQ(lines[0].first, "connecting to " + board.port() + " at 115200 baud");
  EXPECT_LT(lines[0].second, 1000) << "the first line came late";
  // Then the upload: a line when it starts, at most one per tenth, each
  // naming the step, the tenths rising, the last the whole.
  const std::regex step("upload (\\d+)/20480 bytes (\\d+)%.*");
  int last_tenth = -1;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i].first, m, step)) << lines[i].first;
    const int tenth = std::stoi(m[2]) / 10;
    EXPECT_GT(tenth, last_tenth) << escaped(err);
    last_tenth = tenth;
  }
  EXPECT_LE(lines.size() - 1, 11u) << escaped(err);
  EXPECT_EQ(last_tenth, 10);
  EXPECT_TRUE(std::regex_search(lines.back().first, std::regex(" in \\d+:\\d\\d$"))) << lines.back().first;
  EXPECT_LT(lines[1].second, 1000) << "the upload's first line came late";

  // The first piece's progress came before its comparison.
  const auto out_lines = r.lines(false);
  ASSERT_GE(out_lines.size(), 1u);
  EXPECT_LT(lines[2].second, out_lines[0].second);
}

// Standard output line by line in a pipe, with no progress line flushing it
// on the way: the first piece's comparison came while the second piece was
// still on its way (0.35 s at 115200 baud), not with the end of the run.
TEST_F(ProgressRun, StdoutInAPipeLineByLine) {
  img = random_bytes(0x6000, 24);
  testsupport::write_file(image_path, img);
  boardsim::BoardConfig cfg;
  cfg.paced = true;
  NorBoard board(dir.path(), cfg);
  const TimedRun r = run_timed({TIDEWRITE_BIN, "--no-progress", "-p", board.port(), "-f", image_path.string(), "-b",
                                "115200", "-m", "0x4000", "0x5000", "-v", "lira", "-r"});
  ASSERT_EQ(r.status, 0) << r.stream(true);
  EXPECT_EQ(r.stream(true), "");
  const auto out_lines = r.lines(false);
  ASSERT_GE(out_lines.size(), 4u) << escaped(r.stream(false));
  EXPECT_EQ(out_lines[3].first, "\rhash verify pass");
  EXPECT_LT(out_lines[3].second, r.end_ms - 250) << "stdout held back until the end";
}

TEST_F(ProgressRun, NothingInAPipeWithNoProgress) {
  NorBoard board(dir.path());
  std::vector<std::string> a = args(board);
  a.insert(a.begin() + 1, "--no-progress");
  const auto r = testsupport::run_process(a);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(escaped(r.out), escaped(expected_out()));
  EXPECT_EQ(r.err, "");
}

TEST_F(ProgressRun, NothingOnATerminalWithNoProgress) {
  NorBoard board(dir.path());
  testsupport::PtyPair terminal;
  testsupport::ProcessOptions opts;
  opts.stderr_fd = terminal.slave();
  std::vector<std::string> a = args(board);
  a.push_back("--no-progress");
  const auto r = testsupport::run_process(a, opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(escaped(r.out), escaped(expected_out()));
  EXPECT_EQ(escaped(testsupport::read_for(terminal.master(), 300)), "");
}

// The erase: a wait with nothing to count, told when it starts and when the
// board answered.
TEST(EraseProgress, WaitToldInAPipe) {
  TempDir dir;
  boardsim::BoardConfig cfg;
  cfg.faults.erase_ms = 300;
  NorBoard board(dir.path(), cfg);
  const auto r = testsupport::run_process({TIDEWRITE_BIN, "-p", board.port(), "-e", "chip", "-T", "5000"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(escaped(r.err), escaped("connecting to " + board.port() + " at 115200 baud\n"
                                    "erase: waiting for the board, up to 0:05\n"
                                    "erase: done in 0:01\n"));
}

// The loader and the download that follows it: two steps, one after the other.
TEST_F(ProgressRun, FlashLoaderThenUpload) {
  NorBoard board(dir.path());
  testsupport::ScopedCwd cwd(dir.path());
  testsupport::write_file(dir / "flash_loader_nor.bin", random_bytes(3000, 22));
  const auto r = [&] {
    seam_scope terminal(terminal_seam());
    return nortest::run_in_process({"-p", board.port(), "-f", image_path.string(), "-b", "1500000", "-U", "-r"});
  }();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(escaped(r.out), escaped("upload success\r"));
  expect_whole_step(r.err, "flash loader", "bytes", 3000);
  expect_whole_step(r.err, "upload", "bytes", 0x20000);
  EXPECT_LT(r.err.find("\n"), r.err.find("\rupload")) << escaped(r.err);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << escaped(r.err);
}

// A console line in the middle of a step ("rest len < 0" when the line
// hangs up during the transfer) starts on a line of its own: the drawn
// progress line is ended with a line feed before it, and the closing redraw
// comes below.
TEST_F(ProgressRun, ConsoleLineMidStepStartsOnAFreshLine) {
  boardsim::BoardConfig cfg;
  cfg.faults.hang_up_after_commands = 3;
  NorBoard board(dir.path(), cfg);
  const auto r = [&] {
    seam_scope terminal(terminal_seam());
    return nortest::run_in_process({"-p", board.port(), "-f", image_path.string(), "-b", "1500000"});
  }();
  ASSERT_NE(r.status, 0);
  ASSERT_NE(r.out.find("rest len < 0\n\r"), std::string::npos) << escaped(r.out);
  // The first draw, then at once the line feed that the console line needed.
  EXPECT_TRUE(r.err.starts_with("\rupload 0/" + std::to_string(0x20000) + " bytes   0%\n\rupload "))
      << escaped(r.err);
}

class DumpProgress : public nandtest::NandBoardTest {};

TEST_F(DumpProgress, PagesOfTheDump) {
  // One small section: an empty firmware is refused before the dump.
  fwbuild::FirmwareBuilder fb;
  fb.section(fwbuild::certificate_1, 0x3000, 0x40, fwbuild::pattern(0x40, 1));
  put_firmware(fb.bytes());
  start();
  lira_nand_dump = 1;
  block_os = 2;
  block_e = 3;
  seam_scope terminal(terminal_seam());
  testing::internal::CaptureStderr();
  const Run run = download();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(run.out.ends_with("Dump flash_log.bin\n\r")) << escaped(run.out);
  // The write flow's block summary, then the dump's one progress line.
  const std::string summary = "nand download: 3 blocks written, 0 passed over, 0 marked bad\n";
  ASSERT_TRUE(err.starts_with(summary)) << escaped(err);
  const std::string progress = err.substr(summary.size());
  expect_whole_step(progress, "dump", "pages", 128);
  EXPECT_EQ(std::count(progress.begin(), progress.end(), '\n'), 1) << escaped(err);
}

// Not a terminal (standard error captured into a file): the NAND write in
// blocks, then the dump in pages, each as plain lines.
TEST_F(DumpProgress, NandWriteAndDumpAsLines) {
  fwbuild::FirmwareBuilder fb;
  fb.section(fwbuild::certificate_1, 0x3000, 0x40, fwbuild::pattern(0x40, 1));
  put_firmware(fb.bytes());
  start();
  lira_nand_dump = 1;
  block_os = 2;
  block_e = 3;
  testing::internal::CaptureStderr();
  const Run run = download();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(err.find_first_of("\r\x1b"), std::string::npos) << escaped(err);
  EXPECT_TRUE(err.starts_with("connecting to " + std::string(g_cmd_option.port) + " at 115200 baud\nnand write 0/1 blocks 0%\n"))
      << escaped(err);
  EXPECT_TRUE(std::regex_search(err, std::regex("\nnand write (\\d+)/\\1 blocks 100% .* in \\d+:\\d\\d\nnand download: [^\n]*\ndump 0/128 pages 0%\n")))
      << escaped(err);
  EXPECT_TRUE(std::regex_search(err, std::regex("\ndump 128/128 pages 100% .* in \\d+:\\d\\d\n$"))) << escaped(err);
  const std::string dump = err.substr(std::min(err.find("dump 0/"), err.size()));
  EXPECT_LE(std::count(dump.begin(), dump.end(), '\n'), 11) << escaped(err);
}

}  // namespace
