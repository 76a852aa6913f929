// Changing a traced process: its calls, its results, its memory; and its rights and signals.
#include "sim/tracee.h"

#include <linux/capability.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <sstream>
#include <type_traits>

#include "trace/proc.h"

namespace ksim {

namespace {

// i386 pause(): the call a held call 134 becomes. It sleeps until a signal, as a flush daemon
// sleeps in the kernel.
constexpr uint64_t i386_pause = 29;

// The kernel's own results that restart a call interrupted by a signal: pause() leaves with the
// first, which a handler turns into EINTR; the flush daemon's call leaves with the second, which
// starts the call again after the handler too. User space never sees either.
constexpr int32_t restart_unless_handled = -514;
constexpr int32_t restart_always = -513;

constexpr uint64_t clone_thread = 0x00010000;

// The first unsigned number in text, after blanks, in base.
template <typename T> std::optional<T> leading_number(std::string_view text, int base = 10) {
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    T value{};
    auto [end, ec] = std::from_chars(text.data() + start, text.data() + text.size(), value, base);
    if (ec != std::errc()) {
        return std::nullopt;
    }
    return value;
}

bool signal_in_mask(pid_t pid, const char *field, int signo) {
    return signo >= 1 && signo <= 64 && (ktrace::status_mask(pid, field) >> (signo - 1) & 1) != 0;
}

// The registers that hold a call's number at its entry and its result at its exit, by the names
// the tracer's own instruction set gives them. An x86_64 tracer sees an i386 process's in the
// lower halves of its own; an i386 tracer sees them as they are.
#if defined(__x86_64__)
constexpr auto call_number = &user_regs_struct::orig_rax;
constexpr auto call_result = &user_regs_struct::rax;
#elif defined(__i386__)
constexpr auto call_number = &user_regs_struct::orig_eax;
constexpr auto call_result = &user_regs_struct::eax;
#else
#error "the simulator traces from an x86_64 or an i386 host"
#endif

template <typename Register> void set_register(pid_t pid, Register reg, int64_t value) {
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) == 0) {
        regs.*reg = static_cast<std::remove_reference_t<decltype(regs.*reg)>>(value);
        ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
    }
}

void set_call(pid_t pid, long nr) {
    set_register(pid, call_number, nr);
}

// An address in another process, as the calls that reach into it take it.
void *remote(uint64_t addr) {
    return reinterpret_cast<void *>(addr); // NOLINT(performance-no-int-to-ptr)
}

} // namespace

void skip_call(pid_t pid) {
    set_call(pid, -1);
}

void hold_call(pid_t pid) {
    set_call(pid, i386_pause);
}

void keep_held(pid_t pid, const SyscallStop &stop) {
    if (static_cast<int32_t>(stop.rval) == restart_unless_handled) {
        set_result(pid, restart_always);
    }
}

bool is_hold(const SyscallStop &stop, const Site &held) {
    return stop.entry && stop.arch == Arch::i386 && stop.nr == i386_pause && stop.site == held;
}

void set_result(pid_t pid, int64_t value) {
    set_register(pid, call_result, value);
}

bool stop_signal(int signo) {
    return signo == SIGSTOP || signo == SIGTSTP || signo == SIGTTIN || signo == SIGTTOU;
}

bool read_mem(pid_t pid, uint64_t addr, void *buf, size_t len) {
    iovec local{buf, len};
    iovec there{remote(addr), len};
    return process_vm_readv(pid, &local, 1, &there, 1, 0) == static_cast<ssize_t>(len);
}

bool write_mem(pid_t pid, uint64_t addr, const void *buf, size_t len) {
    iovec local{const_cast<void *>(buf), len};
    iovec there{remote(addr), len};
    return process_vm_writev(pid, &local, 1, &there, 1, 0) == static_cast<ssize_t>(len);
}

