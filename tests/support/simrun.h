// Running programs under the kernel simulator, the shipped binary above all, and reading what
// they did.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/sim.h"

struct SimRun {
    ksim::Report report;
    std::string out; // the program's standard output
    std::string err; // the program's standard error
};

// Runs config with standard error, and standard output unless the config names one, captured
// in memory files.
SimRun run_sim(ksim::Config config);

// The shipped binary.
extern const std::string korvane_bin;

// Effective user ids the binary can be run as.
constexpr uint32_t superuser = 0;
constexpr uint32_t ordinary_user = 1000;

// A config that runs the shipped binary (argv[0]: its path) with args, as a process whose
// geteuid() answers euid and whose call 134 has the rights of euid.
ksim::Config korvane_config(const std::vector<std::string> &args, uint32_t euid = superuser);

// The first process whose title ever began with title. A title no longer
// than argv[0] is followed by the other arguments, as ps shows them.
const ksim::Process *titled(const ksim::Report &report, const std::string &title);

// The pauses (seconds asked for), the call 134 codes and the syncs of a
// process, as one string such as "p5 k1 p5 k1 p30 s".
std::string loop_trace(const ksim::Process &process);

// The codes of every call 134 of the run, in order.
std::vector<int32_t> korvane_codes(const ksim::Report &report);

// The events, each as ksim::describe shows it.
std::vector<std::string> described(const std::vector<const ksim::Event *> &events);
