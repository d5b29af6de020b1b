#include "tidewrite/nand/offline_image.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tidewrite/failure_reason.h"
#include "tidewrite/files.h"
#include "tidewrite/nand/control_info.h"
#include "tidewrite/nand/image_file.h"
#include "tidewrite/nand/image_writer.h"
#include "tidewrite/nand/nand_layout.h"
#include "tidewrite/nand/sections.h"
#include "tidewrite/options.h"
#include "tidewrite/output_file.h"
#include "tidewrite/stop_signal.h"

std::span<uint8_t> fw_g_buf;

namespace {

// The recovery image goes from block 1 upwards; from block 16 on it would
// land on the partition table it is about to be listed in.
constexpr int boot_recover_first_block = 1;
constexpr int boot_recover_max_blocks = partition_block_first - boot_recover_first_block;
constexpr int64_t boot_recover_max_len = int64_t{boot_recover_max_blocks} * page_per_block_nmb * page_size;

std::span<uint8_t> raw_blocks(std::span<uint8_t> image, int first, int count) {
  return image.subspan(static_cast<size_t>(first) * block_raw_size, static_cast<size_t>(count) * block_raw_size);
}

// A stop signal ends the generation between its steps.
nand_status stop_check() { return stop_signal_caught() != 0 ? nand_status::stopped : nand_status::ok; }

void report_write_failure(const std::string &why) {
  if (stop_signal_caught() != 0) return;  // the main flow says why
  printf("generate image: writing %s failed (%s), no image written\n\r", generated_image_file_name, why.c_str());
  note_failure("%s: %s", generated_image_file_name, why.c_str());  // printed as the run's cause
}

// The file holds whole images only: an image appended after a stray tail
// (a run killed half way) would shift every later image off its place.
nand_status check_whole_images(off_t old_size, std::string &why) {
  const int64_t images = old_size / device_raw_size;
  const int64_t tail = old_size % device_raw_size;
  if (tail != 0) {
    why = "holds " + std::to_string(old_size) + " bytes: " + std::to_string(images) +
          " whole image(s) and a stray tail of " + std::to_string(tail) + " bytes from offset " +
          std::to_string(old_size - tail) + " (a run cut short?); move the file away, or cut it to " +
          std::to_string(old_size - tail) + " bytes, and run again";
    return nand_status::output_failed;
  }
  if (images > 0) {
    fflush(stdout);
    fprintf(stderr, "tidewrite: %s holds %lld image(s) already; this one is appended as image %lld\n",
            generated_image_file_name, static_cast<long long>(images), static_cast<long long>(images + 1));
  }
  return nand_status::ok;
}

// The output file opened, the image's region mapped and laid down erased.
nand_status prepare_output(image_file &out) {
  std::string why;
  nand_status s = out.open(generated_image_file_name, why);
  if (s == nand_status::ok) s = check_whole_images(out.old_size(), why);
  if (s == nand_status::ok) {
    if (out.map(device_raw_size, why) != nand_status::ok) {
      printf("generate image: cannot allocate %lld bytes for the image (%s), no image written\n\r",
             static_cast<long long>(device_raw_size), why.c_str());
      return nand_status::output_failed;
    }
    s = out.lay_down(why);
  }
  if (s != nand_status::ok) report_write_failure(why);
  return s;
}

// Pages 0 and 1 of blocks 0 and 1: the control information with its whole
// spare area.
nand_status copy_control_info(std::span<uint8_t> image, const std::vector<uint8_t> &info) {
  const auto crc = static_cast<uint16_t>(crc16(info.data(), page_size));
  printf("crc = 0x%lx \n\r", static_cast<unsigned long>(crc));
  for (int b = 0; b < 2; ++b) {
    uint8_t *block = raw_blocks(image, b, 1).data();
    for (int p = 0; p < 2; ++p) nand_control_info_page(info.data(), p, crc, block + p * page_raw_size);
  }
  printf("flash_control_info done for copy \n\r");
  return nand_status::ok;
}

// The firmware's sections from block 24 on.
nand_status copy_firmware(std::span<uint8_t> image, const char *fw_name,
                          std::optional<std::vector<uint8_t>> &preloaded) {
  g_cmd_option.fw_file = fw_name;
  std::optional<std::vector<uint8_t>> fw = std::move(preloaded);
  if (fw) {
    print_firmware_length(fw_name, fw->size());
  } else {
    fw = load_firmware(fw_name);
  }
  if (!fw) return nand_status::input_unusable;
  block_w_nmb = block_w_start;
  if (const nand_status s = stop_check(); s != nand_status::ok) return s;
  return nand_image_copy_sections(image, fw->data(), static_cast<int>(fw->size()));
}

// The recovery boot image from block 1 on, listed alone in a fresh table:
// the table of the sections goes.
nand_status copy_boot_recover(std::span<uint8_t> image) {
  g_cmd_option.fw_file = boot_recover_file_name;
  const std::optional<std::vector<uint8_t>> recover = read_data_file(boot_recover_file_name);
  if (!recover) return nand_status::input_unusable;
  if (static_cast<int64_t>(recover->size()) > boot_recover_max_len) {
    printf("%s is %zu bytes, more than %lld (%d blocks) would overwrite the partition table, no image written\n\r",
           boot_recover_file_name, recover->size(), static_cast<long long>(boot_recover_max_len),
           boot_recover_max_blocks);
    return nand_status::input_unusable;
  }
  const std::span<uint8_t> table_area = raw_blocks(image, partition_block_first, partition_block_count);
  std::memset(table_area.data(), 0xFF, table_area.size());
  const uint8_t type_id[2] = {type_id_boot_1[0], type_id_boot_1[1]};
  printf("type_id = 0x%x 0x%x\n\r", type_id[1], type_id[0]);
  const int recover_len = static_cast<int>(recover->size());
  printf("boot_1 str_address = 0x%x, fw_w_imglen = %d\n\r", 0, recover_len);
  block_w_nmb = boot_recover_first_block;
  const nand_status s = nand_image_copy_block(image, recover->data(), recover_len, type_id);
  if (s != nand_status::ok) printf("generate image: %s not placed whole, no image written\n\r", boot_recover_file_name);
  return s;
}

// On the storage before the success line is printed.
nand_status finish(image_file &out) {
  g_cmd_option.log_file = generated_image_file_name;
  std::string why;
  if (out.commit(why) != nand_status::ok) {
    report_write_failure(why);
    return nand_status::output_failed;
  }
  // The image stays only when no stop came before this point; one that
  // comes later no longer changes the outcome.
  return stop_signals_hold() != 0 ? nand_status::stopped : nand_status::ok;
}

// fw_g_buf names the image for as long as it is being built.
class image_in_build {
 public:
  explicit image_in_build(std::span<uint8_t> image) { fw_g_buf = image; }
  ~image_in_build() { fw_g_buf = {}; }
  image_in_build(const image_in_build &) = delete;
  image_in_build &operator=(const image_in_build &) = delete;
};

nand_status generate_image(image_file &out, const char *fw_name, std::optional<std::vector<uint8_t>> &firmware) {
  // Read before the output is laid down: a missing data file then costs no
  // 132 MiB written and taken back. Its lines come first either way.
  const std::optional<std::vector<uint8_t>> info = nand_load_control_info();
  if (!info) return nand_status::input_unusable;
  nand_status s = prepare_output(out);
  if (s != nand_status::ok) return s;
  const image_in_build building(out.image());
  if (s = stop_check(); s == nand_status::ok) s = copy_control_info(fw_g_buf, *info);
  if (s == nand_status::ok) s = copy_firmware(fw_g_buf, fw_name, firmware);
  if (s == nand_status::ok) s = copy_boot_recover(fw_g_buf);
  if (s == nand_status::ok) s = stop_check();
  if (s == nand_status::ok) s = finish(out);
  return s;
}

}  // namespace

