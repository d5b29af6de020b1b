// The operator's names for the sockets: "--slots FILE" holds lines
// "NAME PATTERN", PATTERN a port's name in the watched folder or a glob.
#pragma once

#include <string>
#include <vector>

namespace station {

struct SlotRule {
  std::string name;
  std::string pattern;
};

// Blank lines and lines starting with '#' are skipped. Returns an empty
// string, or the first fault with its line number.
std::string parse_slots(const std::string &text, std::vector<SlotRule> &rules);

// The name of the first rule whose pattern matches entry; else entry itself.
std::string slot_name(const std::vector<SlotRule> &rules, const std::string &entry);

// A name that can stand in a file name: '/' and control bytes become '_'.
std::string file_safe(const std::string &name);

}  // namespace station
