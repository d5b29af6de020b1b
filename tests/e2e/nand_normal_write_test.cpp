// Normal write against a boardsim NAND board, run in-process through
// nand_download: console bytes, result and the emulated flash.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "tests/e2e/nand_fixture.h"
#include "tidewrite/dialogue.h"
#include "tidewrite/nand/nand_commands.h"
#include "tidewrite/xmodem_r.h"

namespace {

using namespace nandtest;
using fwbuild::FirmwareBuilder;

// Consecutive blocks from 24 for each image, passing over the weak ones.
std::vector<std::vector<int>> allocate(const std::vector<fwbuild::ExpectedImage> &images,
                                       const std::set<int> &weak = {}) {
  // Keeps one block cursor across all images, so each image starts where the one before ended;
  // each needed block first skips past any weak block. For example, one image of 0x30000 bytes
  // with weak {25} gives {24, 26}, and the next image would start at 27. An image of length 0 gets
  // an empty list and leaves the cursor where it was.
  std::vector<std::vector<int>> out;
  int b = 24;
  for (const auto &img : images) {
    std::vector<int> blocks;
    // blocks_of rounds up to whole 131072-byte blocks (64 pages of 2048), so 0x30000 bytes,
    // 196608, need 2 blocks.
    for (int k = 0; k < blocks_of(img.length); ++k) {
      while (weak.count(b)) ++b;
      blocks.push_back(b++);
    }
    out.push_back(blocks);
  }
  return out;
}

// The CRC is written as mask_crc leaves it, so these lines only match output that has gone through
// mask_crc.
std::string control_info_lines() {
  return "Lira nand flash normal write\n\rcrc = 0x? \n\rflash_control_info done for download \n\r";
}

// The closing lines when the table in block 16 reads back and is copied into blocks 20 to 23; a
// bad block 16 changes them, as the factory-bad test shows.
const char *const kTableCopy =
    "Lira nand partition_table_copy 20-23\n\r"
    "partition_table read OK, Block 16 \n\r"
    "Lira nand partition_table_copy done\n\r";

class NormalWrite : public NandBoardTest {
 protected:
  // Both pages carry the same spare bytes: 0xD0 at spare byte 1, then the CRC-16 of the first 2048
  // bytes only, low byte first. Every other spare byte stays 0xFF, including byte 2048, where
  // marked_bad looks.
  void expect_control_info(int block) {
    const auto crc = static_cast<uint16_t>(crc16(control_info.data(), 2048));
    for (int p = 0; p < 2; ++p) {
      std::vector<uint8_t> want(2112, 0xFF);
      memcpy(want.data(), control_info.data() + p * 2048, 2048);
      want[2049] = 0xD0;
      want[2050] = crc & 0xFF;
      want[2051] = crc >> 8;
      EXPECT_EQ(page(block, p), want) << "block " << block << " page " << p;
    }
  }
};

TEST_F(NormalWrite, EverySectionKindThenTheTableAndItsCopies) {
  start();
  const fwbuild::Sample sample = fwbuild::sample_firmware();
  put_firmware(sample.file);
  const Run run = download();
  ASSERT_EQ(run.status, 0) << run.out;

  // No weak blocks here, so the images sit back to back from block 24.
  const auto blocks = allocate(sample.images);
  std::string want = opening("fw.bin", sample.file.size()) + control_info_lines() + "fw.bin length = " +
                     std::to_string(sample.file.size()) + " \n\r";
  // Passing i as the starting record expects each sample image to take exactly one record (48
  // blocks or fewer), in the order of sample.images.
  for (size_t i = 0; i < sample.images.size(); ++i) want += image_lines(sample.images[i], blocks[i], static_cast<int>(i));
  want += kTableCopy;
  EXPECT_EQ(ts::escaped(mask_crc(run.out)), ts::escaped(want));

  // With no failure, the control information goes to blocks 0 and 1 only; block 2 stays erased.
  expect_control_info(0);
  expect_control_info(1);
  EXPECT_TRUE(block_erased(2));
  std::vector<std::vector<uint8_t>> records;
  for (size_t i = 0; i < sample.images.size(); ++i) {
    expect_image_on_flash(*board, sample.file, sample.images[i], blocks[i]);
    records.push_back(expected_record(sample.images[i], blocks[i], 0));
  }
  // The table is written to blocks 16 and 17, then copied to 20 to 23, with 18 and 19 left erased;
  // only page 0 of each is compared.
  const std::vector<uint8_t> table = page(16);
  expect_table_page(table, records);
  EXPECT_EQ(page(17), table);
  EXPECT_TRUE(block_erased(18));
  EXPECT_TRUE(block_erased(19));
  for (int b = 20; b < 24; ++b) EXPECT_EQ(page(b), table) << "copy in block " << b;
  // Nothing lands past the last image block.
  EXPECT_TRUE(block_erased(blocks.back().back() + 1));
}

TEST_F(NormalWrite, SkippedSectionsPrintOnlyTheirTypeId) {
  start();
  FirmwareBuilder fb;
  // The first two arguments are the entry's table offset and its start beyond the end of the file;
  // the type bytes are printed swapped, as "0xe9 0xc2".
  fb.entry(0x30, 0x100000, 0x10, 0xC2, 0xE9);                 // certificate_1 beyond the file
  std::vector<uint8_t> isp = fwbuild::pattern(0x100, 1);
  isp[0] = 0xFF;
  fb.section(fwbuild::isp_iq, 0x3000, 0x100, isp);             // erased start byte
  fb.section(fwbuild::firmware_1, 0x4000, 0x20000, fwbuild::image(0x100, 2, 0, false));  // no "QMZ"
  fb.section(fwbuild::certificate_2, 0x6000, 0x10, fwbuild::pattern(0x10, 3));            // written
  put_firmware(fb.bytes());
  const Run run = download();
  ASSERT_EQ(run.status, 0) << run.out;
  // The expected order is the flow's order of entries, not the order the sections were added here:
  // certificate_2 is written right after the skipped certificate_1, and the two later skipped
  // entries follow it.
  const fwbuild::ExpectedImage cert2{"certificate_2", {0xC3, 0xE1}, 0x6000, 0x10};
  const std::string want = opening("fw.bin", fb.size()) + control_info_lines() + "fw.bin length = " +
                           std::to_string(fb.size()) + " \n\r" + "type_id = 0xe9 0xc2\n\r" +
                           image_lines(cert2, {24}, 0) + "type_id = 0x89 0xce\n\rtype_id = 0xc1 0xc7\n\r" +
                           kTableCopy;
  EXPECT_EQ(ts::escaped(mask_crc(run.out)), ts::escaped(want));
  expect_image_on_flash(*board, fb.bytes(), cert2, {24});
  // Skipped sections take no blocks, so certificate_2 alone fills block 24 and block 25 stays
  // untouched.
  EXPECT_TRUE(block_erased(25));
}

// A firmware with nothing to write fails before the board is touched: the
// table area of an earlier write stays, so the board still boots.
TEST_F(NormalWrite, NothingToWriteLeavesTheBoardUntouched) {
  struct Case {
    const char *name;
    std::vector<uint8_t> file;
  };
  std::vector<Case> cases = {
      {"empty file", {}},
      {"cut before its entries", std::vector<uint8_t>(16, 0x5A)},
      {"no entry marked present", FirmwareBuilder().bytes()},
      {"random bytes", fwbuild::pattern(0x5000, 77)},
  };
  {
    FirmwareBuilder fb;
    fb.entry(0x30, 0x100000, 0x10, 0xC2, 0xE9);  // certificate_1 beyond the file
    std::vector<uint8_t> isp = fwbuild::pattern(0x100, 1);
    isp[0] = 0xFF;
    fb.section(fwbuild::isp_iq, 0x3000, 0x100, isp);                                         // erased
    fb.section(fwbuild::firmware_1, 0x4000, 0x20000, fwbuild::image(0x100, 2, 0, false));  // no "QMZ"
    cases.push_back({"every present section passed over", fb.bytes()});
  }
  {
    FirmwareBuilder fb;
    // The entry is present and its start byte is not erased, but its length is 0, so there is
    // nothing to send.
    fb.section(fwbuild::certificate_1, 0x3000, 0, fwbuild::pattern(0x10, 1));  // 0 bytes to write
    cases.push_back({"only a section of length 0", fb.bytes()});
  }
  // The board as an earlier normal write left it.
  FirmwareBuilder good;
  good.section(fwbuild::certificate_1, 0x3000, 0x40, fwbuild::pattern(0x40, 1));
  start();
  put_firmware(good.bytes());
  ASSERT_EQ(download().status, 0);
  // A snapshot of blocks 0 to 24 in raw form, each 135168 bytes (64 pages of 2112): the control
  // information, the table area and the first image block.
  const std::vector<uint8_t> before = board->read_flash(0, 25 * 135168);
  const int commands_before = board->stats().commands;

  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    put_firmware(c.file);
    testing::internal::CaptureStderr();
    const Run run = download();
    const std::string err = testing::internal::GetCapturedStderr();
    // Every case fails with -3 and prints only the opening lines, whatever made the file empty of
    // work.
    EXPECT_EQ(run.status, -3);
    EXPECT_EQ(ts::escaped(run.out), ts::escaped(opening("fw.bin", c.file.size()) +
                                                "Lira nand flash normal write\n\rno firmware section to write\n\r"));
    EXPECT_NE(err.find("nand_flash_normal_write: fw.bin (" + std::to_string(c.file.size()) +
                       " bytes) holds no section to write"),
              std::string::npos)
        << err;
  }
  // Only the handshake and the chip ID query reached the board.
  EXPECT_EQ(board->stats().commands, commands_before + 3 * static_cast<int>(cases.size()));
  // The flash is byte for byte as the earlier write left it.
  EXPECT_TRUE(board->read_flash(0, 25 * 135168) == before);
}

