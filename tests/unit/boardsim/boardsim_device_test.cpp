// The board's logic on in-memory byte streams with an injected clock: every
// command's reply bytes, XMODEM receive, NOR and NAND programming, faults.
#include "boardsim/device.h"

#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "tests/unit/boardsim/xmodem_frames.h"

namespace {

using namespace boardsim;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }
std::string str(const Bytes &b) { return std::string(b.begin(), b.end()); }

// The same n and seed always give the same bytes, so expected flash contents can be rebuilt; no
// output byte is ever 0x00 or 0x1A.
Bytes pattern(size_t n, uint8_t seed = 1) {
  Bytes d(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto &b : d) {
    x = x * 1103515245u + 12345u;
    b = uint8_t(x >> 16);
    if (b == 0 || b == 0x1A) b = 0x5A;  // keep the tail unambiguous for the trim
  }
  return d;
}

// A copy of `frame` with `bits` flipped in byte `at`.
Bytes flipped(const Bytes &frame, size_t at, uint8_t bits) {
  Bytes f = frame;
  f.at(at) ^= bits;
  return f;
}

// One-shot SHA-256 through OpenSSL; the 32 bytes are compared with what follows "hashs " in a
// reply.
Bytes sha256(const Bytes &d) {
  Bytes out(32);
  unsigned int n = 0;
  EVP_Digest(d.data(), d.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// One board, one fake clock, one host whose port rate the test sets.
struct Rig {
  // Declared first so it is destroyed last: dev goes before store, which holds its backing file in
  // this folder, since dev keeps a reference to store.
  testsupport::TempDir tmp;
  BoardConfig cfg;
  std::unique_ptr<FlashStore> store;
  std::unique_ptr<Device> dev;
  // Fake time that only advance() moves; everything sent between two advances arrives at the same
  // instant.
  Clock::time_point t = Clock::time_point{} + 1h;
  // Read through the lambda whenever the device asks, so assigning it mid-test models the host
  // switching its port rate.
  int host_baud = 115200;
  std::vector<std::string> log;

  explicit Rig(BoardConfig c = {}) : cfg(std::move(c)) {
    // NOR is a 1 MiB store in 64 KiB units; the end-of-flash cases at ffc00 and fffc00 depend on
    // that size.
    if (cfg.flash == FlashKind::nand)
      store = std::make_unique<FlashStore>((tmp / "nand.bin").string(), kNandRawSize, kNandBlockRaw, false);
    else
      store = std::make_unique<FlashStore>((tmp / "nor.bin").string(), 1 << 20, 65536, true);
    dev = std::make_unique<Device>(
        cfg, *store, t, [this] { return host_baud; },
        [this](Clock::time_point, const std::string &s) { log.push_back(s); });
  }
  // Feeds without moving time and returns everything queued so far, so a reply that waits on a
  // timer only shows up through advance().
  std::string send(const Bytes &b) {
    dev->feed(b, t);
    return str(dev->take_output());
  }
  std::string send(const std::string &s) { return send(bytes(s)); }
  std::string advance(std::chrono::milliseconds ms) {
    t += ms;
    dev->tick(t);
    return str(dev->take_output());
  }
  Bytes flash(uint64_t off, size_t n) const { return store->read(off, n); }

  // A whole transfer after the command: start request, every block ACKed,
  // then the end frame. Returns what followed the end frame.
  std::string transfer(const std::string &command, const Bytes &data, uint8_t header = 0x02,
                       bool checksum = false) {
    // In checksum mode the receiver opens with NAK (0x15), otherwise with "C", and the assertion
    // checks which one came.
    std::string start = send(command);
    EXPECT_EQ(start, checksum ? "\x15" : "C");
    size_t bs = testxm::size_of(header);
    size_t blocks = testxm::block_count(data.size(), bs);
    for (size_t k = 0; k < blocks; ++k) {
      // Block numbers are k + 1 cut to 8 bits, so the 256th block goes out as 0, which
      // BlockNumbersWrapAfter255 relies on.
      auto f = testxm::frame(header, uint8_t(k + 1), testxm::payload(data, k, bs), checksum);
      EXPECT_EQ(send(f), "\x06") << "block " << k + 1;
    }
    // The end frame's own ACK is part of the returned text, hence expectations such as "\x06OK".
    return send(testxm::kEndFrame);
  }
};

BoardConfig nand_config() {
  BoardConfig c;
  c.flash = FlashKind::nand;
  return c;
}

// --- Handshake and simple replies -------------------------------------------

TEST(Device, PingIsEchoed) {
  Rig r;
  EXPECT_EQ(r.send("ping\n"), "ping");
  EXPECT_EQ(r.send("ping\n"), "ping");
}

TEST(Device, UcfgRepliesOkOnceTheHostFollows) {
  Rig r;
  EXPECT_EQ(r.send("ucfg 1500000 0 0\n"), "");  // host still at 115200
  EXPECT_EQ(r.advance(100ms), "");
  r.host_baud = 1500000;
  // The OK only arrives once the host rate matches the new rate and time has moved on.
  EXPECT_EQ(r.advance(5ms), "OK");
  EXPECT_EQ(r.dev->baud(), 1500000);
  EXPECT_EQ(r.send("ping\n"), "ping");
}

TEST(Device, UcfgToTheSameRateRepliesAtOnce) {
  Rig r;
  EXPECT_EQ(r.send("ucfg 115200 0 0\n"), "OK");
}

TEST(Device, UcfgWithAHostThatNeverSwitchesGivesNoise) {
  Rig r;
  r.send("ucfg 1500000 0 0\n");
  EXPECT_EQ(r.advance(900ms), "");
  // Nothing for 900 ms, then a two-byte answer by 1 s that must not read as OK.
  std::string reply = r.advance(100ms);
  EXPECT_EQ(reply.size(), 2u);
  EXPECT_NE(reply, "OK");
  // Its replies are noise to the host too.
  std::string ping = r.send("ping\n");
  EXPECT_EQ(ping.size(), 4u);
  EXPECT_NE(ping, "ping");
}

TEST(Device, InputWaitsWhileTheRateSwitchIsPending) {
  Rig r;
  r.send("ucfg 921600 0 0\n");
  r.host_baud = 921600;  // switched, but the board has not looked yet
  // The pending OK comes out ahead of ping's echo within one feed, so the switch is settled before
  // the queued input is handled.
  EXPECT_EQ(r.send("ping\n"), "OKping");
}

TEST(Device, ReopeningReturnsToTheRomRate) {
  Rig r;
  r.send("ucfg 921600 0 0\n");
  r.host_baud = 921600;
  EXPECT_EQ(r.advance(1ms), "OK");
  r.send("pi");  // half a command is dropped with the reopening
  r.host_baud = 115200;
  // Reopening drops the half-received "pi" and returns the board to 115200, so the next whole ping
  // is echoed; stats counts the one reopening.
  r.dev->host_opened(r.t);
  EXPECT_EQ(r.send("ping\n"), "ping");
  EXPECT_EQ(r.dev->stats().opens, 1);
}

TEST(Device, UnknownAndMalformedCommandsAreIgnored) {
  Rig r;
  EXPECT_EQ(r.send("hello\n"), "");
  EXPECT_EQ(r.send("fwd 0 0 zz \n"), "");
  EXPECT_EQ(r.send("ucfg fast 0 0\n"), "");
  EXPECT_EQ(r.send("\n\r\n"), "");
  // A known name with the wrong number of words or the wrong fixed fields.
  EXPECT_EQ(r.send("ping 1\n"), "");
  EXPECT_EQ(r.send("hashq 0 0\n"), "");
  // Eight fields are refused here, though the q5 board accepts this very line in
  // Q5DownloadSwitchesRateAndReturnsAfterwards.
  EXPECT_EQ(r.send("fwd 16 14 1500000 0 0 0 0 4000\n"), "");
  EXPECT_EQ(r.send("ping\n"), "ping");
  Rig nand(nand_config());
  // snb is answered only for 0x10 with exactly one argument, and then with three bytes.
  EXPECT_EQ(nand.send("snb 0x11\n"), "");
  EXPECT_EQ(nand.send("snb 0x10 0\n"), "");
  EXPECT_EQ(nand.send("snb 0x10\n").size(), 3u);
}

// --- NOR download, hash and erase ---------------------------------------------

TEST(Device, HashOfTheLastStartAddressIgnoresTheOffsetField) {
  Rig r;
  // The address field is hex without a prefix: "2000" lands at 0x2000.
  EXPECT_EQ(r.transfer("fwd 0 0 2000 \n", bytes("abc")), "\x06OK");
  // FIPS 180-4 example: SHA-256("abc").
  const Bytes abc = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                     0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                     0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_EQ(r.send("hashq 3 0 0 \n"), "hashs " + str(abc));
  // A different second field gives the same digest, because hashing starts at the last transfer's
  // address.
  EXPECT_EQ(r.send("hashq 3 70000 0 \n"), "hashs " + str(abc));
  // Only three bytes were written, so the fourth stays erased at 0xFF.
  EXPECT_EQ(r.flash(0x2000, 4), (Bytes{'a', 'b', 'c', 0xFF}));
}

TEST(Device, FlashTypeQueryOnNorAndSilenceOnNand) {
  Rig nor;
  std::string reply = nor.send("hashq 0 0 0\n");
  // 38 bytes is "hashs " (6) plus a 32-byte digest; a length of 0 hashes nothing, giving the
  // empty-input digest.
  ASSERT_EQ(reply.size(), 38u);
  EXPECT_EQ(reply.substr(0, 6), "hashs ");
  EXPECT_EQ(Bytes(reply.begin() + 6, reply.end()), sha256({}));
  Rig nand(nand_config());
  EXPECT_EQ(nand.send("hashq 0 0 0\n"), "");
}

struct BlockCase {
  uint8_t header;
  bool checksum;
};

class EveryBlockSize : public ::testing::TestWithParam<BlockCase> {};

TEST_P(EveryBlockSize, ProgramsExactlyTheImage) {
  auto [header, checksum] = GetParam();
  BoardConfig c;
  c.xmodem_checksum = checksum;
  Rig r(c);
  size_t bs = testxm::size_of(header);
  // Two full blocks plus 100 bytes, so the last block is partial and has to be trimmed to the
  // image length.
  Bytes image = pattern(2 * bs + 100);
  // What lies beyond the image (a masked area, say) must survive.
  Bytes guard(bs, 0x33);
  r.store->write(0x10000 + image.size(), guard);
  // Header 0x02 goes through fwd and every other header through fwd16k.
  std::string cmd = header == 0x02 ? "fwd 0 0 10000 \n" : "fwd16k 0 0 10000 \n";
  EXPECT_EQ(r.transfer(cmd, image, header, checksum), "\x06OK");
  EXPECT_EQ(r.flash(0x10000, image.size()), image);
  EXPECT_EQ(r.flash(0x10000 + image.size(), bs), guard);
  EXPECT_EQ(r.send("hashq " + std::to_string(image.size()) + " 0 0 \n"), "hashs " + str(sha256(image)));
}

// Checksum mode is paired only with headers 0x01, 0x02 and 0xA1.
INSTANTIATE_TEST_SUITE_P(Sizes, EveryBlockSize,
                         ::testing::Values(BlockCase{0x01, false}, BlockCase{0x02, false},
                                           BlockCase{0xA3, false}, BlockCase{0xA4, false},
                                           BlockCase{0xA0, false}, BlockCase{0xA1, false},
                                           BlockCase{0xA2, false}, BlockCase{0x01, true},
                                           BlockCase{0x02, true}, BlockCase{0xA1, true}));

TEST(Device, ImageFillingItsLastBlockIsKeptWhole) {
  Rig r;
  Bytes image = pattern(2048);
  // 2048 bytes are exactly two 1024-byte blocks: every byte lands, and the byte after them stays
  // 0xFF.
  EXPECT_EQ(r.transfer("fwd 0 0 0 \n", image), "\x06OK");
  EXPECT_EQ(r.flash(0, 2049), [&] {
    Bytes b = image;
    b.push_back(0xFF);
    return b;
  }());
}

TEST(Device, AmbiguousTailIsTrimmed) {
  // An image that fills its last block and ends in 0x1A and zeros cannot be
  // told from padding: the board trims it (documented limitation).
  Rig r;
  Bytes image = pattern(1024);
  image[1020] = 0x1A;
  image[1021] = image[1022] = image[1023] = 0x00;
  EXPECT_EQ(r.transfer("fwd 0 0 0 \n", image), "\x06OK");
  // The image ends 1A 00 00 00, and flash after byte 1019 reads 0xFF, so all four tail bytes were
  // dropped.
  EXPECT_EQ(r.flash(1019, 2), (Bytes{image[1019], 0xFF}));
}

TEST(Device, ImagePastTheEndOfTheFlashIsRefused) {
  Rig r;
  Bytes image = pattern(2048);
  // An image wholly past the 1 MiB end is still received and its end frame ACKed, but the reply is
  // ER.
  EXPECT_EQ(r.transfer("fwd 0 0 fffc00 \n", image), "\x06" "ER");
  EXPECT_EQ(r.transfer("fwd 0 0 ffc00 \n", image), "\x06" "ER");  // 1 MiB flash: 1 KiB short
  // Neither refused transfer wrote anything: the bytes at 0xFFC00 are still erased.
  EXPECT_EQ(r.flash(0xFFC00, 4), Bytes(4, 0xFF));
}

TEST(Device, RejectsBadFramesAndAcknowledgesRepeats) {
  Rig r;
  Bytes image = pattern(3000);
  ASSERT_EQ(r.send("fwd 0 0 0 \n"), "C");
  auto f1 = testxm::frame(0x02, 1, testxm::payload(image, 0, 1024), false);
  // The last byte is the CRC, and index 2 holds the complement of the block number in an XMODEM
  // frame.
  const Bytes bad_crc = flipped(f1, f1.size() - 1, 1);
  const Bytes bad_cpl = flipped(f1, 2, 1);
  EXPECT_EQ(r.send(bad_crc), "\x15");
  EXPECT_EQ(r.send(bad_cpl), "\x15");
  EXPECT_EQ(r.send(f1), "\x06");
  EXPECT_EQ(r.send(f1), "\x06");  // repeat: acknowledged, not stored twice
  auto f2 = testxm::frame(0x02, 2, testxm::payload(image, 1, 1024), false);
  auto f3 = testxm::frame(0x02, 3, testxm::payload(image, 2, 1024), false);
  // A frame cut short is NAKed once the line has been quiet for a second.
  EXPECT_EQ(r.send(Bytes(f2.begin(), f2.begin() + 500)), "");
  EXPECT_EQ(r.advance(1000ms), "\x15");
  EXPECT_EQ(r.send(f2), "\x06");
  EXPECT_EQ(r.send(f3), "\x06");
  EXPECT_EQ(r.send(testxm::kEndFrame), "\x06OK");
  // The repeated block 1 and the resent block 2 each land once, so flash matches the image
  // exactly.
  EXPECT_EQ(r.flash(0, 3000), image);
}

TEST(Device, ChecksumModeRejectsABadSum) {
  BoardConfig c;
  c.xmodem_checksum = true;
  Rig r(c);
  Bytes image = pattern(100);
  ASSERT_EQ(r.send("fwd 0 0 0 \n"), "\x15");
  auto f = testxm::frame(0x01, 1, testxm::payload(image, 0, 128), true);
  // Flipping 0x40 in the one-byte checksum is enough for the frame to be NAKed.
  const Bytes bad = flipped(f, f.size() - 1, 0x40);
  EXPECT_EQ(r.send(bad), "\x15");
  EXPECT_EQ(r.send(f), "\x06");
  EXPECT_EQ(r.send(testxm::kEndFrame), "\x06OK");
  EXPECT_EQ(r.flash(0, 101), [&] {
    Bytes b = image;
    b.push_back(0xFF);
    return b;
  }());
}

TEST(Device, BlockNumbersWrapAfter255) {
  Rig r;
  Bytes image = pattern(300 * 128 + 5);
  // 300 × 128 + 5 bytes make 301 blocks of 128, so the block numbers pass 255 and wrap.
  EXPECT_EQ(r.transfer("fwd 0 0 0 \n", image, 0x01), "\x06OK");
  EXPECT_EQ(r.flash(0, image.size()), image);
}

TEST(Device, OutOfSequenceBlockCancels) {
  Rig r;
  ASSERT_EQ(r.send("fwd 0 0 0 \n"), "C");
  auto f = testxm::frame(0x02, 3, Bytes(1024, 1), false);
  // A frame numbered 3 right after the start request cancels with two CAN bytes (0x18).
  EXPECT_EQ(r.send(f), "\x18\x18");
  EXPECT_EQ(r.send("ping\n"), "ping");  // back at the command prompt
}

TEST(Device, StartRequestRepeatsAndGivesUp) {
  Rig r;
  ASSERT_EQ(r.send("fwd 0 0 0 \n"), "C");
  std::string more;
  // 12 × 3 s = 36 s, during which only nine more "C" follow, ten in all, before the board returns
  // to commands.
  for (int i = 0; i < 12; ++i) more += r.advance(3000ms);
  EXPECT_EQ(more, std::string(9, 'C'));
  EXPECT_EQ(r.send("ping\n"), "ping");
}

TEST(Device, SenderCancelEndsTheTransfer) {
  Rig r;
  ASSERT_EQ(r.send("fwd 0 0 0 \n"), "C");
  // Three CAN bytes from the sender end the transfer silently, and nothing is programmed.
  EXPECT_EQ(r.send(Bytes{0x18, 0x18, 0x18}), "");
  EXPECT_EQ(r.send("ping\n"), "ping");
  EXPECT_EQ(r.flash(0, 1), Bytes{0xFF});
}

TEST(Device, VerifyPassWithLoneEotGetsNoOk) {
  Rig r;
  r.store->write(0x3000, bytes("xyz"));
  ASSERT_EQ(r.send("fwd 0 0 3000 \n"), "C");
  // An EOT with no blocks before it is ACKed, but no OK follows even after two seconds.
  EXPECT_EQ(r.send(Bytes{0x04}), "\x06");
  EXPECT_EQ(r.advance(2000ms), "");
  // The hash runs from the verify pass's start address.
  EXPECT_EQ(r.send("hashq 3 0 0 \n"), "hashs " + str(sha256(bytes("xyz"))));
}

TEST(Device, ChipAndSectorErase) {
  Rig r;
  r.store->write(0, Bytes(0x30000, 0x00));
  // "10000 10000" erases 0x10000 to 0x1FFFF only; the zeros on either side stay.
  EXPECT_EQ(r.send("seras 10000 10000 0 0\n"), "OK");
  EXPECT_EQ(r.flash(0xFFFF, 1), Bytes{0x00});
  EXPECT_EQ(r.flash(0x10000, 0x10000), Bytes(0x10000, 0xFF));
  EXPECT_EQ(r.flash(0x20000, 1), Bytes{0x00});
  EXPECT_EQ(r.send("seras f0000 fff10000 0 0\n"), "ER");  // negative length from the host
  EXPECT_EQ(r.send("ceras 0 0\n"), "OK");
  EXPECT_EQ(r.flash(0, 0x30000), Bytes(0x30000, 0xFF));
}

TEST(Device, LongEraseAnswersAfterItsTime) {
  BoardConfig c;
  c.faults.erase_ms = 5000;
  Rig r(c);
  EXPECT_EQ(r.send("ceras 0 0\n"), "");
  // The ping queues behind the erase and is answered together with its OK once 5000 ms have
  // passed.
  EXPECT_EQ(r.send("ping\n"), "");  // busy: the command waits
  EXPECT_EQ(r.advance(4999ms), "");
  EXPECT_EQ(r.advance(1ms), "OKping");
}

// --flash-timing typical: a block is acknowledged only once the flash has
// erased and programmed it; a digest goes out once the bytes are hashed.
TEST(Device, FlashTimingDelaysAcknowledgementsAndDigests) {
  BoardConfig c;
  c.flash_timing = true;
  Rig r(c);
  EXPECT_EQ(r.send("fwd 0 0 10000 \n"), "C");
  const Bytes data = pattern(2048);
  // Block 1 enters the 64 KiB block at 0x10000 (150 ms) and fills 4 pages
  // (1.6 ms).
  EXPECT_EQ(r.send(testxm::frame(0x02, 1, testxm::payload(data, 0, 1024), false)), "");
  // 150 ms erase plus 1.6 ms programming is 151.6 ms: nothing at 151 ms, the ACK by 152 ms.
  EXPECT_EQ(r.advance(151ms), "");
  EXPECT_EQ(r.advance(1ms), "\x06");
  // Block 2: the block is erased already, 4 pages only.
  EXPECT_EQ(r.send(testxm::frame(0x02, 2, testxm::payload(data, 1, 1024), false)), "");
  // Programming only, 1.6 ms: nothing at 1 ms, the ACK at 2 ms.
  EXPECT_EQ(r.advance(1ms), "");
  EXPECT_EQ(r.advance(1ms), "\x06");
  EXPECT_EQ(r.send(testxm::kEndFrame), "\x06OK");
  EXPECT_EQ(r.flash(0x10000, data.size()), data);
  EXPECT_EQ(r.dev->stats().nor_programs, 1);
  EXPECT_EQ(r.dev->stats().nor_bytes_programmed, 2048u);
  // 1 MB at 20 MB/s: 50 ms.
  EXPECT_EQ(r.send("fwd 0 0 0 \n"), "C");
  EXPECT_EQ(r.send(Bytes{0x04}), "\x06");
  EXPECT_EQ(r.send("hashq 1000000 0 0 \n"), "");
  EXPECT_EQ(r.advance(49ms), "");
  EXPECT_EQ(r.advance(1ms).size(), 38u);
  EXPECT_EQ(r.dev->stats().hash_queries, 1);
  // A sector erase of 64 KiB + 4 KiB: one block and one sector.
  EXPECT_EQ(r.send("seras 20000 11000 0 0\n"), "");
  // 150 ms for the 64 KiB block plus 45 ms for the sector is 195 ms: nothing at 194 ms, OK at 195
  // ms.
  EXPECT_EQ(r.advance(194ms), "");
  EXPECT_EQ(r.advance(1ms), "OK");
}

// A transfer that starts inside a 64 KiB block erases sectors, not the block.
TEST(Device, FlashTimingErasesSectorsFromAnUnalignedStart) {
  BoardConfig c;
  c.flash_timing = true;
  Rig r(c);
  EXPECT_EQ(r.send("fwd 0 0 1f800 \n"), "C");
  const Bytes data = pattern(4096);
  // 0x1F800..0x20800: block 1 erases sector 0x1F000 (45 ms), block 2 finds
  // it erased, block 3 enters the block at 0x20000 at its start (150 ms);
  // 4 pages (1.6 ms) each.
  const std::chrono::milliseconds busy[] = {46ms, 1ms, 151ms, 1ms};
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k + 1);
    EXPECT_EQ(r.send(testxm::frame(0x02, uint8_t(k + 1), testxm::payload(data, k, 1024), false)), "");
    EXPECT_EQ(r.advance(busy[k]), "");
    EXPECT_EQ(r.advance(1ms), "\x06");
  }
  EXPECT_EQ(r.send(testxm::kEndFrame), "\x06OK");
  EXPECT_EQ(r.flash(0x1F800, data.size()), data);
}

