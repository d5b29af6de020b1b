// A failed run says why: the failure line on standard output stays as it is,
// and exactly one line on standard error names the cause.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "tests/e2e/nor_fixture.h"
#include "tests/support/pty_pair.h"
#include "tidewrite/failure_reason.h"

namespace nortest {
namespace {

using namespace std::chrono_literals;

// Short reply waits for the sender's retry budgets (16 start requests, 10
// end frames), so that a board that never answers costs milliseconds.
int quick_read(UARTHDL hdl, void *data, int len, int timeout) {
  return uart_read(hdl, data, len, timeout > 20 ? 20 : timeout);
}

struct Cause {
  const char *name;
  std::function<void(boardsim::BoardConfig &)> fault;
  std::vector<std::string> extra;
  int status;
  std::string out;
  std::string err;
};

void PrintTo(const Cause &c, std::ostream *os) { *os << c.name; }

// One case per test, so that the waits for a missing "OK" run side by side.
class FailureCause : public testing::TestWithParam<Cause> {};

TEST_P(FailureCause, OneLineNamesTheCause) {
  const Cause &c = GetParam();
  TempDir dir;
  testsupport::ScopedCwd cwd(dir.path());
  testsupport::write_file(dir / "image.bin", random_bytes(0x10000, 31));
  testsupport::write_file(dir / "flash_loader_nor.bin", random_bytes(2048, 32));
  boardsim::BoardConfig cfg;
  c.fault(cfg);
  NorBoard board(dir.path(), cfg);  // 1 MiB of flash
  std::vector<std::string> args = {"-p", board.port(), "-f", (dir / "image.bin").string(), "-b", "1500000"};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  seam_scope quick(testsupport::seam_with(&seam_t::read, quick_read));
  const auto r = run_in_process(args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_OUT(r.out, c.out);
  std::string err = c.err;
  if (const size_t at = err.find("PORT"); at != std::string::npos) err.replace(at, 4, board.port());
  EXPECT_EQ(r.err, err);
}

const std::string kNoOk = "no \"OK\" came from the board within 1000 ms after the transfer\n";
const std::string kSilentBoard =
    "the board did not answer \"ping\": is it in download mode (reset with the boot button held), powered and on "
    "PORT? a q5 board needs -d q5, a liramini -d lrm\n";

INSTANTIATE_TEST_SUITE_P(
    Causes, FailureCause,
    testing::Values(
        Cause{"error_reply_past_the_end_of_the_flash", [](auto &) {}, {"-s", "0xf8000"}, -8, "upload fail\r",
              "the board answered \"ER\" instead of \"OK\": it refused the data (does the image run past the end "
              "of the flash?)\n"},
        Cause{"cancel", [](auto &c) { c.faults.cancel_at_block = 2; }, {}, -8, "upload fail\r",
              "the board cancelled the transfer at block 2\n"},
        Cause{"block_refused",
              [](auto &c) { c.faults.block_faults = {{0, 3, boardsim::BlockFaultKind::nak, 1000}}; }, {}, -8,
              "upload fail\r", "block 3 was refused after 25 attempts (NAK, other bytes or no answer)\n"},
        Cause{"no_start_request", [](auto &c) { c.faults.no_start_request = true; }, {}, -8, "upload fail\r",
              "no transfer start request ('C' or NAK) came from the board in 16 tries\n"},
        Cause{"end_not_acknowledged", [](auto &c) { c.faults.no_end_ack = true; }, {}, -8, "upload fail\r",
              "the board did not acknowledge the end of the transfer in 10 attempts\n"},
        Cause{"no_ok", [](auto &c) { c.faults.no_ok_after_transfer = true; }, {"-x", "32"}, -8, "upload fail\r",
              kNoOk},
        Cause{"no_ok_after_the_flash_loader", [](auto &c) { c.faults.no_ok_after_transfer = true; }, {"-U"}, -4,
              "uboot fail\n\rNOR flashloader loading fail\n\rUart boot fail\r", kNoOk},
        // A board that is not in download mode (or not there): the fixed
        // lines, and what to check.
        Cause{"silent_board", [](auto &c) { c.faults.silent_after_commands = 0; }, {}, -3,
              "ping fail \n\rping retry fail \n\rupload fail\r", kSilentBoard},
        Cause{"silent_board_with_the_loader", [](auto &c) { c.faults.silent_after_commands = 0; }, {"-U"}, -2,
              "ping fail \n\rping retry fail \n\rNOR flashloader loading fail\n\rUart boot fail\r", kSilentBoard},
        Cause{"silent_q5_board", [](auto &c) { c.faults.silent_after_commands = 0; }, {"-d", "q5"}, -3,
              "download mode fail\n\rupload fail\r",
              "the q5 board answered neither its boot ROM's wake word nor a shell prompt: is it powered and on PORT? "
              "(-d q5 is for q5 boards only)\n"},
        // The line hangs up once the ping is answered: the settings call
        // that meets it first says so.
        Cause{"hang_up_after_the_ping", [](auto &c) { c.faults.hang_up_after_commands = 1; }, {}, -3,
              "upload fail\r",
              "tcgetattr failed: Input/output error\n"
              "the serial line hung up (adapter unplugged or board switched off?)\n"},
        Cause{"erase_past_the_end_of_the_flash", [](auto &) {}, {"-e", "0x0", "0x200000"}, -1,
              "sector erase from 0 to 200000\n\rceras cmd fail\n\rerase fail\r",
              "-f, -b are not used by a sector erase and are ignored\n"
              "the board answered \"ER\" to the erase command (does the range run past the end of the flash?)\n"}),
    [](const testing::TestParamInfo<Cause> &param_info) { return std::string(param_info.param.name); });

// Today's only word on a hang-up was "rest len < 0": now the line says so.
TEST(FailureReason, HungUpLine) {
  TempDir dir;
  const auto img = random_bytes(200 * 1024, 33);
  testsupport::write_file(dir / "image.bin", img);
  boardsim::BoardConfig cfg;
  cfg.paced = true;  // the transfer lasts long enough to pull the plug in the middle
  NorBoard board(dir.path(), cfg);
  testsupport::PeerThread unplug([&] {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (board.stats().transfers < 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(100ms);
    board.board().stop();  // the far end of the pseudo-terminal closes
  });
  const auto r = run_in_process({"-p", board.port(), "-f", (dir / "image.bin").string(), "-b", "1500000", "-r"});
  unplug.join();
  EXPECT_EQ(r.status, -8);
  EXPECT_NE(r.out.find("rest len < 0\n\r"), std::string::npos) << testsupport::escaped(r.out);
  EXPECT_TRUE(r.out.ends_with("upload fail\r")) << testsupport::escaped(r.out);
  EXPECT_EQ(r.err, "the serial line hung up (adapter unplugged or board switched off?)\n");
}

TEST(FailureReason, FirstCauseStandsAndIsPrintedOnce) {
  forget_failure_reason();
  note_failure("block %d was refused", 3);
  note_failure("no \"OK\" came");  // a consequence of the first
  EXPECT_EQ(failure_reason(), "block 3 was refused");
  testing::internal::CaptureStderr();
  print_failure_reason();
  print_failure_reason();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "block 3 was refused\n");
  EXPECT_EQ(failure_reason(), "");
}

// A run that succeeds says nothing, even when a lower layer met trouble on
// the way (a retried block).
TEST(FailureReason, SuccessfulRunPrintsNoReason) {
  TempDir dir;
  const auto img = random_bytes(0x3000, 34);
  testsupport::write_file(dir / "image.bin", img);
  boardsim::BoardConfig cfg;
  cfg.faults.block_faults = {{0, 2, boardsim::BlockFaultKind::nak, 3}};
  NorBoard board(dir.path(), cfg);
  const auto r = run_in_process({"-p", board.port(), "-f", (dir / "image.bin").string(), "-b", "1500000", "-r"});
  EXPECT_EQ(r.status, 0);
  EXPECT_OUT(r.out, "upload success\r");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(board.flash(0, img.size()), img);
}

// ---- the outcome line at a terminal

// The program with standard error on a pseudo-terminal (raw, so the bytes
// arrive as written) and standard output on the same one or on /dev/null:
// everything the terminal received.
std::string terminal_bytes(const std::vector<std::string> &args, bool stdout_on_terminal) {
  testsupport::PtyPair pty;
  std::vector<std::string> words = {TIDEWRITE_BIN};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = stdout_on_terminal ? pty.slave() : open("/dev/null", O_WRONLY);
    dup2(out, STDOUT_FILENO);
    dup2(pty.slave(), STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::string got;
  int status = 0;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < give_up)
    got += testsupport::read_for(pty.master(), 20);
  got += testsupport::read_for(pty.master(), 50);
  EXPECT_TRUE(WIFEXITED(status)) << "the program did not end";
  return got;
}

// Both outputs on one terminal: a line feed follows the outcome line, so the
// prompt does not overwrite it. Only then: elsewhere the bytes are as fixed.
TEST(OutcomeLine, LineFeedAfterItWhenBothOutputsShareATerminal) {
  const std::vector<std::string> args = {"-p", "/dev/tidewrite-no-such-port", "-f", "fw.bin", "-b", "115200"};
  const std::string cause =
      "cannot open /dev/tidewrite-no-such-port: no such device (check the port name and that the board is plugged "
      "in)\n";
  const std::string shared = terminal_bytes(args, true);
  EXPECT_TRUE(shared.ends_with("nop fail\r\n")) << testsupport::escaped(shared);
  EXPECT_NE(shared.find(cause), std::string::npos) << testsupport::escaped(shared);
  EXPECT_EQ(terminal_bytes(args, false), cause);
}

}  // namespace
}  // namespace nortest