// A rejected section is found before the board is touched: the lines up to
// the failing section, nothing on the flash, -3.
struct Rejection {
  // file is a plain function, so each case builds its bytes only when the test runs; lines is what
  // stdout must hold after the opening lines.
  const char *name;
  std::vector<uint8_t> (*file)();
  const char *lines;
};

const Rejection rejections[] = {
    {"type_id",
     [] {
       FirmwareBuilder fb;
       fb.section(fwbuild::certificate_1, 0x3000, 0x10, fwbuild::pattern(0x10, 1));
       fb.put(0x4000, fwbuild::image(0x100, 2));
       // An entry whose second type byte is 0x00 points at an image, printed as "0x0 0xc7" and
       // refused as not firmware_1.
       fb.entry(0x2060, 0x4000, 0x20000, 0xC7, 0x00);
       return fb.bytes();
     },
     "type_id = 0xe9 0xc2\n\rtype_id = 0x0 0xc7\n\rtype_id is not firmware_1\n\r"},
    {"size",
     [] {
       FirmwareBuilder fb;
       // The image's own length, 135168, is larger than the 131072 bytes its entry gives, so
       // boot_1 is refused and the NN section after it is never reached.
       fb.section(fwbuild::boot_1, 0x3000, 0x20000, fwbuild::image(0x20000, 1));
       fb.section(fwbuild::nn, 0x30000, 0x20000, fwbuild::image(0x100, 2, 0, false));
       return fb.bytes();
     },
     "type_id = 0xd1 0xc5\n\rboot_1 fw_w_imglen = 135168, fw_w_len = 131072\n\r"
     "fw_w_imglen > partition table image size define!!!\n\r"},
    {"nn_size",
     [] {
       FirmwareBuilder fb;
       // The NN image's own length, 4352, is over the 4096 of its entry, and NN has its own
       // message.
       fb.section(fwbuild::nn, 0x3000, 0x1000, fwbuild::image(0x100, 2, 0, false));
       return fb.bytes();
     },
     "type_id = 0x81 0xcf\n\rNN fw_w_imglen = 4352, fw_w_len = 4096\n\r"
     "fw_w_imglen > partition table NN size define!!!\n\r"},
};

