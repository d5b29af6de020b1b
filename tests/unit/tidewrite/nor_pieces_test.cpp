// The split of a NOR image around the masked area, as a table: which file
// ranges go out, what is refused, and that no piece ever reaches outside the
// file, even with offsets and bounds at the ends of the int range. Then the
// regions of a piece and the transfers of the changed ones (--skip-unchanged).
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "tidewrite/nor/nor_download.h"
#include "tidewrite/nor/reflash.h"
#include "tidewrite/options.h"

// Prints a range as "[start+size]" in hex, so a mismatched vector shows readable ranges.
void PrintTo(const reflash_range &r, std::ostream *o) { *o << "[" << std::hex << r.start << "+" << r.size << "]"; }

namespace {

struct Case {
  const char *name;
  // Inputs: image offset, image length, masked start and end, and the -d chip value (0 none, 1 q5,
  // 2 lrm).
  int offset, len, mstart, mend, chip;
  // Expected return: 0, -4 for a masked area whose start is not below its end, or -5 for an image
  // that ends inside it.
  int rc;
  // Expected pieces, as file-relative starts and sizes. The second pair is read only when cnt is
  // 2.
  int cnt, start0, size0, start1, size1;
  // Exact stdout.
  const char *out;
};

const char *kSizeError = "ERROR: please check masked area, image offset and firmware size\n\r";

// "two pieces": an image at 0 of 0x200000 bytes with the area 0x100000 to 0x180000 gives [0,
// 0x100000) plus 0x200000-0x180000 = 0x80000 bytes from file offset 0x180000. "starts inside":
// offset 0x110000 skips 0x180000-0x110000 = 0x70000 bytes and sends 0x100000-0x70000 = 0x90000.
// With chip 1 or 2 the area is ignored and the whole image goes out. "near INT_MAX": piece 1
// starts at 0x7FFFFFFF-0x7FFFF000 = 0xFFF with 0x2000-0xFFF = 0x1001 bytes. At offset -0x1000 the
// area sits at 0x101000 to 0x181000 in the file, leaving 0x200000-0x181000 = 0x7F000.
const Case kCases[] = {
    {"no masked area", 0x1000, 0x5000, 0, 0, 0, 0, 1, 0, 0x5000, 0, 0, ""},
    {"masked start 0 means none", 0x0, 0x5000, 0, 0x10000, 0, 0, 1, 0, 0x5000, 0, 0, ""},
    {"masked end 0 means none", 0x0, 0x5000, 0x1000, 0, 0, 0, 1, 0, 0x5000, 0, 0, ""},
    {"q5 skips the masked area", 0x0, 0x200000, 0x100000, 0x180000, 1, 0, 1, 0, 0x200000, 0, 0, ""},
    {"lrm skips the masked area", 0x0, 0x200000, 0x100000, 0x180000, 2, 0, 1, 0, 0x200000, 0, 0, ""},
    {"two pieces", 0x0, 0x200000, 0x100000, 0x180000, 0, 0, 2, 0, 0x100000, 0x180000, 0x80000, ""},
    {"starts inside", 0x110000, 0x100000, 0x100000, 0x180000, 0, 0, 1, 0x70000, 0x90000, 0, 0, ""},
    {"starts at the masked start", 0x100000, 0x100000, 0x100000, 0x180000, 0, 0, 1, 0x80000, 0x80000, 0, 0, ""},
    {"wholly after", 0x200000, 0x1000, 0x100000, 0x180000, 0, 0, 1, 0, 0x1000, 0, 0, ""},
    {"wholly before", 0x0, 0x80000, 0x100000, 0x180000, 0, 0, 1, 0, 0x80000, 0, 0, ""},
    {"ends at the masked start", 0x0, 0x100000, 0x100000, 0x180000, 0, 0, 1, 0, 0x100000, 0, 0, ""},
    {"ends at the masked end", 0x0, 0x180000, 0x100000, 0x180000, 0, 0, 2, 0, 0x100000, 0x180000, 0, ""},
    {"ends inside", 0x0, 0x120000, 0x100000, 0x180000, 0, -5, 0, 0, 0, 0, 0, kSizeError},
    {"inside entirely", 0x110000, 0x1000, 0x100000, 0x180000, 0, -5, 0, 0, 0, 0, 0, kSizeError},
    {"start equals end", 0x0, 0x1000, 0x100000, 0x100000, 0, -4, 0, 0, 0, 0, 0, "ERROR: wrong masked area"},
    {"start above end", 0x0, 0x1000, 0x180000, 0x100000, 0, -4, 0, 0, 0, 0, 0, "ERROR: wrong masked area"},
    // Near the top of the int range the differences still come out right.
    {"near INT_MAX", 0x7FFFF000, 0x2000, 0x7FFFF800, INT_MAX, 0, 0, 2, 0, 0x800, 0xFFF, 0x1001, ""},
    {"negative offset before the area", INT_MIN, 0x1000, 0x100000, 0x180000, 0, 0, 1, 0, 0x1000, 0, 0, ""},
    {"negative offset, huge image reach", -0x1000, 0x200000, 0x100000, 0x180000, 0, 0, 2, 0, 0x101000, 0x181000,
     0x7F000, ""},
    {"empty image", 0x0, 0, 0x100000, 0x180000, 0, 0, 1, 0, 0, 0, 0, ""},
};

TEST(NorPieces, Table) {
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts from default globals, so options from a previous case cannot leak in.
    reset_option_globals();
    g_cmd_option.img_offset = c.offset;
    g_cmd_option.masked_start = c.mstart;
    g_cmd_option.masked_end = c.mend;
    g_cmd_option.enter_download = c.chip;
    nor_pieces p{};
    testing::internal::CaptureStdout();
    const int rc = nor_split_pieces(c.len, &p);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(out, c.out);
    // After a refusal the piece fields carry no meaning and are not checked.
    if (rc != 0) continue;
    EXPECT_EQ(p.piece_cnt, c.cnt);
    EXPECT_EQ(p.piece_start[0], c.start0);
    EXPECT_EQ(p.piece_size[0], c.size0);
    if (c.cnt == 2) {
      EXPECT_EQ(p.piece_start[1], c.start1);
      EXPECT_EQ(p.piece_size[1], c.size1);
    }
    for (int i = 0; i < p.piece_cnt; ++i) {
      EXPECT_GE(p.piece_start[i], 0);
      EXPECT_GE(p.piece_size[i], 0);
      // The sum is widened to long long so that start plus size cannot overflow int near INT_MAX.
      EXPECT_LE(static_cast<long long>(p.piece_start[i]) + p.piece_size[i], c.len) << "piece " << i;
    }
  }
}

