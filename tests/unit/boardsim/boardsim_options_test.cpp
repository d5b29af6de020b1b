// The boardsim command line: every option lands in its field; bad values are
// refused with the option named.
#include "boardsim/options.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace boardsim;

// Each good case pairs an argument list with a predicate over the resulting BoardConfig, so one
// loop checks every field without a test per option.
struct Good {
  std::vector<std::string> args;
  std::function<bool(const BoardConfig &)> check;
};

TEST(Options, EachOptionSetsItsField) {
  // The values show the number syntax. "2M" must give 2 << 20 = 2097152 bytes, "0x8000" is read as
  // hex, "0x1e" in a block list gives 30 and "0x10" for --hang-up-after gives 16. Given twice,
  // --flash-timing keeps the later value, "none".
  const std::vector<Good> cases = {
      {{"--link", "/tmp/x"}, [](const BoardConfig &c) { return c.link_path == "/tmp/x"; }},
      {{"--chip", "q5"}, [](const BoardConfig &c) { return c.chip == Chip::q5; }},
      {{"--chip", "lrm"}, [](const BoardConfig &c) { return c.chip == Chip::lrm; }},
      {{"--flash", "nand"}, [](const BoardConfig &c) { return c.flash == FlashKind::nand; }},
      {{"--nor-size", "2M"}, [](const BoardConfig &c) { return c.nor_size == 2u << 20; }},
      {{"--nor-size", "0x8000"}, [](const BoardConfig &c) { return c.nor_size == 0x8000; }},
      {{"--store", "f.bin"}, [](const BoardConfig &c) { return c.store_path == "f.bin"; }},
      {{"--no-complete"}, [](const BoardConfig &c) { return !c.complete_store_on_stop; }},
      {{"--and-program"}, [](const BoardConfig &c) { return c.nand_and_semantics; }},
      {{"--checksum"}, [](const BoardConfig &c) { return c.xmodem_checksum; }},
      {{"--paced", "--turnaround", "40"}, [](const BoardConfig &c) { return c.paced && c.turnaround_ms == 40; }},
      {{"--transcript", "-"}, [](const BoardConfig &c) { return c.transcript_path == "-"; }},
      {{"--bad-block", "3,0x1e"},
       [](const BoardConfig &c) { return c.faults.factory_bad_blocks == std::vector<int>{3, 30}; }},
      {{"--program-fail", "25:2", "--program-fail", "26"},
       [](const BoardConfig &c) {
         // "25:2" gives block 25 with first_n_writes 2, while "26" with no colon leaves
         // first_n_writes at 0. A repeated --program-fail appends to the list in order rather than
         // replacing it.
         auto &p = c.faults.program_fail_blocks;
         return p.size() == 2 && p[0].block == 25 && p[0].first_n_writes == 2 && p[1].first_n_writes == 0;
       }},
      {{"--erase-fail", "16"}, [](const BoardConfig &c) { return c.faults.erase_fail_blocks == std::vector<int>{16}; }},
      {{"--refuse-erase"}, [](const BoardConfig &c) { return c.faults.refuse_erase; }},
      {{"--wrong-first-ping"}, [](const BoardConfig &c) { return c.faults.wrong_first_ping; }},
      {{"--block-fault", "silence:3:1000:2"},
       [](const BoardConfig &c) {
         // The four colon fields of "silence:3:1000:2" land in kind, block, times and transfer, in
         // that order.
         auto &f = c.faults.block_faults;
         return f.size() == 1 && f[0].kind == BlockFaultKind::silence && f[0].block == 3 && f[0].times == 1000 &&
                f[0].transfer == 2;
       }},
      {{"--block-fault", "garbage:1"},
       [](const BoardConfig &c) {
         // With one number after the kind, times comes out as 1 and transfer stays 0. The block is
         // not checked here.
         auto &f = c.faults.block_faults;
         return f.size() == 1 && f[0].kind == BlockFaultKind::garbage && f[0].times == 1 && f[0].transfer == 0;
       }},
      {{"--cancel-at-block", "4"}, [](const BoardConfig &c) { return c.faults.cancel_at_block == 4; }},
      {{"--no-end-ack"}, [](const BoardConfig &c) { return c.faults.no_end_ack; }},
      {{"--no-start-request"}, [](const BoardConfig &c) { return c.faults.no_start_request; }},
      {{"--no-ok"}, [](const BoardConfig &c) { return c.faults.no_ok_after_transfer; }},
      {{"--short-replies"}, [](const BoardConfig &c) { return c.faults.short_replies; }},
      {{"--wrong-hash"}, [](const BoardConfig &c) { return c.faults.wrong_hash; }},
      {{"--silent-after", "0"}, [](const BoardConfig &c) { return c.faults.silent_after_commands == 0; }},
      {{"--erase-ms", "300"}, [](const BoardConfig &c) { return c.faults.erase_ms == 300; }},
      {{"--stop-reading-after", "3"}, [](const BoardConfig &c) { return c.faults.stop_reading_after_commands == 3; }},
      {{"--hang-up-after", "0x10"}, [](const BoardConfig &c) { return c.faults.hang_up_after_commands == 16; }},
      {{"--q5-application"}, [](const BoardConfig &c) { return c.faults.q5_in_application; }},
      {{"--flash-timing", "typical"}, [](const BoardConfig &c) { return c.flash_timing; }},
      {{"--flash-timing", "typical", "--flash-timing", "none"}, [](const BoardConfig &c) { return !c.flash_timing; }},
      {{"--hash-fault", "short:2,0x10"},
       [](const BoardConfig &c) {
         // "short:" selects short_digest, and the comma list after it, "2,0x10", becomes the
         // queries 2 and 16.
         return c.faults.hash_fault == HashFaultKind::short_digest &&
                c.faults.hash_fault_queries == std::vector<int>{2, 16};
       }},
      {{"--hash-fault", "garbled"},
       [](const BoardConfig &c) {
         // A bare kind with no colon leaves the query list empty.
         return c.faults.hash_fault == HashFaultKind::garbled && c.faults.hash_fault_queries.empty();
       }},
      // A value may also follow an equals sign.
      {{"--chip=q5", "--erase-fail=7,8"},
       [](const BoardConfig &c) {
         // The equals form also carries list values, so "7,8" splits just as it does after a
         // space.
         return c.chip == Chip::q5 && c.faults.erase_fail_blocks == std::vector<int>{7, 8};
       }},
  };
  // A fresh ProgramOptions per case means a field set by an earlier case cannot make a later
  // predicate pass. args[0] tags each failure with the option under test.
  for (const auto &g : cases) {
    ProgramOptions o;
    // An empty string from parse_options means success; any other return is the error message.
    EXPECT_EQ(parse_options(g.args, o), "") << g.args[0];
    EXPECT_TRUE(g.check(o.config)) << g.args[0];
  }
}

