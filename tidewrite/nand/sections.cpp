/*
 * Decides, section by section, what a firmware file holds to write: nand_section_rule reads one
 * partition entry's type id, start and reserved length, applies the rules of its kind and records
 * the result in a nand_section_t without printing. desc_of supplies each kind's labels, messages
 * and expected type id, which the print functions use later to turn a stored verdict into the
 * lines the flows show. nand_plan_sections runs the rule over the fixed write order and stops at
 * the first rejection. nand_plan_is_empty and nand_plan_misfit then judge that plan before
 * anything reaches the device.
 */
#include "tidewrite/nand/sections.h"

#include <algorithm>
#include <cstdio>

#include "tidewrite/nand/nand_layout.h"

namespace {

// The per-kind texts and the expected type id that the rule and the print functions look up.
struct section_desc {
  const char *write_label;   // "<label> str_address = 0x%x, <field> = %d"
  const char *length_field;  // fw_w_len or fw_w_imglen
  const uint8_t *type_id;    // null: any type id
  const char *type_message;
  const char *size_label;  // prefix of the size message; null: no image header
  const char *size_message;
};

// The table is indexed by the enum's value, so its rows must stay in the enum's order; a new kind
// needs a row at the same position.
const section_desc &desc_of(nand_section_kind kind) {
  static constexpr const char *image_too_big = "fw_w_imglen > partition table image size define!!!\n\r";
  static const section_desc table[] = {
      {"certificate_1", "fw_w_len", type_id_certificate_1, "type_id is not certificate_1\n\r", nullptr,
       nullptr},
      {"certificate_2", "fw_w_len", type_id_certificate_2, "type_id is not certificate_2\n\r", nullptr,
       nullptr},
      {"ISP IQ Data", "fw_w_len", type_id_isp_iq, "type_id is not ISP IQ Data\n\r", nullptr, nullptr},
      {"boot_1", "fw_w_imglen", type_id_boot_1, "type_id is not boot_1\n\r", "boot_1", image_too_big},
      {"boot_2", "fw_w_imglen", type_id_boot_2, "type_id is not boot_2\n\r", "boot_2", image_too_big},
      {"firmware_1", "fw_w_imglen", type_id_firmware_1, "type_id is not firmware_1\n\r", "FW_1",
       image_too_big},
      {"firmware_2", "fw_w_imglen", type_id_firmware_2, "type_id is not firmware_2\n\r", "FW_2",
       image_too_big},
      {"NN", "fw_w_imglen", type_id_nn, "type_id is not NN\n\r", "NN",
       "fw_w_imglen > partition table NN size define!!!\n\r"},
      {"Other FW", "fw_w_len", nullptr, nullptr, nullptr, nullptr},
  };
  return table[static_cast<int>(kind)];
}

// True when any of slots 1 to image_slot_count (slot 0 is not looked at) begins with the bytes 1,
// 1.
bool slot_flag_set(const uint8_t *section) {
  for (int k = 1; k <= image_slot_count; ++k) {
    const uint8_t *slot = section + k * image_slot_stride;
    if (slot[0] == 1 && slot[1] == 1) return true;
  }
  return false;
}

}  // namespace

void nand_print_section_write(const nand_section_t &s) {
  const section_desc &d = desc_of(s.kind);
  printf("%s str_address = 0x%x, %s = %d\n\r", d.write_label, static_cast<unsigned>(s.str_address),
         d.length_field, s.length);
}

