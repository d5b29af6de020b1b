// The offline image's output file: the appended region laid down erased and
// filled in through the mapping, whether or not the filesystem can claim
// storage ahead, and every failure and stop leaving the file as it was.
#include "tidewrite/nand/image_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/run_scope.h"
#include "tests/support/test_support.h"
#include "tidewrite/stop_signal.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using testsupport::TempDir;

// Two whole pieces of 4 MiB and a part of a third, after an earlier content
// whose length is no multiple of the page size.
constexpr int64_t kSize = (int64_t{9} << 20) + 123;
const Bytes kEarlier(1000, 0x5A);

int g_reserve_calls = 0;
int reserve_unsupported(int, off_t, off_t) {
  ++g_reserve_calls;
  errno = EOPNOTSUPP;
  return -1;
}
int reserve_no_space(int, off_t, off_t) {
  ++g_reserve_calls;
  errno = ENOSPC;
  return -1;
}
int reserve_real(int fd, off_t offset, off_t len) {
  ++g_reserve_calls;
  return image_file::reserve_on_storage(fd, offset, len);
}

std::vector<int64_t> g_pieces;
void note_piece(int64_t done, int64_t total) {
  EXPECT_EQ(total, kSize);
  g_pieces.push_back(done);
}

class ImageFile : public ::testing::Test {
 protected:
  void SetUp() override {
    g_reserve_calls = 0;
    g_pieces.clear();
    testsupport::write_file(path, kEarlier);
  }

  // Opened, mapped and laid down; the result of the last step.
  nand_status prepare(image_file &f, std::string &why) {
    nand_status s = f.open(path.c_str(), why);
    if (s == nand_status::ok) s = f.map(kSize, why);
    if (s == nand_status::ok) s = f.lay_down(why);
    return s;
  }

  TempDir dir;
  fs::path path = dir / "image.bin";
  seam_scope pieces{testsupport::seam_with(&seam_t::image_written, note_piece)};
};

// With storage claimed ahead or, where the filesystem cannot, by the fill
// itself: the same file, every byte of it backed by a block (a hole in a
// mapping is what raises SIGBUS on a full disk).
TEST_F(ImageFile, LaidDownErasedAndFilledThroughTheMapping) {
  const struct {
    const char *name;
    image_file::reserve_fn reserve;
  } cases[] = {{"fallocate", reserve_real}, {"no fallocate on this filesystem", reserve_unsupported}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::string why;
    {
      image_file f(c.reserve);
      ASSERT_EQ(prepare(f, why), nand_status::ok) << why;
      EXPECT_EQ(g_reserve_calls, 1);
      EXPECT_EQ(g_pieces, (std::vector<int64_t>{4 << 20, 8 << 20, kSize}));
      const std::span<uint8_t> image = f.image();
      ASSERT_EQ(image.size(), static_cast<size_t>(kSize));
      EXPECT_TRUE(std::all_of(image.begin(), image.end(), [](uint8_t b) { return b == 0xFF; }));
      image.front() = 1;
      image[5 << 20] = 2;
      image.back() = 3;
      ASSERT_EQ(f.commit(why), nand_status::ok) << why;
      f.keep();
    }
    Bytes want = kEarlier;
    want.resize(kEarlier.size() + kSize, 0xFF);
    want[kEarlier.size()] = 1;
    want[kEarlier.size() + (5 << 20)] = 2;
    want.back() = 3;
    EXPECT_EQ(testsupport::read_file(path), want);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_GE(int64_t{st.st_blocks} * 512, int64_t{st.st_size}) << "the file has holes";
  }
}

// Each way a run ends before keep(): the earlier content as it was, byte for
// byte, or no file when the run created it.
TEST_F(ImageFile, EveryFailureTakesTheAppendBack) {
  std::string why;
  {
    image_file f(reserve_no_space);
    EXPECT_EQ(prepare(f, why), nand_status::output_failed);
    EXPECT_EQ(why, "No space left on device");
    EXPECT_TRUE(g_pieces.empty()) << "nothing is written once the storage is refused";
  }
  EXPECT_EQ(testsupport::read_file(path), kEarlier);

  {
    image_file f(reserve_real);
    ASSERT_EQ(prepare(f, why), nand_status::ok) << why;
    f.image()[0] = 7;
    ASSERT_EQ(f.commit(why), nand_status::ok) << why;
    // No keep(): a stop that came after the sync still takes the image back.
  }
  EXPECT_EQ(testsupport::read_file(path), kEarlier);

  fs::remove(path);
  {
    image_file f(reserve_real);
    ASSERT_EQ(prepare(f, why), nand_status::ok) << why;
  }
  EXPECT_FALSE(fs::exists(path));
}

// A stop between two pieces ends the fill there.
TEST_F(ImageFile, StopSignalBetweenPieces) {
  seam_scope stopping(testsupport::seam_with(&seam_t::image_written, [](int64_t done, int64_t) {
    g_pieces.push_back(done);
    stop_signal_note(SIGTERM);
  }));
  std::string why;
  {
    image_file f(reserve_real);
    EXPECT_EQ(prepare(f, why), nand_status::stopped);
    EXPECT_TRUE(f.image().empty());
  }
  stop_signal_forget();
  EXPECT_EQ(g_pieces, (std::vector<int64_t>{4 << 20}));
  EXPECT_EQ(testsupport::read_file(path), kEarlier);
}

// A limit on file sizes that the image would pass is refused before any
// byte is written: growing the file past it would raise SIGXFSZ and end this
// process half way through the fill.
TEST_F(ImageFile, FileSizeLimitRefusedUpFront) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit low = before;
  low.rlim_cur = static_cast<rlim_t>(kEarlier.size() + kSize - 1);
  std::string why;
  nand_status s;
  {
    image_file f(reserve_real);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    s = prepare(f, why);
    setrlimit(RLIMIT_FSIZE, &before);
  }
  EXPECT_EQ(s, nand_status::output_failed);
  EXPECT_NE(why.find("file size limit of " + std::to_string(low.rlim_cur) + " bytes"), std::string::npos) << why;
  EXPECT_EQ(g_reserve_calls, 0);
  EXPECT_EQ(testsupport::read_file(path), kEarlier);
}

}  // namespace