// Every present section, in the order and by the rules of the normal write,
// built from the firmware buffer itself (no per-section copy). The rules are
// checked for all sections first, so that a rejected section costs no work.
nand_status nand_image_copy_sections(std::span<uint8_t> image, const uint8_t *fw, int fw_len) {
  std::vector<nand_section_t> plan;
  if (nand_plan_sections(fw, fw_len, plan) < 0) {
    nand_print_plan_verdicts(plan);
    return nand_status::input_unusable;
  }
  // An image that holds only the recovery boot image would program boards
  // without their firmware.
  if (nand_plan_is_empty(plan)) {
    nand_report_nothing_to_write("generate image", g_cmd_option.fw_file, fw_len, nand_no_section_why,
                                 "no image written");
    return nand_status::input_unusable;
  }
  for (const nand_section_t &s : plan) {
    printf("type_id = 0x%x 0x%x\n\r", s.type_id[1], s.type_id[0]);
    if (s.skipped) continue;
    nand_print_section_write(s);
    const nand_status placed = nand_image_copy_block(image, fw + s.str_address, s.length, s.type_id);
    if (placed == nand_status::cursor_past_end) {
      printf("generate image: the sections run past block %d, no image written\n\r", block_nmb - 1);
      return placed;
    }
    if (placed != nand_status::ok) {
      // The writer stops an image whose record finds no room, so the image
      // would lack the rest of that section; the board's own write refuses
      // such a firmware the same way.
      printf("generate image: section at 0x%x not placed whole, no image written\n\r",
             static_cast<unsigned>(s.str_address));
      return placed;
    }
  }
  return nand_status::ok;
}

namespace {

int generate(std::optional<std::vector<uint8_t>> firmware) {
  block_w_nmb = block_w_start;
  const char *fw_name = g_cmd_option.fw_file;
  printf("Lira nand flash generate image\n\r");
  // Refused before anything is built for a file that could never take the
  // image (a FIFO would block the run for good, a device would swallow it).
  if (const std::string why = output_file_refusal(generated_image_file_name); !why.empty()) {
    note_failure("tidewrite: %s: %s; no image written", generated_image_file_name, why.c_str());
    return -1;
  }
  image_file out;
  const nand_status s = generate_image(out, fw_name, firmware);
  if (s == nand_status::ok) out.keep();
  return nand_flow_result(s);
}

}  // namespace

int nand_flash_generate_image(std::vector<uint8_t> firmware) { return generate(std::optional(std::move(firmware))); }

int nand_flash_generate_image() { return generate(std::nullopt); }
