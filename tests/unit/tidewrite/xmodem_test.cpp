// The XMODEM sender against an in-memory receiver bound through
// xmodem_set_uart: reads answer at once, so retry budgets cost no real time.
#include "tidewrite/xmodem_r.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include "tests/support/run_scope.h"
#include "tests/support/pty_pair.h"
#include "tests/support/test_support.h"
#include "tidewrite/failure_reason.h"

// Counts heap allocations while a transfer runs (the sender must use none).
// The replacement pairs malloc with free; GCC cannot see that across inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Set only around the transfer under test, so allocations made by gtest and by the test's own
// setup are not counted.
std::atomic<bool> g_count_allocs{false};
// Counts operator new calls made while g_count_allocs is true; it is atomic so the count stays
// consistent if another thread allocates.
std::atomic<long> g_allocs{0};
}  // namespace

// Replaces the global throwing operator new, so every new expression in the test binary, the
// sender's included, passes through here.
void *operator new(std::size_t n) {
  if (g_count_allocs) ++g_allocs;
  // malloc(0) may return null, which would look like exhaustion, so a zero-byte request asks for
  // one byte to get a distinct non-null pointer.
  void *p = std::malloc(n != 0 ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
// Both the plain and the sized delete must return memory with free, since it came from malloc.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace {

using Bytes = std::vector<uint8_t>;

// Marker values for a reply script; they lie outside 0..255, so they never clash with a real byte.
constexpr int SILENT = -1;  // a read that times out
constexpr int LINE_FAILED = -2;  // a read that fails (the line hung up, stalled, was stopped)
constexpr uint8_t SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, NAK = 0x15, CAN = 0x18;

// Scripted receiver: replies before the first write, then one reply list per
// write (default: ACK). Reads take one scripted byte, or time out at once.
struct FakeReceiver {
  // The bytes the next reads return, in order; fake_write appends each write's reply here.
  std::deque<int> pending;
  // One reply list per write, consumed from the front; once the list is empty, every write is
  // answered with a single ACK.
  std::deque<std::vector<int>> per_write;
  // Records every write as sent, including one that fails, so tests can compare frames byte for
  // byte.
  std::vector<Bytes> writes;
  // Compared with writes.size() after the write is recorded. At 1, the first write succeeds and
  // the second and later return -1; at 0, even the first write fails.
  int failing_write = -1;  // writes from this index on fail
  // Counts every read call, whether it was answered or not.
  int reads = 0;
  // Counts the reads that asked for a 1000 ms timeout, which is the start-phase wait the tests
  // check.
  int timeouts_asked = 0;
};

// The fixture points this at its receiver in SetUp and clears it in TearDown, because the fakes
// are plain function pointers and cannot carry it themselves.
FakeReceiver *g_rx = nullptr;

// 42 is the handle that SetUp binds, so this check proves the sender passes its bound handle
// through.
int fake_write(UARTHDL hdl, const void *data, int len) {
  EXPECT_EQ(hdl, 42);
  const auto *p = static_cast<const uint8_t *>(data);
  g_rx->writes.emplace_back(p, p + len);
  // A failing write queues no reply, so the next read times out unless earlier bytes are still
  // pending.
  if (g_rx->failing_write >= 0 && g_rx->writes.size() > static_cast<size_t>(g_rx->failing_write)) return -1;
  std::vector<int> reply = {ACK};
  if (!g_rx->per_write.empty()) {
    reply = g_rx->per_write.front();
    g_rx->per_write.pop_front();
  }
  for (int b : reply) g_rx->pending.push_back(b);
  return len;
}

// The sender reads one byte per call. An empty queue and SILENT both return 0 at once, so a
// scripted timeout costs no real time.
int fake_read(UARTHDL hdl, void *data, int len, int timeout) {
  EXPECT_EQ(hdl, 42);
  EXPECT_EQ(len, 1);
  if (timeout == 1000) ++g_rx->timeouts_asked;
  ++g_rx->reads;
  if (g_rx->pending.empty()) return 0;
  int b = g_rx->pending.front();
  g_rx->pending.pop_front();
  if (b == SILENT) return 0;
  if (b == LINE_FAILED) return -1;
  *static_cast<uint8_t *>(data) = static_cast<uint8_t>(b);
  return 1;
}

// Each test gets a fresh FakeReceiver, and the fakes are bound to handle 42 before the test body
// runs.
class Xmodem : public testing::Test {
 protected:
  void SetUp() override {
    g_rx = &rx;
    xmodem_set_uart(42, fake_write, fake_read);
  }
  void TearDown() override { g_rx = nullptr; }
  FakeReceiver rx;
};

// CRC-16/XMODEM straight from its definition, one bit at a time.
uint16_t reference_crc(const uint8_t *p, size_t n) {
  // Works MSB first with polynomial 0x1021 and initial value 0: each byte goes into the high half,
  // followed by eight shift steps that XOR in the polynomial whenever the top bit falls out.
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= static_cast<uint16_t>(p[i] << 8);
    for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

// Produces deterministic bytes from a linear congruential generator: the same seed gives the same
// data, and different seeds keep the cases apart.
Bytes pattern(size_t n, unsigned seed = 1) {
  Bytes b(n);
  unsigned x = seed;
  for (auto &c : b) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16..23 of the state, since the low bits of this generator repeat with short
    // periods.
    c = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

// Checks one frame field by field; payload is the full block as it must be.
void expect_frame(const Bytes &frame, uint8_t header, uint8_t number, const Bytes &payload, bool crc) {
  // A frame is 3 header bytes (type, number, complement), then the payload, then 2 CRC bytes or 1
  // checksum byte: 1024 bytes with a CRC gives 1029, and 128 with a checksum gives 132.
  ASSERT_EQ(frame.size(), 3 + payload.size() + (crc ? 2 : 1));
  EXPECT_EQ(frame[0], header);
  EXPECT_EQ(frame[1], number);
  // The complement of the number: 1 pairs with 254, and 0 with 255.
  EXPECT_EQ(frame[2], static_cast<uint8_t>(255 - number));
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), frame.begin() + 3)) << "payload differs";
  if (crc) {
    uint16_t c = reference_crc(payload.data(), payload.size());
    // The CRC goes high byte first.
    EXPECT_EQ(frame[3 + payload.size()], c >> 8);
    EXPECT_EQ(frame[4 + payload.size()], c & 0xFF);
  } else {
    uint8_t sum = 0;
    // The checksum is the byte sum modulo 256.
    for (uint8_t b : payload) sum = static_cast<uint8_t>(sum + b);
    EXPECT_EQ(frame.back(), sum);
  }
}

// The end of the transfer is written as one 4-byte frame: EOT followed by three zeros.
const Bytes kEndFrame = {EOT, 0, 0, 0};
const Bytes kCan = {CAN};

TEST(Calcrc, PublishedCheckValue) {
  const char *check = "123456789";
  // 0x31C3 is the published CRC-16/XMODEM check value over the nine ASCII digits.
  EXPECT_EQ(calcrc(reinterpret_cast<const uint8_t *>(check), 9), 0x31C3);
  uint8_t one = 0x41;
  EXPECT_EQ(calcrc(&one, 0), 0);
  // Zero and negative lengths touch no data and give 0.
  EXPECT_EQ(calcrc(&one, -3), 0);
}

TEST(Calcrc, MatchesBitwiseDefinition) {
  Bytes data = pattern(65536, 7);
  // Lengths on both sides of 8, 16 and 128 and up to 65536 bytes, each checked against the bitwise
  // definition.
  for (size_t n : {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 127u, 128u, 1024u, 65535u, 65536u}) {
    EXPECT_EQ(calcrc(data.data(), static_cast<int>(n)), reference_crc(data.data(), n)) << n;
  }
}

TEST(StartCode, HeaderBytesAndFallback) {
  struct {
    int use1K;
    int nK;
    uint8_t header;
    int nK_after;
  } cases[] = {
      {0, 32, SOH, 32}, {0, 1, SOH, 1}, {1, 1, STX, 1},    {1, 4, 0xA3, 4},  {1, 8, 0xA4, 8},
      {1, 16, 0xA0, 16}, {1, 32, 0xA1, 32}, {1, 64, 0xA2, 64}, {1, 2, STX, 1}, {1, 0, STX, 1},
      {1, -5, STX, 1},  {1, 128, STX, 1},
  };
  // With use1K 0, the header is always SOH and nK is left alone. With use1K set, nK of 4, 8, 16,
  // 32 or 64 picks its own header and stays, while any other value (1, 2, 0, -5, 128) gives STX
  // and is rewritten to 1 through the reference.
  for (auto c : cases) {
    int nK = c.nK;
    EXPECT_EQ(xmodem_get_start_code(c.use1K, nK), c.header) << c.use1K << "/" << c.nK;
    EXPECT_EQ(nK, c.nK_after) << c.use1K << "/" << c.nK;
  }
}

TEST_F(Xmodem, OneByteIsPaddedWithCtrlZThenZeros) {
  rx.pending = {'C'};
  uint8_t b = 0x5A;
  // The result counts the padded block bytes sent, so one source byte returns 1024. The padding is
  // one 0x1A after the data, then zeros.
  EXPECT_EQ(xmodem_tx(&b, 1, true, 1, 0), 1024);
  ASSERT_EQ(rx.writes.size(), 2u);
  Bytes payload(1024, 0x00);
  payload[0] = 0x5A;
  payload[1] = 0x1A;
  expect_frame(rx.writes[0], STX, 1, payload, true);
  EXPECT_EQ(rx.writes[1], kEndFrame);
}

TEST_F(Xmodem, ExactMultipleEndsWithFullBlockAndNoCtrlZ) {
  rx.pending = {'C'};
  Bytes src = pattern(2048);
  // 2048 source bytes fill two blocks exactly, so no 0x1A appears and the end frame follows at
  // once.
  EXPECT_EQ(xmodem_tx(src.data(), 2048, true, 1, 0), 2048);
  ASSERT_EQ(rx.writes.size(), 3u);
  expect_frame(rx.writes[0], STX, 1, Bytes(src.begin(), src.begin() + 1024), true);
  expect_frame(rx.writes[1], STX, 2, Bytes(src.begin() + 1024, src.end()), true);
  EXPECT_EQ(rx.writes[2], kEndFrame);
}

TEST_F(Xmodem, EmptySourceSendsOnlyTheEndFrame) {
  rx.pending = {'C'};
  uint8_t dummy = 0;
  // No data block is sent, and the result is 0.
  EXPECT_EQ(xmodem_tx(&dummy, 0, true, 1, 0), 0);
  ASSERT_EQ(rx.writes.size(), 1u);
  EXPECT_EQ(rx.writes[0], kEndFrame);
}

TEST_F(Xmodem, NakStartSelectsChecksumMode) {
  rx.pending = {NAK};
  Bytes src = pattern(130, 3);
  // A NAK at the start selects checksum mode with 128-byte SOH blocks, even with nK 32; 130 bytes
  // need two blocks, 256 bytes in all.
  EXPECT_EQ(xmodem_tx(src.data(), 130, false, 32, 0), 256);
  ASSERT_EQ(rx.writes.size(), 3u);
  expect_frame(rx.writes[0], SOH, 1, Bytes(src.begin(), src.begin() + 128), false);
  Bytes last(128, 0);
  last[0] = src[128];
  last[1] = src[129];
  last[2] = 0x1A;
  expect_frame(rx.writes[1], SOH, 2, last, false);
  EXPECT_EQ(rx.writes[1].size(), 132u);
}

TEST_F(Xmodem, BlockNumbersWrapPast255) {
  rx.pending = {'C'};
  Bytes src = pattern(300 * 128, 9);
  // 300 blocks of 128 bytes are numbered from 1 upward modulo 256, so the 256th block, at index
  // 255, carries number 0.
  EXPECT_EQ(xmodem_tx(src.data(), static_cast<int>(src.size()), false, 1, 0), 300 * 128);
  ASSERT_EQ(rx.writes.size(), 301u);
  for (int i = 0; i < 300; ++i) {
    uint8_t number = static_cast<uint8_t>((i + 1) % 256);
    const Bytes &f = rx.writes[static_cast<size_t>(i)];
    ASSERT_EQ(f[1], number) << "block " << i;
    ASSERT_EQ(f[2], static_cast<uint8_t>(~number)) << "block " << i;
  }
  // A 'C' start with use1K false gives 128-byte SOH blocks that still carry a CRC.
  expect_frame(rx.writes[255], SOH, 0, Bytes(src.begin() + 255 * 128, src.begin() + 256 * 128), true);
}

TEST_F(Xmodem, LargeBlocksCarryTheirHeaderAndSize) {
  struct {
    int nK;
    uint8_t header;
  } cases[] = {{4, 0xA3}, {8, 0xA4}, {16, 0xA0}, {32, 0xA1}, {64, 0xA2}, {2, STX}, {0, STX}, {-5, STX}};
  for (auto c : cases) {
    rx = FakeReceiver{};
    rx.pending = {'C'};
    // When nK is not one of the large sizes, the sender falls back to 1024-byte STX blocks, so the
    // expected block size follows the header.
    size_t bufsz = c.header == STX ? 1024 : static_cast<size_t>(c.nK) * 1024;
    // Three bytes past one block force a second block that is mostly padding.
    Bytes src = pattern(bufsz + 3, static_cast<unsigned>(c.nK + 100));
    int r = xmodem_tx(src.data(), static_cast<int>(src.size()), true, c.nK, 0);
    EXPECT_EQ(r, static_cast<int>(2 * bufsz)) << c.nK;
    ASSERT_EQ(rx.writes.size(), 3u) << c.nK;
    expect_frame(rx.writes[0], c.header, 1, Bytes(src.begin(), src.begin() + static_cast<long>(bufsz)), true);
    Bytes tail(bufsz, 0);
    std::copy(src.begin() + static_cast<long>(bufsz), src.end(), tail.begin());
    // The three leftover bytes, then 0x1A at index 3, then zeros.
    tail[3] = 0x1A;
    expect_frame(rx.writes[1], c.header, 2, tail, true);
  }
}

TEST_F(Xmodem, TextBeforeStartUsesAttempts) {
  // 'o' and 'k' are not start bytes, and each costs one attempt; the 'C' still selects CRC with
  // 128-byte blocks.
  rx.pending = {'o', 'k', 'C'};
  uint8_t b = 1;
  EXPECT_EQ(xmodem_tx(&b, 1, false, 1, 0), 128);
  EXPECT_EQ(rx.writes[0][0], SOH);
  EXPECT_EQ(rx.writes[0].size(), 133u);  // CRC mode
}

TEST_F(Xmodem, FifteenFailedStartReadsStillStart) {
  // Fifteen failed reads, alternating an ignored byte and a timeout, leave the start phase one
  // more try; the NAK on the 16th read starts the transfer.
  for (int i = 0; i < 15; ++i) rx.pending.push_back(i % 2 ? SILENT : 'x');
  rx.pending.push_back(NAK);
  uint8_t b = 1;
  EXPECT_EQ(xmodem_tx(&b, 1, false, 1, 0), 128);
}

TEST_F(Xmodem, NoStartAfterSixteenReadsCancelsThreeTimes) {
  // Sixteen failed reads use up the whole budget, so the 'C' queued after them is never read.
  for (int i = 0; i < 16; ++i) rx.pending.push_back(i % 2 ? SILENT : 'x');
  rx.pending.push_back('C');  // too late
  uint8_t b = 1;
  EXPECT_EQ(xmodem_tx(&b, 1, true, 1, 0), -2);
  // Exactly 16 reads, each asking for the 1000 ms timeout.
  EXPECT_EQ(rx.reads, 16);
  EXPECT_EQ(rx.timeouts_asked, 16);
  // Giving up sends three CAN bytes, each in its own write.
  EXPECT_EQ(rx.writes, (std::vector<Bytes>{kCan, kCan, kCan}));
}

TEST_F(Xmodem, CancelAtStart) {
  // Two consecutive CANs cancel the transfer: the sender answers with one ACK and returns -1.
  rx.pending = {CAN, CAN};
  uint8_t b = 1;
  EXPECT_EQ(xmodem_tx(&b, 1, true, 1, 0), -1);
  EXPECT_EQ(rx.writes, (std::vector<Bytes>{{ACK}}));
}

TEST_F(Xmodem, SingleCanAtStartIsOnlyAFailedAttempt) {
  // A CAN followed by any other byte counts as one failed attempt, and the later 'C' still starts
  // the transfer.
  rx.pending = {CAN, 'x', 'C'};
  uint8_t b = 1;
  EXPECT_EQ(xmodem_tx(&b, 1, true, 1, 0), 1024);
}

TEST_F(Xmodem, BlockIsResentOnNakGarbageSilenceAndLoneCan) {
  rx.pending = {'C'};
  // Block 1 is answered with NAK, then '?', then silence, then CAN followed by 'z', each a reason
  // to resend. The fifth copy gets an ACK, and the last ACK is for the end frame.
  rx.per_write = {{NAK}, {'?'}, {SILENT}, {CAN, 'z'}, {ACK}, {ACK}};
  Bytes src = pattern(1000);
  EXPECT_EQ(xmodem_tx(src.data(), 1000, true, 1, 0), 1024);
  ASSERT_EQ(rx.writes.size(), 6u);
  // Each resend is byte for byte the same as the first frame.
  for (int i = 1; i < 5; ++i) EXPECT_EQ(rx.writes[static_cast<size_t>(i)], rx.writes[0]);
  EXPECT_EQ(rx.writes[5], kEndFrame);
}

TEST_F(Xmodem, CancelDuringBlock) {
  rx.pending = {'C'};
  // Block 1 is acknowledged and block 2 is cancelled, so the sender's ACK is the third write.
  rx.per_write = {{ACK}, {CAN, CAN}};
  Bytes src = pattern(2000);
  EXPECT_EQ(xmodem_tx(src.data(), 2000, true, 1, 0), -1);
  ASSERT_EQ(rx.writes.size(), 3u);
  EXPECT_EQ(rx.writes[1][1], 2);
  EXPECT_EQ(rx.writes[2], (Bytes{ACK}));
}

TEST_F(Xmodem, TwentyFiveFailuresGiveUp) {
  rx.pending = {'C'};
  // More replies are queued than the budget allows: only 25 frames are sent, answered alternately
  // by silence and NAK, then come three CANs and a result of -4.
  for (int i = 0; i < 40; ++i) rx.per_write.push_back({i % 2 ? NAK : SILENT});
  Bytes src = pattern(10);
  EXPECT_EQ(xmodem_tx(src.data(), 10, true, 1, 0), -4);
  ASSERT_EQ(rx.writes.size(), 28u);
  for (size_t i = 0; i < 25; ++i) EXPECT_EQ(rx.writes[i].size(), 1029u);
  EXPECT_EQ(rx.writes[25], kCan);
  EXPECT_EQ(rx.writes[26], kCan);
  EXPECT_EQ(rx.writes[27], kCan);
}

TEST_F(Xmodem, UnacknowledgedEndFrameAfterTenTries) {
  rx.pending = {'C'};
  rx.per_write = {{ACK}};
  // One ACK covers the data block; then the end frame is refused ten times, and the sender returns
  // -5 without writing any CAN.
  for (int i = 0; i < 20; ++i) rx.per_write.push_back({i % 2 ? NAK : SILENT});
  Bytes src = pattern(10);
  EXPECT_EQ(xmodem_tx(src.data(), 10, true, 1, 0), -5);
  ASSERT_EQ(rx.writes.size(), 11u);
  for (size_t i = 1; i < 11; ++i) EXPECT_EQ(rx.writes[i], kEndFrame);
}

TEST_F(Xmodem, EndFrameAckedOnLaterTry) {
  rx.pending = {'C'};
  rx.per_write = {{ACK}, {NAK}, {SILENT}, {ACK}};
  Bytes src = pattern(10);
  EXPECT_EQ(xmodem_tx(src.data(), 10, true, 1, 0), 1024);
  EXPECT_EQ(rx.writes.size(), 4u);
}

TEST_F(Xmodem, EotPassesOverNaks) {
  // xmodem_eot writes a bare EOT; NAKs that arrive before the ACK are read past without a resend.
  rx.per_write = {{NAK, NAK, ACK}};
  EXPECT_EQ(xmodem_eot(), 0);
  EXPECT_EQ(rx.writes, (std::vector<Bytes>{{EOT}}));
}

TEST_F(Xmodem, EotRetriesAfterSilenceOrOtherByte) {
  // Silence, a stray byte, or a NAK followed by silence each lead to another EOT; the fourth one
  // is acknowledged.
  rx.per_write = {{SILENT}, {'x'}, {NAK, SILENT}, {ACK}};
  EXPECT_EQ(xmodem_eot(), 0);
  EXPECT_EQ(rx.writes.size(), 4u);
}

TEST_F(Xmodem, EotGivesUpAfterSixteenTries) {
  // Sixteen unanswered EOTs give -1.
  for (int i = 0; i < 20; ++i) rx.per_write.push_back({SILENT});
  EXPECT_EQ(xmodem_eot(), -1);
  EXPECT_EQ(rx.writes.size(), 16u);
}

TEST_F(Xmodem, EotEndsOnEndlessNaks) {
  // Each EOT is answered by 1000 NAKs, and the call still ends after 16 EOTs with -1.
  for (int i = 0; i < 16; ++i) rx.per_write.push_back(std::vector<int>(1000, NAK));
  EXPECT_EQ(xmodem_eot(), -1);
  EXPECT_EQ(rx.writes.size(), 16u);
}

TEST_F(Xmodem, OneWritePerFrameAndNoHeapPerBlock) {
  // A receiver that records nothing, so only the sender could allocate.
  static int writes = 0;
  static long bytes = 0;
  static int reads = 0;
  writes = 0;
  bytes = 0;
  reads = 0;
  xmodem_set_uart(
      7,
      [](UARTHDL, const void *, int len) {
        ++writes;
        bytes += len;
        return len;
      },
      [](UARTHDL, void *data, int, int) {
        *static_cast<uint8_t *>(data) = reads++ == 0 ? 'C' : ACK;
        return 1;
      });
  // Five full 32 KiB blocks plus 17 bytes make six blocks of 32768 bytes.
  Bytes src = pattern(5 * 32768 + 17);
  g_allocs = 0;
  // Counting starts after the source buffer and the fakes are in place, so only the sender's own
  // allocations are counted.
  g_count_allocs = true;
  int r = xmodem_tx(src.data(), static_cast<int>(src.size()), true, 32, 0);
  g_count_allocs = false;
  EXPECT_EQ(r, 6 * 32768);
  EXPECT_EQ(g_allocs.load(), 0);
  // Each frame goes out in one write call: 6 frames of 32768 + 5 bytes, plus the 4-byte end frame.
  EXPECT_EQ(writes, 7);  // six frames and the end frame
  EXPECT_EQ(bytes, 6 * (32768 + 5) + 4);
}

std::string progress(const char *desc, int curr, int max) {
  // Uses gtest's internal stdout capture; the returned string is everything printed during the
  // call.
  testing::internal::CaptureStdout();
  xmodem_draw_progress(desc, curr, max);
  return testing::internal::GetCapturedStdout();
}

TEST(Progress, LineText) {
  // A curr above max is shown as curr out of curr at 100%, and reaching 100% adds a newline and a
  // "done." line; the bar has 40 cells.
  EXPECT_EQ(testsupport::escaped(progress("programing", 1500, 1000)),
            testsupport::escaped("\rprograming\t[" + std::string(40, '=') + "] 100%         1500/        1500 bytes" +
                                 "\n\rprograming done.\n\r"));
  // A max of 0 is shown as 1, so the percentage comes out as 0.
  EXPECT_EQ(testsupport::escaped(progress("programing", 0, 0)),
            testsupport::escaped("\rprograming\t[" + std::string(40, ' ') + "]   0%            0/           1 bytes"));
  EXPECT_EQ(testsupport::escaped(progress("x", 512, 1024)),
            testsupport::escaped("\rx\t[" + std::string(20, '=') + std::string(20, ' ') +
                                 "]  50%          512/        1024 bytes"));
  // Both the bar and the percentage round down: 1023/1024 gives 39 cells and 99%.
  EXPECT_EQ(testsupport::escaped(progress("x", 1023, 1024)),
            testsupport::escaped("\rx\t[" + std::string(39, '=') + " ]  99%         1023/        1024 bytes"));
}

TEST_F(Xmodem, ProgressAfterEveryAcknowledgedBlock) {
  rx.pending = {'C'};
  // The NAKed first send prints nothing, and each acknowledged block prints one line. 1024/1500 is
  // 68% and 27 cells; then 2048 exceeds 1500 and is shown as 2048 of 2048.
  rx.per_write = {{NAK}, {ACK}, {ACK}, {ACK}};
  Bytes src = pattern(1500);
  testing::internal::CaptureStdout();
  // The last argument, 1, turns progress on, under the label "programing".
  EXPECT_EQ(xmodem_tx(src.data(), 1500, true, 1, 1), 2048);
  std::string out = testing::internal::GetCapturedStdout();
  std::string half = "\rprograming\t[" + std::string(27, '=') + std::string(13, ' ') + "]  68%         1024/        1500 bytes";
  std::string full = "\rprograming\t[" + std::string(40, '=') + "] 100%         2048/        2048 bytes\n\rprograming done.\n\r";
  EXPECT_EQ(testsupport::escaped(out), testsupport::escaped(half + full));
}

// A failed read or write means the line is gone: the transfer ends at once,
// in whichever phase, without retries and without CANs nobody would read.
TEST_F(Xmodem, FailedLineEndsTheTransferAtOnce) {
  Bytes src = pattern(3000);
  {
    rx = {};
    // A failed read in the start phase, after one non-start byte, ends the transfer with -6, with
    // no third read and no CAN written.
    rx.pending = {'x', LINE_FAILED, 'C'};
    EXPECT_EQ(xmodem_tx(src.data(), 3000, true, 1, 0), -6);
    EXPECT_EQ(rx.reads, 2);
    EXPECT_TRUE(rx.writes.empty());
  }
  {
    rx = {};
    rx.pending = {'C'};
    // The reply to block 2 fails, and there is no resend, so only two writes happen.
    rx.per_write = {{ACK}, {LINE_FAILED}, {ACK}};
    EXPECT_EQ(xmodem_tx(src.data(), 3000, true, 1, 0), -6);
    EXPECT_EQ(rx.writes.size(), 2u);
  }
  {
    rx = {};
    rx.pending = {'C'};
    // A CAN followed by a failed read ends as a line failure, not as a lone CAN to retry.
    rx.per_write = {{CAN, LINE_FAILED}};
    EXPECT_EQ(xmodem_tx(src.data(), 3000, true, 1, 0), -6);
    EXPECT_EQ(rx.writes.size(), 1u);
  }
  {
    rx = {};
    rx.pending = {'C'};
    // A failed read while awaiting the end frame's ACK also gives -6.
    rx.per_write = {{ACK}, {ACK}, {ACK}, {LINE_FAILED}};
    EXPECT_EQ(xmodem_tx(src.data(), 3000, true, 1, 0), -6);
    EXPECT_EQ(rx.writes.size(), 4u);
    EXPECT_EQ(rx.writes[3], kEndFrame);
  }
  {
    rx = {};
    rx.pending = {'C'};
    // The second write, block 2, fails; the two reads were the start 'C' and block 1's ACK.
    rx.failing_write = 1;
    EXPECT_EQ(xmodem_tx(src.data(), 3000, true, 1, 0), -6);
    EXPECT_EQ(rx.writes.size(), 2u);
    EXPECT_EQ(rx.reads, 2);
  }
  EXPECT_EQ(xmodem_failure_text(-6), "the serial line failed during the transfer");
}

TEST_F(Xmodem, EotEndsOnAFailedLine) {
  // A NAK followed by a failed read stops the EOT loop after one write.
  rx.per_write = {{NAK, LINE_FAILED}};
  EXPECT_EQ(xmodem_eot(), -1);
  EXPECT_EQ(rx.writes.size(), 1u);
  rx = {};
  // When the first write fails, no read follows it.
  rx.failing_write = 0;
  EXPECT_EQ(xmodem_eot(), -1);
  EXPECT_EQ(rx.writes.size(), 1u);
  EXPECT_EQ(rx.reads, 0);
}

TEST(XmodemUnbound, FailsWithoutTransport) {
  // Null functions leave the sender with no transport: xmodem_tx returns -2, as when no start byte
  // comes, xmodem_eot returns -1, and in_byte returns 0.
  xmodem_set_uart(0, nullptr, nullptr);
  uint8_t b = 0;
  EXPECT_EQ(xmodem_tx(&b, 1, true, 1, 0), -2);
  EXPECT_EQ(xmodem_eot(), -1);
  EXPECT_EQ(in_byte(), 0);
}

}  // namespace

