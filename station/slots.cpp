/*
 * Turns the text of a slots file into name/pattern rules, maps an entry of the watched folder to
 * its slot name, and makes names fit to stand in file names. parse_slots appends rules in file
 * order, and slot_name scans them in that order, so the first matching rule wins.
 */
#include "station/slots.h"

#include <fnmatch.h>

#include <set>
#include <sstream>

namespace station {

std::string parse_slots(const std::string &text, std::vector<SlotRule> &rules) {
  std::istringstream in(text);
  std::string line;
  std::set<std::string> names;
  // Numbers count every line, skipped ones included, so a message points at the file's own line.
  for (int number = 1; std::getline(in, line); ++number) {
    // Drops the '\r' of a CRLF line, which would otherwise end up in the pattern.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    SlotRule rule;
    std::string extra;
    if (!(words >> rule.name) || rule.name[0] == '#') continue;
    const std::string where = "line " + std::to_string(number) + ": ";
    if (!(words >> rule.pattern)) return where + "slot " + rule.name + " has no port pattern";
    if (words >> extra) return where + "more than \"NAME PATTERN\"";
    if (rule.pattern.find('/') != std::string::npos)
      return where + "the pattern is a name in the watched folder, without '/'";
    // Names must be unique; the same pattern under two names passes, and only the first of them
    // can ever match.
    if (!names.insert(rule.name).second) return where + "slot " + rule.name + " named twice";
    rules.push_back(std::move(rule));
  }
  return {};
}

std::string slot_name(const std::vector<SlotRule> &rules, const std::string &entry) {
  for (const auto &r : rules)
    if (::fnmatch(r.pattern.c_str(), entry.c_str(), FNM_PERIOD) == 0) return r.name;
  return entry;
}

std::string file_safe(const std::string &name) {
  std::string s = name.empty() ? std::string("port") : name;
  for (char &c : s)
    if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  // "." and ".." would name directories, not files. Example: "a/b\n" becomes "a_b_" and "" becomes
  // "port".
  if (s == "." || s == "..") s = "port";
  return s;
}

}  // namespace station