TEST(DeviceFaults, HashRepliesGoWrongAsAsked) {
  const Bytes digest = sha256(Bytes(16, 0xFF));  // 16 bytes of erased flash at 0
  struct Case {
    HashFaultKind kind;
    std::vector<int> queries;
    std::vector<bool> hit;  // for queries 1..3
  };
  // wrong hits only query 2, short_digest queries 1 and 3, and garbled, with an empty list, hits
  // every query.
  const Case cases[] = {
      {HashFaultKind::wrong, {2}, {false, true, false}},
      {HashFaultKind::short_digest, {1, 3}, {true, false, true}},
      {HashFaultKind::garbled, {}, {true, true, true}},
  };
  for (const auto &c : cases) {
    BoardConfig cfg;
    cfg.faults.hash_fault = c.kind;
    cfg.faults.hash_fault_queries = c.queries;
    Rig r(cfg);
    for (int q = 0; q < 3; ++q) {
      SCOPED_TRACE(q + 1);
      const std::string reply = r.send("hashq 16 0 0 \n");
      if (!c.hit[q]) {
        EXPECT_EQ(reply, "hashs " + str(digest));
        continue;
      }
      switch (c.kind) {
        case HashFaultKind::wrong:
          ASSERT_EQ(reply.size(), 38u);
          EXPECT_EQ(reply.substr(0, 6), "hashs ");
          EXPECT_NE(reply.substr(6), str(digest));
          break;
        case HashFaultKind::short_digest:
          // A short digest keeps only the first 16 of the 32 digest bytes.
          EXPECT_EQ(reply, "hashs " + str(digest).substr(0, 16));
          break;
        default:
          ASSERT_EQ(reply.size(), 38u);
          // A garbled reply keeps the full 38-byte length but no longer contains "hashs".
          EXPECT_EQ(reply.find("hashs"), std::string::npos);
      }
    }
  }
}

