/*
 * Checks, opens, locks, appends to and rolls back output files that may only be regular files.
 * output_file_refusal judges the name with stat before anything is opened. open() then opens
 * without blocking and checks the opened descriptor again with fstat, so a file swapped in between
 * check and open is still refused. lock() takes a non-blocking flock and, when another process
 * holds it, names the holders from /proc/locks. take_back() uses created_, fd_ and old_size_,
 * which open() and lock() set, to delete or truncate the file; the calls run open, lock, append,
 * sync, then close or take_back.
 */
#include "tidewrite/output_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// Turns the file-type bits into the phrase printed after the name; any type none of the tests
// match gets the bare "not a regular file".
std::string not_regular(mode_t mode) {
  const char *kind = S_ISDIR(mode)    ? "a directory"
                     : S_ISFIFO(mode) ? "a FIFO"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                                      : nullptr;
  return kind != nullptr ? std::string(kind) + ", not a regular file" : "not a regular file";
}

}  // namespace

std::string output_file_refusal(const char *name) {
  if (name == nullptr || *name == '\0') return "no file name";
  struct stat st {};
  // ENOENT means the name is free and open() will create it, so it is no refusal; any other stat
  // error is returned as its strerror text.
  if (stat(name, &st) != 0) return errno == ENOENT ? std::string() : std::strerror(errno);
  return S_ISREG(st.st_mode) ? std::string() : not_regular(st.st_mode);
}

std::string output_file_lock_holders(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return {};
  char dev_ino[64];
  // Built to match the /proc/locks field "MAJ:MIN:INODE", with major and minor as two hex digits
  // and the inode in decimal: device 8,1 with inode 5678 gives "08:01:5678".
  std::snprintf(dev_ino, sizeof dev_ino, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  std::string out;
  // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; "->" marks a waiter.
  while (std::getline(locks, line)) {
    std::istringstream words(line);
    std::string n, kind, mode, access, pid, where;
    words >> n >> kind;
    // A waiting lock has "->" after its number, which shifts every field by one; reading the kind
    // again puts them back in line.
    if (kind == "->") words >> kind;
    words >> mode >> access >> pid >> where;
    if (kind != "FLOCK" || where != dev_ino) continue;
    // This process's own lock is skipped, so only other programs are ever named.
    if (pid == std::to_string(getpid())) continue;
    std::string comm;
    std::ifstream comm_file("/proc/" + pid + "/comm");
    std::getline(comm_file, comm);
    if (!out.empty()) out += ", ";
    out += "pid " + pid + " (" + (comm.empty() ? "?" : comm) + ")";
  }
  return out;
}

bool output_file::lock(std::string &why) {
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for it.
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      const std::string holders = output_file_lock_holders(fd_);
      why = holders.empty() ? "in use by another program" : "in use by " + holders;
    } else {
      why = std::strerror(errno);
    }
    return false;
  }
  struct stat st {};
  if (fstat(fd_, &st) != 0) {
    why = std::strerror(errno);
    return false;
  }
  // Read again once the lock is held, because another writer may have appended since open();
  // take_back() truncates to this length.
  old_size_ = st.st_size;
  return true;
}

output_file::~output_file() {
  if (fd_ >= 0) ::close(fd_);
}

bool output_file::open(const char *name, std::string &why, bool readable) {
  why = output_file_refusal(name);
  if (!why.empty()) return false;
  name_ = name;
  // O_NONBLOCK: a FIFO put in place since the check fails to open (no reader)
  // or is refused below, instead of waiting for a reader. O_NOCTTY: a
  // terminal swapped in never becomes ours.
  const int flags = (readable ? O_RDWR : O_WRONLY) | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // The first open fails with ENOENT when the name is free, and an exclusive create follows. If
  // another process creates the file first (EEXIST), the second pass opens that file. created_ is
  // set only when this O_EXCL succeeds, so take_back() never deletes a file made by someone else.
  for (int attempt = 0; attempt < 2 && fd_ < 0; ++attempt) {
    fd_ = ::open(name, flags);
    if (fd_ >= 0 || errno != ENOENT) break;
    fd_ = ::open(name, flags | O_CREAT | O_EXCL, 0666);
    if (fd_ >= 0) created_ = true;
    else if (errno != EEXIST) break;
  }
  if (fd_ < 0) {
    why = std::strerror(errno);
    return false;
  }
  struct stat st {};
  // Checks what was actually opened, not the name that was checked earlier.
  if (fstat(fd_, &st) != 0) why = std::strerror(errno);
  else if (!S_ISREG(st.st_mode)) why = not_regular(st.st_mode);
  if (!why.empty()) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  old_size_ = st.st_size;
  return true;
}

bool output_file::append(const uint8_t *data, int64_t len, std::string &why) {
  while (len > 0) {
    const ssize_t n = ::write(fd_, data, static_cast<size_t>(len));
    // A signal before any byte moved is retried. A write of 0 bytes counts as a failure, so the
    // loop cannot spin forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = n < 0 ? std::strerror(errno) : "short write";
      return false;
    }
    data += n;
    len -= n;
  }
  return true;
}

bool output_file::sync(std::string &why) {
  if (fsync(fd_) == 0) return true;
  why = std::strerror(errno);
  return false;
}

bool output_file::close(std::string &why) {
  const int r = ::close(fd_);
  fd_ = -1;
  if (r == 0) return true;
  why = std::strerror(errno);
  return false;
}

void output_file::take_back() {
  if (name_.empty()) return;
  // Best effort: the caller reports the failure that led here either way.
  const int ignored = created_    ? unlink(name_.c_str())
                      : fd_ >= 0 ? ftruncate(fd_, old_size_)
                                 : truncate(name_.c_str(), old_size_);
  (void)ignored;
}
