// The boardsim program on a real pseudo-terminal: options, the printed slave
// path and link, reopenings, and the store file after the program stops.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "boardsim/board.h"
#include "tests/support/test_support.h"
#include "tests/unit/boardsim/xmodem_frames.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using testsupport::TempDir;

// Whole file in one read (the 132 MiB stores make byte-wise reading slow).
Bytes slurp(const std::string &path) {
  // The buffer is sized from the filesystem first. The resize trims it to what fread actually
  // returned if the read comes up short.
  Bytes b(std::filesystem::file_size(path));
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (f != nullptr) {
    b.resize(std::fread(b.data(), 1, b.size(), f));
    std::fclose(f);
  }
  return b;
}

// The program running in the background; SIGTERM on stop().
class Program {
 public:
  // lines: the slave paths to wait for (one per board).
  explicit Program(std::vector<std::string> args, size_t lines = 1) {
    // The pipe carries the child's standard output back, so the constructor can read the slave
    // paths the program prints.
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      // In the child, standard output is pointed at the pipe's write end. Closing both original
      // descriptors leaves fd 1 as the child's only reference to the pipe.
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<char *> argv;
      // execv needs non-const char pointers that stay valid until the call; bin and the by-value
      // args supply them.
      static std::string bin = BOARDSIM_BIN;
      argv.push_back(bin.data());
      for (auto &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // This line runs only if execv fails. _exit skips the test process's atexit handlers and
      // destructors, which the forked copy must not run.
      _exit(127);
    }
    // The parent drops its write end, so read returns end-of-file if the child exits before
    // printing.
    close(out[1]);
    // Standard output: the slave paths, one per line.
    pollfd p{out[0], POLLIN, 0};
    char c;
    std::string line;
    // Bytes are read one at a time until `lines` complete lines have arrived. Each poll waits at
    // most 5 s, so a program that goes quiet ends the wait with fewer paths, and a last line
    // without a newline is dropped.
    while (slaves_.size() < lines && poll(&p, 1, 5000) > 0 && read(out[0], &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      slaves_.push_back(line);
      line.clear();
    }
    close(out[0]);
    // This guarantees slaves_[0] exists, so slave() can be called after a failed start, and tests
    // check it for emptiness.
    if (slaves_.empty()) slaves_.push_back("");
  }
  ~Program() {
    // stop() sets pid_ to -1, so a program already stopped by a test is not signalled twice.
    if (pid_ > 0) stop();
  }
  const std::string &slave() const { return slaves_[0]; }
  const std::vector<std::string> &slaves() const { return slaves_; }
  pid_t pid() const { return pid_; }
  int stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    // waitpid is polled up to 500 times with 10 ms pauses, about 5 s in all.
    for (int i = 0; i < 500 && waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
    pid_ = -1;
    // Returns the exit code, or -1 when the child did not exit normally, for example when a signal
    // killed it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  std::vector<std::string> slaves_;
};

class Host {
 public:
  // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal. Raw mode
  // passes every byte unchanged, and the flush discards anything queued before the test starts.
  explicit Host(const std::string &path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY)) {
    termios t{};
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B115200);
    tcsetattr(fd_, TCSANOW, &t);
    tcflush(fd_, TCIOFLUSH);
  }
  ~Host() { close(fd_); }
  bool ok() const { return fd_ >= 0; }
  void send(const Bytes &b) { ASSERT_EQ(write(fd_, b.data(), b.size()), ssize_t(b.size())); }
  void send(const std::string &s) { send(Bytes(s.begin(), s.end())); }
  // Collects up to n bytes until the timeout and returns whatever arrived, possibly fewer. Each
  // read is capped at the bytes still missing, so it never consumes bytes meant for the next call.
  std::string read_n(size_t n, std::chrono::milliseconds timeout = 2000ms) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (got.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) break;
      char buf[256];
      ssize_t k = read(fd_, buf, std::min(sizeof buf, n - got.size()));
      if (k <= 0) break;
      got.append(buf, size_t(k));
    }
    return got;
  }
  // Sends data by XMODEM (1 KiB blocks, CRC) after the start request.
  void xmodem(const Bytes &data) {
    // "C" is the receiver asking for CRC mode. Each 1 KiB block goes out with header 0x02 and a
    // block number counting from 1, truncated to 8 bits. Each block must be answered by 0x06.
    ASSERT_EQ(read_n(1), "C");
    for (size_t k = 0; k < testxm::block_count(data.size(), 1024); ++k) {
      send(testxm::frame(0x02, uint8_t(k + 1), testxm::payload(data, k, 1024), false));
      ASSERT_EQ(read_n(1), "\x06");
    }
    send(testxm::kEndFrame);
    // After the end frame the board answers with an ACK followed by "OK".
    ASSERT_EQ(read_n(3), "\x06OK");
  }

 private:
  int fd_;
};

