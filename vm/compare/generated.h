// The comparison of the generated checks (vm/common/generate.h): what the guest reported of
// the command lines and raw scripts that a seed makes, against the same checks made again
// from the same seed and run under the simulator's library.
#pragma once

#include <string>
#include <vector>

#include "vm/compare/replay.h"

// korvane-vm-compare generated KORVANE RAW SEED LINES CONSOLE: the guest must have run SEED's
// LINES lines and the raw script of every caller; each caller's lines and each raw script are
// a check, and a difference names the seed, the line and both sides. Returns the comparison's
// status (0, 1 on any difference).
int compare_generated(const std::string &korvane, const std::string &raw, const std::string &seed,
                      const std::string &lines, const std::string &console);

// korvane-vm-compare lines SEED FIRST COUNT: prints the lines SEED makes, one a line
// ("line N" and the command line), as korvane-vm-raw --lines does on the guest's side.
int list_lines(const std::string &seed, const std::string &first, const std::string &count);

// The guest's lines for a raw script replayed: each line it printed, what it wrote on its
// standard error, and how it ended.
std::vector<std::string> raw_lines_of(const replayed &run);

// The run of a caller's raw script under the simulator, as the guest runs it: the script's
// pauses are its own waiting, really paused, not a program's pauses to answer.
ksim::Config raw_run(const std::string &raw, uint64_t seed, caller who);