TEST(Device, LoaderUploadThenDiscRunsTheLoader) {
  Rig r;
  EXPECT_EQ(r.transfer("uboot \n", pattern(5000)), "\x06OK");
  // Uploading the loader does not start it; the later disc does.
  EXPECT_FALSE(r.dev->stats().loader_running);
  r.send("ucfg 1500000 0 0\n");
  r.host_baud = 1500000;
  EXPECT_EQ(r.advance(1ms), "OK");
  // disc sends no reply and puts the board back at 115200, which is why the host rate is reset
  // next.
  EXPECT_EQ(r.send("disc\n"), "");
  r.host_baud = 115200;
  EXPECT_TRUE(r.dev->stats().loader_running);
  EXPECT_EQ(r.dev->baud(), 115200);
  EXPECT_EQ(r.send("ping\n"), "ping");
  EXPECT_EQ(r.flash(0, 1), Bytes{0xFF});  // the loader is not programmed
  r.send("disc\n");                       // a second reset: back to the ROM
  EXPECT_FALSE(r.dev->stats().loader_running);
}

// --- q5 -----------------------------------------------------------------------

TEST(Device, Q5RomAnswersTheWakeWord) {
  BoardConfig c;
  c.chip = Chip::q5;
  Rig r(c);
  EXPECT_EQ(r.send("Vtl4420K"), "\r\n$4420k>");
  // Junk and a partial wake word ahead of a full one do not stop the prompt from being answered.
  EXPECT_EQ(r.send("xxVtl4Vtl4420K"), "\r\n$4420k>");
}

