/*
 * Works out which files a tidewrite run will send and hashes them with SHA-256 for the records.
 * sent_files walks tidewrite's argument list, using arity to skip each option's values.
 * DigestCache::digests hashes each path through sha256_file and keeps the result keyed by path
 * together with the file's device, inode, size and modification time. A later call reuses the
 * stored hash when all four are unchanged.
 */
#include "station/digests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "station/fd.h"
#include "tidewrite/sha256.h"

namespace station {

namespace fs = std::filesystem;

namespace {

// How many words follow each of tidewrite's option letters.
int arity(char letter) {
  // Unknown letters take one word. For "-m a b -f img", the two words after -m are skipped and
  // "img" is found as -f's value.
  switch (letter) {
    case 'm':
    case 'w':
    case 'o': return 2;
    case 'v':
    case 'r':
    case 'U':
    case 'G':
    case 'h': return 0;
    default: return 1;
  }
}

}  // namespace

std::vector<std::string> sent_files(const std::vector<std::string> &args, const std::string &tidewrite) {
  std::string image;
  bool uart_boot = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &w = args[i];
    // Long options and plain words are stepped over without consuming any value.
    if (w.size() < 2 || w[0] != '-' || w.rfind("--", 0) == 0) continue;
    const int n = arity(w[1]);
    // Each -f overwrites image, so the last one wins.
    if (w[1] == 'f' && i + 1 < args.size()) image = args[i + 1];
    if (w[1] == 'U') uart_boot = true;
    i += static_cast<size_t>(n);
  }
  std::vector<std::string> files;
  if (!image.empty()) files.push_back(image);
  if (uart_boot) {
    const fs::path dir = fs::path(tidewrite).parent_path();
    // For each loader, the first of the three places that holds a regular file is taken; a loader
    // found in none of them is simply not listed.
    for (const char *name : {"flash_loader_nor.bin", "flash_loader_nand.bin"}) {
      for (const fs::path &p : {fs::path(name), dir / name, dir.parent_path() / "share/tidewrite" / name}) {
        std::error_code ec;
        if (fs::is_regular_file(p, ec)) {
          files.push_back(p.string());
          break;
        }
      }
    }
  }
  return files;
}

std::string files_text(const std::vector<FileDigest> &digests) {
  std::string s;
  for (const auto &d : digests)
    s += (d.sha256.empty() ? "(" + d.error + ")" : d.sha256) + "  " + d.path + "\n";
  return s;
}

std::string sha256_file(const std::string &path, std::string &error) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    error = std::strerror(errno);
    return {};
  }
  sha256_state md{};
  sha256_init(&md);
  // Reads in 64 KiB chunks; any read or hash error returns "" with error set.
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      return {};
    }
    if (n == 0) break;
    if (sha256_process(&md, buf.data(), static_cast<uint64_t>(n)) != 0) {
      error = "SHA-256 failed";
      return {};
    }
  }
  uint8_t digest[32];
  if (sha256_done(&md, digest) != 0) {
    error = "SHA-256 failed";
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Two hex characters per byte, high nibble first, giving 64 characters.
  for (uint8_t b : digest) hex += {kHex[b >> 4], kHex[b & 15]};
  return hex;
}

std::vector<FileDigest> DigestCache::digests(const std::vector<std::string> &paths) {
  std::vector<FileDigest> out;
  for (const auto &p : paths) {
    FileDigest d;
    d.path = p;
    struct stat st{};
    // A path that cannot be stat'ed is dropped from the cache, so it is hashed afresh once it is
    // back.
    if (::stat(p.c_str(), &st) != 0) {
      d.error = std::strerror(errno);
      seen_.erase(p);
      out.push_back(std::move(d));
      continue;
    }
    Seen now{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
             static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, {}};
    auto it = seen_.find(p);
    // All four stat values must match before the stored hash is reused; any difference, a new
    // inode included, forces a new hash.
    if (it != seen_.end() && it->second.dev == now.dev && it->second.ino == now.ino &&
        it->second.size == now.size && it->second.mtime_ns == now.mtime_ns) {
      d.sha256 = it->second.sha256;
    } else {
      d.sha256 = sha256_file(p, d.error);
      now.sha256 = d.sha256;
      // A failed hash is not cached, so the next call tries again.
      if (d.sha256.empty()) seen_.erase(p);
      else seen_[p] = now;
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace station