int nand_section_rule(const uint8_t *fw, int fw_len, nand_section_kind kind, int entry_offset,
                      bool check_type_id, nand_section_t &out) {
  const section_desc &d = desc_of(kind);
  // Starting skipped, with length 0 and verdict skipped, makes every early return 0 below a
  // skipped section without further work.
  out = nand_section_t{kind, entry_offset, {0xFF, 0xFF}, 0, 0, true};
  // An entry that the file does not hold describes nothing.
  if (entry_offset < 0 || int64_t{entry_offset} + int64_t{sizeof(fw_part_entry_t)} > fw_len) return 0;
  const uint8_t *entry = fw + entry_offset;
  out.entry_in_file = true;
  out.type_id[0] = entry[offsetof(fw_part_entry_t, type_id)];
  out.type_id[1] = entry[offsetof(fw_part_entry_t, type_id) + 1];
  const bool certificate =
      kind == nand_section_kind::certificate_1 || kind == nand_section_kind::certificate_2;
  // Signed 32-bit fields, compared in 64 bits so that no sum can overflow.
  const int64_t S = static_cast<int32_t>(rd_le32(entry + offsetof(fw_part_entry_t, str_address)));
  const uint8_t *len_field = entry + offsetof(fw_part_entry_t, fw_w_len);
  // Certificates keep a 16-bit length; the others read signed 32 bits, so a field with its top bit
  // set becomes a negative length.
  const int64_t E = certificate ? int64_t{rd_le16(len_field)} : int64_t{static_cast<int32_t>(rd_le32(len_field))};
  const int64_t F = fw_len;
  out.str_address = static_cast<int>(S);

  // The type id is checked before any size rule, so a wrong id rejects even a section that would
  // otherwise be skipped.
  if (check_type_id && d.type_id && (out.type_id[0] != d.type_id[0] || out.type_id[1] != d.type_id[1])) {
    out.verdict = nand_verdict::wrong_type_id;
    return -1;
  }

  int64_t length = 0;
  const bool inside = S >= 0 && S < F;
  switch (kind) {
    case nand_section_kind::certificate_1:
    case nand_section_kind::certificate_2:
      // A certificate must fit whole in the file; it is never clipped.
      if (S + E > F || !inside || fw[S] == 0xFF) return 0;
      length = E;
      break;
    case nand_section_kind::isp_iq:
    case nand_section_kind::other:
      if (!inside) return 0;
      // Clipped to the file: with S = 100, E = 500 and F = 300, the length is 200.
      length = std::min(E, F - S);
      if (fw[S] == 0xFF) return 0;
      break;
    case nand_section_kind::boot_1:
    case nand_section_kind::boot_2:
    case nand_section_kind::firmware_1:
    case nand_section_kind::firmware_2:
    case nand_section_kind::nn: {
      const bool boot = kind == nand_section_kind::boot_1 || kind == nand_section_kind::boot_2;
      const bool nn = kind == nand_section_kind::nn;
      if (!boot && S >= F) return 0;
      // A header cut off by the end of the file is skipped like a section
      // beyond the file: nothing past the file is ever read.
      if (S < 0 || S + image_body_len_offset + 4 > F) return 0;
      const uint8_t *section = fw + S;
      length = int64_t{rd_le32(section + image_body_len_offset)} + image_len_extra;
      // With a slot flag set, the header's length is replaced by the reserved one (clipped to the
      // file for non-boot kinds), so the too_long test below cannot trip.
      if (!nn && slot_flag_set(section)) length = boot ? E : std::min(E, F - S);
      if (length > E) {
        // image_len and reserved_len are kept only for nand_print_verdict's two size lines.
        out.verdict = nand_verdict::too_long;
        out.image_len = length;
        out.reserved_len = E;
        return -1;
      }
      if (S + length > F) return 0;
      // The NN model needs only a first byte other than 0xFF; the other images need the three
      // signature bytes.
      if (nn ? section[0] == 0xFF
             : (section[0] != image_signature[0] || section[1] != image_signature[1] ||
                section[2] != image_signature[2])) {
        return 0;
      }
      break;
    }
  }
  // Only isp_iq and other can get here with a negative length, through a negative E.
  if (length < 0) return 0;  // a negative reserved length names no bytes
  out.length = static_cast<int>(length);
  out.skipped = false;
  out.verdict = nand_verdict::accepted;
  return 0;
}

// A line is printed only where the kind's row has the text, so a rejection without a message
// prints nothing beyond the type-id line.
void nand_print_verdict(const nand_section_t &s, bool with_type_id) {
  const section_desc &d = desc_of(s.kind);
  if (with_type_id && s.entry_in_file) printf("type_id = 0x%x 0x%x\n\r", s.type_id[1], s.type_id[0]);
  if (s.verdict == nand_verdict::wrong_type_id && d.type_message != nullptr) printf("%s", d.type_message);
  if (s.verdict == nand_verdict::too_long && d.size_label != nullptr) {
    printf("%s fw_w_imglen = %lld, fw_w_len = %lld\n\r", d.size_label, static_cast<long long>(s.image_len),
           static_cast<long long>(s.reserved_len));
    printf("%s", d.size_message);
  }
}

