#include "tidewrite/nor/reflash.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "tidewrite/failure_reason.h"
#include "tidewrite/long_options.h"
#include "tidewrite/nor/erase_hash.h"
#include "tidewrite/options.h"
#include "tidewrite/progress.h"
#include "tidewrite/serial_port.h"
#include "tidewrite/sha256.h"
#include "tidewrite/xmodem_r.h"

namespace {

constexpr int kDigestSize = 32;

struct digest_t {
  uint8_t bytes[kDigestSize];
};

digest_t local_digest(std::span<const uint8_t> bytes) {
  digest_t d;
  sha256(bytes.data(), static_cast<int>(bytes.size()), d.bytes);
  return d;
}

// The board hashes from the address of its last download start: a start
// with no data (the start command, then the end of transmission) moves it.
void point_board_at(uint32_t address) {
  start_xmodem(g_uart_hdl, g_cmd_option.fpin_index, static_cast<int>(address));
  xmodem_eot();
}

// The board's digest of `size` bytes from `address`; false on any doubt
// (no reply, a short one, other bytes).
bool query_board(uint32_t address, int size, int in_file, digest_t &out) {
  point_board_at(address);
  return board_digest(g_uart_hdl, size, in_file, chip_lira == 1, out.bytes) == 0;
}

bool same(const digest_t &a, const digest_t &b) { return std::memcmp(a.bytes, b.bytes, kDigestSize) == 0; }

const char *plural(int64_t n, const char *one, const char *many) { return n == 1 ? one : many; }

struct piece_ref {
  std::span<const uint8_t> bytes;
  int in_file;  // position of the piece in the image file
  uint32_t address;
};

// Which regions the board holds otherwise. Only a well-formed digest equal
// to the image's counts as unchanged; after a reply that is not, the board's
// answers can no longer be matched to the questions, so every region from
// there on counts as changed.
std::vector<bool> changed_regions(const piece_ref &p, const std::vector<reflash_range> &regions) {
  std::vector<bool> changed(regions.size(), true);
  ProgressStep progress("comparing regions", "regions", static_cast<int64_t>(regions.size()));
  for (size_t i = 0; i < regions.size(); ++i) {
    const reflash_range &r = regions[i];
    const auto bytes = p.bytes.subspan(static_cast<size_t>(r.start), static_cast<size_t>(r.size));
    digest_t board;
    if (!query_board(p.address + static_cast<uint32_t>(r.start), r.size, p.in_file + r.start, board)) {
      progress_hide();
      std::fprintf(stderr, "region at 0x%x: no usable digest from the board; it and the rest are written\n",
                   p.address + static_cast<unsigned>(r.start));
      break;
    }
    changed[i] = !same(board, local_digest(bytes));
    progress_add(1);
  }
  return changed;
}

// One transfer at its flash address: 0, or -8 when no "OK" followed.
int send_range(int txmode, const piece_ref &p, const reflash_range &t) {
  return nor_send_piece(txmode, p.bytes.subspan(static_cast<size_t>(t.start), static_cast<size_t>(t.size)),
                        static_cast<int>(p.address + static_cast<uint32_t>(t.start)));
}

int send_ranges(int txmode, const piece_ref &p, const std::vector<reflash_range> &transfers) {
  int64_t total = 0;
  for (const auto &t : transfers) total += t.size;
  ProgressStep progress("upload", "bytes", total);
  for (const auto &t : transfers) {
    if (const int rc = send_range(txmode, p, t); rc < 0) return rc;
  }
  return 0;
}

int verify_failure() { return chip_lira == 1 ? -6 : -7; }

// The piece's proof: the board's digest of all of it, equal to the image's.
// With compare the lines of a full upload's comparison are printed from it;
// a first proof after writing prints only when it passes, since a failed one
// is followed by a full rewrite and the comparison that counts.
bool prove(const piece_ref &p, const digest_t &local, bool compare, bool last_chance) {
  const int size = static_cast<int>(p.bytes.size());
  if (compare && last_chance) {
    point_board_at(p.address);
    const int rc = chip_lira == 1 ? hash_verify_lira(g_uart_hdl, size, p.in_file, local.bytes)
                                  : hash_verify(g_uart_hdl, size, local.bytes);
    if (rc == 0) std::printf("hash verify pass\n\r");
    return rc == 0;
  }
  digest_t board;
  const bool ok = query_board(p.address, size, p.in_file, board) && same(board, local);
  if (ok && compare) {
    print_comparison(board.bytes, local.bytes);
    std::printf("hash verify pass\n\r");
  }
  return ok;
}

int reflash_piece(int txmode, const piece_ref &p, int region_size, bool compare) {
  const int size = static_cast<int>(p.bytes.size());
  const digest_t local = local_digest(p.bytes);
  const auto regions = reflash_regions(p.address, size, region_size);

  // One question for the whole piece first: the common case of a board that
  // already holds it costs one hash.
  digest_t whole;
  const bool answered = query_board(p.address, size, p.in_file, whole);
  if (answered && same(whole, local)) {
    std::fprintf(stderr, "unchanged: %zu of %zu %s (%s) left as they are; wrote nothing\n", regions.size(),
                 regions.size(), plural(static_cast<int64_t>(regions.size()), "region", "regions"),
                 reflash_size_text(size).c_str());
    // That answer is the proof: nothing was written since.
    if (compare) {
      print_comparison(whole.bytes, local.bytes);
      std::printf("hash verify pass\n\r");
    }
    return 0;
  }
  std::vector<bool> changed(regions.size(), true);
  // A piece of one region has had its one question already.
  if (answered && regions.size() > 1) {
    changed = changed_regions(p, regions);
  } else if (!answered) {
    std::fprintf(stderr, "piece at 0x%x: no usable digest from the board; the piece is written in full\n",
                 p.address);
  }
  const auto transfers = reflash_transfers(regions, changed, size, reflash_block_size(txmode));
  int kept = 0;
  int64_t kept_bytes = 0;
  for (size_t i = 0; i < regions.size(); ++i) {
    if (changed[i]) continue;
    ++kept;
    kept_bytes += regions[i].size;
  }
  if (const int rc = send_ranges(txmode, p, transfers); rc < 0) return rc;
  const int wrote = static_cast<int>(regions.size()) - kept;
  std::fprintf(stderr, "unchanged: %d of %zu %s (%s) left as they are; wrote %d %s (%s) in %zu %s\n", kept,
               regions.size(), plural(static_cast<int64_t>(regions.size()), "region", "regions"),
               reflash_size_text(kept_bytes).c_str(), wrote, plural(wrote, "region", "regions"),
               reflash_size_text(size - kept_bytes).c_str(), transfers.size(),
               plural(static_cast<int64_t>(transfers.size()), "transfer", "transfers"));
  if (prove(p, local, compare, false)) return 0;

  // Whatever the cause (a board that misreported a region, a write that did
  // not take), the whole piece goes once more and is judged by that.
  std::fprintf(stderr, "piece at 0x%x: the board's digest differs after writing; writing the piece in full\n",
               p.address);
  if (const int rc = send_ranges(txmode, p, {reflash_range{0, size}}); rc < 0) return rc;
  if (prove(p, local, compare, true)) return 0;
  note_failure("the board's digest of the piece at 0x%x differs from the image's after it was written in full",
               p.address);
  return verify_failure();
}

}  // namespace