namespace {

// Whether addr..addr+len of pid lies in mappings that may be written, as its maps show them.
bool writable(pid_t pid, uint64_t addr, size_t len) {
    std::istringstream maps(ktrace::proc_file(pid, "maps"));
    uint64_t from = addr, to = addr + len;
    if (to < from) {
        return false;
    }
    // The lines are in address order: each writable one may cover the part not yet covered.
    for (std::string line; from < to && std::getline(maps, line);) {
        size_t dash = line.find('-'), blank = line.find(' ');
        if (dash == std::string::npos || blank == std::string::npos || blank < dash ||
            blank + 2 >= line.size()) {
            return false;
        }
        std::optional<uint64_t> start = leading_number<uint64_t>(line.substr(0, dash), 16);
        std::optional<uint64_t> end =
            leading_number<uint64_t>(line.substr(dash + 1, blank - dash - 1), 16);
        if (!start || !end || *start > from) {
            return false;
        }
        if (*end > from) {
            if (line[blank + 2] != 'w') {
                return false;
            }
            from = *end;
        }
    }
    return from >= to;
}

} // namespace

bool write_whole(pid_t pid, uint64_t addr, const void *buf, size_t len) {
    return writable(pid, addr, len) && write_mem(pid, addr, buf, len);
}

// Page by page, so that the bytes before an unmapped page are still read.
std::string read_bytes(pid_t pid, uint64_t addr, size_t len) {
    std::string out;
    const uint64_t page = 4096;
    while (out.size() < len) {
        size_t chunk = std::min<uint64_t>(len - out.size(), page - (addr + out.size()) % page);
        std::string part(chunk, '\0');
        if (!read_mem(pid, addr + out.size(), part.data(), chunk)) {
            break;
        }
        out += part;
    }
    return out;
}

std::string read_string(pid_t pid, uint64_t addr) {
    std::string s = read_bytes(pid, addr, PATH_MAX);
    return s.substr(0, s.find('\0'));
}

PauseCall read_pause(pid_t pid, const Call &call, const uint64_t (&args)[6]) {
    PauseCall p;
    bool clock = call.shape != Shape::nanosleep;
    p.time64 = call.shape == Shape::clock_nanosleep64;
    p.request.absolute = clock && (args[1] & TIMER_ABSTIME) != 0;
    uint64_t at = clock ? args[2] : args[0];
    p.remaining_at = clock ? args[3] : args[1];
    p.request.wants_remaining = p.remaining_at != 0;
    if (p.time64) {
        int64_t ts[2];
        p.request.readable = read_mem(pid, at, ts, sizeof ts);
        // A 32-bit caller's nanoseconds are the low half; the kernel ignores the padding.
        p.request.sec = ts[0];
        p.request.nsec = static_cast<int32_t>(ts[1]);
    } else {
        int32_t ts[2];
        p.request.readable = read_mem(pid, at, ts, sizeof ts);
        p.request.sec = ts[0];
        p.request.nsec = ts[1];
    }
    if (!p.request.readable) {
        p.request.sec = p.request.nsec = 0;
    }
    return p;
}

bool write_remaining(pid_t pid, const PauseCall &pause) {
    if (pause.time64) {
        int64_t left[2] = {pause.request.sec, pause.request.nsec};
        return write_mem(pid, pause.remaining_at, left, sizeof left);
    }
    int32_t left[2] = {static_cast<int32_t>(pause.request.sec),
                       static_cast<int32_t>(pause.request.nsec)};
    return write_mem(pid, pause.remaining_at, left, sizeof left);
}

bool makes_thread(pid_t pid, const Call &call, const uint64_t (&args)[6]) {
    uint64_t flags = 0;
    if (call.shape == Shape::clone) {
        flags = args[0];
    } else if (call.shape == Shape::clone3) {
        read_mem(pid, args[0], &flags, sizeof flags);
    }
    return (flags & clone_thread) != 0;
}

std::string executable(pid_t pid) {
    return ktrace::link_of(pid, "exe").value_or("");
}

pid_t parent_of(pid_t pid) {
    std::optional<ktrace::Stat> stat = ktrace::stat_of(pid);
    return stat ? stat->ppid : 0;
}

bool holds_sys_admin(pid_t pid) {
    return (ktrace::status_mask(pid, "CapEff") >> CAP_SYS_ADMIN & 1) != 0;
}

const char *disposition(pid_t pid, int signo) {
    if (signal_in_mask(pid, "SigIgn", signo)) {
        return "ignored";
    }
    if (signal_in_mask(pid, "SigCgt", signo)) {
        return "caught";
    }
    return "default";
}

} // namespace ksim
