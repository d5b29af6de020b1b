// The five NAND commands of the flash loader, and the composite procedures
// every NAND flow repeats (read-back check, bad-block marking, table copies).
#pragma once

#include <cstdint>
#include <set>

#include "tidewrite/nand/nand_status.h"
#include "tidewrite/serial_port.h"

int nand_get_flash_chipID(UARTHDL hdl, uint8_t *data);            // bytes read (up to 3)
int nand_read_page(UARTHDL hdl, uint8_t *data, int page_address);  // bytes collected (2052 when whole)
int nand_write_page(UARTHDL hdl, const uint8_t *data, int page_address);    // 0 or -1
int nand_write_block(UARTHDL hdl, const uint8_t *data, int block_address);  // 0 or -1
int nand_erase_block(UARTHDL hdl, int block_address);                       // 0 or -1

// Reads the page back into data_r (2112 bytes) and compares 2052 bytes: ok,
// differs, or link_lost when the read came back short.
nand_status nand_verify_page(UARTHDL hdl, const uint8_t *written, int page_address, uint8_t *data_r);
// Pages 0..63 of a block buffer against the device, stopping at the first
// difference (its read-back is left in data_r).
nand_status nand_verify_block(UARTHDL hdl, const uint8_t *block, int block_address, uint8_t *data_r);

// A transfer or an erase the board did not take (a cancel, no acknowledged
// end, no answer to an erase) says nothing about the flash: it is
// sent again, and refusals that come nand_refusals_max times in a row, or
// whose next one would, at their pace so far, end past nand_refusal_budget_ms
// from the first, end the run as a lost link with the cause recorded. Only the board's own verdict (a read-back that differs
// after an accepted transfer, an erase answered "ER") passes over or marks a
// block.
inline constexpr int nand_refusals_max = 3;
inline constexpr int nand_refusal_budget_ms = 30000;
// The page or block written and accepted: ok, or link_lost.
nand_status nand_put_page(UARTHDL hdl, const uint8_t *data, int page_address);
nand_status nand_put_block(UARTHDL hdl, const uint8_t *data, int block_address);
// ok, differs when the board answered the erase with anything but "OK" (its
// verdict on the block), or link_lost.
nand_status nand_erase_checked(UARTHDL hdl, int block);
// A new run starts with no refusals behind it and an empty tally.
void nand_run_begin();

// What a run did to the blocks it wrote, for its closing summary; a block
// counts once however often it was tried.
struct nand_tally_t {
  int written = 0;                 // took their data and read back equal
  std::set<int> passed_over;       // read back different, left as they are
  std::set<int> marked_bad;        // read back different and marked bad here
  std::set<int> factory_marked;    // passed over because they carry a bad-block mark
};
nand_tally_t &nand_tally();
// A block whose read-back differed and that is left as it is: counted as
// factory-marked when data_r, the page that differed, carries the mark (a
// marked block takes no write, so its page 0 differs first).
void nand_tally_passed_over(int block, const uint8_t *data_r);
// "<flow>: N blocks written, N passed over, N marked bad" on standard error,
// with the factory-marked blocks passed over named apart when there were any.
void nand_print_tally(const char *flow);

// Erase, set the bad-block marker in the read-back page, write it as page 0
// (counted as marked): ok, or link_lost.
nand_status nand_mark_bad_block(UARTHDL hdl, int block, uint8_t *data_r);
// One table page into page 0 of first, first+1, ... until two copies verify
// or count blocks were tried: ok when at least one copy verified,
// table_not_stored when none did, link_lost.
nand_status nand_write_copies(UARTHDL hdl, const uint8_t *page, int first, int count, const char *fn_name);