int reflash_block_size(int txmode) { return txmode <= 1 ? 1024 : txmode * 1024; }

int reflash_region_size(int32_t asked, int block_size) {
  const int size = asked > 0 ? asked : kDefaultRegionSize;
  return std::max(size, block_size);
}

std::vector<reflash_range> reflash_regions(uint32_t address, int piece_size, int region_size) {
  std::vector<reflash_range> regions;
  const uint64_t mask = static_cast<uint64_t>(region_size) - 1;
  uint64_t pos = address;
  const uint64_t end = static_cast<uint64_t>(address) + static_cast<uint64_t>(std::max(piece_size, 0));
  while (pos < end) {
    const uint64_t next = std::min(end, (pos & ~mask) + static_cast<uint64_t>(region_size));
    regions.push_back({static_cast<int>(pos - address), static_cast<int>(next - pos)});
    pos = next;
  }
  return regions;
}

std::vector<reflash_range> reflash_transfers(const std::vector<reflash_range> &regions,
                                             const std::vector<bool> &changed, int piece_size, int block_size) {
  std::vector<reflash_range> transfers;
  for (size_t i = 0; i < regions.size(); ++i) {
    if (!changed[i]) continue;
    const reflash_range &r = regions[i];
    if (!transfers.empty() && transfers.back().start + transfers.back().size >= r.start) {
      // Joined to the one before (which may already reach into this region).
      transfers.back().size = std::max(transfers.back().size, r.start + r.size - transfers.back().start);
    } else {
      transfers.push_back(r);
    }
  }
  for (auto &t : transfers) {
    const int64_t whole = (static_cast<int64_t>(t.size) + block_size - 1) / block_size * block_size;
    t.size = static_cast<int>(std::min<int64_t>(whole, piece_size - t.start));
  }
  // Stretching may have made neighbours meet.
  std::vector<reflash_range> joined;
  for (const auto &t : transfers) {
    if (!joined.empty() && joined.back().start + joined.back().size >= t.start) {
      joined.back().size = std::max(joined.back().size, t.start + t.size - joined.back().start);
    } else {
      joined.push_back(t);
    }
  }
  return joined;
}

std::string reflash_size_text(int64_t bytes) {
  char buf[32];
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%" PRId64 " %s", bytes, bytes == 1 ? "byte" : "bytes");
  } else if (bytes < 1024 * 1024) {
    if (bytes % 1024 == 0) std::snprintf(buf, sizeof buf, "%" PRId64 " KiB", bytes / 1024);
    else std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(bytes) / 1024);
  } else {
    if (bytes % (1024 * 1024) == 0) std::snprintf(buf, sizeof buf, "%" PRId64 " MiB", bytes / (1024 * 1024));
    else std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
  }
  return buf;
}

int reflash_pieces(int txmode, std::span<const uint8_t> fw, const nor_pieces &pieces, int32_t region_size,
                   bool compare) {
  const int size = reflash_region_size(region_size, reflash_block_size(txmode));
  for (int i = 0; i < pieces.piece_cnt; ++i) {
    const piece_ref p{fw.subspan(static_cast<size_t>(pieces.piece_start[i]), static_cast<size_t>(pieces.piece_size[i])),
                      pieces.piece_start[i],
                      static_cast<uint32_t>(static_cast<int64_t>(g_cmd_option.img_offset) + pieces.piece_start[i])};
    // Nothing to program or compare, as in a full upload.
    if (p.bytes.empty()) continue;
    if (const int rc = reflash_piece(txmode, p, size, compare); rc < 0) return rc;
  }
  return 0;
}
