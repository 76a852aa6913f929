// Running the shipped binary under the kernel simulator, capturing its output.
#pragma once

#include <string>

#include "sim/sim.h"

struct SimRun {
    ksim::Report report;
    std::string out; // the program's standard output
    std::string err; // the program's standard error
};

// Runs config (its argv[0] should be the program's path) with standard output
// and standard error captured in memory files.
SimRun run_sim(ksim::Config config);

// The codes of every call 134 of the run, in order.
std::vector<int32_t> korvane_codes(const ksim::Report &report);