TEST(Program, HelpListsTheOptions) {
  auto r = testsupport::run_process({BOARDSIM_BIN, "--help"});
  EXPECT_EQ(r.status, 0);
  for (const char *opt : {"--link", "--chip", "--flash", "--store", "--paced", "--transcript",
                          "--bad-block", "--block-fault", "--silent-after"})
    EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
}

TEST(Program, RejectsABadOption) {
  auto r = testsupport::run_process({BOARDSIM_BIN, "--chip", "z80"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("--chip"), std::string::npos);
}

TEST(Program, NorStoreHoldsTheImageAfterStopAndReopensKeepTheBoard) {
  TempDir tmp;
  std::string store = (tmp / "nor.bin").string();
  std::string link = (tmp / "ttyBOARD").string();
  // The bytes follow i * 7 + 1 mod 256, so a copy shifted by even one byte would not match.
  Bytes image(3000);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + 1);
  {
    Program p({"--link", link, "--store", store, "--nor-size", "1M", "--transcript",
               (tmp / "t.log").string()});
    ASSERT_FALSE(p.slave().empty());
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), p.slave());
    {
      Host h(link);
      // The checks below find the image at file offset 0x1000, so the "1000" argument is read as
      // hex.
      h.send("fwd 0 0 1000 \n");
      h.xmodem(image);
    }
    {
      // The earlier Host was closed at the end of its block. This hash query over the same 3000
      // bytes still gets "hashs " and 32 more characters back, so the board survived the
      // reopening.
      Host h(link);  // a new opening: same board, same flash
      h.send("hashq 3000 0 0 \n");
      EXPECT_EQ(h.read_n(6), "hashs ");
      EXPECT_EQ(h.read_n(32).size(), 32u);
    }
    EXPECT_EQ(p.stop(), 0);
  }
  // symlink_status also sees a dangling link, so this checks that the link itself was removed on
  // stop.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
  Bytes file = slurp(store);
  // The store is exactly the --nor-size, 1M = 1048576 bytes.
  ASSERT_EQ(file.size(), 1u << 20);
  EXPECT_EQ(Bytes(file.begin() + 0x1000, file.begin() + 0x1000 + 3000), image);
  // The bytes just before and just after the image keep 0xFF.
  EXPECT_EQ(file[0xFFF], 0xFF);
  EXPECT_EQ(file[0x1000 + 3000], 0xFF);
  std::string log = testsupport::read_text(tmp / "t.log");
  EXPECT_NE(log.find("rx \"fwd 0 0 1000 \""), std::string::npos);
  EXPECT_NE(log.find("host opened the port"), std::string::npos);
}

TEST(Program, NandStoreIsTheRawLayoutAfterStop) {
  TempDir tmp;
  std::string store = (tmp / "nand.bin").string();
  Bytes page(2052);
  for (size_t i = 0; i < page.size(); ++i) page[i] = uint8_t(i);
  {
    Program p({"--flash", "nand", "--store", store, "--bad-block", "30"});
    Host h(p.slave());
    h.send("sfwd 0 0 0x210000\n");
    h.xmodem(page);
    EXPECT_EQ(p.stop(), 0);
  }
  Bytes file = slurp(store);
  ASSERT_EQ(file.size(), boardsim::kNandRawSize);
  EXPECT_EQ(Bytes(file.begin() + 0x210000, file.begin() + 0x210000 + 2052), page);
  EXPECT_EQ(file[0x210000 + 2052], 0xFF);
  // Bad block 30 carries a 0x00 byte at offset 2048 within its raw block.
  EXPECT_EQ(file[30 * boardsim::kNandBlockRaw + 2048], 0x00);  // factory mark
  // Every other byte must be 0xFF. That is the raw size minus the 2052 written bytes and the one
  // mark, plus the 0xFF values inside the page itself. Those fall at i = 255, 511, ..., 2047,
  // which makes 8 of them.
  EXPECT_EQ(std::count(file.begin(), file.end(), 0xFF),
            std::ptrdiff_t(boardsim::kNandRawSize - 2052 - 1 + std::count(page.begin(), page.end(), 0xFF)));
}

