// The programmer's main flow: the flash-type detection on a scripted board,
// the end of a run (reset, outcome line, tidy-up), and the whole program's
// early exits.
#include "tidewrite/main_flow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/line_recorder.h"
#include "tests/support/pty_pair.h"
#include "tests/support/run_scope.h"
#include "tests/support/test_support.h"
#include "tidewrite/operation.h"
#include "tidewrite/options.h"
#include "tidewrite/serial_port.h"

namespace {

using testsupport::escaped;
using testsupport::PeerThread;
using testsupport::TempDir;
using Steps = std::vector<std::string>;
namespace fs = std::filesystem;

// ---- flash-type detection on a scripted board

class Detection : public testing::Test {
 protected:
  void SetUp() override {
    // The port option points at the pty's slave end, so detection opens the test's terminal
    // instead of a real device.
    port = pty.slave_path();
    g_cmd_option.port = port.c_str();
    // The board prints its banner once the full sequence lets it run.
    lines.on_request([this, count = 0](const std::string &step) mutable {
      // count belongs to this one lambda. The banner goes out on every second "assert DTR" (the
      // 2nd, the 4th, and so on), that is, once a full sequence has completed.
      if (step == "assert DTR" && ++count % 2 == 0) testsupport::write_all(pty.master(), "Download Image\r\n");
    });
  }
  // A peer thread plays the board. It reads the query up to a newline (waiting at most 3000 ms),
  // then writes the answer, and an empty answer stands for silence. stdout is captured only while
  // lira_detect_flash_type runs.
  int detect(const std::string &answer, std::string *query) {
    PeerThread board([&] {
      *query = testsupport::read_until(pty.master(), "\n", 3000);
      if (!answer.empty()) testsupport::write_all(pty.master(), answer);
    });
    testing::internal::CaptureStdout();
    int r = lira_detect_flash_type();
    out = testing::internal::GetCapturedStdout();
    return r;
  }
  testsupport::RunScope run;
  testsupport::PtyPair pty;
  testsupport::LineRecorder lines;
  std::string port;
  std::string out;
};

TEST_F(Detection, HashAnswerMeansNor) {
  std::string query;
  // "hashs " followed by 32 bytes is read as NOR (result 0). The query the board must receive is
  // "hashq 0 0 0\n".
  EXPECT_EQ(detect("hashs " + std::string(32, '\x11'), &query), 0);
  EXPECT_EQ(query, "hashq 0 0 0\n");
  EXPECT_EQ(out, "");
  EXPECT_EQ(g_uart_hdl, 0);  // its own descriptor, closed again
  // 115200 set up, the full sequence (banner seen), nothing more.
  ASSERT_GE(lines.steps().size(), 2u);
  EXPECT_EQ(lines.steps()[0], "pause 100");
  EXPECT_EQ(lines.steps()[1], "release RTS");
  // Sixteen recorded steps in all: the 115200 setup, then the full sequence once the banner
  // appeared.
  EXPECT_EQ(lines.steps().size(), 16u);
}

TEST_F(Detection, OtherAnswerOrSilenceMeansNand) {
  std::string query;
  // A bare "hash", an error line and no answer at all each give 1, the NAND result.
  EXPECT_EQ(detect("hash", &query), 1);
  EXPECT_EQ(detect("ERR\r\n", &query), 1);
  EXPECT_EQ(detect("", &query), 1);
  EXPECT_EQ(query, "hashq 0 0 0\n");
}

TEST(DetectionPort, MissingPort) {
  testsupport::RunScope run;
  g_cmd_option.port = "/dev/tidewrite-missing";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // With no such device, the result is -1, a short "open fail" line goes to stdout and the cause
  // goes to stderr.
  EXPECT_EQ(lira_detect_flash_type(), -1);
  EXPECT_EQ(escaped(testing::internal::GetCapturedStdout()), escaped("uart /dev/tidewrite-missing open fail\n\r"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("no such device"), std::string::npos);
}

// ---- end of a run: reset, outcome line, tidy-up

struct FinishCase {
  const char *name;
  // Passed to finish_run and expected back unchanged.
  int result;
  int is_reset;
  // -1 is a download, 0 a chip erase and 1 a sector erase, as the option parser sets them.
  int erase_mode;
  // When false, no port is opened and g_uart_hdl stays 0.
  bool port_open;
  const char *operation_name;
  // Exact stdout: the operation name, then " success" or " fail", then "\r", or nothing.
  std::string out;
  // What the board side reads from the master within 50 ms after finish_run.
  std::string board_got;
  // Line-control steps recorded during finish_run, in order.
  Steps steps;
};

// gtest prints only the case name when a parameter fails.
void PrintTo(const FinishCase &c, std::ostream *os) { *os << c.name; }

// The reset pulse: both lines released, then RTS asserted for 50 ms between releases.
const Steps kPulse = {"release DTR", "release RTS", "pause 50", "release DTR",
                      "assert RTS",  "pause 50",    "release DTR", "release RTS"};
// Tidy-up releases both lines whenever a port was open.
const Steps kTidy = {"release DTR", "release RTS"};

// a is taken by value, so the copy is extended and returned. Used to build pulse-then-tidy lists.
Steps concat(Steps a, const Steps &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class FinishRun : public testing::TestWithParam<FinishCase> {};

TEST_P(FinishRun, ResetOutcomeAndTidyUp) {
  const FinishCase &c = GetParam();
  testsupport::RunScope run;
  g_cmd_option.is_reset = c.is_reset;
  g_cmd_option.erase_mode = c.erase_mode;
  operation = c.operation_name;
  testsupport::PtyPair pty;
  testsupport::LineRecorder lines;
  UARTHDL hdl = 0;
  if (c.port_open) {
    // A real descriptor on the pty, so the final fcntl check can tell whether finish_run closed
    // it.
    hdl = uart_open(pty.slave_path().c_str());
    ASSERT_GT(hdl, 0);
  }
  g_uart_hdl = hdl;

  testing::internal::CaptureStdout();
  int r = finish_run(c.result);
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(r, c.result);
  EXPECT_EQ(escaped(out), escaped(c.out));
  EXPECT_EQ(lines.steps(), c.steps);
  // With reset on, the board receives "disc\n". Otherwise nothing arrives within 50 ms.
  EXPECT_EQ(testsupport::read_for(pty.master(), 50), c.board_got);
  EXPECT_EQ(g_uart_hdl, 0);
  if (hdl > 0) {
    // F_GETFD on a closed descriptor returns -1 (EBADF), which proves that finish_run closed the
    // port itself.
    EXPECT_EQ(fcntl(hdl, F_GETFD), -1) << "port left open";
  }
}

// A failure always prints its line. A success prints only when reset is on or for a chip erase: a
// sector erase, a NAND run and a plain download print nothing without reset. "disc\n" and the
// pulse go out only when reset is on, and with no open port not even the tidy-up runs.
INSTANTIATE_TEST_SUITE_P(
    Cases, FinishRun,
    testing::Values(
        FinishCase{"download_ok_with_reset", 0, 1, -1, true, "upload", "upload success\r", "disc\n",
                   concat(kPulse, kTidy)},
        FinishCase{"download_failed_with_reset", -7, 1, -1, true, "verify", "verify fail\r", "disc\n",
                   concat(kPulse, kTidy)},
        FinishCase{"download_ok_without_reset", 0, 0, -1, true, "upload", "", "", kTidy},
        FinishCase{"download_failed_without_reset", -8, 0, -1, true, "upload", "upload fail\r", "", kTidy},
        FinishCase{"chip_erase_ok", 0, 0, 0, true, "erase", "erase success\r", "", kTidy},
        FinishCase{"sector_erase_ok", 0, 0, 1, true, "erase", "", "", kTidy},
        FinishCase{"port_never_opened", -1, 1, -1, false, "nop", "nop fail\r", "", {}},
        FinishCase{"nand_ok_without_reset", 0, 0, -1, true, "nand download", "", "", kTidy}),
    [](const testing::TestParamInfo<FinishCase> &param_info) { return std::string(param_info.param.name); });

// ---- the whole program

#ifdef TIDEWRITE_BIN
testsupport::ProcessResult run_tidewrite(std::vector<std::string> args, const fs::path &cwd = {}) {
  // The binary's path goes in as argv[0], so usage text names it. The 20 s limit leaves room for
  // runs that reach the board probe.
  args.insert(args.begin(), TIDEWRITE_BIN);
  testsupport::ProcessOptions opts;
  opts.cwd = cwd;
  opts.timeout = std::chrono::milliseconds(20000);
  return testsupport::run_process(args, opts);
}

TEST(Program, NoArgumentsShowUsage) {
  auto r = run_tidewrite({});
  // exit(-1) shows as status 255, the low 8 bits of -1.
  EXPECT_EQ(r.status, 255);
  // rfind(..., 0) == 0 is a starts-with check on the first line of the usage.
  EXPECT_EQ(r.out.rfind("Qorin Tool 1.4.3 - Jun 16 2023\n\r", 0), 0u) << escaped(r.out);
  EXPECT_NE(r.out.find(std::string(TIDEWRITE_BIN) + " -p [/dev/ttyXX or /dev/cu.XXX] -e chip\n\r"),
            std::string::npos);
}

TEST(Program, RejectedCombinationNeverOpensThePort) {
  auto r = run_tidewrite({"-p", "/dev/tidewrite-missing", "-e", "0x2000", "0x1000"});
  // The combination is refused while parsing, so the program stops before any port is opened.
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(escaped(r.out), escaped("sector erase end 0x1000 is not above start 0x2000\n\r"));
  // The cause, and no open was tried.
  EXPECT_EQ(r.err, "-e: the end 0x1000 is not above the start 0x2000 (the end is exclusive)\n");
}

TEST(Program, DetectionOnMissingPort) {
  TempDir dir;
  testsupport::write_file(dir / "fw.bin", std::vector<uint8_t>(64, 0x11));
  // Both input files exist, so this NAND run gets past its input check and reaches the port.
  testsupport::write_file(dir / "flash_control_info.bin", std::vector<uint8_t>(4096, 0x22));
  auto r = run_tidewrite({"-p", "/dev/tidewrite-missing", "-f", "fw.bin", "-b", "1500000", "-n", "lira"},
                         dir.path());
  EXPECT_EQ(r.status, 255);
  // The open failure is followed by the detection failure line, and the program exits with status
  // 255.
  EXPECT_EQ(escaped(r.out), escaped("uart /dev/tidewrite-missing open fail\n\rdetect flash type fail\n\r"));
  EXPECT_NE(r.err.find("no such device"), std::string::npos) << r.err;
}

// A NAND run started in the wrong folder: its inputs are looked for before
// the flash-type probe resets the board (seconds of waiting), so the missing
// port below is never reached. A partial write needs no control information
// and goes on to the probe.
TEST(Program, NandInputsCheckedBeforeTheProbe) {
  // One run per case: which input files exist, extra words, and the expected status, stdout and a
  // piece of stderr.
  struct Case {
    const char *name;
    bool firmware;
    bool control_info;
    std::vector<std::string> flow;
    int status;
    const char *out;
    const char *err_part;
  };
  const Case cases[] = {
      {"no_firmware", false, true, {}, 254, "nop fail\r", "fw.bin: No such file or directory; nothing done"},
      {"no_control_info", true, false, {}, 254, "nop fail\r",
       "flash_control_info.bin is in none of the places searched: the current directory"},
      {"partial_needs_no_control_info", true, false, {"-t", "FW1"}, 255,
       "uart /dev/tidewrite-missing open fail\n\rdetect flash type fail\n\r", "no such device"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Only the files a case has are written into its fresh folder.
    if (c.firmware) testsupport::write_file(dir / "fw.bin", std::vector<uint8_t>(64, 0x11));
    if (c.control_info) testsupport::write_file(dir / "flash_control_info.bin", std::vector<uint8_t>(4096, 0x22));
    std::vector<std::string> args = {"-p", "/dev/tidewrite-missing", "-f", "fw.bin", "-b", "1500000", "-n", "lira"};
    // "-t FW1" turns the run into a partial write, which needs no control information.
    args.insert(args.end(), c.flow.begin(), c.flow.end());
    auto r = run_tidewrite(args, dir.path());
    // 254 (an exit code of -2) marks inputs missing before the probe. 255 marks the port failure
    // after it.
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(escaped(r.out), escaped(c.out));
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
  }
}

TEST(Program, GenerationWithUnreadableFirmware) {
  TempDir dir;
  auto r = run_tidewrite({"-p", "/dev/tidewrite-missing", "-f", "missing.bin", "-b", "1500000", "-G", "-r"},
                         dir.path());
  // The offline image (-G) reads the firmware first and never opens the port. The -r is reported
  // on stderr and ignored.
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(escaped(r.out), escaped("read_fw_file : missing.bin open fail\n\r"
                                    "read missing.bin return NULL fw_buf, goto exit !!!\n\r"
                                    "generate nand flash image fail\r"));
  // The -r left aside and the cause; the port was never opened.
  EXPECT_EQ(r.err, "-r is not used by the offline NAND image (-G) and is ignored\n"
                   "missing.bin cannot be read: No such file or directory\n");
}
#endif

}  // namespace
