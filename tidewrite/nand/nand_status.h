// The one result type of the NAND layer below its flows. Every value means
// one thing wherever it comes from; the int results that callers and the exit
// status promise (0/-1 of each flow, -1..-6 of nand_download) are made from
// it only where a flow hands its result out.
#pragma once

enum class nand_status {
  ok,
  differs,           // a page read back is not what was written
  link_lost,         // the board stopped answering (a page read came back short)
  table_not_stored,  // no block of a table's run took a verified copy
  table_full,        // a table has no free record or entry left
  cursor_past_end,   // the image writer's block cursor reached the end of the device
  no_table,          // no partition table page where it was looked for
  no_backup_block,   // the FTL write ran out of backup blocks
  bad_arguments,     // blocks, a -t text or an image buffer the flow cannot take
  input_unusable,    // an input file unreadable, a section rejected, or nothing to write
  output_failed,     // the offline image could not be reserved, mapped or synced
  stopped,           // a stop signal came between two steps
};

// For the lines that say why a step failed.
constexpr const char *nand_status_text(nand_status s) {
  switch (s) {
    case nand_status::ok: return "done";
    case nand_status::differs: return "a page read back differs";
    case nand_status::link_lost: return "the board stopped answering";
    case nand_status::table_not_stored: return "no table block took a verified copy";
    case nand_status::table_full: return "the table is full";
    case nand_status::cursor_past_end: return "the device ends before the image";
    case nand_status::no_table: return "no partition table found";
    case nand_status::no_backup_block: return "no backup block left";
    case nand_status::bad_arguments: return "arguments refused";
    case nand_status::input_unusable: return "an input is unusable";
    case nand_status::output_failed: return "the image file could not take the image";
    case nand_status::stopped: return "interrupted";
  }
  return "unknown";
}

// A flow's own result: 0 when it ran to its end, -1 otherwise.
constexpr int nand_flow_result(nand_status s) { return s == nand_status::ok ? 0 : -1; }
