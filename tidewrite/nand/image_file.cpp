#include "tidewrite/nand/image_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "tidewrite/seam.h"
#include "tidewrite/stop_signal.h"

namespace {

// The erased fill goes out in pieces of this size, with a look for a stop
// signal between them: a slow disk may take seconds for the whole 132 MiB.
constexpr int64_t kPiece = int64_t{4} << 20;
// Each piece is written from one erased buffer of this size, which stays in
// the CPU's cache between writes (measurably faster than writing the piece
// from a buffer of its own size).
constexpr int64_t kErasedBuffer = int64_t{1} << 20;

std::string errno_text() { return std::strerror(errno); }

// Growing the file past the limit on file sizes would raise SIGXFSZ half way
// through the fill: refused before anything is written.
bool within_size_limit(off_t old_size, int64_t size, std::string &why) {
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  if (static_cast<uint64_t>(old_size) + static_cast<uint64_t>(size) <= limit.rlim_cur) return true;
  why = "the image would take the file past the file size limit of " + std::to_string(limit.rlim_cur) + " bytes";
  return false;
}

}  // namespace

int image_file::reserve_on_storage(int fd, off_t offset, off_t len) {
  return fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, len);
}

image_file::~image_file() { take_back(); }

nand_status image_file::open(const char *name, std::string &why) {
  if (!out_.open(name, why, true)) return nand_status::output_failed;
  // Refused with nothing to take back: the holder's append (even one that
  // created the file) is not ours to undo.
  if (!out_.lock(why)) {
    std::string ignored;
    out_.close(ignored);
    return nand_status::output_failed;
  }
  opened_ = true;
  return nand_status::ok;
}

nand_status image_file::map(int64_t size, std::string &why) {
  // The mapping starts at a page boundary, so it may begin with the last
  // bytes of the earlier content; they are never written.
  const auto page = static_cast<off_t>(sysconf(_SC_PAGESIZE));
  const off_t start = out_.old_size() - out_.old_size() % page;
  const auto lead = static_cast<size_t>(out_.old_size() - start);
  map_len_ = lead + static_cast<size_t>(size);
  void *m = mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_SHARED, out_.fd(), start);
  if (m == MAP_FAILED) {
    why = errno_text();
    map_len_ = 0;
    return nand_status::output_failed;
  }
  map_ = static_cast<uint8_t *>(m);
  image_ = std::span<uint8_t>(map_ + lead, static_cast<size_t>(size));
  return nand_status::ok;
}

nand_status image_file::lay_down(std::string &why) {
  const auto size = static_cast<int64_t>(image_.size());
  const off_t old_size = out_.old_size();
  if (!within_size_limit(old_size, size, why)) return nand_status::output_failed;
  // Where the filesystem cannot claim storage ahead, the fill below claims
  // it: every mapped byte then has its block before the build writes it, and
  // a full disk fails the fill with an error, not the build with SIGBUS.
  if (reserve_(out_.fd(), old_size, size) != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
    why = errno_text();
    return nand_status::output_failed;
  }
  const std::vector<uint8_t> erased(static_cast<size_t>(std::min(kErasedBuffer, size)), 0xFF);
  for (int64_t done = 0; done < size;) {
    const int64_t n = std::min(kPiece, size - done);
    for (int64_t at = 0; at < n; at += kErasedBuffer) {
      const int64_t part = std::min(kErasedBuffer, n - at);
      if (!out_.append(erased.data(), part, why)) return nand_status::output_failed;
    }
    // Write-back starts on this piece while the rest is built, so that the
    // sync at the end waits for little more than the blocks the content
    // changed. Only a hint: the sync is what counts.
    sync_file_range(out_.fd(), old_size + done, n, SYNC_FILE_RANGE_WRITE);
    done += n;
    if (seam().image_written != nullptr) seam().image_written(done, size);
    if (stop_signal_caught() != 0) {
      why = "interrupted";
      return nand_status::stopped;
    }
  }
  laid_down_ = true;
  return nand_status::ok;
}

nand_status image_file::commit(std::string &why) {
  // msync for the content written through the mapping, fsync for the
  // pieces written through the descriptor and for the file's length.
  bool ok = laid_down_;
  if (!ok) why = "no image laid down";
  if (ok && msync(map_, map_len_, MS_SYNC) != 0) {
    ok = false;
    why = errno_text();
  }
  ok = ok && out_.sync(why);
  unmap();
  std::string close_why;
  if (!out_.close(close_why) && ok) {
    ok = false;
    why = close_why;
  }
  if (!ok) take_back();
  return ok ? nand_status::ok : nand_status::output_failed;
}

void image_file::unmap() {
  if (map_ != nullptr) munmap(map_, map_len_);
  map_ = nullptr;
  map_len_ = 0;
  image_ = {};
  laid_down_ = false;
}

void image_file::take_back() {
  unmap();
  if (opened_ && !settled_) out_.take_back();
  settled_ = true;
}
