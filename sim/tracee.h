// The ptrace and /proc plumbing of korvane-sim: starting a traced program, reading what waitpid
// and the system-call stops say, reading and changing a traced process, and the calls it knows.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/plan.h"
#include "sim/report.h"

namespace ksim {

// The instruction sets whose calls are told apart: the program's, and its wrappers'.
enum class Arch { i386, x64 };

// Where a call keeps what the simulator must read.
enum class Shape {
    plain,
    clone,             // the clone flags are the first argument
    clone3,            // the clone flags begin the structure at the first argument
    nanosleep,         // (request, remaining), 32-bit times
    clock_nanosleep,   // (clock, flags, request, remaining), 32-bit times
    clock_nanosleep64, // the same with 64-bit times
};

// One system call that the simulator records or answers.
// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): a row reads as the call table does
struct Call {
    Arch arch;
    uint64_t nr;
    Kind kind;
    const char *name;
    Shape shape;
};

// The call numbered nr on arch, or null if the simulator lets it pass unseen.
const Call *find_call(Arch arch, uint64_t nr);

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

// Decodes a status from waitpid on a process seized with the options that launch sets.
WaitStatus wait_status(int status);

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
    // exit: what the call returned.
    int64_t rval = 0;
    Site site;
};

// What pid is stopped at, or nothing if it is not at a system-call stop.
std::optional<SyscallStop> syscall_stop(pid_t pid);

// Starts argv stopped, with fds as its descriptors 0 to 2 (-1: inherit) and no others, and seizes
// it; throws std::system_error if it cannot. A name without '/' is looked up in PATH. A program
// that cannot be executed ends with 126, one not found with 127, after a line on its standard
// error.
pid_t launch(const std::vector<std::string> &argv, const int (&fds)[3]);

// At a call's entry: skips the call; its exit then sets the result.
void skip_call(pid_t pid);
// At call 134's entry: keeps the caller in the kernel, where signals act as on a sleeping process.
void hold_call(pid_t pid);
// At the exit of the holding call, woken by a signal: makes the kernel start it again once the
// signal is dealt with, also after a handler has run.
void keep_held(pid_t pid, const SyscallStop &stop);
// Whether stop is the entry of the holding call, started again, of a process held at held.
bool is_hold(const SyscallStop &stop, const Site &held);
// At a call's exit: sets its result.
void set_result(pid_t pid, int64_t value);
// Resumes a stopped process to its next system-call stop, delivering signo (0: none).
void resume(pid_t pid, int signo);
// At a stop signal's group-stop: leaves the process stopped, as it would be untraced, until a
// SIGCONT or a fatal signal; its next stop says which.
void stay_stopped(pid_t pid);
// Whether signo stops a process by default (SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU).
bool stop_signal(int signo);
// Whether pid has a signal pending that it does not block.
bool signal_waiting(pid_t pid);
// After a fork event: the new process's id.
pid_t new_child(pid_t pid);

// Reads len bytes at addr of pid; false if they cannot all be read.
bool read_mem(pid_t pid, uint64_t addr, void *buf, size_t len);
// Writes len bytes to addr of pid; false if they cannot all be written.
bool write_mem(pid_t pid, uint64_t addr, const void *buf, size_t len);
// Writes len bytes to addr of pid as one store instruction does: nothing at all unless every byte
// lies in a writable mapping; false if it wrote nothing.
bool write_whole(pid_t pid, uint64_t addr, const void *buf, size_t len);
// As many bytes as can be read from addr on, up to len.
std::string read_bytes(pid_t pid, uint64_t addr, size_t len);
// The zero-ended string at addr, up to PATH_MAX bytes.
std::string read_string(pid_t pid, uint64_t addr);

// A pause call as the process made it.
struct PauseCall {
    PauseRequest request;
    // Where the time left goes (0: nowhere).
    uint64_t remaining_at = 0;
    // Its times are 64-bit.
    bool time64 = false;
};

// Reads the pause that call (of shape nanosleep or clock_nanosleep*) asks for.
PauseCall read_pause(pid_t pid, const Call &call, const uint64_t (&args)[6]);
// Writes the whole time asked for as left; false if it cannot.
bool write_remaining(pid_t pid, const PauseCall &pause);
// Whether a call of kind fork makes a thread, not a process.
bool makes_thread(pid_t pid, const Call &call, const uint64_t (&args)[6]);

// /proc/PID/cmdline, raw.
std::string cmdline(pid_t pid);
// The file /proc/PID/exe names.
std::string executable(pid_t pid);
// The parent of pid (0 if it cannot be read).
pid_t parent_of(pid_t pid);
// Whether pid holds CAP_SYS_ADMIN among its effective capabilities (false if they cannot be read).
bool holds_sys_admin(pid_t pid);
// What pid would do with signo now: "ignored", "caught" or "default".
const char *disposition(pid_t pid, int signo);
// The children of this process, zombies and orphans handed to this subreaper included.
std::set<pid_t> children_of_self();

} // namespace ksim
