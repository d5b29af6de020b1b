// The offline image built straight in its output file, with no copy of it
// in memory: the region appended to the file is mapped, claimed on the
// storage, laid down erased (0xFF), then filled in through image(), and
// synced by commit(). Until keep() every way out takes the append back, so
// the file never keeps half an image and its earlier bytes never change.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

#include "tidewrite/nand/nand_status.h"
#include "tidewrite/output_file.h"

class image_file {
 public:
  // Claims len bytes of storage from offset on without changing the file's
  // length (fallocate): 0, or -1 with errno. A test passes one that reports
  // EOPNOTSUPP, as a filesystem without fallocate does.
  using reserve_fn = int (*)(int fd, off_t offset, off_t len);
  static int reserve_on_storage(int fd, off_t offset, off_t len);

  explicit image_file(reserve_fn reserve = reserve_on_storage) : reserve_(reserve) {}
  ~image_file();
  image_file(const image_file &) = delete;
  image_file &operator=(const image_file &) = delete;

  // Each step: ok, or output_failed with `why` set; lay_down also stopped.
  // Opens `name` for the append (a regular file or a new name only) and
  // locks it; another holder of the lock is named in `why` and the file is
  // left alone (stopped is not involved: output_failed).
  nand_status open(const char *name, std::string &why);
  // The file's length before the append, once opened.
  off_t old_size() const { return out_.old_size(); }
  // Maps `size` bytes after the file's end: address space only, nothing is
  // written (ENOMEM in `why` when the address space is short).
  nand_status map(int64_t size, std::string &why);
  // Makes the mapped region part of the file, erased: claimed on the storage
  // at once, so that a full disk fails here and never as a SIGBUS half way
  // through the build, then written with 0xFF in pieces of 4 MiB, each
  // followed by the seam's image_written hook and a look for a stop signal.
  nand_status lay_down(std::string &why);
  // The region, once laid down; empty before.
  std::span<uint8_t> image() const { return laid_down_ ? image_ : std::span<uint8_t>(); }
  // On the storage (data, length and extents), unmapped and closed; taken
  // back when that fails.
  nand_status commit(std::string &why);
  // The append stays when the image_file goes.
  void keep() { settled_ = true; }

 private:
  void unmap();
  void take_back();

  reserve_fn reserve_;
  output_file out_;
  uint8_t *map_ = nullptr;
  size_t map_len_ = 0;
  std::span<uint8_t> image_;
  bool laid_down_ = false;
  bool opened_ = false;   // there is an append to take back
  bool settled_ = false;  // kept, or taken back already
};
