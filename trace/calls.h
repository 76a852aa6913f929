// The system calls that korvane's tracers know by number: the simulator records or answers
// them, the test guest counts some of them. (The simulator's held call also turns into i386
// pause() by number, in sim/tracee.cpp.)
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace ktrace {

// The instruction sets whose calls are told apart: the program's, and its wrappers'.
enum class Arch { i386, x64 };

// What a traced process is seen to do: the calls below, and the events around them.
enum class Kind {
    exec,        // the process ran a new program (text: its file)
    close,       // close (fd, result)
    chdir,       // chdir (text: path, result)
    sigaction,   // rt_sigaction that sets a handler (signo, handler)
    fork,        // clone, fork, vfork or clone3 (result: child pid or -errno; injected: EAGAIN)
    setsid,      // setsid (result)
    geteuid,     // geteuid32 (result: the answer; injected: the fake id)
    pause,       // nanosleep, clock_nanosleep(_time64) (sec, nsec, absolute, result, raw_title)
    korvane,     // call 134 (code, data, result, held, raw_title)
    sync,        // sync (result)
    write,       // write to fd 1 or 2 (fd, text: the bytes, result)
    exit,        // exit or exit_group (status)
    sigreturn,   // sigreturn or rt_sigreturn: the end of a signal handler
    signal_sent, // the simulator sent a signal (signo, text: "pause N" or "held")
    signal,      // a signal was delivered (signo, handler; text "held": to a process held in
                 // call 0)
};
// The number of kinds: Kind::signal stays the last.
constexpr size_t kind_count = static_cast<size_t>(Kind::signal) + 1;

// Where a call keeps what a tracer must read.
enum class Shape {
    plain,
    clone,             // the clone flags are the first argument
    clone3,            // the clone flags begin the structure at the first argument
    nanosleep,         // (request, remaining), 32-bit times
    clock_nanosleep,   // (clock, flags, request, remaining), 32-bit times
    clock_nanosleep64, // the same with 64-bit times
};

// One system call that a tracer records or answers.
// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): a row reads as the call table does
struct Call {
    Arch arch;
    uint64_t nr;
    Kind kind;
    const char *name;
    Shape shape;
};

// Every call a tracer looks at.
inline constexpr Call calls[] = {
    {Arch::i386, 1, Kind::exit, "exit", Shape::plain},
    {Arch::i386, 2, Kind::fork, "fork", Shape::plain},
    {Arch::i386, 4, Kind::write, "write", Shape::plain},
    {Arch::i386, 6, Kind::close, "close", Shape::plain},
    {Arch::i386, 12, Kind::chdir, "chdir", Shape::plain},
    {Arch::i386, 36, Kind::sync, "sync", Shape::plain},
    {Arch::i386, 66, Kind::setsid, "setsid", Shape::plain},
    {Arch::i386, 119, Kind::sigreturn, "sigreturn", Shape::plain},
    {Arch::i386, 120, Kind::fork, "clone", Shape::clone},
    {Arch::i386, 134, Kind::korvane, "korvane", Shape::plain},
    {Arch::i386, 162, Kind::pause, "nanosleep", Shape::nanosleep},
    {Arch::i386, 173, Kind::sigreturn, "rt_sigreturn", Shape::plain},
    {Arch::i386, 174, Kind::sigaction, "rt_sigaction", Shape::plain},
    {Arch::i386, 190, Kind::fork, "vfork", Shape::plain},
    {Arch::i386, 201, Kind::geteuid, "geteuid32", Shape::plain},
    {Arch::i386, 252, Kind::exit, "exit_group", Shape::plain},
    {Arch::i386, 267, Kind::pause, "clock_nanosleep", Shape::clock_nanosleep},
    {Arch::i386, 407, Kind::pause, "clock_nanosleep_time64", Shape::clock_nanosleep64},
    {Arch::i386, 435, Kind::fork, "clone3", Shape::clone3},
    // A wrapper's forks count for the fork failure, and its exits are recorded.
    {Arch::x64, 56, Kind::fork, "clone", Shape::clone},
    {Arch::x64, 57, Kind::fork, "fork", Shape::plain},
    {Arch::x64, 58, Kind::fork, "vfork", Shape::plain},
    {Arch::x64, 60, Kind::exit, "exit", Shape::plain},
    {Arch::x64, 231, Kind::exit, "exit_group", Shape::plain},
    {Arch::x64, 435, Kind::fork, "clone3", Shape::clone3},
};

// The call numbered nr on arch, or null if no tracer looks at it.
constexpr const Call *find_call(Arch arch, uint64_t nr) {
    const Call *found = std::find_if(std::begin(calls), std::end(calls),
                                     [&](const Call &c) { return c.arch == arch && c.nr == nr; });
    return found == std::end(calls) ? nullptr : found;
}

// The number of the first call of kind on arch (every kind of call has one on i386).
constexpr uint64_t number_of(Arch arch, Kind kind) {
    const Call *found = std::find_if(std::begin(calls), std::end(calls), [&](const Call &c) {
        return c.arch == arch && c.kind == kind;
    });
    return found == std::end(calls) ? UINT64_MAX : found->nr;
}

} // namespace ktrace
