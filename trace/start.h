// Starting a program, traced from its first instruction or not.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ktrace {

// How a program is started.
struct Start {
    // Its arguments, argv[0] included.
    std::vector<std::string> argv;
    // The file to run; empty: argv[0], looked up in PATH as a shell does unless it holds a '/'.
    std::string file;
    // Its descriptors 0 to 2 (-1: this process's own); it gets no others.
    int fds[3] = {-1, -1, -1};
    // Its environment; unset: this process's.
    std::optional<std::vector<std::string>> env;
    // It runs as this user, in the group of the same number, with no supplementary groups.
    std::optional<uid_t> user;
    // Runs in the new process once its descriptors and user are set, before it stops for the
    // tracer: a last change of its rights, say. It gives 0 to go on, or the errno of the step
    // that failed, and the program is then not run (126, as for any set-up that fails).
    std::function<int()> prepare;
    // It is seized by this process before it runs (with PTRACE_O_EXITKILL, and fork, clone,
    // vfork and exec followed), and runs once resumed; untraced, it runs at once.
    bool traced = true;
    // Who starts it, for the messages.
    std::string who = "korvane-sim";
};

// Starts a program as how says and gives its id; throws std::system_error if it cannot fork or
// trace it. A program that cannot be set up or executed ends with 126, one not found with 127,
// after a line "WHO: cannot run ARGV0: REASON" on its standard error.
pid_t start(const Start &how);

} // namespace ktrace
