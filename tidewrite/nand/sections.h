// The section rules shared by the normal write, the partial write and the
// offline image: which sections of a firmware file are written, and how long.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class nand_section_kind {
  certificate_1,
  certificate_2,
  isp_iq,
  boot_1,
  boot_2,
  firmware_1,
  firmware_2,
  nn,
  other,
};

// What the rules decided about one section.
enum class nand_verdict {
  accepted,       // length bytes from str_address are written
  skipped,        // passed over (beyond the file, erased, unsigned, ...)
  wrong_type_id,  // rejected: the entry's type id is not its kind's
  too_long,       // rejected: the image is longer than its partition
};

struct nand_section_t {
  nand_section_kind kind;
  int entry_offset;    // where the partition entry lies in the file
  uint8_t type_id[2];  // as read from the entry
  int str_address;     // section start in the file
  int length;          // bytes to write
  bool skipped;        // the rules pass over this section (or rejected it)
  nand_verdict verdict = nand_verdict::skipped;
  bool entry_in_file = false;  // false: the file ends before the entry, nothing was read
  int64_t image_len = 0;     // too_long: the image length the header gives
  int64_t reserved_len = 0;  // too_long: the partition length of the entry
};

inline bool nand_rejected(const nand_section_t &s) {
  return s.verdict == nand_verdict::wrong_type_id || s.verdict == nand_verdict::too_long;
}

// Writes "certificate_1 str_address = 0x%x, fw_w_len = %d\n\r" and its kin.
void nand_print_section_write(const nand_section_t &s);

// Applies the rules to one section and prints nothing: 0 when accepted or
// skipped (see skipped), -1 when rejected (see verdict). check_type_id off:
// the caller checks the type id its own way.
int nand_section_rule(const uint8_t *fw, int fw_len, nand_section_kind kind, int entry_offset,
                      bool check_type_id, nand_section_t &out);
// The lines the rules print for a section: the "type_id = ..." line (with
// with_type_id, for an entry the file holds), then for a rejection its
// type-id message or its two size lines.
void nand_print_verdict(const nand_section_t &s, bool with_type_id);

// Every present section in write order: 0 with the plan, or -1 at the first
// rejection, which is then the plan's last section. Prints nothing.
int nand_plan_sections(const uint8_t *fw, int fw_len, std::vector<nand_section_t> &plan);
// The lines of a rejected plan: the type-id line of each section up to the
// rejected one, then its message.
void nand_print_plan_verdicts(const std::vector<nand_section_t> &plan);

// Whether the plan holds no byte to write (every entry absent, not present,
// passed over by the rules, or of length 0).
bool nand_plan_is_empty(const std::vector<nand_section_t> &plan);

// Whether the plan fits an emptied partition table (16 records of 48 blocks)
// and the blocks from 24 to the end of the device, counting no block passed
// over. Empty when it does; else why not, for a line on standard error.
std::string nand_plan_misfit(const std::vector<nand_section_t> &plan);

// A firmware file with nothing to write: "no firmware section to write\n\r"
// on standard output, and on standard error "<flow>: <file> (<n> bytes)
// <why>; <outcome>" (outcome: what was left alone).
void nand_report_nothing_to_write(const char *flow, const char *fw_name, int fw_len, const char *why,
                                  const char *outcome);
// The why of a firmware whose plan is empty.
inline constexpr const char *nand_no_section_why =
    "holds no section to write: no partition entry is marked present, or the section rules pass over "
    "every one that is (beyond the end of the file, erased, no \"QMZ\" signature, length 0)";