TEST(Device, Q5ApplicationPromptsThenHandsOverOnAtxx) {
  BoardConfig c;
  c.chip = Chip::q5;
  c.faults.q5_in_application = true;
  Rig r(c);
  EXPECT_EQ(r.send("Vtl4420K"), "");
  // In the application, the wake word gets nothing and a line end gets the "# " prompt.
  EXPECT_EQ(r.send("\r\n"), "\r\n# ");
  // ATXX hands over to the ROM, which then answers the wake word.
  EXPECT_EQ(r.send("ATXX\r"), "");
  EXPECT_EQ(r.send("Vtl4420K"), "\r\n$4420k>");
  r.send("WDTRST\r\n");  // a restart boots the application again
  EXPECT_EQ(r.send("Vtl4420K"), "");
}

TEST(Device, Q5DownloadSwitchesRateAndReturnsAfterwards) {
  BoardConfig c;
  c.chip = Chip::q5;
  Rig r(c);
  Bytes image = pattern(1500);
  // The q5 takes this fwd without a newline; nothing happens until the "\r\n" that follows.
  EXPECT_EQ(r.send("fwd 16 15 1500000 0 0 0 0 4000"), "");
  EXPECT_EQ(r.advance(500ms), "");
  EXPECT_EQ(r.send("\r\n"), "");  // the board switches; the host not yet
  EXPECT_EQ(r.advance(1000ms), "");
  r.host_baud = 1500000;
  // "C" appears only after the host has matched 1500000 and time has moved.
  EXPECT_EQ(r.advance(5ms), "C");
  for (size_t k = 0; k < 2; ++k)
    EXPECT_EQ(r.send(testxm::frame(0x02, uint8_t(k + 1), testxm::payload(image, k, 1024), false)), "\x06");
  EXPECT_EQ(r.send(testxm::kEndFrame), "\x06OK");
  // After the transfer the board is back at 115200, and the address field 4000 put the image at
  // 0x4000.
  EXPECT_EQ(r.dev->baud(), 115200);
  EXPECT_EQ(r.flash(0x4000, image.size()), image);
}

