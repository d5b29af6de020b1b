// Options that the chosen operation will not use: the fixed grammar accepts
// them and the run goes on without them, so people are told which ones
// were left aside rather than finding out from the board.
#pragma once

#include <string>

// The one standard-error line naming the options the run will not use, or
// empty when it uses them all. Reads the options record and mode globals of
// the last parse; nor_after_probe: a NAND run whose board turned out to have
// NOR flash.
std::string unused_options_line(bool nor_after_probe = false);
// Prints that line (when there is one) on standard error.
void tell_unused_options(bool nor_after_probe = false);