void nand_print_plan_verdicts(const std::vector<nand_section_t> &plan) {
  for (const nand_section_t &s : plan) nand_print_verdict(s, true);
}

int nand_plan_sections(const uint8_t *fw, int fw_len, std::vector<nand_section_t> &plan) {
  struct step {
    nand_section_kind kind;
    int entry;
  };
  static const step order[] = {
      {nand_section_kind::certificate_1, entry_certificate_1},
      {nand_section_kind::certificate_2, entry_certificate_2},
      {nand_section_kind::isp_iq, entry_isp_iq},
      {nand_section_kind::boot_1, entry_boot_1},
      {nand_section_kind::boot_2, entry_boot_2},
      {nand_section_kind::firmware_1, entry_firmware_1},
      {nand_section_kind::firmware_2, entry_firmware_2},
      {nand_section_kind::nn, entry_nn},
  };
  plan.clear();
  auto consider = [&](nand_section_kind kind, int entry) {
    // An entry cut by the end of the file, or not marked present, is left out of the plan
    // entirely, unlike a skipped section, which is kept.
    if (int64_t{entry} + int64_t{sizeof(fw_part_entry_t)} > fw_len) return 0;
    if (fw[entry + offsetof(fw_part_entry_t, present)] != 1) return 0;
    nand_section_t s;
    const int r = nand_section_rule(fw, fw_len, kind, entry, true, s);
    // Pushed before its result is checked, so a rejected section ends the plan and the print
    // functions can show it.
    plan.push_back(s);
    return r;
  };
  for (const step &st : order) {
    if (consider(st.kind, st.entry) < 0) return -1;
  }
  for (int k = 0; k < entry_other_count; ++k) {
    if (consider(nand_section_kind::other, entry_other_first + k * entry_other_stride) < 0) return -1;
  }
  return 0;
}

bool nand_plan_is_empty(const std::vector<nand_section_t> &plan) {
  // A plan with no sections counts as empty, since all_of holds on an empty range.
  return std::all_of(plan.begin(), plan.end(), [](const nand_section_t &s) { return s.skipped || s.length == 0; });
}

std::string nand_plan_misfit(const std::vector<nand_section_t> &plan) {
  int64_t records = 0;
  int64_t blocks = 0;
  for (const nand_section_t &s : plan) {
    if (s.skipped || s.length <= 0) continue;
    // Both divisions round up: a 1-byte section still takes one page and one block.
    const int64_t pages = (int64_t{s.length} + page_size - 1) / page_size;
    const int64_t b = (pages + page_per_block_nmb - 1) / page_per_block_nmb;
    blocks += b;
    // Records are rounded up per section, so a section one block past a record's capacity takes a
    // whole second record.
    records += (b + partition_blocks_per_record - 1) / partition_blocks_per_record;
  }
  if (records > partition_records_per_page) {
    return "needs " + std::to_string(records) + " partition records (one per " +
           std::to_string(partition_blocks_per_record) + " blocks of each section), the partition table holds " +
           std::to_string(partition_records_per_page);
  }
  // Only the blocks from block_w_start up to block_nmb are counted as available.
  if (blocks > block_nmb - block_w_start) {
    return "needs " + std::to_string(blocks) + " blocks, the device has " + std::to_string(block_nmb - block_w_start) +
           " from block " + std::to_string(block_w_start) + " on";
  }
  return {};
}

void nand_report_nothing_to_write(const char *flow, const char *fw_name, int fw_len, const char *why,
                                  const char *outcome) {
  printf("no firmware section to write\n\r");
  // Flushing first keeps the standard-output line ahead of the standard-error line when both reach
  // the same terminal.
  fflush(stdout);
  fprintf(stderr, "%s: %s (%d bytes) %s; %s\n", flow, fw_name != nullptr ? fw_name : "(null)", fw_len, why,
          outcome);
}