// --- NAND ---------------------------------------------------------------------

TEST(Device, NandChipIdAndFreshPagesReadErased) {
  Rig r(nand_config());
  EXPECT_EQ(r.send("snb 0x10\n").size(), 3u);
  // Page 0x440 has never been written, so all 2052 bytes read back as 0xFF.
  EXPECT_EQ(r.send("snr 0x440 0 2052 0\n"), std::string(2052, '\xFF'));
  EXPECT_EQ(r.send("snr 0x10000 0 2052 0\n"), "");  // past the last page
}

TEST(Device, NandPageWriteTakesExactly2052Bytes) {
  Rig r(nand_config());
  Bytes page = pattern(2052);
  // Page 1024 (block 16, page 0) lies at raw offset 0x210000.
  EXPECT_EQ(r.transfer("sfwd 0 0 0x210000\n", page), "\x06OK");
  Bytes raw = r.flash(0x210000, 2112);
  EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 2052), page);
  EXPECT_EQ(Bytes(raw.begin() + 2052, raw.end()), Bytes(60, 0xFF));  // padding not written
  // 0x400 is page 1024, so the read returns exactly the page just written.
  EXPECT_EQ(r.send("snr 0x400 0 2052 0\n"), str(page));
  EXPECT_EQ(r.flash(0x210000 + 2112, 1), Bytes{0xFF});
}

