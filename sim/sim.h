// korvane-sim: runs a real i386 program under ptrace and plays the kernel for its call 134.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "sim/kernel.h"
#include "sim/plan.h"
#include "sim/report.h"

namespace ksim {

// What a run does: the program, the played kernel, the pauses and the planned signals.
struct Config : KernelConfig, PauseConfig {
    // The program (looked up in PATH) and its arguments, argv[0] included.
    std::vector<std::string> argv;
    // The program's standard input (-1: inherit); descriptors above 2 are not passed on.
    int stdin_fd = -1;
    // The program's standard output (-1: inherit).
    int stdout_fd = -1;
    // The program's standard error (-1: inherit).
    int stderr_fd = -1;
    // Signals to send during the run.
    std::vector<Signal> signals;
    // The run ends when this has passed.
    std::chrono::milliseconds deadline{10000};
};

// Runs the program of config to the end of the run (one run at a time in a process: it waits for
// any child of the caller); throws std::system_error if it cannot start or trace the program.
// A program that cannot be executed ends with status 126, one that is not found with 127.
Report run(const Config &config);

// Ends a run that is going on, as soon as it can; safe to call from a signal handler.
void request_stop();

} // namespace ksim
