// What korvane-sim does to a traced process beyond following it (trace/): changing its calls
// and their results, reading and writing its memory, and what /proc says of its rights and
// signals.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/plan.h"
#include "sim/report.h"
#include "trace/calls.h"
#include "trace/tracer.h"

namespace ksim {

using ktrace::Arch;
using ktrace::Call;
using ktrace::Shape;
using ktrace::Site;
using ktrace::SyscallStop;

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
// Whether signo stops a process by default (SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU).
bool stop_signal(int signo);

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

// The file /proc/PID/exe names.
std::string executable(pid_t pid);
// The parent of pid (0 if it cannot be read).
pid_t parent_of(pid_t pid);
// Whether pid holds CAP_SYS_ADMIN among its effective capabilities (false if they cannot be read).
bool holds_sys_admin(pid_t pid);
// What pid would do with signo now: "ignored", "caught" or "default".
const char *disposition(pid_t pid, int signo);

} // namespace ksim