TEST(Device, NandBlockWriteTakesExactlyOneBlock) {
  Rig r(nand_config());
  Bytes block = pattern(kNandBlockRaw);
  // Block 24 lies at 0x318000.
  EXPECT_EQ(r.transfer("sfwd 0 0 0x318000\n", block), "\x06OK");
  EXPECT_EQ(r.flash(0x318000, kNandBlockRaw), block);
  EXPECT_EQ(r.flash(0x318000 + kNandBlockRaw, 1), Bytes{0xFF});
  // Page 0x63f is 24 × 64 + 63, the block's last page; its first 2052 raw bytes come back.
  EXPECT_EQ(r.send("snr 0x63f 0 2052 0\n"), str(Bytes(block.end() - 2112, block.end() - 60)));
}

TEST(Device, NandWriteReplacesByDefaultAndAndsWhenAsked) {
  for (bool and_mode : {false, true}) {
    BoardConfig c = nand_config();
    c.nand_and_semantics = and_mode;
    Rig r(c);
    r.transfer("sfwd 0 0 0x0\n", Bytes(2052, 0x0F));
    r.transfer("sfwd 0 0 0x0\n", Bytes(2052, 0xF0));
    // 0x0F then 0xF0: replacing leaves 0xF0, while AND leaves 0x00.
    EXPECT_EQ(r.flash(0, 1), Bytes{uint8_t(and_mode ? 0x00 : 0xF0)});
  }
}

TEST(Device, NandEraseBlock) {
  Rig r(nand_config());
  // Zeros cover block 1023 plus one byte on each side, to show that erasing stays inside the
  // block.
  r.store->write(0x83df000 - 1, Bytes(kNandBlockRaw + 2, 0x00));
  // 0x83df000 is 1023 × 0x21000, and a length of 0x21000 is one block.
  EXPECT_EQ(r.send("sne 0x83df000 0x21000\n"), "OK");  // block 1023
  EXPECT_EQ(r.flash(0x83df000, kNandBlockRaw), Bytes(kNandBlockRaw, 0xFF));
  EXPECT_EQ(r.flash(0x83df000 - 1, 1), Bytes{0x00});
  EXPECT_EQ(r.send("sne 0x1000 0x21000\n"), "ER");  // not on a block boundary
  // Two blocks from block 1023 would run past the last block.
  EXPECT_EQ(r.send("sne 0x83df000 0x42000\n"), "ER");  // past the end
}

TEST(Device, NandCommandsWorkUnderTheLoaderToo) {
  Rig r(nand_config());
  r.transfer("uboot \n", pattern(3000));
  r.send("disc\n");
  ASSERT_TRUE(r.dev->stats().loader_running);
  EXPECT_EQ(r.send("snb 0x10\n").size(), 3u);
  EXPECT_EQ(r.send("sne 0x0 0x21000\n"), "OK");
  EXPECT_EQ(r.transfer("sfwd 0 0 0x0\n", pattern(2052)), "\x06OK");
}

TEST(Device, NorCommandsOnANandBoardAndBackAreIgnored) {
  Rig nand(nand_config());
  EXPECT_EQ(nand.send("fwd 0 0 0 \n"), "");
  EXPECT_EQ(nand.send("ceras 0 0\n"), "");
  Rig nor;
  EXPECT_EQ(nor.send("snb 0x10\n"), "");
  EXPECT_EQ(nor.send("sne 0x0 0x21000\n"), "");
}

// --- Faults -------------------------------------------------------------------