using Ranges = std::vector<reflash_range>;


// Regions are given relative to the piece start, but their edges fall on multiples of the region
// size in flash addresses. For 0x21234, the next 64 KiB boundary is 0x30000, so the first region
// is 0x30000-0x21234 = 0xEDCC bytes, then one whole 0x10000, then 0x20000-0x1EDCC = 0x1234.
TEST(ReflashRegions, AlignedToFlashAddressesWithPartialEnds) {
  struct RegionCase {
    const char *name;
    uint32_t address;
    int size, region;
    Ranges want;
  };
  // The last case ends exactly at 2^32, one past the largest uint32_t address.
  const RegionCase cases[] = {
      {"aligned, whole regions", 0x20000, 0x20000, 0x10000, {{0, 0x10000}, {0x10000, 0x10000}}},
      {"partial first and last", 0x21234, 0x20000, 0x10000, {{0, 0xEDCC}, {0xEDCC, 0x10000}, {0x1EDCC, 0x1234}}},
      {"inside one region", 0x1100, 0x200, 0x1000, {{0, 0x200}}},
      {"ends on a boundary", 0x800, 0x1800, 0x1000, {{0, 0x800}, {0x800, 0x1000}}},
      {"empty piece", 0x1000, 0, 0x1000, {}},
      {"up to the top of the 32-bit range", 0xFFFFF000, 0x1000, 0x1000, {{0, 0x1000}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reflash_regions(c.address, c.size, c.region), c.want);
  }
}

TEST(ReflashRegions, NeverSmallerThanABlock) {
  // A region size of 0 gives 0x10000. A region smaller than the block is raised to the block (4096
  // with 32768 gives 32768). reflash_block_size maps 1 to 1024 and 32 to 32768.
  EXPECT_EQ(reflash_region_size(0, 1024), 0x10000);
  EXPECT_EQ(reflash_region_size(4096, 1024), 4096);
  EXPECT_EQ(reflash_region_size(4096, 32768), 32768);
  EXPECT_EQ(reflash_region_size(0x100000, 32768), 0x100000);
  EXPECT_EQ(reflash_block_size(1), 1024);
  EXPECT_EQ(reflash_block_size(32), 32768);
}

TEST(ReflashTransfers, NeighboursJoinAndOnlyTheLastMayEndShort) {
  // Regions of a piece at 0x21234, 0x20000 bytes, 64 KiB regions.
  const Ranges regions = reflash_regions(0x21234, 0x20000, 0x10000);
  struct TransferCase {
    const char *name;
    std::vector<bool> changed;
    int block;
    Ranges want;
  };
  // Adjacent changed regions join into one transfer. A transfer that stops before the piece end
  // (0x20000) is stretched to whole blocks: 0xEDCC = 60876 bytes is 59.4 blocks of 1024, so it
  // becomes 60 blocks = 0xF000, and in 32 KiB blocks it becomes 2 = 0x10000. A transfer that
  // reaches the end, like 0xEDCC+0x11234 = 0x20000, may stay short.
  const TransferCase cases[] = {
      {"none", {false, false, false}, 1024, {}},
      {"all: one transfer", {true, true, true}, 1024, {{0, 0x20000}}},
      // 0xEDCC bytes would end in a short block: stretched to 0xF000.
      {"first only, stretched to whole blocks", {true, false, false}, 1024, {{0, 0xF000}}},
      {"first and last: apart", {true, false, true}, 1024, {{0, 0xF000}, {0x1EDCC, 0x1234}}},
      {"middle only: already whole blocks", {false, true, false}, 1024, {{0xEDCC, 0x10000}}},
      {"last two", {false, true, true}, 32768, {{0xEDCC, 0x11234}}},
      {"first, stretch in 32 KiB blocks", {true, false, false}, 32768, {{0, 0x10000}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Ranges got = reflash_transfers(regions, c.changed, 0x20000, c.block);
    EXPECT_EQ(got, c.want);
    // Every transfer except the last must be a whole number of blocks.
    for (size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i].size % c.block, 0) << i;
  }
}

TEST(ReflashSizeText, Units) {
  // "byte" takes no plural at 1. Whole values drop the decimal: 393216/1024 = 384 KiB. Others keep
  // one decimal: 58*65536/2^20 = 3.625 shows as 3.6 MiB, and 69051/1024 = 67.43 shows as 67.4 KiB.
  EXPECT_EQ(reflash_size_text(0), "0 bytes");
  EXPECT_EQ(reflash_size_text(1), "1 byte");
  EXPECT_EQ(reflash_size_text(393216), "384 KiB");
  EXPECT_EQ(reflash_size_text(58 * 65536), "3.6 MiB");
  EXPECT_EQ(reflash_size_text(4 << 20), "4 MiB");
  EXPECT_EQ(reflash_size_text(69051), "67.4 KiB");
}

}  // namespace
