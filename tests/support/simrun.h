// Running the shipped binary under the kernel simulator, capturing its output.
#pragma once

#include <string>

#include "sim/sim.h"

struct SimRun {
    ksim::Report report;
    std::string out; // the program's standard output
    std::string err; // the program's standard error
};

// Runs config (its argv[0] should be the program's path) with standard error,
// and standard output unless the config names one, captured in memory files.
SimRun run_sim(ksim::Config config);

// The first process whose title ever began with title. A title no longer
// than argv[0] is followed by the other arguments, as ps shows them.
const ksim::Process *titled(const ksim::Report &report, const std::string &title);

// The pauses (seconds asked for), the call 134 codes and the syncs of a
// process, as one string such as "p5 k1 p5 k1 p30 s".
std::string loop_trace(const ksim::Process &process);

// The codes of every call 134 of the run, in order.
std::vector<int32_t> korvane_codes(const ksim::Report &report);
