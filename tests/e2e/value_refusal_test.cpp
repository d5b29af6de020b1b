// Unsafe values end the run before the port is opened: the board never hears
// of the run, and its flash (the boot area at 0 above all) stays as it was.
#include <gtest/gtest.h>

#include "tests/e2e/nor_fixture.h"

namespace nortest {
namespace {

// One board serves every case, and its open count and boot flash are checked only after the loop,
// so a single case that reached the port fails the whole test.
TEST(ValueRefusal, RefusedBeforeThePortIsOpened) {
  TempDir dir;
  const auto img = random_bytes(5000, 12);
  const std::string image = (dir / "image.bin").string();
  testsupport::write_file(image, img);
  // The refusal text is compared whole, so this list must match the program's rate table word for
  // word and in order.
  const std::string rates =
      "115200, 500000, 576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000";
  // Each case's values come after a complete, acceptable download line. The -b cases show that the
  // later value is refused even though an acceptable rate came first. 0x80000000 is 2^31, one past
  // the largest signed 32-bit value, and 0x100000000 is 2^32.
  const struct {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  } cases[] = {
      {{"-s", "0x100000000"}, "0x100000000 is out of range\n\r", "0x100000000 does not fit a signed 32-bit value\n"},
      {{"-s", "0x80000000"}, "0x80000000 is out of range\n\r", "0x80000000 does not fit a signed 32-bit value\n"},
      {{"-m", "0x1", "0x1ffffffff"}, "0x1ffffffff is out of range\n\r",
       "0x1ffffffff does not fit a signed 32-bit value\n"},
      {{"-e", "0x0", "0x100000000"}, "0x100000000 is out of range\n\r",
       "0x100000000 does not fit a signed 32-bit value\n"},
      {{"-b", "99999999999"}, "99999999999 is out of range\n\r", "99999999999 does not fit a signed 32-bit value\n"},
      {{"-b", "123456"}, "", "baud rate 123456 is not supported; use one of " + rates + "\n"},
      {{"-b", "9600", "-n", "lira", "-U"}, "", "baud rate 9600 is not supported; use one of " + rates + "\n"},
  };
  // Random bytes (0x2000 of them) serve as the board's starting flash, so any write to the boot
  // area at address 0 would show up as a difference.
  const auto before = random_bytes(0x2000, 13);
  NorBoard board(dir.path(), {}, before);
  for (const auto &c : cases) {
    // The trace reads args[0] and args[1], so every case needs at least two words.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> args = {"-p", board.port(), "-f", image, "-b", "1500000", "-r"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The process exits with -1, which the shell sees as 255 because only the low eight bits of -1
    // are kept.
    const auto r = run_in_process(args);
    EXPECT_EQ(r.status, -1);
    // Range refusals also print a line ending "\n\r" on standard output, while rate refusals print
    // nothing there.
    EXPECT_OUT(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // Zero opens across all seven cases means that every refusal came before the port was opened.
  EXPECT_EQ(board.stats().opens, 0);
  EXPECT_EQ(board.flash(0, before.size()), before);
}

// The rate is not used by an erase: a rate outside the table does not stop
// it, and the rate is named as left aside.
TEST(ValueRefusal, RateOutsideTheTableWithAnEraseIsAccepted) {
  TempDir dir;
  NorBoard board(dir.path(), {}, random_bytes(0x1000, 14));
  // A chip erase sends no transfer, so the unsupported rate 123456 is noted rather than refused.
  const auto r = run_in_process({"-p", board.port(), "-b", "123456", "-e", "chip"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_OUT(r.out, "erase success\r");
  EXPECT_EQ(r.err, "-b is not used by a chip erase and is ignored\n");
  // A chip erase leaves every byte at 0xFF, here over the 0x1000 bytes loaded at the start.
  EXPECT_EQ(board.flash(0, 0x1000), std::vector<uint8_t>(0x1000, 0xFF));
}

// ---- every refused command line says why on standard error

const std::string kRates =
    "115200, 500000, 576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000";

// Each row is one command line that must be refused, or in the help row only answered with usage;
// `name` becomes the test's name.
struct CommandLine {
  const char *name;
  // The words are swapped whole in the test body, so a word that merely contains PORT is left
  // alone.
  std::vector<std::string> args;  // "PORT" and "IMAGE" stand for the board's port and the image
  // The check uses ends_with, so earlier output such as the full usage text may come before this
  // tail, and a character after kHelpEnd must match too.
  std::string out_end;            // what standard output ends with (the fixed bytes)
  std::string err;
};

// Without this, gtest would print the parameter as raw bytes in failure messages.
void PrintTo(const CommandLine &c, std::ostream *os) { *os << c.name; }

class RefusedCommandLine : public testing::TestWithParam<CommandLine> {};

// The run ends with 255 before the port is opened, standard output holds
// the fixed bytes, and one line on standard error names the cause and the
// way out.
TEST_P(RefusedCommandLine, NamesTheCause) {
  const CommandLine &c = GetParam();
  TempDir dir;
  const std::string image = (dir / "image.bin").string();
  testsupport::write_file(image, random_bytes(4096, 15));
  NorBoard board(dir.path());
  // The board's port is added only where a row names PORT, so rows such as missing_port and
  // no_arguments really run without -p.
  std::vector<std::string> args = c.args;
  for (auto &a : args) {
    if (a == "PORT") a = board.port();
    if (a == "IMAGE") a = image;
  }
  // Unlike the other tests, nothing is prepended here: the row's words are the whole command line.
  const auto r = run_in_process(args);
  // The help row expects -1 as well: asking for usage ends the run the same way as a refusal, only
  // without a message.
  EXPECT_EQ(r.status, -1);
  EXPECT_TRUE(r.out.ends_with(c.out_end)) << testsupport::escaped(r.out);
  EXPECT_EQ(r.err, c.err);
  // The board is built even for rows with no PORT, so an open count of zero holds for every row.
  EXPECT_EQ(board.stats().opens, 0);
}

// This is the usage text's last line, ending with "\n\r" in that order, as the other fixed output
// lines do.
const std::string kHelpEnd = "-h                      : show this help\n\r";

// gtest requires the row names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedCommandLine,
    testing::Values(
        CommandLine{"no_arguments", {}, kHelpEnd,
                    "no options given: a download needs -p PORT -f FILE -b RATE, an erase -p PORT -e chip\n"},
        CommandLine{"sector_erase_start_without_prefix", {"-p", "PORT", "-e", "0", "0x10000"}, "",
                    "-e takes hexadecimal values with the 0x prefix: write 0x0, not 0\n"},
        CommandLine{"sector_erase_without_prefixes", {"-p", "PORT", "-e", "1000", "3000"}, "",
                    "-e takes hexadecimal values with the 0x prefix: write 0x1000, not 1000\n"},
        CommandLine{"masked_start_without_prefix", {"-p", "PORT", "-f", "IMAGE", "-b", "115200", "-m", "0", "0x10000"},
                    "", "-m takes hexadecimal values with the 0x prefix: write 0x0, not 0\n"},
        CommandLine{"capital_x_prefix", {"-p", "PORT", "-f", "IMAGE", "-b", "115200", "-m", "0X100", "0x200"}, "",
                    "-m takes hexadecimal values with a lower-case 0x prefix: write 0x100, not 0X100\n"},
        CommandLine{"offset_without_prefix", {"-p", "PORT", "-f", "IMAGE", "-b", "115200", "-s", "100000"},
                    "100000 is not hex string\n\r",
                    "-s takes hexadecimal values with the 0x prefix: write 0x100000, not 100000\n"},
        CommandLine{"erase_word_neither_chip_nor_hex", {"-p", "PORT", "-e", "all", "now"}, "",
                    "-e takes hexadecimal values with the 0x prefix (e.g. 0x10000), not all\n"},
        CommandLine{"stray_digit", {"-p", "PORT", "-e", "0x10g0", "0x3000"}, "0x10g0 is not hex string\n\r",
                    "0x10g0 is not a hexadecimal number: after 0x only 0-9 and a-f may follow\n"},
        CommandLine{"reversed_sector_erase", {"-p", "PORT", "-e", "0x3000", "0x1000"},
                    "sector erase end 0x1000 is not above start 0x3000\n\r",
                    "-e: the end 0x1000 is not above the start 0x3000 (the end is exclusive)\n"},
        CommandLine{"missing_rate", {"-p", "PORT", "-f", "IMAGE"}, kHelpEnd + "5",
                    "-b is missing: give the transfer rate, e.g. -b 1500000 (one of " + kRates + ")\n"},
        CommandLine{"missing_file", {"-p", "PORT", "-b", "1500000"}, kHelpEnd + "4",
                    "-f is missing: name the firmware file (or give -e chip, -e START END to erase)\n"},
        CommandLine{"missing_port", {"-f", "IMAGE", "-b", "1500000"}, kHelpEnd,
                    "-p is missing: name the serial port of the board, e.g. -p /dev/ttyUSB0\n"},
        CommandLine{"stray_word", {"-p", "PORT", "image.bin", "-b", "1500000"}, kHelpEnd,
                    "image.bin stands where an option was expected: every value follows its option letter (e.g. -f "
                    "image.bin), and a value with a space needs quotes\n"},
        CommandLine{"option_without_its_values", {"-p", "PORT", "-f", "IMAGE", "-b", "1500000", "-m", "0x100"},
                    kHelpEnd, "-m needs 2 values after it\n"},
        CommandLine{"sector_erase_without_its_end", {"-p", "PORT", "-e", "0x100"}, kHelpEnd,
                    "-e takes chip, or a start and an end address in hexadecimal (e.g. -e 0x0 0x10000)\n"},
        CommandLine{"download_chip_unknown", {"-p", "PORT", "-f", "IMAGE", "-b", "115200", "-d", "abc"},
                    "chip abc not support this feature\n\r", "-d takes q5 or lrm, not abc\n"},
        CommandLine{"nand_chip_unknown", {"-p", "PORT", "-f", "IMAGE", "-b", "115200", "-n", "q5"},
                    "chip q5 not support this feature\n\r", "-n takes lira, not q5\n"},
        CommandLine{"masked_area_with_q5", {"-p", "PORT", "-f", "IMAGE", "-b", "115200", "-d", "q5", "-m", "0x100",
                    "0x200"}, "masked area is not supported with -d q5, this chip skips no area\n\r",
                    "-m cannot be used with -d q5: that chip's download skips no area\n"},
        CommandLine{"verify_only_with_lrm", {"-p", "PORT", "-f", "IMAGE", "-b", "115200", "-d", "lrm", "-v", "only"},
                    "verify only is not supported with -d lrm, this chip has no hash check\n\r",
                    "-v only cannot be used with -d lrm: that chip has no hash check\n"},
        CommandLine{"unsupported_rate", {"-p", "PORT", "-f", "IMAGE", "-b", "9600"}, "",
                    "baud rate 9600 is not supported; use one of " + kRates + "\n"},
        CommandLine{"unknown_long_option", {"-p", "PORT", "-f", "IMAGE", "-b", "115200", "--verify"}, "",
                    "tidewrite: unknown option --verify refused (the long options are --no-progress, "
                    "--skip-unchanged, --region-size N and --version)\n"},
        // Asked for, not refused: the usage text alone.
        CommandLine{"help", {"-p", "PORT", "-h"}, kHelpEnd, ""}),
    [](const testing::TestParamInfo<CommandLine> &param_info) { return std::string(param_info.param.name); });

// ---- options a run leaves aside are named; the run is as it always was

TEST(UnusedOptions, NamedOnStandardErrorAndTheRunUnchanged) {
  TempDir dir;
  const auto img = random_bytes(20000, 16);
  const std::string image = (dir / "image.bin").string();
  testsupport::write_file(image, img);
  // This note is added only where a NOR download is given -o, -w or -t, which act on NAND flash.
  const std::string nand_note = " (-o, -w and -t work with -n lira on NAND flash)";
  // `erase` chooses the flash check; in the table, runs given -r expect a success line and the
  // others expect empty standard output.
  const struct {
    std::vector<std::string> extra;
    bool erase;
    std::string out;
    std::string err;
  } cases[] = {
      {{"-e", "chip", "-f", image, "-v", "lira", "-r"}, true, "erase success\r",
       "-f, -v are not used by a chip erase and are ignored\n"},
      {{"-f", image, "-b", "1500000", "-o", "0", "1", "-t", "FW1"}, false, "",
       "-o, -t are not used by a NOR download and are ignored" + nand_note + "\n"},
      {{"-f", image, "-b", "1500000", "-w", "1", "2", "-l", "log.txt", "-r"}, false, "upload success\r",
       "-w, -l are not used by a NOR download and are ignored" + nand_note + "\n"},
      {{"-f", image, "-b", "1500000", "-x", "64"}, false, "",
       "-x 64 is not a block mode (1, 4, 8, 16 or 32): mode 32 is used\n"},
      {{"-f", image, "-b", "1500000", "-x", "abc"}, false, "",
       "-x abc is not a block mode (1, 4, 8, 16 or 32): mode 1 is used\n"},
      {{"-f", image, "-b", "1500000", "-x", "16"}, false, "", ""},
  };
  for (const auto &c : cases) {
    // The trace includes the expected error text, so two rows that begin with the same words still
    // differ.
    SCOPED_TRACE(c.extra[0] + " " + c.extra[1] + " " + c.err);
    // A fresh board per case, with 0x8000 random bytes, keeps one case's writes from hiding
    // another's.
    NorBoard board(dir.path(), {}, random_bytes(0x8000, 17));
    std::vector<std::string> args = {"-p", board.port()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto r = run_in_process(args);
    // Ignored options bring a note, not a refusal: every row must still end with status 0.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_OUT(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    if (c.erase) {
      // An erase must leave all 0x8000 bytes at 0xFF; a download must leave the 20000 image bytes
      // at address 0.
      EXPECT_EQ(board.flash(0, 0x8000), std::vector<uint8_t>(0x8000, 0xFF));
    } else {
      EXPECT_EQ(board.flash(0, img.size()), img);
    }
  }
}

}  // namespace
}  // namespace nortest
