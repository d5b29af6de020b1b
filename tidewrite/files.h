// Whole files in and out: the firmware file, the data files that ship with
// the programmer (the flash loaders, the control information, the recovery
// boot image) and the files a run appends its results to.
//
// Data files are looked for in the current directory first, then in the
// directory of the running program (its real path, links resolved), then in
// ../share/tidewrite/ from there, where a package puts them
// (/usr/share/tidewrite/ for /usr/bin/tidewrite).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The whole file, its length stored through fw_len; nullopt on failure (an
// empty file gives an empty buffer). Prints the open-fail message.
std::optional<std::vector<uint8_t>> read_fw_file(const char *filename, int *fw_len);
// Appends fw_len bytes to the file, creating it. Silent; 0 when every byte
// reached the file, -1 otherwise, so callers that must not lose data can tell.
int write_fw_file(const char *filename, const uint8_t *buffer, int fw_len);

// The firmware file of an operation: read_fw_file, and on failure
// "read %s return NULL fw_buf, goto exit !!!\n\r"; on success
// "%s length = %d \n\r" unless the caller prints it later itself
// (print_firmware_length).
std::optional<std::vector<uint8_t>> load_firmware(const char *name, bool print_length = true);
void print_firmware_length(const char *name, size_t length);

// Path of a data file that ships beside the running program (from
// /proc/self/exe, cut after its last '/'); nullopt when the link cannot be
// read or the path with its terminating NUL would not fit in limit bytes.
std::optional<std::string> path_beside_program(const char *name, size_t limit);

// NAME in ../share/tidewrite/ relative to the program's directory, the
// directory's parent taken from the real path (no ".." left in the result);
// nullopt when the program's path cannot be read or the result with its
// terminating NUL would not fit in limit bytes.
std::optional<std::string> path_in_share(const char *name, size_t limit);

// The shipped copy of a data file, for when the current directory has none:
// the path beside the program when that file exists, else the one in the
// share directory when that exists, else the path beside the program (so a
// failed read names the place it always named). nullopt when the path beside
// the program cannot be made (see path_beside_program).
std::optional<std::string> shipped_data_file(const char *name, size_t limit);

// The first of the three places that holds NAME (existence only; reading it
// is the caller's), or nullopt when none does.
std::optional<std::string> find_data_file(const char *name, size_t limit);

// For a reason line: "the current directory, DIR/ or SHARE/" naming the
// places that were searched, as far as they can be named.
std::string data_file_places(size_t limit);

// The program-directory path buffer of the data-file reads.
inline constexpr size_t data_path_limit = 1024;

// A data file read whole: the name in the current directory, else
// ("read %s return NULL fw_buf, use default !!!\n\r") the shipped copy
// ("exe path %s\n\r"), else "read %s return NULL fw_buf, goto exit !!!\n\r"
// with that path and nullopt.
std::optional<std::vector<uint8_t>> read_data_file(const char *name);
