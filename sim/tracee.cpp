// The tracing machinery: ptrace, process memory and /proc.
#include "sim/tracee.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace ksim {

namespace {

// The kernel's answer to PTRACE_GET_SYSCALL_INFO. Declared here because glibc's
// <sys/ptrace.h> lacks it and <linux/ptrace.h> cannot be included beside that header.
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

// Every call the simulator records or answers; nothing else names a call or its number.
constexpr Call calls[] = {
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

// i386 pause(): the call a held call 134 becomes. It sleeps until a signal, as a flush daemon
// sleeps in the kernel.
constexpr uint64_t i386_pause = 29;

// The kernel's own results that restart a call interrupted by a signal: pause() leaves with the
// first, which a handler turns into EINTR; the flush daemon's call leaves with the second, which
// starts the call again after the handler too. User space never sees either.
constexpr int32_t restart_unless_handled = -514;
constexpr int32_t restart_always = -513;

constexpr uint64_t clone_thread = 0x00010000;

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string proc(pid_t pid, const char *name) {
    return "/proc/" + std::to_string(pid) + "/" + name;
}

// The value of a line "Name:\tvalue" of /proc/PID/status.
std::string status_field(pid_t pid, const char *name) {
    std::istringstream in(read_file(proc(pid, "status")));
    std::string line, key = std::string(name) + ":";
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0) {
            return line.substr(key.size());
        }
    }
    return {};
}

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

// A signal mask of /proc/PID/status, bit signo - 1 for signo; empty if it cannot be read.
uint64_t signal_mask(pid_t pid, const char *field) {
    return leading_number<uint64_t>(status_field(pid, field), 16).value_or(0);
}

bool signal_in_mask(pid_t pid, const char *field, int signo) {
    return signo >= 1 && signo <= 64 && (signal_mask(pid, field) >> (signo - 1) & 1) != 0;
}

void set_call(pid_t pid, long nr) {
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) == 0) {
        regs.orig_rax = static_cast<unsigned long long>(nr);
        ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
    }
}

// An address in another process, as the calls that reach into it take it.
void *remote(uint64_t addr) {
    return reinterpret_cast<void *>(addr); // NOLINT(performance-no-int-to-ptr)
}

// The file a program's name stands for, as a shell finds it: the name itself if it holds a '/';
// else the first executable file of that name in PATH, or failing that the first file of that
// name, which then cannot be run. Empty if there is none.
std::string program_file(const std::string &name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char *path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::string found;
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = std::min(dirs.find(':', start), dirs.size());
        std::string dir = dirs.substr(start, end - start);
        std::string file = (dir.empty() ? "." : dir) + "/" + name;
        struct stat st {};
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (access(file.c_str(), X_OK) == 0) {
                return file;
            }
            if (found.empty()) {
                found = file;
            }
        }
        start = end + 1;
    }
    return found;
}

[[noreturn]] void exec_or_exit(const std::string &file, const std::vector<std::string> &argv) {
    std::vector<char *> args(argv.size() + 1, nullptr);
    std::transform(argv.begin(), argv.end(), args.begin(),
                   [](const std::string &a) { return const_cast<char *>(a.c_str()); });
    if (file.empty()) {
        errno = ENOENT;
    } else {
        execv(file.c_str(), args.data());
    }
    int err = errno;
    dprintf(2, "korvane-sim: cannot run %s: %s\n", args[0], strerror(err));
    _exit(err == ENOENT ? 127 : 126); // as shells answer
}

} // namespace

const Call *find_call(Arch arch, uint64_t nr) {
    auto it = std::find_if(std::begin(calls), std::end(calls),
                           [&](const Call &c) { return c.arch == arch && c.nr == nr; });
    return it == std::end(calls) ? nullptr : it;
}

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

std::optional<SyscallStop> syscall_stop(pid_t pid) {
    SyscallInfo info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, remote(sizeof info), &info) <= 0) {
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

pid_t launch(const std::vector<std::string> &argv, const int (&fds)[3]) {
    if (argv.empty()) {
        throw std::invalid_argument("korvane-sim: no program to run");
    }
    std::string file = program_file(argv[0]);
    pid_t pid = fork();
    if (pid < 0) {
        throw std::system_error(errno, std::generic_category(), "korvane-sim: fork");
    }
    if (pid == 0) {
        for (int i = 0; i < 3; i++) {
            if (fds[i] >= 0 && fds[i] != i) {
                dup2(fds[i], i);
            }
        }
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Stopped until the tracer holds it, so that not one call of the program escapes.
        raise(SIGSTOP);
        // cppcheck-suppress unreachableCode ; raise() returns once the tracer continues it
        exec_or_exit(file, argv);
    }
    int status = 0;
    while (waitpid(pid, &status, WSTOPPED) < 0 && errno == EINTR) {
    }
    long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                   PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (!WIFSTOPPED(status) || ptrace(PTRACE_SEIZE, pid, nullptr, options) != 0) {
        int err = errno;
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        throw std::system_error(err, std::generic_category(),
                                "korvane-sim: cannot trace the program");
    }
    kill(pid, SIGCONT);
    return pid;
}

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
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) == 0) {
        regs.rax = static_cast<unsigned long long>(value);
        ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
    }
}

void resume(pid_t pid, int signo) {
    ptrace(PTRACE_SYSCALL, pid, nullptr, remote(static_cast<uint64_t>(signo)));
}

void stay_stopped(pid_t pid) {
    ptrace(PTRACE_LISTEN, pid, nullptr, nullptr);
}

bool stop_signal(int signo) {
    return signo == SIGSTOP || signo == SIGTSTP || signo == SIGTTIN || signo == SIGTTOU;
}

bool signal_waiting(pid_t pid) {
    uint64_t pending = signal_mask(pid, "SigPnd") | signal_mask(pid, "ShdPnd");
    return (pending & ~signal_mask(pid, "SigBlk")) != 0;
}

pid_t new_child(pid_t pid) {
    unsigned long child = 0;
    ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &child);
    return static_cast<pid_t>(child);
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
    std::istringstream maps(read_file(proc(pid, "maps")));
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

std::string cmdline(pid_t pid) {
    return read_file(proc(pid, "cmdline"));
}

std::string executable(pid_t pid) {
    char exe[PATH_MAX];
    ssize_t n = readlink(proc(pid, "exe").c_str(), exe, sizeof exe);
    return std::string(exe, n > 0 ? static_cast<size_t>(n) : 0);
}

pid_t parent_of(pid_t pid) {
    return leading_number<pid_t>(status_field(pid, "PPid")).value_or(0);
}

bool holds_sys_admin(pid_t pid) {
    std::optional<uint64_t> caps = leading_number<uint64_t>(status_field(pid, "CapEff"), 16);
    return caps && (*caps >> CAP_SYS_ADMIN & 1) != 0;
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

std::set<pid_t> children_of_self() {
    std::set<pid_t> out;
    DIR *dir = opendir("/proc");
    if (dir == nullptr) {
        return out;
    }
    std::string self = std::to_string(getpid());
    while (const dirent *d = readdir(dir)) {
        std::optional<pid_t> pid = leading_number<pid_t>(d->d_name);
        if (!pid) {
            continue;
        }
        std::string stat = read_file(proc(*pid, "stat"));
        // The name between the parentheses may hold anything; the parent comes after it.
        size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 1));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == self) {
            out.insert(*pid);
        }
    }
    closedir(dir);
    return out;
}

} // namespace ksim
