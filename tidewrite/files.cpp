/*
 * Reads whole files into byte vectors, writes output files, and locates data files shipped with
 * the program. read_fw_file accepts only regular files and block devices and reports open failures
 * through note_failure; load_firmware and read_data_file wrap it with status lines. Shipped files
 * are searched for beside the executable, found through /proc/self/exe, and then under
 * share/tidewrite/ in the directory above it; find_data_file tries the name as given before
 * either. Every built path must be shorter than the caller's limit, and a path that is too long is
 * refused rather than cut.
 */
#include "tidewrite/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdio>
#include <memory>
#include <new>

#include "tidewrite/failure_reason.h"
#include "tidewrite/output_file.h"

namespace {

constexpr const char *kShareSubdir = "share/tidewrite/";

// Checks existence only, not readability.
bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

struct FileCloser {
  void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

}  // namespace

std::optional<std::vector<uint8_t>> read_fw_file(const char *filename, int *fw_len) {
  if (filename == nullptr) return std::nullopt;
  // Only files with a size are taken: a directory has no bytes to give, and
  // opening a named pipe would wait for a writer that may never come.
  File f;
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_CLOEXEC keeps the
  // descriptor out of child processes.
  int fd = open(filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // Saved before fstat or fdopen can change errno.
  const int open_errno = errno;
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
    f.reset(fdopen(fd, "rb"));
    // The FILE now owns the descriptor, so it must not be closed again below.
    if (f) fd = -1;
  }
  // A descriptor still held here means the open worked but the file was the wrong kind.
  const bool opened = fd >= 0;
  if (fd >= 0) close(fd);
  if (!f) {
    std::printf("%s : %s open fail\n\r", "read_fw_file", filename);
    if (opened) {
      note_failure("%s cannot be read: it is not a regular file", filename);
    } else {
      note_failure("%s cannot be read: %s", filename, std::strerror(open_errno));
    }
    return std::nullopt;
  }
  // The size is found by seeking to the end and back again.
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return std::nullopt;
  long size = std::ftell(f.get());
  if (size < 0 || std::fseek(f.get(), 0, SEEK_SET) != 0) return std::nullopt;
  // Lengths are 32-bit signed throughout the programmer.
  if (size > INT_MAX) {
    std::printf("%s : malloc fail\n\r", "read_fw_file");
    return std::nullopt;
  }
  std::vector<uint8_t> buf;
  try {
    buf.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc &) {
    std::printf("%s : malloc fail\n\r", "read_fw_file");
    return std::nullopt;
  }
  size_t have = 0;
  while (have < buf.size()) {
    size_t r = std::fread(buf.data() + have, 1, buf.size() - have, f.get());
    // A return of 0 means end of file or an error before the expected size; the partial buffer is
    // then dropped.
    if (r == 0) return std::nullopt;
    have += r;
  }
  // fw_len is set only on success.
  if (fw_len != nullptr) *fw_len = static_cast<int>(size);
  return buf;
}

int write_fw_file(const char *filename, const uint8_t *buffer, int fw_len) {
  if (filename == nullptr || fw_len < 0 || (buffer == nullptr && fw_len > 0)) return -1;
  // Only a regular file takes the data: appending to a FIFO would block the
  // run, to a device would pass data off as saved.
  output_file out;
  std::string why;
  if (!out.open(filename, why)) return -1;
  const bool wrote = out.append(buffer, fw_len, why);
  // close runs even after a failed append, and the result is 0 only when both succeeded.
  return out.close(why) && wrote ? 0 : -1;
}

std::optional<std::string> path_beside_program(const char *name, size_t limit) {
  if (name == nullptr) return std::nullopt;
  char exe[PATH_MAX];
  // readlink does not add a NUL, and a result that fills the whole buffer may have been cut, so it
  // is refused.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof exe) return std::nullopt;
  std::string path(exe, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  // Keeps the trailing '/': /usr/bin/tidewrite with the name x.bin gives /usr/bin/x.bin, and the
  // name "" gives the directory itself.
  path.resize(slash + 1);
  path += name;
  if (path.size() >= limit) return std::nullopt;  // must fit a limit-byte C buffer
  return path;
}

std::optional<std::vector<uint8_t>> load_firmware(const char *name, bool print_length) {
  int len = 0;
  std::optional<std::vector<uint8_t>> fw = read_fw_file(name, &len);
  if (!fw) {
    std::printf("read %s return NULL fw_buf, goto exit !!!\n\r", name != nullptr ? name : "(null)");
    return std::nullopt;
  }
  if (print_length) print_firmware_length(name, fw->size());
  return fw;
}

void print_firmware_length(const char *name, size_t length) {
  std::printf("%s length = %d \n\r", name, static_cast<int>(length));
}

std::optional<std::string> path_in_share(const char *name, size_t limit) {
  if (name == nullptr) return std::nullopt;
  // The program's directory, with its trailing '/'. /proc/self/exe is the
  // real path, so dropping its last component is the real parent.
  std::optional<std::string> dir = path_beside_program("", PATH_MAX);
  if (!dir) return std::nullopt;
  // Drops the trailing '/' so that rfind finds the parent's. For example, /opt/tw/bin/ gives
  // /opt/tw/share/tidewrite/name, and a program in / gives /share/tidewrite/name.
  dir->pop_back();
  const auto slash = dir->rfind('/');
  std::string path = slash == std::string::npos ? std::string("/") : dir->substr(0, slash + 1);
  path += kShareSubdir;
  path += name;
  if (path.size() >= limit) return std::nullopt;  // must fit a limit-byte C buffer
  return path;
}

std::optional<std::string> shipped_data_file(const char *name, size_t limit) {
  std::optional<std::string> beside = path_beside_program(name, limit);
  // If no path beside the program can be built, no search is made; an existing file beside the
  // program wins.
  if (!beside || exists(*beside)) return beside;
  if (std::optional<std::string> shared = path_in_share(name, limit); shared && exists(*shared)) return shared;
  // When neither location has the file, the path beside the program is still returned for the
  // caller to try and report.
  return beside;
}

std::optional<std::string> find_data_file(const char *name, size_t limit) {
  if (name == nullptr) return std::nullopt;
  // The name as given, relative to the current directory or absolute, is tried first.
  if (exists(name)) return std::string(name);
  std::optional<std::string> shipped = shipped_data_file(name, limit);
  if (shipped && exists(*shipped)) return shipped;
  return std::nullopt;
}

std::string data_file_places(size_t limit) {
  std::string places = "the current directory";
  const std::optional<std::string> beside = path_beside_program("", limit);
  const std::optional<std::string> shared = path_in_share("", limit);
  // Lists the places in search order with "or" before the last, as in "the current directory,
  // /opt/tw/bin/ or /opt/tw/share/tidewrite/".
  if (beside) places += (shared ? ", " : " or ") + *beside;
  if (shared) places += " or " + *shared;
  return places;
}

std::optional<std::vector<uint8_t>> read_data_file(const char *name) {
  int len = 0;
  if (auto buf = read_fw_file(name, &len)) return buf;
  // The name as given could not be read, so the shipped location is tried next.
  std::printf("read %s return NULL fw_buf, use default !!!\n\r", name);
  const std::optional<std::string> path = shipped_data_file(name, data_path_limit);
  if (!path) {
    // Never cut a path to fit: a truncated directory could name another file.
    std::fprintf(stderr, "%s: the program's own path cannot be read or is longer than %zu bytes\n", name,
                 data_path_limit);
    std::printf("read %s return NULL fw_buf, goto exit !!!\n\r", name);
    return std::nullopt;
  }
  std::printf("exe path %s\n\r", path->c_str());
  if (auto buf = read_fw_file(path->c_str(), &len)) return buf;
  // The list of places is printed only when the file is absent there, not when it exists but
  // cannot be read.
  if (access(path->c_str(), F_OK) != 0) {
    std::fprintf(stderr, "%s is in none of the places searched: %s\n", name,
                 data_file_places(data_path_limit).c_str());
  }
  std::printf("read %s return NULL fw_buf, goto exit !!!\n\r", path->c_str());
  return std::nullopt;
}
