// SIGINT, SIGTERM and SIGHUP in the middle of a run, and the port's
// settings after every way a run ends: the program stops within about a
// second, puts the port back as it found it, releases the lines and the
// lock, takes back a -G append, names the signal in one line and ends by it.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/e2e/nand_fixture.h"
#include "tests/e2e/nor_fixture.h"
#include "tests/support/fw_builder.h"
#include "tests/support/pty_pair.h"
#include "tidewrite/stop_signal.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nortest::NorBoard;

termios port_settings(const std::string &port) {
  termios tio{};
  const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(fd, 0) << port;
  if (fd < 0) return tio;
  EXPECT_EQ(tcgetattr(fd, &tio), 0);
  close(fd);
  return tio;
}

// What a terminal program may leave on a port: flow control both ways, two
// stop bits, the modem lines heeded, the eighth bit stripped, canonical
// input with echo, and 9600 baud.
termios spoil_port(const std::string &port) {
  const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  termios tio{};
  EXPECT_EQ(tcgetattr(fd, &tio), 0);
  tio.c_cflag |= CRTSCTS | CSTOPB;
  tio.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
  tio.c_iflag |= ISTRIP | PARMRK | IXON | IXOFF | IXANY | ICRNL;
  tio.c_lflag |= ICANON | ECHO;
  tio.c_oflag |= OPOST | ONLCR;
  cfsetspeed(&tio, B9600);
  EXPECT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
  EXPECT_EQ(tcgetattr(fd, &tio), 0);
  close(fd);
  EXPECT_NE(tio.c_iflag & ISTRIP, 0u) << "the pseudo-terminal did not keep the spoiled flags";
  return tio;
}

void expect_same_settings(const termios &after, const termios &before) {
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&before));
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
  EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
}

// A program run with a signal sent once `when` holds (checked every 2 ms):
// the result, and the seconds from the signal to the end of the program.
struct StoppedRun {
  ts::ProcessResult result;
  double after_signal = -1;  // -1: the signal was never sent
};

