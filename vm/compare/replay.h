// The host's side of the comparison with the guest: programs run again under the simulator's
// library, many at once, each in a worker process of its own, and the guest's lines made from
// what each run recorded.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "sim/sim.h"
#include "vm/common/generate.h"

// What a run under the simulator printed and recorded.
struct replayed {
    std::string out, err; // the program's standard output and error
    ksim::Report report;
    std::string failure; // why the simulator could not run it, if it could not
};

// Makes the guest's lines for a run out of what it replayed.
using lines_maker = std::function<std::vector<std::string>(const replayed &)>;

// One run under the simulator, and the lines to make of it.
struct replay {
    // The run; its standard input is /dev/null, and its standard output and error are the
    // replay's own, whatever the config says.
    ksim::Config config;
    // Called in the worker once the run is over.
    lines_maker lines;
};

// A run of argv as who, as the guest makes it: the id and the rights that the guest gives who.
ksim::Config run_as(caller who, const std::vector<std::string> &argv);

// Gives this process, and so every run, the environment that the guest gives its programs:
// PATH with korvane's directory first (so that "korvane" finds it), HOME=/, and nothing else
// but the sanitizers' options, for a build that has them.
void guest_environment(const std::string &korvane);

// Runs every replay, at most jobs at a time, each in a worker that calls ksim::run (which runs
// one run at a time in a process) and sends back the lines it made; gives each replay's lines,
// in the order of runs. A worker still there grace after its run's deadline is killed, and its
// lines are a status line that says so, as are those of a worker that ends any other way than
// by sending them. Nothing any run started is left running when it returns. Throws
// std::runtime_error when it cannot start a worker.
std::vector<std::vector<std::string>>
replay_all(const std::vector<replay> &runs, int jobs,
           std::chrono::milliseconds grace = std::chrono::seconds(60));

// How many runs go on at once: one for each processor.
int jobs();

// How the started program ended, as the guest reports it: "status exit N", "status signal N",
// "status still running", or why the simulator could not run it.
std::string status_line(const replayed &run);

// The lines the guest reports for a command line it ran, made from a run of it under the
// simulator: "stdout ...", "stderr ...", "status ...", "tunables ...", "flushes ..." and
// "left ...". The processes left are those still there when the run ended (held, parked or
// running), not those a signal ended during it; with flushes_if_left false, the flushes are
// not counted where any are left, since the count then depends on how long they ran.
std::vector<std::string> command_lines_of(const replayed &run, bool flushes_if_left);