// ---- on a real line that stops taking bytes

namespace {

// The board asks for the data, then reads nothing: the first frame fills
// the line and its write stalls. With the stall limit at 200 ms the whole
// transfer ends with the line failed, at once rather than after 25 tries
// of a stalled frame each.
TEST(XmodemOnALine, StalledWriteEndsTheWholeTransfer) {
  // For this scope, a write that makes no progress for 200 ms counts as failed.
  seam_scope stall(testsupport::seam_with(&seam_t::write_stall_ms, 200));
  // Failure reasons are process-wide and the first one wins, so any earlier reason is cleared
  // before this test and again after it.
  forget_failure_reason();
  testsupport::PtyPair pty;
  UARTHDL hdl = uart_open(pty.slave_path().c_str());
  ASSERT_GT(hdl, 0);
  // The master side sends the start byte and then never reads, so the pty buffer fills during the
  // first 32 KiB frame.
  ASSERT_TRUE(testsupport::write_all(pty.master(), "C"));
  xmodem_set_uart(hdl, uart_write, uart_read);
  const Bytes src = pattern(1 << 20, 3);
  const auto t0 = std::chrono::steady_clock::now();
  const int r = xmodem_tx(src.data(), static_cast<int>(src.size()), true, 32, 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r, -6);
  // Finishing in under two seconds shows that the stall ended the transfer at once rather than
  // across retries.
  EXPECT_LT(seconds, 2.0);
  EXPECT_EQ(failure_reason(), "the serial line took no data for 200 ms (adapter gone?)");
  forget_failure_reason();
  uart_close(hdl);
}

}  // namespace
