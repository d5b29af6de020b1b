#include "tidewrite/unused_options.h"

#include <cstdio>
#include <string_view>

#include "tidewrite/options.h"

namespace {

struct Operation {
  const char *name;
  std::string_view unused;  // option letters it leaves aside
};

// What each kind of run reads; -l is stored only, by every run.
Operation running_operation(bool nor_after_probe) {
  const cmd_option_t &o = g_cmd_option;
  if (generate_nand_flash_image != 0) return {"the offline NAND image (-G)", "enUrvowtmsxdTil"};
  // The rest was told when the NAND run began.
  if (nor_after_probe) return {"the NOR operation that runs instead (the board has NOR flash)", "owt"};
  if (lira_nand != 0) return {"a NAND run (-n lira)", "emsxviTl"};
  if (o.erase_mode >= 0) {
    // The loader upload before an erase handshakes at the -b rate.
    return {o.erase_mode == 0 ? "a chip erase" : "a sector erase", uart_boot != 0 ? "fvmsxowtl" : "fbvmsxowtl"};
  }
  if (o.is_verify_only != 0) return {"a verification (-v only)", "xowtTl"};
  return {"a NOR download", "owtTl"};
}

}  // namespace

std::string unused_options_line(bool nor_after_probe) {
  const Operation op = running_operation(nor_after_probe);
  std::string names;
  int count = 0;
  bool nand_only = false;
  for (const char letter : op.unused) {
    if (!option_given(letter)) continue;
    if (!names.empty()) names += ", ";
    names += '-';
    names += letter;
    ++count;
    nand_only = nand_only || letter == 'o' || letter == 'w' || letter == 't';
  }
  if (count == 0) return {};
  std::string line = names + (count == 1 ? " is" : " are") + " not used by " + op.name + " and " +
                     (count == 1 ? "is" : "are") + " ignored";
  if (nand_only && generate_nand_flash_image == 0 && (lira_nand == 0 || nor_after_probe)) {
    line += " (-o, -w and -t work with -n lira on NAND flash)";
  }
  return line;
}

void tell_unused_options(bool nor_after_probe) {
  const std::string line = unused_options_line(nor_after_probe);
  if (!line.empty()) std::fprintf(stderr, "%s\n", line.c_str());
}