StoppedRun run_and_signal(const std::vector<std::string> &argv, const fs::path &cwd, int sig,
                          std::function<bool()> when) {
  std::atomic<int> pid{0};
  std::atomic<bool> done{false};
  Clock::time_point sent{};
  std::atomic<bool> was_sent{false};
  ts::PeerThread stopper([&] {
    const auto give_up = Clock::now() + 60s;
    while (!done && Clock::now() < give_up) {
      if (pid != 0 && when()) {
        sent = Clock::now();
        was_sent = true;
        kill(pid, sig);
        return;
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  ts::ProcessOptions opts;
  opts.cwd = cwd;
  opts.timeout = 90s;
  opts.on_start = [&pid](int p) { pid = p; };
  StoppedRun r;
  r.result = ts::run_process(argv, opts);
  const auto ended = Clock::now();
  done = true;
  stopper.join();
  if (was_sent) r.after_signal = std::chrono::duration<double>(ended - sent).count();
  return r;
}

// The ending every stopped run shares: death by the signal within about a
// second, the fail line and never a success, one line naming the signal.
void expect_stopped(const StoppedRun &r, int sig, const std::string &fail_line, const std::string &undone,
                    const std::string &err_before = "") {
  ASSERT_GE(r.after_signal, 0) << "the run ended before the signal: " << ts::escaped(r.result.out);
  EXPECT_FALSE(r.result.timed_out);
  EXPECT_EQ(r.result.status, -sig) << ts::escaped(r.result.out) << r.result.err;
  EXPECT_LT(r.after_signal, 2.0);
  EXPECT_EQ(r.result.out.find("success"), std::string::npos) << ts::escaped(r.result.out);
  EXPECT_TRUE(r.result.out.ends_with(fail_line)) << ts::escaped(r.result.out);
  EXPECT_EQ(ts::without_progress_lines(r.result.err), err_before + "tidewrite: interrupted by " + stop_signal_name(sig) + undone + "\n");
}

// The image file holds whole images only, so an earlier one is a whole
// image: its first bytes known, the rest a hole.
constexpr int64_t kImageSize = 138412032;
constexpr const char *kAppendNote =
    "tidewrite: flash_nand_generate_image.bin holds 1 image(s) already; this one is appended as image 2\n";
void write_earlier_image(const fs::path &path, const std::vector<uint8_t> &head) {
  ts::write_file(path, head);
  fs::resize_file(path, static_cast<uintmax_t>(kImageSize));
}
void expect_earlier_image(const fs::path &path, const std::vector<uint8_t> &head) {
  ASSERT_EQ(fs::file_size(path), static_cast<uintmax_t>(kImageSize));
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> got(head.size());
  in.read(reinterpret_cast<char *>(got.data()), static_cast<std::streamsize>(got.size()));
  EXPECT_EQ(got, head);
}

// ---- the port after a success, a failure and a signal

struct EndCase {
  const char *name;
  bool paced;           // a transfer long enough to be stopped in
  bool no_ok;           // the board never acknowledges the transfer
  int sig;              // sent once the transfer has begun; 0: none
  int status;
  std::string out_end;  // what standard output ends with
};

void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

class PortAfterTheRun : public testing::TestWithParam<EndCase> {};

TEST_P(PortAfterTheRun, SettingsAreTheOnesFoundAtOpen) {
  const EndCase &c = GetParam();
  ts::TempDir dir;
  const auto img = nortest::random_bytes(c.paced ? 400 * 1024 : 20000, 5);
  ts::write_file(dir / "image.bin", img);
  boardsim::BoardConfig cfg;
  cfg.paced = c.paced;
  cfg.faults.no_ok_after_transfer = c.no_ok;
  NorBoard board(dir.path(), cfg);
  const termios spoiled = spoil_port(board.port());

  const std::vector<std::string> argv = {TIDEWRITE_BIN, "-p", board.port(), "-f", (dir / "image.bin").string(),
                                         "-b", "1500000", "-r"};
  StoppedRun r;
  if (c.sig != 0) {
    r = run_and_signal(argv, dir.path(), c.sig, [&board] { return board.stats().transfers >= 1; });
    expect_stopped(r, c.sig, c.out_end, ", port restored");
  } else {
    ts::ProcessOptions opts;
    opts.timeout = 60s;
    r.result = ts::run_process(argv, opts);
    EXPECT_EQ(r.result.status, c.status) << r.result.err;
    EXPECT_TRUE(r.result.out.ends_with(c.out_end)) << ts::escaped(r.result.out);
  }
  if (c.sig == 0) {
    EXPECT_EQ(board.flash(0, img.size()), img);  // programmed (the failure is the missing "OK")
  }
  // The run had the port raw at 1,500,000 baud: the board takes a transfer
  // start only after an "OK" that the host heard at the new rate.
  EXPECT_GE(board.stats().transfers, 1);
  expect_same_settings(port_settings(board.port()), spoiled);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, PortAfterTheRun,
    testing::Values(EndCase{"success", false, false, 0, 0, "upload success\r"},
                    EndCase{"failure", false, true, 0, 248, "upload fail\r"},
                    EndCase{"sigterm", true, false, SIGTERM, -SIGTERM, "upload fail\r"}),
    [](const testing::TestParamInfo<EndCase> &param_info) { return std::string(param_info.param.name); });

// ---- each stop signal in the middle of a flow, as a whole program

TEST(StopSignal, SigintDuringANorDownload) {
  ts::TempDir dir;
  ts::write_file(dir / "image.bin", nortest::random_bytes(400 * 1024, 6));
  boardsim::BoardConfig cfg;
  cfg.paced = true;
  NorBoard board(dir.path(), cfg);
  const termios before = port_settings(board.port());
  const StoppedRun r = run_and_signal(
      {TIDEWRITE_BIN, "-p", board.port(), "-f", (dir / "image.bin").string(), "-b", "1500000", "-x", "32", "-r"},
      dir.path(), SIGINT, [&board] { return board.stats().transfers >= 1; });
  expect_stopped(r, SIGINT, "upload fail\r", ", port restored");
  EXPECT_FALSE(board.received("disc")) << "a stopped run resets nothing";
  EXPECT_EQ(board.stats().transfers_ok, 0);
  expect_same_settings(port_settings(board.port()), before);
}

class StopSignalNand : public nandtest::NandBoardTest {};

TEST_F(StopSignalNand, SighupDuringANandWrite) {
  cfg.paced = true;
  start();
  fwbuild::FirmwareBuilder fb;
  fb.section(fwbuild::isp_iq, 0x3000, 0x60000, fwbuild::pattern(0x60000, 3));
  put_firmware(fb.bytes());
  const termios before = port_settings(board->slave_path());
  const StoppedRun r = run_and_signal(
      {TIDEWRITE_BIN, "-p", board->slave_path(), "-b", "1500000", "-f", "fw.bin", "-n", "lira", "-r"}, dir.path(),
      SIGHUP, [this] { return board->stats().transfers >= 6; });
  expect_stopped(r, SIGHUP, "nand download fail\r", ", port restored");
  EXPECT_EQ(r.result.out.find("write fail!"), std::string::npos) << "no block taken for bad";
  for (int b = 0; b < 64; ++b) EXPECT_FALSE(marked_bad(b)) << b;
  expect_same_settings(port_settings(board->slave_path()), before);
}

// A reader of standard output that goes away (tidewrite ... | head -c 100)
// ends nothing: the NAND write runs to its end with status 0, the image is
// on the flash whole, and the port is put back (settings, exclusive mode).
TEST_F(StopSignalNand, LostStandardOutputEndsNothing) {
  start();
  fwbuild::FirmwareBuilder fb;
  fb.section(fwbuild::isp_iq, 0x3000, 0x30000, fwbuild::pattern(0x30000, 4));
  const std::vector<uint8_t> file = fb.bytes();
  put_firmware(file);
  const termios before = port_settings(board->slave_path());
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const std::string err_path = (dir / "stderr.txt").string();
  std::vector<std::string> words = {TIDEWRITE_BIN, "-p", board->slave_path(), "-b", "1500000", "-f", "fw.bin",
                                    "-n", "lira", "-r"};
  std::vector<char *> argv;
  for (auto &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);  // as a shell starts it
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out[1], STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string head;
  char buf[100];
  while (head.size() < 100) {
    const ssize_t n = read(out[0], buf, 100 - head.size());
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);  // the reader is gone; the run is far from over
  EXPECT_EQ(head.size(), 100u);
  int status = 0;
  const auto give_up = Clock::now() + 60s;
  while (waitpid(pid, &status, WNOHANG) == 0 && Clock::now() < give_up) std::this_thread::sleep_for(10ms);
  if (!WIFEXITED(status) && !WIFSIGNALED(status)) kill(pid, SIGKILL), waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << ts::read_text(err_path);
  // Nothing but the progress and the block summary: no write error, no cause.
  EXPECT_TRUE(std::regex_match(ts::without_progress_lines(ts::read_text(err_path)),
                               std::regex("nand download: \\d+ blocks written, 0 passed over, 0 marked bad\n")))
      << ts::read_text(err_path);
  nandtest::expect_image_on_flash(*board, file, {"ISP IQ Data", {0xCE, 0x89}, 0x3000, 0x30000}, {24, 25});
  expect_same_settings(port_settings(board->slave_path()), before);
  const int fd = open(board->slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int excl = -1;
  ASSERT_EQ(ioctl(fd, TIOCGEXCL, &excl), 0);
  EXPECT_EQ(excl, 0) << "exclusive mode left set";
  close(fd);
}

// The image file grows by pieces with a pause after each (a test build of
// the program): the signal comes once the first piece is in, and the file
// goes back to its earlier length.
TEST(StopSignal, SigtermDuringAnOfflineImageTakesTheAppendBack) {
  ts::TempDir dir;
  ts::write_file(dir / "flash_control_info.bin", fwbuild::control_info());
  ts::write_file(dir / "boot_recover.bin", fwbuild::pattern(100, 1));
  fwbuild::FirmwareBuilder fb;
  fb.section(fwbuild::isp_iq, 0x3000, 0x30000, fwbuild::pattern(0x30000, 2));
  ts::write_file(dir / "fw.bin", fb.bytes());
  const std::vector<uint8_t> earlier = fwbuild::pattern(4096, 9);
  const fs::path image = dir / "flash_nand_generate_image.bin";
  write_earlier_image(image, earlier);
  const StoppedRun r = run_and_signal(
      {TIDEWRITE_SLOW_IMAGE_BIN, "-p", "/dev/tidewrite-no-such-port", "-f", "fw.bin", "-b", "115200", "-G"},
      dir.path(), SIGTERM, [&image] {
        std::error_code ec;
        return fs::file_size(image, ec) > static_cast<uintmax_t>(kImageSize) && !ec;
      });
  expect_stopped(r, SIGTERM, "generate nand flash image fail\r", ", no image written", kAppendNote);
  expect_earlier_image(image, earlier);
}

// ---- in this process: the lines, the lock, the reset that is not made

std::vector<std::string> g_requests;
int record_request(int, unsigned long request, int bits) {
  const char *line = bits == TIOCM_DTR ? "DTR" : bits == TIOCM_RTS ? "RTS" : "?";
  g_requests.push_back(std::string(request == TIOCMBIC ? "release " : "assert ") + line);
  return 0;
}

TEST(StopSignalInProcess, LinesReleasedLockFreedNoReset) {
  ts::TempDir dir;
  ts::write_file(dir / "image.bin", nortest::random_bytes(300 * 1024, 7));
  boardsim::BoardConfig cfg;
  cfg.paced = true;
  NorBoard board(dir.path(), cfg);
  const termios before = port_settings(board.port());
  g_requests.clear();
  seam_scope recording(ts::seam_with(&seam_t::modem_request, record_request));
  ts::PeerThread stopper([&board] {
    const auto give_up = Clock::now() + 30s;
    while (board.stats().transfers < 1 && Clock::now() < give_up) std::this_thread::sleep_for(2ms);
    stop_signal_note(SIGTERM);
  });
  const auto r = nortest::run_in_process(
      {"-p", board.port(), "-f", (dir / "image.bin").string(), "-b", "1500000", "-r"});
  stopper.join();
  EXPECT_EQ(stop_signal_caught(), SIGTERM);
  stop_signal_forget();

  EXPECT_EQ(r.status, -8);
  EXPECT_EQ(ts::escaped(r.out), ts::escaped("upload fail\r"));
  EXPECT_EQ(r.err, "tidewrite: interrupted by SIGTERM, port restored\n");
  EXPECT_EQ(g_requests, (std::vector<std::string>{"release DTR", "release RTS"})) << "no reset pulse, lines released";
  EXPECT_FALSE(board.received("disc"));
  EXPECT_EQ(g_uart_hdl, 0);
  const int fd = open(board.port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "the port is still locked";
  close(fd);
  expect_same_settings(port_settings(board.port()), before);
}

// A stop that comes between two pieces of the image file (the image's region
// is laid down erased in pieces before its content goes in): the earlier
// image stays as it was, nothing of the new one remains.
TEST(StopSignalInProcess, OfflineImageStoppedBetweenPieces) {
  ts::TempDir dir;
  ts::ScopedCwd cwd(dir.path());
  ts::write_file(dir / "flash_control_info.bin", fwbuild::control_info());
  ts::write_file(dir / "boot_recover.bin", fwbuild::pattern(100, 1));
  fwbuild::FirmwareBuilder fb;
  fb.section(fwbuild::isp_iq, 0x3000, 0x30000, fwbuild::pattern(0x30000, 2));
  ts::write_file(dir / "fw.bin", fb.bytes());
  const std::vector<uint8_t> earlier = fwbuild::pattern(1000, 4);
  write_earlier_image(dir / "flash_nand_generate_image.bin", earlier);
  static int pieces = 0;
  pieces = 0;
  seam_scope stopping(ts::seam_with(&seam_t::image_written, [](int64_t written, int64_t total) {
    if (++pieces == 2) {
      // Half way: the file holds the earlier image and the pieces so far.
      EXPECT_LT(written, total);
      EXPECT_EQ(fs::file_size("flash_nand_generate_image.bin"), static_cast<uintmax_t>(kImageSize + written));
      stop_signal_note(SIGINT);
    }
  }));
  const auto r = nortest::run_in_process({"-p", "/dev/tidewrite-no-such-port", "-f", "fw.bin", "-b", "115200", "-G"});
  EXPECT_EQ(stop_signal_caught(), SIGINT);
  stop_signal_forget();
  EXPECT_EQ(pieces, 2) << "the write went on after the stop";
  EXPECT_EQ(r.status, -1);
  EXPECT_TRUE(r.out.ends_with("generate nand flash image fail\r")) << ts::escaped(r.out);
  EXPECT_EQ(r.out.find("success"), std::string::npos);
  EXPECT_EQ(r.err, std::string(kAppendNote) + "tidewrite: interrupted by SIGINT, no image written\n");
  expect_earlier_image(dir / "flash_nand_generate_image.bin", earlier);
}

}  // namespace
