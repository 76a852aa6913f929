// The host's side of the comparison with the guest: programs run again under the simulator
// (korvane-sim), many at once and each contained, and what the guest reports of such a run
// made from the simulator's record.
#pragma once

#include <string>
#include <vector>

// One run under the simulator.
struct replay {
    // The simulator's options, before "--".
    std::vector<std::string> options;
    // The program and its arguments; a name without '/' is found on the PATH of the run.
    std::vector<std::string> argv;
};

// What came of it.
struct replayed {
    std::string out, err; // the program's standard output and error
    std::string record;   // the simulator's record, JSON lines
    int status = -1;      // the simulator's exit status, 128 + a signal if it was killed
};

// Runs each replay under the simulator at sim, with PATH=path, at most jobs at a time; each
// run that outlasts limit_s seconds is killed. Standard input is /dev/null. Nothing any run
// started is left running when it returns. Throws std::runtime_error when it cannot run them.
std::vector<replayed> replay_all(const std::string &sim, const std::string &path,
                                 const std::vector<replay> &runs, int jobs, int limit_s);

// The simulator's options that make its kernel see the caller named who ("root", "user",
// "root-without-admin", "user-with-admin") as the guest makes it.
std::vector<std::string> caller_options(const std::string &who);

// The lines the guest reports for a command line it ran, made from a run of it under the
// simulator: "stdout ...", "stderr ...", "status ...", "tunables ...", "flushes ..." and
// "left ...". The processes left are those still there when the run ended (held, parked or
// running), not those a signal ended during it; with flushes_if_left false, the flushes are
// not counted where any are left, since the count then depends on how long they ran.
std::vector<std::string> command_lines_of(const replayed &run, bool flushes_if_left);