// With no arguments the defaults must hold: chip lira and a NOR flash of 16 << 20 = 16777216
// bytes.
TEST(Options, DefaultsAreALiraNorBoardWithoutFaults) {
  ProgramOptions o;
  ASSERT_EQ(parse_options({}, o), "");
  EXPECT_EQ(o.config.chip, Chip::lira);
  EXPECT_EQ(o.config.flash, FlashKind::nor);
  EXPECT_EQ(o.config.nor_size, 16u << 20);
  // -1 marks these command-count faults as off. 0 is itself a valid count, since "--silent-after
  // 0" is accepted above, so the off value has to be negative.
  EXPECT_EQ(o.config.faults.silent_after_commands, -1);
  EXPECT_EQ(o.config.faults.stop_reading_after_commands, -1);
  EXPECT_EQ(o.config.faults.hang_up_after_commands, -1);
  EXPECT_TRUE(o.config.complete_store_on_stop);
  EXPECT_FALSE(o.config.flash_timing);  // the existing figures stay as they are
  EXPECT_EQ(o.config.faults.hash_fault, HashFaultKind::none);
  EXPECT_FALSE(o.help);
}

// Every list must be refused, and the message must contain args[0] exactly as typed. For
// "--checksum=1" or "foo" that means the whole argument, not just an option name.
TEST(Options, BadValuesAreRefusedNamingTheOption) {
  // The overflow values are chosen at type limits. "4294967296" is 2^32, which wraps to 0 in 32
  // bits, "4294967297" wraps to 1, and "2147483648" is one past the largest int. "2048M" is 2^31
  // blocks, and the K and M suffixes push a 64-bit product past its range. --boards must lie
  // between 1 and 4096, and "--no" is a prefix shared by several switches.
  const std::vector<std::vector<std::string>> bad = {
      {"--chip", "z80"},          {"--flash"},
      {"--nor-size", "0"},        {"--nor-size", "12Q"},
      {"--bad-block", "1024"},    {"--bad-block", "3,,4"},
      {"--program-fail", "5:x"},  {"--block-fault", "loud:3"},
      {"--block-fault", "nak:0"}, {"--block-fault", "nak"},
      {"--silent-after", "-1"},   {"--turnaround"},
      {"--cancel-at-block", "0"}, {"--what"},
      // Values that would overflow or wrap into another number.
      {"--nor-size", "9223372036854775807K"}, {"--nor-size", "3444444444444444444M"},
      {"--silent-after", "4294967296"},       {"--turnaround", "2147483648"},
      {"--erase-ms", "0x100000000"},          {"--block-fault", "nak:4294967297"},
      {"--program-fail", "5:4294967296"},     {"--cancel-at-block", "2048M"},
      {"--stop-reading-after", "-2"},         {"--stop-reading-after"},
      {"--hang-up-after", "4294967296"},      {"--hang-up-after", "x"},
      {"--boards", "0"},                      {"--boards", "4097"},
      {"--boards", "-3"},                     {"--boards"},
      // No option at all, a switch given a value, a name that could be several.
      {"foo"}, {"--checksum=1"}, {"--no"},
      {"--flash-timing", "fast"}, {"--flash-timing"}, {"--hash-fault", "loud"}, {"--hash-fault", "wrong:0"},
      {"--hash-fault", "wrong:1:2"},
  };
  for (const auto &args : bad) {
    ProgramOptions o;
    std::string err = parse_options(args, o);
    EXPECT_NE(err, "") << args[0];
    // The option's name must appear in the message so a user can tell which argument was refused.
    EXPECT_NE(err.find(args[0]), std::string::npos) << err;
  }
}

