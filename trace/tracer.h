// Following a traced process: what waitpid says about it, what its system-call stops hold, and
// letting it go on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "trace/calls.h"

namespace ktrace {

// What waitpid said about a traced process.
struct WaitStatus {
    enum class Type {
        exited,     // value: the exit status
        killed,     // value: the signal
        syscall,    // at the entry or the exit of a call
        forked,     // it made a new process (fork, vfork or clone)
        exec,       // it has run a new program
        event_stop, // a group-stop, the first stop of a new process, or another event
        signal,     // a signal is about to be delivered (value: the signal)
        other,      // not a stop nor an end
    };
    Type type = Type::other;
    int value = 0;
};

// Decodes a status from waitpid on a process traced with PTRACE_O_TRACESYSGOOD.
WaitStatus wait_status(int status);

// How a process ended, as "exit N" or "signal N"; "no end" for a status that is none.
std::string end_text(const WaitStatus &status);

// Where a process made a call: a call started again after a signal is made from the same
// place, and a signal handler's calls are made from another stack.
struct Site {
    uint64_t ip = 0; // the instruction after the call's
    uint64_t sp = 0; // the stack pointer
    bool operator==(const Site &) const = default;
};

// A system-call stop: the entry or the exit of one call.
struct SyscallStop {
    bool entry = false;
    Arch arch = Arch::x64;
    uint64_t nr = 0;
    uint64_t args[6] = {};
    // exit: what the call returned, as wide as the caller's registers.
    int64_t rval = 0;
    Site site;
};

// What pid is stopped at (PTRACE_GET_SYSCALL_INFO), or nothing if it is not at a system-call
// stop.
std::optional<SyscallStop> syscall_stop(pid_t pid);

// Resumes a stopped process to its next system-call stop, delivering signo (0: none).
void resume(pid_t pid, int signo);
// At a stop signal's group-stop: leaves the process stopped, as it would be untraced, until a
// SIGCONT or a fatal signal; its next stop says which.
void stay_stopped(pid_t pid);
// After a fork event: the new process's id.
pid_t new_child(pid_t pid);
// Takes a running process over (it stops at once, with an event stop); false if it cannot be.
bool seize(pid_t pid);
// Lets a stopped process go, untraced, delivering signo (0: none).
void release(pid_t pid, int signo);

} // namespace ktrace