TEST(Program, WrongHostRateHearsNoOk) {
  Program p({"--no-complete"});
  Host h(p.slave());
  h.send("ucfg 2000000 0 0\n");
  // The test only requires that two bytes arrive and that they are not "OK".
  std::string reply = h.read_n(2, 1500ms);
  EXPECT_EQ(reply.size(), 2u);
  EXPECT_NE(reply, "OK");
}

}  // namespace

namespace {

// Two hundred boards in one process, past the default per-user limit of 128
// inotify instances that one process per board would need: the process
// takes one, and tidewrite runs on several boards at once each program their
// own flash.
TEST(Program, ManyBoardsInOneProcessEachWithItsOwnFlash) {
  TempDir tmp;
  // 200 boards is more than the 128 inotify instances the comment above mentions.
  constexpr size_t kBoards = 200;
  const std::string link = (tmp / "ttyB").string();
  const std::string store = (tmp / "nor").string();
  Program p({"--boards", std::to_string(kBoards), "--link", link, "--store", store, "--nor-size", "64K",
             "--no-complete"},
            kBoards);
  ASSERT_EQ(p.slaves().size(), kBoards);
  for (size_t i = 0; i < kBoards; ++i)
    ASSERT_EQ(std::filesystem::read_symlink(link + std::to_string(i)).string(), p.slaves()[i]) << i;
  int inotify = 0;
  // Counts the process's open descriptors whose /proc link names an inotify instance; the whole
  // process must hold exactly one.
  for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(p.pid()) + "/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string() == "anon_inode:inotify") ++inotify;
  }
  EXPECT_EQ(inotify, 1);

  // The chosen boards are 0, 57, 123 and 199. Their images are 5000, 6000, 7000 and 8000 bytes
  // long, with bytes i * (k + 3) + chosen[k] mod 256, so no two images are alike.
  const size_t chosen[] = {0, 57, 123, kBoards - 1};
  std::vector<Bytes> images;
  std::vector<testsupport::ProcessResult> runs(std::size(chosen));
  std::vector<std::thread> threads;
  for (size_t k = 0; k < std::size(chosen); ++k) {
    Bytes image(5000 + 1000 * k);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * (k + 3) + chosen[k]);
    const std::string file = (tmp / ("image" + std::to_string(k))).string();
    testsupport::write_file(file, image);
    images.push_back(image);
    // Each thread writes only its own slot runs[k]. runs is sized before any thread starts, so no
    // slot moves while threads run, and file and port are copied into the lambda.
    threads.emplace_back([&runs, k, file, port = link + std::to_string(chosen[k])] {
      testsupport::ProcessOptions opts;
      opts.timeout = 30s;
      runs[k] = testsupport::run_process({TIDEWRITE_BIN, "-p", port, "-f", file, "-b", "1500000", "-r"}, opts);
    });
  }
  for (auto &t : threads) t.join();
  for (size_t k = 0; k < std::size(chosen); ++k) {
    EXPECT_EQ(runs[k].status, 0) << "board " << chosen[k] << ": " << runs[k].err;
    // tidewrite must print exactly "upload success\r" to standard output.
    EXPECT_EQ(runs[k].out, "upload success\r") << "board " << chosen[k];
  }
  EXPECT_EQ(p.stop(), 0);
  // Stopping removes the numbered links, checked here on board 0's.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link + "0")));
  for (size_t k = 0; k < std::size(chosen); ++k) {
    const Bytes file = slurp(store + std::to_string(chosen[k]));
    // The image must sit at the start of its own board's store, which is at least as large as the
    // image.
    ASSERT_GE(file.size(), images[k].size());
    EXPECT_EQ(Bytes(file.begin(), file.begin() + std::ptrdiff_t(images[k].size())), images[k]) << chosen[k];
  }
  // A board nobody wrote to holds no image.
  const Bytes untouched = slurp(store + "1");
  // Board 1 was never written, so its store may hold only 0xFF and 0 bytes.
  EXPECT_EQ(std::count(untouched.begin(), untouched.end(), 0xFF) + std::count(untouched.begin(), untouched.end(), 0),
            std::ptrdiff_t(untouched.size()));
}

}  // namespace