// googletest finds this by argument lookup and prints the case name in failure messages instead of
// the raw bytes of the struct.
void PrintTo(const Rejection &r, std::ostream *os) { *os << r.name; }

class RejectedFirmware : public NormalWrite, public ::testing::WithParamInterface<Rejection> {};

TEST_P(RejectedFirmware, NothingIsWritten) {
  start();
  const std::vector<uint8_t> fw = GetParam().file();
  put_firmware(fw);
  const Run run = download();
  EXPECT_EQ(run.status, -3);
  // raw is compared, not out: with no XMODEM transfer there are no progress lines to strip.
  EXPECT_EQ(ts::escaped(run.raw),
            ts::escaped(opening("fw.bin", fw.size()) + "Lira nand flash normal write\n\r" + GetParam().lines));
  // Control information, both table blocks and the first image block are still erased.
  for (int b : {0, 1, 16, 17, 24}) EXPECT_TRUE(block_erased(b)) << b;
  EXPECT_EQ(board->stats().transfers, 0);
}

// Each instance takes the case name, such as Table/RejectedFirmware.NothingIsWritten/nn_size.
INSTANTIATE_TEST_SUITE_P(Table, RejectedFirmware, ::testing::ValuesIn(rejections),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(NormalWrite, FactoryBadTableBlocksAreLeftAlone) {
  // Factory marks on both first table blocks: the run must still succeed, with the table two
  // blocks further on.
  cfg.faults.factory_bad_blocks = {16, 17};
  start();
  FirmwareBuilder fb;
  fb.section(fwbuild::certificate_1, 0x3000, 0x10, fwbuild::pattern(0x10, 1));
  put_firmware(fb.bytes());
  const Run run = download();
  ASSERT_EQ(run.status, 0) << run.out;
  const fwbuild::ExpectedImage cert{"certificate_1", {0xC2, 0xE9}, 0x3000, 0x10};
  // The data[...] lines come from the bad-block scan before the firmware is read. The record
  // update then fails on index 0 and 1 of the table run, block addresses 0x10 and 0x11, before it
  // lands in block 18.
  const std::string want =
      opening("fw.bin", fb.size()) + control_info_lines() +
      "data[16] 0x0 \n\rBlock 16 is bad block!\n\rdata[17] 0x0 \n\rBlock 17 is bad block!\n\r"
      "fw.bin length = " + std::to_string(fb.size()) + " \n\r"
      "type_id = 0xe9 0xc2\n\r"
      "certificate_1 str_address = 0x3000, fw_w_len = 16\n\r"
      "fw_len = 16 , block_w_total = 1, rec_w_total = 1\n\r"
      "block_w_total=1 , block_w_done=0 , block_w_nmb=24  \n\r"
      "image download done \n\r"
      "partition_table record 0 is empty \n\r"
      "crc = 0x? \n\r"
      "nand_load_image_block, block 0 write fail! \n\r"
      "sne fail,block_address=0x10\n\r"
      "nand_load_image_block, block 1 write fail! \n\r"
      "sne fail,block_address=0x11\n\r"
      "update partition_table done \n\r"
      "Lira nand partition_table_copy 20-23\n\r"
      "Block 16 is bad block!\n\rBlock 17 is bad block!\n\r"
      "partition_table read OK, Block 18 \n\r"
      "Lira nand partition_table_copy done\n\r";
  EXPECT_EQ(ts::escaped(mask_crc(run.out)), ts::escaped(want));
  // The factory marks stay 0x00; the run does not rewrite them.
  EXPECT_EQ(page(16)[2048], 0x00);
  EXPECT_EQ(page(17)[2048], 0x00);
  const std::vector<uint8_t> table = page(18);
  expect_table_page(table, {expected_record(cert, {24}, 0)});
  // Block 19 holds the second table page, which in the plain run would be in block 17.
  EXPECT_EQ(page(19), table);
  for (int b = 20; b < 24; ++b) EXPECT_EQ(page(b), table) << b;
}

TEST_F(NormalWrite, WeakImageBlockIsPassedOverNotMarked) {
  // A program failure on an image block: the write moves on to the next block, and unlike a table
  // block this one is not marked.
  cfg.faults.program_fail_blocks = {{25, 0}};
  start();
  FirmwareBuilder fb;
  fb.section(fwbuild::isp_iq, 0x3000, 0x30000, fwbuild::pattern(0x30000, 1));  // blocks 24, 26
  put_firmware(fb.bytes());
  const Run run = download();
  ASSERT_EQ(run.status, 0) << run.out;
  const fwbuild::ExpectedImage isp{"ISP IQ Data", {0xCE, 0x89}, 0x3000, 0x30000};
  const std::string lines = mask_crc(run.out);
  EXPECT_NE(lines.find("block_w_total=2 , block_w_done=0 , block_w_nmb=24  \n\r"
                       "nand_load_image_block, block 25 write fail! \n\r"
                       "block_w_total=2 , block_w_done=1 , block_w_nmb=26  \n\r"),
            std::string::npos)
      << ts::escaped(lines);
  // Blocks 24 and 26 are the same placement that allocate gives with weak block 25.
  expect_image_on_flash(*board, fb.bytes(), isp, {24, 26});
  expect_table_page(page(16), {expected_record(isp, {24, 26}, 0)});
  EXPECT_FALSE(marked_bad(25));
}

TEST_F(NormalWrite, WeakTableBlockIsMarkedBadAndPassedOver) {
  // A program failure on the first table block, which both record updates try.
  cfg.faults.program_fail_blocks = {{16, 0}};
  start();
  FirmwareBuilder fb;
  fb.section(fwbuild::certificate_1, 0x3000, 0x10, fwbuild::pattern(0x10, 1));
  fb.section(fwbuild::certificate_2, 0x4000, 0x20, fwbuild::pattern(0x20, 2));
  put_firmware(fb.bytes());
  const Run run = download();
  ASSERT_EQ(run.status, 0) << run.out;
  const std::string lines = mask_crc(run.out);
  // Each record update tries block 16 first (index 0 in the run of 16..23).
  size_t at = 0;
  int fails = 0;
  while ((at = lines.find("nand_load_image_block, block 0 write fail! \n\r", at)) != std::string::npos) {
    ++fails;
    ++at;
  }
  // Two failures show that the mark left by the first update does not keep the second update from
  // trying block 16 again.
  EXPECT_EQ(fails, 2) << ts::escaped(lines);
  EXPECT_NE(lines.find("Block 16 is bad block!\n\rpartition_table read OK, Block 17 \n\r"), std::string::npos);
  EXPECT_EQ(page(16)[2048], 0x00) << "block 16 carries the bad-block mark";
  const fwbuild::ExpectedImage c1{"certificate_1", {0xC2, 0xE9}, 0x3000, 0x10};
  const fwbuild::ExpectedImage c2{"certificate_2", {0xC3, 0xE1}, 0x4000, 0x20};
  const std::vector<uint8_t> table = page(17);
  // Each certificate gets its own block, 24 and 25, and its own record in the one table page in
  // block 17.
  expect_table_page(table, {expected_record(c1, {24}, 0), expected_record(c2, {25}, 0)});
  EXPECT_EQ(page(18), table);
  EXPECT_TRUE(block_erased(19));
  for (int b = 20; b < 24; ++b) EXPECT_EQ(page(b), table) << b;
}

TEST_F(NormalWrite, FailingCopyBlockIsMarkedAndTheLaterCopiesStillWritten) {
  // Only the copy into block 21 fails; the copy loop goes on to 22 and 23.
  cfg.faults.program_fail_blocks = {{21, 0}};
  start();
  FirmwareBuilder fb;
  fb.section(fwbuild::certificate_1, 0x3000, 0x10, fwbuild::pattern(0x10, 1));
  put_firmware(fb.bytes());
  const Run run = download();
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_TRUE(run.out.ends_with("Lira nand partition_table_copy 20-23\n\r"
                                "partition_table read OK, Block 16 \n\r"
                                "bolck 21 write fail! \n\r"
                                "Lira nand partition_table_copy done\n\r"))
      << ts::escaped(run.out);
  // The failed copy block is marked bad at spare byte 0.
  EXPECT_EQ(page(21)[2048], 0x00);
  const std::vector<uint8_t> table = page(16);
  for (int b : {20, 22, 23}) EXPECT_EQ(page(b), table) << b;
}

TEST_F(NormalWrite, FailingControlInfoBlockGivesTwoMessagesAndAllSixBlocks) {
  // Block 0 fails to program; it ends up marked and blocks 1 to 5 all carry the control
  // information.
  cfg.faults.program_fail_blocks = {{0, 0}};
  start();
  FirmwareBuilder fb;
  fb.section(fwbuild::certificate_1, 0x3000, 0x10, fwbuild::pattern(0x10, 1));
  put_firmware(fb.bytes());
  const Run run = download();
  ASSERT_EQ(run.status, 0) << run.out;
  const std::string lines = mask_crc(run.out);
  EXPECT_NE(lines.find("crc = 0x? \n\r"
                       "nand_flash_normal_write, block 0 write fail! \n\r"
                       "nand_flash_normal_write, block 0 write fail! \n\r"
                       "flash_control_info done for download \n\r"),
            std::string::npos)
      << ts::escaped(lines);
  EXPECT_EQ(page(0)[2048], 0x00);
  for (int b = 1; b < 6; ++b) expect_control_info(b);
}

// More partition records than the table holds (16): found before the old
// table is erased, not after hundreds of blocks were written.
TEST_F(NormalWrite, FirmwareNeedingMoreRecordsThanTheTableHoldsIsRefusedFirst) {
  // A valid first write leaves a table that the refused firmware must not disturb.
  FirmwareBuilder good;
  good.section(fwbuild::certificate_1, 0x3000, 0x40, fwbuild::pattern(0x40, 1));
  start();
  put_firmware(good.bytes());
  ASSERT_EQ(download().status, 0);
  const std::vector<uint8_t> before = board->read_flash(0, 25 * 135168);
  const int transfers = board->stats().transfers;

  // ISP IQ Data and eight other entries over one region of 49 blocks: two
  // records each, 18 in all.
  constexpr uint32_t kLen = 49 * 131072;
  FirmwareBuilder big;
  big.section(fwbuild::isp_iq, 0x3000, kLen, fwbuild::pattern(kLen, 9));
  // The eight extra entries share the offset and length of the ISP IQ section, so the file stays
  // one region long; only their type bytes differ.
  for (int k = 0; k < 8; ++k) big.entry(fwbuild::other_entry(k), 0x3000, kLen, static_cast<uint8_t>(0x31 + k), 0x32);
  put_firmware(big.bytes());
  testing::internal::CaptureStderr();
  const Run run = download();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(run.status, -3);
  EXPECT_EQ(ts::escaped(run.out), ts::escaped(opening("fw.bin", big.size()) + "Lira nand flash normal write\n\r"));
  EXPECT_NE(err.find("nand_flash_normal_write: fw.bin needs 18 partition records (one per 48 blocks of each "
                     "section), the partition table holds 16; the board was not touched"),
            std::string::npos)
      << err;
  // No transfer and an unchanged flash show the refusal came before any erase.
  EXPECT_EQ(board->stats().transfers, transfers);
  EXPECT_TRUE(board->read_flash(0, 25 * 135168) == before);
}

// The closing summary: blocks written (control information and images),
// the weak image block passed over, none marked.
TEST_F(NormalWrite, SummaryNamesThePassedOverBlock) {
  cfg.faults.program_fail_blocks = {{25, 0}};
  cfg.faults.factory_bad_blocks = {27};
  start();
  FirmwareBuilder fb;
  fb.section(fwbuild::isp_iq, 0x3000, 0x50000, fwbuild::pattern(0x50000, 1));  // blocks 24, 26, 28
  put_firmware(fb.bytes());
  testing::internal::CaptureStderr();
  const Run run = download();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(testsupport::without_progress_lines(err),
            "nand download: 5 blocks written, 1 passed over, 0 marked bad (and 1 factory-marked passed over)\n");
}

TEST_F(NormalWrite, FullPartitionTableFailsTheWrite) {
  // A stale table with all 16 records in use that the board fails to erase.
  cfg.faults.erase_fail_blocks = {16};
  start();
  {
    std::vector<uint8_t> full(2112, 0xFF);
    // Sixteen distinct records, one per 128-byte slot, each pointing at its own block from 100 up,
    // so no slot is empty.
    for (int r = 0; r < 16; ++r) {
      const fwbuild::ExpectedImage old{"Other FW", {0x50, static_cast<uint8_t>(r)}, 0, 1};
      const std::vector<uint8_t> rec = expected_record(old, {100 + r}, 0);
      std::copy(rec.begin(), rec.end(), full.begin() + r * 128);
    }
    // 0xC4 at spare byte 1 is the same table page mark that expect_table_page checks.
    full[2049] = 0xC4;
    // The page is written straight through the port: open, handshake and hand the port to XMODEM,
    // as the download does. The port is closed again so that download can open it.
    g_uart_hdl = uart_open(g_cmd_option.port);
    ASSERT_EQ(handshake(g_uart_hdl), 0);
    xmodem_set_uart(g_uart_hdl, uart_write, uart_read);
    testing::internal::CaptureStdout();
    // Page 16 × 64 is the first page of block 16; what the write prints is captured and thrown
    // away.
    nand_write_page(g_uart_hdl, full.data(), 16 * 64);
    testing::internal::GetCapturedStdout();
    close_port();
  }
  const std::vector<uint8_t> stale = page(16);
  FirmwareBuilder fb;
  fb.section(fwbuild::certificate_1, 0x3000, 0x10, fwbuild::pattern(0x10, 1));
  fb.section(fwbuild::certificate_2, 0x4000, 0x10, fwbuild::pattern(0x10, 2));
  put_firmware(fb.bytes());
  const Run run = download();
  EXPECT_EQ(run.status, -3);
  EXPECT_TRUE(mask_crc(run.out).ends_with(
      "type_id = 0xe9 0xc2\n\r"
      "certificate_1 str_address = 0x3000, fw_w_len = 16\n\r"
      "fw_len = 16 , block_w_total = 1, rec_w_total = 1\n\r"
      "block_w_total=1 , block_w_done=0 , block_w_nmb=24  \n\r"
      "image download done \n\r"
      "partition_table has no empty record, record 0 of type_id 0xe9 0xc2 not stored !!!\n\r"
      "nand_flash_normal_write: image at 0x3000 not recorded whole, normal write stopped !!!\n\r"))
      << ts::escaped(run.out);
  // The erase of block 16, address 0x10, fails, so the full table stays in place.
  EXPECT_NE(run.out.find("sne fail,block_address=0x10\n\r"), std::string::npos);
  EXPECT_EQ(page(16), stale) << "the full table is not rewritten";
  // Block 17 stays erased, so no table page was written there.
  EXPECT_TRUE(block_erased(17));
  // certificate_2 would have gone to block 25; it stays erased, so the run ended at certificate_1.
  EXPECT_TRUE(block_erased(25)) << "the write stops at the refused record";
  // No copies are made after the stop.
  EXPECT_TRUE(block_erased(20));
}

}  // namespace
