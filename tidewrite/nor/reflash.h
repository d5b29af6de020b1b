// Reflash: a NOR upload that sends only the regions the board does not
// already hold, deciding from the board's own SHA-256 of its flash, so no
// state is kept on the host and a board swapped or half-written in between
// is handled like any other.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tidewrite/nor/nor_download.h"

// A flash range of a piece: its offset within the piece and its length.
struct reflash_range {
  int start;
  int size;
  bool operator==(const reflash_range &) const = default;
};

// The regions of a piece of piece_size bytes at flash address `address`:
// aligned to multiples of region_size in flash, the first and last possibly
// partial. region_size is a power of two.
std::vector<reflash_range> reflash_regions(uint32_t address, int piece_size, int region_size);

// The transfers that carry the changed regions: neighbours joined into one.
// A transfer that ends before the piece does is stretched to a whole number
// of blocks (at most to the piece's end), so that only the piece's last
// transfer can end in a short, padded block; the bytes it carries beyond its
// regions are the image's own.
std::vector<reflash_range> reflash_transfers(const std::vector<reflash_range> &regions,
                                             const std::vector<bool> &changed, int piece_size, int block_size);

// The region size in force: the one asked for (0: the default), never below
// the transfer's block size.
int reflash_region_size(int32_t asked, int block_size);
int reflash_block_size(int txmode);

// "384 KiB", "3.6 MiB", "100 bytes".
std::string reflash_size_text(int64_t bytes);

// The upload of every piece with unchanged regions left out; each piece is
// proved afterwards by the board's digest of all of it (with compare, the
// comparison lines of a full upload are printed from that proof). A proof
// that fails has the piece written in full once more. 0, -8 (no "OK" after
// a transfer), or -6 / -7 (the board still differs after the full rewrite).
int reflash_pieces(int txmode, std::span<const uint8_t> fw, const nor_pieces &pieces, int32_t region_size,
                   bool compare);