TEST(DeviceFaults, FactoryBadBlock) {
  BoardConfig c = nand_config();
  c.faults.factory_bad_blocks = {30};
  Rig r(c);
  // 0x780 is page 1920 = 30 × 64, the first page of block 30.
  std::string page0 = r.send("snr 0x780 0 2052 0\n");  // block 30, page 0
  // Byte 2048, the first after the page data, carries the bad-block mark 0x00.
  EXPECT_EQ(uint8_t(page0[2048]), 0x00);
  // The transfer still ends in ACK and OK, though the block keeps its contents.
  EXPECT_EQ(r.transfer("sfwd 0 0 0x3de000\n", Bytes(kNandBlockRaw, 0x11)), "\x06OK");
  EXPECT_EQ(r.flash(0x3de000, 1), Bytes{0xFF});  // nothing landed
  // Erasing a factory-bad block fails and the mark survives.
  EXPECT_EQ(r.send("sne 0x3de000 0x21000\n"), "ER");
  EXPECT_EQ(r.flash(0x3de000 + 2048, 1), Bytes{0x00});
}

TEST(DeviceFaults, ProgramFailOnlyForTheFirstWrites) {
  BoardConfig c = nand_config();
  c.faults.program_fail_blocks = {{25, 2}};
  Rig r(c);
  Bytes page = pattern(2052);
  page[2048] = 0x00;  // a bad-block mark lands even on a failing block
  // 0x339000 is 25 × 0x21000, the first page of block 25.
  const std::string cmd = "sfwd 0 0 0x339000\n";  // block 25
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r.transfer(cmd, page), "\x06OK");
    Bytes got = r.flash(0x339000, 2052);
    // The first two writes land with byte 0 inverted and the third lands exactly; the rest of the
    // page, mark included, lands every time.
    EXPECT_EQ(got[0], i < 2 ? uint8_t(~page[0]) : page[0]) << "write " << i;
    EXPECT_EQ(Bytes(got.begin() + 1, got.end()), Bytes(page.begin() + 1, page.end()));
  }
}

TEST(DeviceFaults, EraseFailureLeavesTheBlock) {
  BoardConfig c = nand_config();
  c.faults.erase_fail_blocks = {2};
  Rig r(c);
  r.store->write(2 * kNandBlockRaw, Bytes(10, 0x00));
  // 0x42000 is block 2: its erase fails and its data stays, while block 1 next to it erases
  // normally.
  EXPECT_EQ(r.send("sne 0x42000 0x21000\n"), "ER");
  EXPECT_EQ(r.flash(2 * kNandBlockRaw, 1), Bytes{0x00});
  EXPECT_EQ(r.send("sne 0x21000 0x21000\n"), "OK");
}

TEST(DeviceFaults, WrongFirstPing) {
  BoardConfig c;
  c.faults.wrong_first_ping = true;
  Rig r(c);
  // Only the first ping is answered wrongly; the second is echoed.
  EXPECT_EQ(r.send("ping\n"), "pong");
  EXPECT_EQ(r.send("ping\n"), "ping");
}

struct BlockFaultCase {
  BlockFaultKind kind;
  std::string reply;
};

class BlockFaults : public ::testing::TestWithParam<BlockFaultCase> {};

TEST_P(BlockFaults, ChosenBlockGetsTheFaultThenIsAccepted) {
  auto [kind, reply] = GetParam();
  BoardConfig c;
  c.faults.block_faults = {{2, 2, kind, 2}};  // second transfer, block 2, twice
  Rig r(c);
  Bytes image = pattern(3000);
  // The fault is keyed to the second transfer, so the first one passes unharmed.
  EXPECT_EQ(r.transfer("fwd 0 0 0 \n", image), "\x06OK");  // first transfer untouched
  ASSERT_EQ(r.send("fwd 0 0 8000 \n"), "C");
  auto f1 = testxm::frame(0x02, 1, testxm::payload(image, 0, 1024), false);
  auto f2 = testxm::frame(0x02, 2, testxm::payload(image, 1, 1024), false);
  auto f3 = testxm::frame(0x02, 3, testxm::payload(image, 2, 1024), false);
  EXPECT_EQ(r.send(f1), "\x06");
  // Block 2 gets the faulty reply twice and is ACKed on the third sending.
  EXPECT_EQ(r.send(f2), reply);
  EXPECT_EQ(r.send(f2), reply);
  EXPECT_EQ(r.send(f2), "\x06");
  EXPECT_EQ(r.send(f3), "\x06");
  EXPECT_EQ(r.send(testxm::kEndFrame), "\x06OK");
  EXPECT_EQ(r.flash(0x8000, image.size()), image);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BlockFaults,
                         ::testing::Values(BlockFaultCase{BlockFaultKind::nak, "\x15"},
                                           BlockFaultCase{BlockFaultKind::garbage, "?"},
                                           BlockFaultCase{BlockFaultKind::silence, ""}));

TEST(DeviceFaults, CancelAtBlock) {
  BoardConfig c;
  c.faults.cancel_at_block = 2;
  Rig r(c);
  Bytes image = pattern(3000);
  ASSERT_EQ(r.send("fwd 0 0 0 \n"), "C");
  EXPECT_EQ(r.send(testxm::frame(0x02, 1, testxm::payload(image, 0, 1024), false)), "\x06");
  // Block 2 is answered with two CAN bytes instead of an ACK.
  EXPECT_EQ(r.send(testxm::frame(0x02, 2, testxm::payload(image, 1, 1024), false)), "\x18\x18");
  EXPECT_EQ(r.send(Bytes{0x06}), "");  // the sender's ACK of the cancel
  EXPECT_EQ(r.send("ping\n"), "ping");
  // Block 1 was ACKed, yet nothing reached the flash.
  EXPECT_EQ(r.flash(0, 1), Bytes{0xFF});
}

TEST(DeviceFaults, NoEndAckThenBackToCommands) {
  BoardConfig c;
  c.faults.no_end_ack = true;
  Rig r(c);
  Bytes image = pattern(100);
  ASSERT_EQ(r.send("fwd 0 0 0 \n"), "C");
  EXPECT_EQ(r.send(testxm::frame(0x02, 1, testxm::payload(image, 0, 1024), false)), "\x06");
  // Ten end frames go unanswered, yet the board still returns to commands afterwards.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(r.send(testxm::kEndFrame), "");
  EXPECT_EQ(r.send("ping\n"), "ping");  // nothing programmed, no "OK"
  EXPECT_EQ(r.flash(0, 1), Bytes{0xFF});
}

