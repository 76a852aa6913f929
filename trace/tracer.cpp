// The tracer's side of ptrace: wait statuses, system-call stops and resuming.
#include "trace/tracer.h"

#include <linux/audit.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <algorithm>
#include <iterator>

namespace ktrace {

namespace {

// The kernel's answer to PTRACE_GET_SYSCALL_INFO. Declared here because glibc's
// <sys/ptrace.h> lacks it and <linux/ptrace.h> cannot be included beside that header. Its
// layout is the same for an i386 and an x86_64 tracer.
struct SyscallInfo {
    uint8_t op;
    uint8_t pad[3]; // cppcheck-suppress unusedStructMember
    uint32_t arch;
    uint64_t instruction_pointer;
    uint64_t stack_pointer;
    union {
        struct {
            uint64_t nr;
            uint64_t args[6];
        } entry;
        struct {
            int64_t rval;
            uint8_t is_error; // cppcheck-suppress unusedStructMember
        } exit;
        uint64_t room[8]; // cppcheck-suppress unusedStructMember
    };
};
constexpr uint8_t info_entry = 1;
constexpr uint8_t info_exit = 2;

// A number as the calls that reach into another process take an address or a signal.
void *as_pointer(uint64_t value) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    return reinterpret_cast<void *>(static_cast<uintptr_t>(value));
}

} // namespace

WaitStatus wait_status(int status) {
    using Type = WaitStatus::Type;
    if (WIFEXITED(status)) {
        return {Type::exited, WEXITSTATUS(status)};
    }
    if (WIFSIGNALED(status)) {
        return {Type::killed, WTERMSIG(status)};
    }
    if (!WIFSTOPPED(status)) {
        return {Type::other, 0};
    }
    int signo = WSTOPSIG(status);
    if (signo == (SIGTRAP | 0x80)) {
        return {Type::syscall, 0};
    }
    switch (status >> 16) {
    case 0:
        return {Type::signal, signo};
    case PTRACE_EVENT_FORK:
    case PTRACE_EVENT_VFORK:
    case PTRACE_EVENT_CLONE:
        return {Type::forked, 0};
    case PTRACE_EVENT_EXEC:
        return {Type::exec, 0};
    default: // PTRACE_EVENT_STOP, or an event that was not asked for
        return {Type::event_stop, signo};
    }
}

std::string end_text(const WaitStatus &status) {
    switch (status.type) {
    case WaitStatus::Type::exited:
        return "exit " + std::to_string(status.value);
    case WaitStatus::Type::killed:
        return "signal " + std::to_string(status.value);
    default:
        return "no end";
    }
}

std::optional<SyscallStop> syscall_stop(pid_t pid) {
    SyscallInfo info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, as_pointer(sizeof info), &info) <= 0) {
        return std::nullopt;
    }
    SyscallStop stop;
    stop.arch = info.arch == AUDIT_ARCH_I386 ? Arch::i386 : Arch::x64;
    stop.site = {info.instruction_pointer, info.stack_pointer};
    if (info.op == info_entry) {
        stop.entry = true;
        stop.nr = info.entry.nr;
        std::copy(std::begin(info.entry.args), std::end(info.entry.args), stop.args);
        return stop;
    }
    if (info.op == info_exit) {
        stop.rval = info.exit.rval;
        return stop;
    }
    return std::nullopt;
}

void resume(pid_t pid, int signo) {
    ptrace(PTRACE_SYSCALL, pid, nullptr, as_pointer(static_cast<uint64_t>(signo)));
}

void stay_stopped(pid_t pid) {
    ptrace(PTRACE_LISTEN, pid, nullptr, nullptr);
}

pid_t new_child(pid_t pid) {
    unsigned long child = 0;
    ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &child);
    return static_cast<pid_t>(child);
}

bool seize(pid_t pid) {
    return ptrace(PTRACE_SEIZE, pid, nullptr, as_pointer(PTRACE_O_TRACESYSGOOD)) == 0 &&
           ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) == 0;
}

void release(pid_t pid, int signo) {
    ptrace(PTRACE_DETACH, pid, nullptr, as_pointer(static_cast<uint64_t>(signo)));
}

} // namespace ktrace
