// Whole files in and out: the firmware read, the append that never
// truncates, and the program's own directory.
#include "tidewrite/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using testsupport::escaped;
using testsupport::TempDir;
namespace fs = std::filesystem;

TEST(ReadFwFile, WholeFile) {
  TempDir dir;
  std::vector<uint8_t> data(70000);
  // The value i*13+1 wraps modulo 256, so neighbouring bytes differ and a misplaced or repeated
  // chunk would fail the comparison. For example, byte 20 is 261 mod 256 = 5.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
  testsupport::write_file(dir / "fw.bin", data);
  // len starts at -1, so the check below proves that read_fw_file wrote it.
  int len = -1;
  auto buf = read_fw_file((dir / "fw.bin").c_str(), &len);
  ASSERT_TRUE(buf.has_value());
  EXPECT_EQ(len, 70000);
  EXPECT_TRUE(*buf == data);
}

TEST(ReadFwFile, EmptyFileGivesEmptyBuffer) {
  TempDir dir;
  testsupport::write_file(dir / "empty.bin", {});
  int len = -1;
  // A zero-length file still counts as a successful read: it gives an empty buffer and sets len to
  // 0, not an empty optional.
  auto buf = read_fw_file((dir / "empty.bin").c_str(), &len);
  ASSERT_TRUE(buf.has_value());
  EXPECT_EQ(len, 0);
  EXPECT_TRUE(buf->empty());
}

TEST(ReadFwFile, FailuresAndTheirMessages) {
  TempDir dir;
  std::string missing = (dir / "missing.bin").string();
  std::string folder = dir.path().string();
  std::string fifo = (dir / "pipe").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // opening it for reading must not wait for a writer
  // A missing file, a directory and a FIFO each print the same "open fail" line, which ends in
  // "\n\r". A null name fails with no output at all.
  struct {
    const char *name;
    std::string out;
  } cases[] = {
      {missing.c_str(), "read_fw_file : " + missing + " open fail\n\r"},
      {folder.c_str(), "read_fw_file : " + folder + " open fail\n\r"},
      {fifo.c_str(), "read_fw_file : " + fifo + " open fail\n\r"},
      {nullptr, ""},
  };
  for (const auto &c : cases) {
    // len is preset to 1234 so the test can see that a failed read leaves it untouched.
    int len = 1234;
    testing::internal::CaptureStdout();
    auto buf = read_fw_file(c.name, &len);
    EXPECT_EQ(escaped(testing::internal::GetCapturedStdout()), escaped(c.out));
    EXPECT_FALSE(buf.has_value());
    EXPECT_EQ(len, 1234);
  }
}

TEST(WriteFwFile, AppendsNeverTruncates) {
  TempDir dir;
  std::string name = (dir / "flash_log.bin").string();
  const uint8_t a[] = {1, 2, 3};
  const uint8_t b[] = {4, 5};
  // All three calls use the same name, so each write lands after the last one. A zero-length write
  // adds nothing but still returns 0, which leaves the file holding 1 to 5.
  EXPECT_EQ(write_fw_file(name.c_str(), a, 3), 0);
  EXPECT_EQ(write_fw_file(name.c_str(), b, 2), 0);
  EXPECT_EQ(write_fw_file(name.c_str(), b, 0), 0);
  EXPECT_EQ(testsupport::read_file(name), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

TEST(WriteFwFile, FailureIsSilentButReported) {
  TempDir dir;
  // The folder "no-dir" is never created, so this name cannot be opened for writing.
  std::string name = (dir / "no-dir" / "x.bin").string();
  const uint8_t a[] = {1};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(write_fw_file(name.c_str(), a, 1), -1);
  EXPECT_EQ(write_fw_file(nullptr, a, 1), -1);
  EXPECT_EQ(write_fw_file((dir / "y.bin").c_str(), nullptr, 1), -1);
  // A missing folder, a null name and null data each return -1 with nothing printed on either
  // stream.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(name));
}

TEST(WriteFwFile, FullDeviceIsDetected) {
  // On Linux every write to /dev/full fails with ENOSPC. The failure must come back as -1 even for
  // a write large enough to need several chunks.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  std::vector<uint8_t> data(100000, 0xAB);
  EXPECT_EQ(write_fw_file("/dev/full", data.data(), static_cast<int>(data.size())), -1);
}

TEST(PathBesideProgram, DirectoryOfTheRunningProgram) {
  // On Linux, /proc/self/exe links to the running executable. The expected path is that
  // executable's folder joined with the file name.
  fs::path exe = fs::read_symlink("/proc/self/exe");
  std::string want = (exe.parent_path() / "flash_loader_nor.bin").string();
  auto p = path_beside_program("flash_loader_nor.bin", 4096);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, want);
  // The size is a buffer capacity that includes the terminating NUL, so want.size()+1 fits and
  // want.size() is refused.
  EXPECT_TRUE(path_beside_program("flash_loader_nor.bin", want.size() + 1).has_value());
  EXPECT_FALSE(path_beside_program("flash_loader_nor.bin", want.size()).has_value());
  EXPECT_FALSE(path_beside_program(nullptr, 4096).has_value());
}

}  // namespace