TEST(DeviceFaults, NoStartRequest) {
  BoardConfig c;
  c.faults.no_start_request = true;
  Rig r(c);
  EXPECT_EQ(r.send("fwd 0 0 0 \n"), "");
  // 16 s pass with no "C" at all.
  EXPECT_EQ(r.advance(16000ms), "");
  EXPECT_EQ(r.send(Bytes{0x18, 0x18, 0x18}), "");  // the sender gives up
  EXPECT_EQ(r.send("ping\n"), "ping");
}

TEST(DeviceFaults, NoOkAfterTransferStillPrograms) {
  BoardConfig c;
  c.faults.no_ok_after_transfer = true;
  Rig r(c);
  // The end frame is ACKed but not followed by OK, and the data is programmed anyway.
  EXPECT_EQ(r.transfer("fwd 0 0 0 \n", bytes("data")), "\x06");
  EXPECT_EQ(r.flash(0, 4), bytes("data"));
}

TEST(DeviceFaults, ShortReplies) {
  BoardConfig c;
  c.faults.short_replies = true;
  Rig nor(c);
  EXPECT_EQ(nor.send("ping\n"), "pin");
  EXPECT_EQ(nor.send("ceras 0 0\n"), "O");
  // Each reply is cut short: ping 4 to 3 bytes, OK 2 to 1, a hash reply 38 to 22, snb 3 to 2, snr
  // 2052 to 2000.
  EXPECT_EQ(nor.send("hashq 0 0 0 \n").size(), 6u + 16u);
  c.flash = FlashKind::nand;
  Rig nand(c);
  EXPECT_EQ(nand.send("snb 0x10\n").size(), 2u);
  EXPECT_EQ(nand.send("snr 0x0 0 2052 0\n").size(), 2000u);
}

TEST(DeviceFaults, WrongHash) {
  BoardConfig c;
  c.faults.wrong_hash = true;
  Rig r(c);
  std::string reply = r.send("hashq 0 0 0 \n");
  ASSERT_EQ(reply.size(), 38u);
  // The reply keeps its 38-byte shape, but the digest differs from that of an empty input.
  EXPECT_NE(Bytes(reply.begin() + 6, reply.end()), sha256({}));
}

TEST(DeviceFaults, SilentAfterCommands) {
  BoardConfig c;
  c.faults.silent_after_commands = 2;
  Rig r(c);
  EXPECT_EQ(r.send("ping\n"), "ping");
  EXPECT_EQ(r.send("ping\n"), "ping");
  // From the third command on nothing is answered, not even the start request of a transfer, even
  // 5 s later.
  EXPECT_EQ(r.send("ping\n"), "");
  EXPECT_EQ(r.send("fwd 0 0 0 \n"), "");
  EXPECT_EQ(r.advance(5000ms), "");
  c.faults.silent_after_commands = 0;
  // A count of 0 silences the board from the first command.
  Rig mute(c);
  EXPECT_EQ(mute.send("ping\n"), "");
}

// The N-th command is still answered (a transfer it starts asks for its
// data); everything after it, in the same feed or later, goes unread.
TEST(DeviceFaults, StopsReadingAfterCommands) {
  BoardConfig c;
  c.faults.stop_reading_after_commands = 2;
  Rig r(c);
  EXPECT_TRUE(r.dev->reading());
  EXPECT_EQ(r.send("ping\n"), "ping");
  // Both commands arrive in one feed: the fwd is answered with "C" and the ping after it is never
  // read.
  EXPECT_EQ(r.send("fwd 0 0 0 \nping\n"), "C");
  EXPECT_FALSE(r.dev->reading());
  EXPECT_EQ(r.send("ping\n"), "");
  // Only the two commands that were read are counted.
  EXPECT_EQ(r.dev->stats().commands, 2);
  EXPECT_FALSE(r.dev->hang_up_due());
  c.faults.stop_reading_after_commands = 0;
  // A count of 0 means the board reads nothing from the start.
  Rig deaf(c);
  EXPECT_FALSE(deaf.dev->reading());
  EXPECT_EQ(deaf.send("ping\n"), "");
  EXPECT_EQ(deaf.dev->stats().commands, 0);
}

TEST(DeviceFaults, HangsUpAfterCommands) {
  BoardConfig c;
  c.faults.hang_up_after_commands = 1;
  Rig r(c);
  EXPECT_EQ(r.send("ping\n"), "ping");
  EXPECT_FALSE(r.dev->hang_up_due()) << "the answer must have its chance to be read";
  EXPECT_EQ(r.send("p"), "");
  // The hang-up is only due on the first input after the answer, so that the answer can be read
  // first.
  EXPECT_TRUE(r.dev->hang_up_due());
  EXPECT_EQ(r.dev->stats().commands, 1);
  c.faults.hang_up_after_commands = 0;
  Rig at_once(c);
  EXPECT_FALSE(at_once.dev->hang_up_due());
  EXPECT_EQ(at_once.send("ping\n"), "");
  // With a count of 0, the hang-up is due on the first input and nothing is answered.
  EXPECT_TRUE(at_once.dev->hang_up_due());
}

TEST(DeviceFaults, TranscriptNamesCommandsAndReplies) {
  Rig r;
  r.send("ping\n");
  ASSERT_GE(r.log.size(), 2u);
  // Each transcript entry names its direction, rx or tx, and quotes the bytes.
  EXPECT_EQ(r.log[0], "rx \"ping\"");
  EXPECT_EQ(r.log[1], "tx \"ping\"");
}

}  // namespace
