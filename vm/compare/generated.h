// The comparison of the generated checks (vm/common/generate.h): what the guest reported of
// the command lines and raw scripts that a seed makes, against the same checks made again
// from the same seed and run under the simulator.
#pragma once

#include <string>

// korvane-vm-compare generated SIM KORVANE RAW SEED LINES CONSOLE: the guest must have run
// SEED's LINES lines and the raw script of every caller; each caller's lines and each raw
// script are a check, and a difference names the seed, the line and both sides. Returns the
// comparison's status (0, 1 on any difference).
int compare_generated(const std::string &sim, const std::string &korvane, const std::string &raw,
                      const std::string &seed, const std::string &lines,
                      const std::string &console);

// korvane-vm-compare lines SEED FIRST COUNT: prints the lines SEED makes, one a line
// ("line N" and the command line), as korvane-vm-raw --lines does on the guest's side.
int list_lines(const std::string &seed, const std::string &first, const std::string &count);