// --boards N: N configurations alike but for the link and the store, whose
// names take the board's number; without it one board named as given.
TEST(Options, BoardsNumberTheirLinksAndStores) {
  // Without --boards, board_configs returns a single config whose link and store paths are exactly
  // as given.
  ProgramOptions one;
  ASSERT_EQ(parse_options({"--link", "/tmp/ttyB", "--store", "s.bin"}, one), "");
  const auto single = board_configs(one);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].link_path, "/tmp/ttyB");
  EXPECT_EQ(single[0].store_path, "s.bin");

  ProgramOptions many;
  // With --boards 12, the link takes the board's number as a plain decimal suffix from 0 to 11, so
  // the last one is "/tmp/ttyB11". The flash kind and bad blocks are copied unchanged into every
  // config.
  ASSERT_EQ(parse_options({"--boards", "12", "--link", "/tmp/ttyB", "--flash", "nand", "--bad-block", "7"}, many), "");
  const auto configs = board_configs(many);
  ASSERT_EQ(configs.size(), 12u);
  EXPECT_EQ(configs[0].link_path, "/tmp/ttyB0");
  EXPECT_EQ(configs[11].link_path, "/tmp/ttyB11");
  for (const auto &c : configs) {
    // No --store was given, so no number is appended and each store path stays empty.
    EXPECT_EQ(c.store_path, "");  // temporary stores stay unnamed
    EXPECT_EQ(c.flash, FlashKind::nand);
    EXPECT_EQ(c.faults.factory_bad_blocks, std::vector<int>{7});
  }
  // --store comes before --boards here and is still numbered, so the order of the options does not
  // matter. A link that was never set stays empty rather than becoming "1".
  ProgramOptions stores;
  ASSERT_EQ(parse_options({"--store", "nor.bin", "--boards", "2"}, stores), "");
  EXPECT_EQ(board_configs(stores)[1].store_path, "nor.bin1");
  EXPECT_EQ(board_configs(stores)[1].link_path, "");
}

}  // namespace
