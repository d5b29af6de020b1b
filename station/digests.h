// The files a run sends, and their SHA-256, for the records.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace station {

struct FileDigest {
  std::string path;
  std::string sha256;  // lower-case hex; empty when the file could not be read
  std::string error;
};

// The files tidewrite will send for these arguments: the -f file, and with
// -U the flash loaders it may choose, where tidewrite looks for them (the
// current folder, beside the program, its share folder). Relative paths are
// as the runs see them: from the current folder.
std::vector<std::string> sent_files(const std::vector<std::string> &tidewrite_args, const std::string &tidewrite);

// "<sha256>  <path>" per file, one a line, as sha256sum writes them.
std::string files_text(const std::vector<FileDigest> &digests);

// Hashes a file again only when its size, time or inode changed, so that an
// image swapped mid-shift is recorded right and an unchanged one costs a stat.
class DigestCache {
 public:
  std::vector<FileDigest> digests(const std::vector<std::string> &paths);

 private:
  struct Seen {
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtime_ns = 0;
    std::string sha256;
  };
  std::map<std::string, Seen> seen_;
};

std::string sha256_file(const std::string &path, std::string &error);

}  // namespace station
