// The tracer: follows every process of the run and answers the calls a real kernel would.
#include "sim/sim.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace ksim {

namespace {

// The kernel's answer to PTRACE_GET_SYSCALL_INFO. Declared here because glibc's
// <sys/ptrace.h> lacks it and <linux/ptrace.h> cannot be included beside that header.
struct SyscallInfo {
    // Tells which member of the union below is filled: on_syscall reads entry for info_entry and
    // exit for info_exit, and just resumes the process for other values.
    uint8_t op;
    uint8_t pad[3];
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
            uint8_t is_error;
        } exit;
        // Widens the union to 64 bytes, more than the 56 that entry takes. on_syscall passes the
        // size of the whole struct as the limit of what the kernel may write.
        uint64_t room[8];
    };
};
constexpr uint8_t info_entry = 1;
constexpr uint8_t info_exit = 2;

// i386 system call numbers.
namespace i386 {
// The numbers hold for i386 callers alone, so on_entry settles the caller's architecture before
// comparing. clone3 is the one number here that the x86_64 table shares, and on_fork relies on
// that.
enum : uint64_t {
    exit = 1,
    fork = 2,
    write = 4,
    close = 6,
    chdir = 12,
    pause = 29,
    sync = 36,
    setsid = 66,
    clone = 120,
    korvane = 134,
    nanosleep = 162,
    rt_sigaction = 174,
    vfork = 190,
    geteuid32 = 201,
    exit_group = 252,
    clock_nanosleep = 267,
    clock_nanosleep_time64 = 407,
    clone3 = 435,
};
}

// x86_64 system call numbers: a wrapper's forks count, and its exits are recorded.
namespace x64 {
enum : uint64_t { clone = 56, fork = 57, vfork = 58, exit = 60, exit_group = 231, clone3 = 435 };
}

// The bit of the clone flags that makes a thread instead of a process; on_fork leaves such calls
// uncounted and unrecorded.
constexpr uint64_t clone_thread = 0x00010000;
// The most of one write that the record keeps. The write itself still runs at its full length.
constexpr size_t write_limit = 1 << 20;
constexpr int first_tunable_code = 2;
// Each tunable has two codes, an even one to read it and the odd one after it to set it. With four
// tunables the last code would be 9, and (9 - 2) / 2 gives 3, the last index.
constexpr int last_tunable_code = 2 * tunable_count + 1;

// This type is one that a signal handler may set. The flag is shared by all runs in the program:
// loop() reads it, and the restore step at the end of go() clears it.
volatile sig_atomic_t stop_flag = 0;

using Clock = std::chrono::steady_clock;

// What the exit of a call must do, decided at its entry.
struct Pending {
    bool i386 = false;
    uint64_t nr = 0;
    // An index, not a reference, because more events can be added to the process between the entry
    // and the exit.
    int event = -1;                // the event whose result the exit fills in
    // Set by skip() at the entry. on_exit puts it into the caller's result register and into the
    // event.
    std::optional<int64_t> answer; // the call was skipped: the result to set
    bool hold = false;             // the call is the pause that holds a caller of code 0
};

// The tracer's own view of one traced process.
struct Tracee {
    size_t index = 0;    // its record in the report
    bool gone = false;   // it has ended (and its end was recorded)
    bool started = true; // false for the started program until its first exec
    // Filled at a call's entry and taken at its exit. An exit stop that finds it empty belongs to
    // no entry that was followed.
    std::optional<Pending> pending;
    long pauses = 0;
    // Left at the entry stop of a pause and not resumed, so it stays there until finish() kills
    // it.
    bool parked = false;
    // Inside the pause that stands in for call 0. Cleared when the process next enters some other
    // call.
    bool held = false;
    bool signalled = false; // a signal was sent to it while held, and has not yet acted
    // The index of the korvane event that began the hold; on_entry gives it the result -EINTR once
    // the process gets out.
    int held_event = -1;
    std::vector<bool> fired; // per planned signal
};

// Reads to the end of the stream instead of asking for a size, since /proc files report none. A
// file that cannot be opened, as when the process has just gone, gives an empty string, and the
// callers count on that.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A line "Name:\tvalue" of /proc/PID/status.
std::string status_field(pid_t pid, const char *name) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line, key = std::string(name) + ":";
    while (std::getline(in, line)) {
        // The key includes the colon and must stand at the start of the line. The returned value
        // keeps its leading tab, which strtoull and atoi skip.
        if (line.compare(0, key.size(), key) == 0) {
            return line.substr(key.size());
        }
    }
    return {};
}

bool signal_in_mask(pid_t pid, const char *field, int signo) {
    // The field is a hexadecimal mask in which signal n is bit n - 1: SIGTERM, 15, is bit 14, so a
    // mask of 4000 contains it. A missing field parses as 0, which contains no signal.
    unsigned long long mask = std::strtoull(status_field(pid, field).c_str(), nullptr, 16);
    // The range test comes first because it also keeps the shift between 0 and 63.
    return signo >= 1 && signo <= 64 && (mask >> (signo - 1) & 1) != 0;
}

// What the process would do with signo now.
const char *disposition(pid_t pid, int signo) {
    if (signal_in_mask(pid, "SigIgn", signo)) {
        return "ignored";
    }
    if (signal_in_mask(pid, "SigCgt", signo)) {
        return "caught";
    }
    return "default";
}

// The process's children: zombies and orphans handed to this subreaper included.
std::set<pid_t> children_of_self() {
    std::set<pid_t> out;
    DIR *dir = opendir("/proc");
    if (dir == nullptr) {
        return out;
    }
    std::string self = std::to_string(getpid());
    while (dirent *d = readdir(dir)) {
        // Process directories are named by number; the other entries of /proc are passed over.
        if (d->d_name[0] < '0' || d->d_name[0] > '9') {
            continue;
        }
        std::string stat = read_file(std::string("/proc/") + d->d_name + "/stat");
        // The name between the parentheses may hold anything, the parent comes after it.
        size_t close = stat.rfind(')');
        // The process may have gone since its directory was listed. Its stat then reads as empty
        // and has no parenthesis.
        if (close == std::string::npos) {
            continue;
        }
        // After the last parenthesis come the state and then the parent. From "12 (a) b) S 34"
        // this leaves " S 34", so the parent is 34 although the name holds a parenthesis itself.
        std::istringstream rest(stat.substr(close + 1));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == self) {
            out.insert(std::atoi(d->d_name));
        }
    }
    closedir(dir);
    return out;
}

// True only if all len bytes arrived. A shorter read counts as a failure, and buf must not be used
// after one.
bool read_mem(pid_t pid, uint64_t addr, void *buf, size_t len) {
    iovec local{buf, len};
    iovec remote{reinterpret_cast<void *>(addr), len};
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(len);
}

// The counterpart of read_mem. The callers turn false into -EFAULT, as the kernel answers for a
// bad address.
bool write_mem(pid_t pid, uint64_t addr, const void *buf, size_t len) {
    iovec local{const_cast<void *>(buf), len};
    iovec remote{reinterpret_cast<void *>(addr), len};
    return process_vm_writev(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(len);
}

// As many bytes as can be read from addr on, up to len; reads stop at the first unmapped page.
std::string read_bytes(pid_t pid, uint64_t addr, size_t len) {
    std::string out;
    const uint64_t page = 4096;
    while (out.size() < len) {
        // Each chunk ends at a page boundary, so an unmapped page costs none of the bytes before
        // it. For 10 bytes from 0x1ffa the chunks are 6 bytes, up to 0x2000, and then 4.
        size_t chunk = std::min<uint64_t>(len - out.size(), page - (addr + out.size()) % page);
        std::string part(chunk, '\0');
        if (!read_mem(pid, addr + out.size(), part.data(), chunk)) {
            break;
        }
        out += part;
    }
    return out;
}

// Cut at the first NUL. Without one in the readable bytes, find gives npos and everything read is
// kept; an unreadable address gives an empty string.
std::string read_string(pid_t pid, uint64_t addr) {
    std::string s = read_bytes(pid, addr, PATH_MAX);
    return s.substr(0, s.find('\0'));
}

// Makes the call at this entry stop into call nr (-1: no call at all, whose result the exit then
// sets).
void set_call(pid_t pid, long nr) {
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) == 0) {
        // At an entry stop the kernel takes the call number from orig_rax, as rax no longer holds
        // it. No call has the number -1, so nothing runs.
        regs.orig_rax = static_cast<unsigned long long>(nr);
        ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
    }
}

// For use at the exit stop, where rax holds what the caller will see. An i386 caller sees the low
// half: -22 reaches it as 0xffffffea.
void set_result(pid_t pid, int64_t value) {
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) == 0) {
        regs.rax = static_cast<unsigned long long>(value);
        ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
    }
}

// Lets the process run to its next call entry, call exit or other stop. A signo of 0 delivers
// nothing; any other is delivered as the process goes on.
void resume(pid_t pid, int signo) {
    ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void *>(static_cast<long>(signo)));
}

// An empty wanted title matches every process. Otherwise it is enough that the readable title
// contains it.
bool title_matches(const std::string &wanted, const std::string &raw) {
    return wanted.empty() || readable_title(raw).find(wanted) != std::string::npos;
}

// One run, driven by go(): start() launches the program, loop() collects stops until the run is
// over, and finish() kills what is left. drain() hands each stop to on_wait, which sorts it. For a
// call, on_entry decides what happens and leaves a Pending in the Tracee, and on_exit carries it
// out and fills in the event's result.
class Runner {
  public:
    explicit Runner(const Config &config) : cfg(config) {
        report.tunables = cfg.tunables;
        // One counter for each rule, in the order of cfg.rules; scripted() uses the same index for
        // both.
        rule_calls.assign(cfg.rules.size(), 0);
    }
    Report go();

  private:
    // A reference, so the configuration must outlive the Runner. run() sees to that, since the
    // Runner exists only during the call.
    const Config &cfg;
    Report report;
    std::map<pid_t, Tracee> tracees;
    std::vector<long> rule_calls;
    // Children this process had before the run. finish() spares them when it kills the orphans.
    std::set<pid_t> earlier_children;
    pid_t root = 0;
    // One count for all processes. It gives the events of different processes a common order,
    // which Report::all and to_json_lines sort by.
    long seq = 0;
    // Set by finish(). From then on a process that stops is killed instead of followed.
    bool ending = false;
    Clock::time_point start_time;

    pid_t start();
    void loop();
    void finish();
    bool finished() const;
    void wait_for_child(Clock::duration most);
    void drain();
    void on_wait(pid_t pid, int status);
    void on_end(pid_t pid, int status);
    Tracee &tracee(pid_t pid, pid_t ppid);
    Process &process(const Tracee &t) {
        return report.processes[t.index];
    }
    Event &add(Tracee &t, Kind kind, const char *call);
    Event &add_call(Tracee &t, Kind kind, const char *call);
    void note_title(Tracee &t, const std::string &raw);
    std::string title_of(pid_t pid, Tracee &t);
    bool on_syscall(pid_t pid, Tracee &t);
    bool on_entry(pid_t pid, Tracee &t, bool i386, uint64_t nr, const uint64_t *args);
    void on_exit(pid_t pid, Tracee &t, int64_t rval);
    void skip(pid_t pid, Tracee &t, int64_t answer);
    void on_korvane(pid_t pid, Tracee &t, const uint64_t *args);
    bool on_pause(pid_t pid, Tracee &t, uint64_t nr, const uint64_t *args);
    void on_fork(pid_t pid, Tracee &t, bool i386, uint64_t nr, const uint64_t *args);
    std::optional<int32_t> scripted(int32_t code);
    std::optional<int> send_signals(pid_t pid, Tracee &t, const std::string &raw, long pause,
                                    bool held);
};

// Appends to the process's own list and stamps the event. seq is raised before use, so the first
// event of a run has number 1, and usec counts from start_time on a clock that does not jump.
Event &Runner::add(Tracee &t, Kind kind, const char *call) {
    Event &e = process(t).events.emplace_back();
    e.kind = kind;
    e.seq = ++seq;
    e.usec =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_time).count();
    e.call = call;
    return e;
}

// An event for the call now entered: its exit fills in the result.
Event &Runner::add_call(Tracee &t, Kind kind, const char *call) {
    Event &e = add(t, kind, call);
    // t.pending must be set already, which on_entry does before anything else. The new event is
    // the last one: the third gets index 2.
    t.pending->event = static_cast<int>(process(t).events.size() - 1);
    return e;
}

void Runner::note_title(Tracee &t, const std::string &raw) {
    std::string title = readable_title(raw);
    Process &p = process(t);
    // Titles are kept once each, in the order in which they first appeared. A process that goes
    // back to an earlier title adds nothing.
    if (!p.has_title(title)) {
        p.titles.push_back(title);
    }
}

std::string Runner::title_of(pid_t pid, Tracee &t) {
    // A program can overwrite its argument area, so this is read again each time a title is wanted
    // and gives the title of that moment.
    std::string raw = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    note_title(t, raw);
    return raw;
}

// A process seen for the first time is registered with its parent; a reused id starts afresh.
Tracee &Runner::tracee(pid_t pid, pid_t ppid) {
    auto it = tracees.find(pid);
    if (it != tracees.end() && !it->second.gone) {
        return it->second;
    }
    // on_wait passes 0 when it knows only the process. The parent is then looked up in /proc, and
    // is 0 if the process has already gone.
    if (ppid == 0) {
        ppid = std::atoi(status_field(pid, "PPid").c_str());
    }
    Tracee t;
    // Taken before the record is appended, so it is the index that the new record gets.
    t.index = report.processes.size();
    t.fired.assign(cfg.signals.size(), false);
    Process &p = report.processes.emplace_back();
    p.pid = pid;
    p.ppid = ppid;
    // The fate is set in advance because finish() has already been through the list, and on_end
    // keeps a fate set during the ending when a signal kills the process.
    if (ending) {
        p.fate = Fate::killed_at_end;
    }
    // Replaces the entry of an ended process with the same id. The earlier process's record stays
    // in the report under its own index.
    return tracees[pid] = t;
}

// Forks a child that stops itself, takes hold of it while it is stopped, and then lets it go on to
// its exec. A failure to fork or to trace is thrown; a failed exec shows as exit status 127.
pid_t Runner::start() {
    if (cfg.argv.empty()) {
        throw std::invalid_argument("korvane-sim: no program to run");
    }
    std::vector<char *> argv;
    // The pointers lead into cfg.argv's strings. The forked child has its own copy of that memory,
    // so they hold until execvp has read them.
    for (const std::string &a : cfg.argv) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        throw std::system_error(errno, std::generic_category(), "korvane-sim: fork");
    }
    if (pid == 0) {
        int fds[3] = {cfg.stdin_fd, cfg.stdout_fd, cfg.stderr_fd};
        for (int i = 0; i < 3; i++) {
            // A negative descriptor leaves the inherited one in place.
            if (fds[i] >= 0 && fds[i] != i) {
                dup2(fds[i], i);
            }
        }
        // Everything above the three standard descriptors is marked to close at the exec, so that
        // the program does not inherit the tracer's files.
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        // go() has blocked SIGCHLD, and a signal mask passes through both fork and exec. Without
        // this the program would start with SIGCHLD blocked.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Stopped until the tracer holds it, so that not one call of the program escapes.
        raise(SIGSTOP);
        // Returns only on failure. The message then goes to the program's own standard error.
        execvp(argv[0], argv.data());
        dprintf(2, "korvane-sim: cannot run %s: %s\n", argv[0], strerror(errno));
        // _exit and not exit, so that the child does not run the exit handlers or flush the
        // buffers it copied from the tracer.
        _exit(127);
    }
    int status = 0;
    // WSTOPPED makes the wait report the child's own SIGSTOP as well as its end. An interrupted
    // wait is simply repeated.
    while (waitpid(pid, &status, WSTOPPED) < 0 && errno == EINTR) {
    }
    // TRACESYSGOOD adds 0x80 to the signal of call stops, which on_wait tests. The fork, vfork and
    // clone options attach new processes from their start, and EXITKILL kills them all if the
    // tracer dies.
    long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                   PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (!WIFSTOPPED(status) || ptrace(PTRACE_SEIZE, pid, nullptr, options) != 0) {
        // Saved first, since the clean-up below can change errno.
        int err = errno;
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        throw std::system_error(err, std::generic_category(),
                                "korvane-sim: cannot trace the program");
    }
    // Ends the SIGSTOP above. Its delivery shows up as a signal stop while started is still false,
    // so on_wait does not record it.
    kill(pid, SIGCONT);
    return pid;
}

bool Runner::finished() const {
    auto r = tracees.find(root);
    // The run lasts at least until the started program has ended, whatever its children do.
    if (r == tracees.end() || !r->second.gone) {
        return false;
    }
    return std::all_of(tracees.begin(), tracees.end(), [](const auto &kv) {
        const Tracee &t = kv.second;
        // Parked and held processes would stay as they are for ever, so they do not keep the run
        // going. One that was sent a signal while held does, until it enters a call again or ends.
        return t.gone || t.parked || (t.held && !t.signalled);
    });
}

// Needs SIGCHLD blocked, as go() does. A child that changes state after the last drain() then
// leaves the signal pending, and the wait returns at once.
void Runner::wait_for_child(Clock::duration most) {
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    // Bounded, so that a SIGCHLD taken by another thread costs a little time and no more.
    auto wait = std::min<Clock::duration>(most, std::chrono::milliseconds(50));
    auto ns =
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count());
    // Splits the time into seconds and the rest: 50 ms gives 0 s and 50000000 ns. The result of
    // the wait is not looked at, since the caller polls again either way.
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    sigtimedwait(&chld, nullptr, &ts);
}

void Runner::drain() {
    for (;;) {
        int status = 0;
        // __WALL includes children made by clone without SIGCHLD. The result is 0 when no child
        // has news and -1 when there are no children; both end the loop.
        pid_t pid = waitpid(-1, &status, __WALL | WNOHANG);
        if (pid <= 0) {
            return;
        }
        on_wait(pid, status);
    }
}

void Runner::loop() {
    auto deadline = start_time + cfg.deadline;
    for (;;) {
        // Everything waiting is handled before the tests, so a run that has just ended counts as
        // finished and not as stopped or past its deadline.
        drain();
        if (finished()) {
            return;
        }
        if (stop_flag) {
            report.stopped = true;
            return;
        }
        auto now = Clock::now();
        if (now >= deadline) {
            report.deadline_passed = true;
            return;
        }
        wait_for_child(deadline - now);
    }
}

// Nothing may outlive the run: every traced process, and every orphan that came to this
// subreaper, is killed and reaped, also those that appear while the others are dying.
void Runner::finish() {
    // Must come before the first kill, because drain() below can meet processes not seen before,
    // and on_wait then kills them at once.
    ending = true;
    for (auto &[pid, t] : tracees) {
        if (t.gone) {
            continue;
        }
        // Noted before the kill, which ends all of them alike. on_end leaves this fate in place
        // when the process dies of a signal.
        process(t).fate = t.parked ? Fate::parked : t.held ? Fate::held : Fate::killed_at_end;
        kill(pid, SIGKILL);
    }
    // A limit, so that a process that cannot be killed does not hang the caller.
    auto give_up = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < give_up) {
        drain();
        bool left = false;
        for (auto &[pid, t] : tracees) {
            if (!t.gone) {
                // No such process: its end will not be reported any more, so it is marked here or
                // the loop would wait for it in vain.
                if (kill(pid, SIGKILL) != 0 && errno == ESRCH) {
                    t.gone = true;
                } else {
                    left = true;
                }
            }
        }
        // As a subreaper this process inherits the orphans of the run. Those that were never
        // traced appear here and not in tracees.
        for (pid_t pid : children_of_self()) {
            if (earlier_children.count(pid) == 0) {
                kill(pid, SIGKILL);
                left = true;
            }
        }
        // Killing one process can hand its children to this one, so the work is done only after a
        // whole round that found nobody.
        if (!left) {
            return;
        }
        wait_for_child(std::chrono::milliseconds(10));
    }
}

void Runner::on_end(pid_t pid, int status) {
    auto it = tracees.find(pid);
    if (it == tracees.end() || it->second.gone) {
        return; // a zombie handed over after its end was recorded
    }
    Tracee &t = it->second;
    t.gone = true;
    Process &p = process(t);
    if (WIFEXITED(status)) {
        p.fate = Fate::exited;
        p.status = WEXITSTATUS(status);
    } else {
        // During the ending a death by signal keeps the fate that finish() or tracee() noted. A
        // normal exit counts as exited even then.
        if (!ending || p.fate == Fate::running) {
            p.fate = Fate::killed;
        }
        p.status = WTERMSIG(status);
    }
    if (pid == root) {
        // A shell's convention for one number: a program killed by SIGKILL, 9, gives 137. The
        // process's own record keeps the plain 9.
        report.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
}

void Runner::on_wait(pid_t pid, int status) {
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
        on_end(pid, status);
        return;
    }
    if (!WIFSTOPPED(status)) {
        return;
    }
    // A new process's first stop can arrive before its parent's fork event, so any stop may be the
    // one that registers a process.
    Tracee &t = tracee(pid, 0);
    if (ending) {
        kill(pid, SIGKILL);
        return;
    }
    int signo = WSTOPSIG(status);
    // ptrace puts its event number above the low 16 bits of the status. It is 0 for call stops and
    // for signals about to be delivered.
    int event = status >> 16;
    if (signo == (SIGTRAP | 0x80)) {
        // False means that the process was parked: it must not be resumed.
        if (on_syscall(pid, t)) {
            resume(pid, 0);
        }
        return;
    }
    switch (event) {
    case PTRACE_EVENT_FORK:
    case PTRACE_EVENT_VFORK:
    case PTRACE_EVENT_CLONE: {
        unsigned long child = 0;
        ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &child);
        // A child made before the first exec takes over the flag, so its signals stay out of the
        // record as well.
        bool started = t.started;
        Tracee &c = tracee(static_cast<pid_t>(child), pid);
        c.started = started;
        // A child that registered itself by its own first stop got its parent from /proc; the fork
        // event names it directly.
        process(c).ppid = pid;
        resume(pid, 0);
        return;
    }
    case PTRACE_EVENT_EXEC: {
        t.started = true;
        // The execve entered under the old program is complete. Its exit stop still follows, and
        // on_exit passes over it because nothing is pending.
        t.pending.reset();
        Event &e = add(t, Kind::exec, "execve");
        char exe[PATH_MAX];
        ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe);
        // readlink adds no NUL, so the length must be given. A failure, -1, leaves the text empty.
        e.text.assign(exe, n > 0 ? n : 0);
        e.raw_title = title_of(pid, t);
        resume(pid, 0);
        return;
    }
    case 0:
        break;
    default: // a group-stop, or the first stop of a new child
        resume(pid, 0);
        return;
    }
    if (t.started) {
        Event &e = add(t, Kind::signal, "");
        e.signo = signo;
        // Read before the delivery, because a handler may change the disposition once it runs.
        e.handler = disposition(pid, signo);
    }
    // The tracer holds the signal at this stop. Passing it on makes it act as it would untraced; 0
    // here would swallow it.
    resume(pid, signo);
}

// Returns whether the process should be resumed.
bool Runner::on_syscall(pid_t pid, Tracee &t) {
    SyscallInfo info{};
    // Fails if the process was killed in the meantime. True is returned then, and its end arrives
    // through a later wait.
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void *>(sizeof info), &info) <= 0) {
        return true;
    }
    // Asked for each call, since wrappers and the program may be of different architectures, and
    // an exec can change it.
    bool i386 = info.arch == AUDIT_ARCH_I386;
    if (info.op == info_entry) {
        return on_entry(pid, t, i386, info.entry.nr, info.entry.args);
    }
    if (info.op == info_exit) {
        on_exit(pid, t, info.exit.rval);
    }
    return true;
}

// The first half of answering a call in the kernel's place. It must run at the entry stop, with
// t.pending set; on_exit does the second half.
void Runner::skip(pid_t pid, Tracee &t, int64_t answer) {
    set_call(pid, -1);
    t.pending->answer = answer;
}

// Decides at the entry what the call does; false leaves the process stopped (parked).
bool Runner::on_entry(pid_t pid, Tracee &t, bool i386, uint64_t nr, const uint64_t *args) {
    t.pending = Pending{};
    t.pending->i386 = i386;
    t.pending->nr = nr;
    // A held process enters a call again only after a signal has woken it.
    if (t.held) {
        t.signalled = false;
        // With no handler run, the kernel restarts the pause. The process stays held and no new
        // event is recorded.
        if (i386 && nr == i386::pause) {
            t.pending->hold = true; // woken by a signal that left it inside the call
            return true;
        }
        // A handler ran: the held call returned as an interrupted call does.
        t.held = false;
        process(t).events[t.held_event].result = -EINTR;
    }
    // Of x86_64 callers only forks and exits are recorded. Their other calls run untouched.
    if (!i386) {
        switch (nr) {
        case x64::clone:
        case x64::fork:
        case x64::vfork:
        case x64::clone3:
            on_fork(pid, t, false, nr, args);
            break;
        case x64::exit:
        case x64::exit_group:
            add_call(t, Kind::exit, nr == x64::exit ? "exit" : "exit_group").status =
                static_cast<int>(args[0]);
            break;
        }
        return true;
    }
    switch (nr) {
    case i386::korvane:
        on_korvane(pid, t, args);
        break;
    case i386::nanosleep:
    case i386::clock_nanosleep:
    case i386::clock_nanosleep_time64:
        return on_pause(pid, t, nr, args);
    case i386::clone:
    case i386::fork:
    case i386::vfork:
    case i386::clone3:
        on_fork(pid, t, true, nr, args);
        break;
    case i386::exit:
    case i386::exit_group: {
        std::string raw = title_of(pid, t);
        Event &e = add_call(t, Kind::exit, nr == i386::exit ? "exit" : "exit_group");
        e.status = static_cast<int32_t>(args[0]);
        e.raw_title = raw;
        break;
    }
    case i386::write:
        // Descriptors are 32-bit for an i386 caller. Only standard output and standard error are
        // kept.
        if (static_cast<int32_t>(args[0]) == 1 || static_cast<int32_t>(args[0]) == 2) {
            std::string bytes =
                read_bytes(pid, args[1], std::min<uint64_t>(args[2] & 0xffffffff, write_limit));
            Event &e = add_call(t, Kind::write, "write");
            e.fd = static_cast<int32_t>(args[0]);
            e.text = bytes;
        }
        break;
    case i386::close:
        add_call(t, Kind::close, "close").fd = static_cast<int32_t>(args[0]);
        break;
    case i386::chdir: {
        // The path must be read at the entry, while the argument register still points to it.
        std::string path = read_string(pid, args[0]);
        add_call(t, Kind::chdir, "chdir").text = path;
        break;
    }
    case i386::rt_sigaction: {
        uint32_t handler = 0;
        if (args[1] != 0) { // a query sets nothing
            // The handler is the first 32-bit word of an i386 caller's sigaction structure, so
            // reading four bytes is enough.
            bool ok = read_mem(pid, args[1], &handler, sizeof handler);
            Event &e = add_call(t, Kind::sigaction, "rt_sigaction");
            e.signo = static_cast<int32_t>(args[0]);
            e.handler = !ok            ? "unreadable"
                        : handler == 0 ? "SIG_DFL"
                        : handler == 1 ? "SIG_IGN"
                                       : "other";
        }
        break;
    }
    case i386::setsid:
        add_call(t, Kind::setsid, "setsid");
        break;
    case i386::sync:
        add_call(t, Kind::sync, "sync");
        break;
    case i386::geteuid32: {
        Event &e = add_call(t, Kind::geteuid, "geteuid32");
        if (cfg.euid) {
            e.injected = true;
            skip(pid, t, *cfg.euid);
        }
        break;
    }
    }
    return true;
}

void Runner::on_exit(pid_t pid, Tracee &t, int64_t rval) {
    if (!t.pending) {
        return; // the first stop of a new child, or the end of an exec
    }
    Pending pd = *t.pending;
    // Cleared before acting on the copy, so that one entry is answered by one exit.
    t.pending.reset();
    if (pd.hold) {
        return; // the held call woke for a signal: it is restarted, or a handler runs
    }
    int64_t result = rval;
    if (pd.answer) {
        result = *pd.answer;
        // The skipped call has left an error in the register, which the answer replaces.
        set_result(pid, result);
    }
    if (pd.i386) {
        // A 32-bit result may arrive zero-extended: 4294967274 becomes -22 again.
        result = static_cast<int32_t>(result);
    }
    if (pd.event >= 0) {
        process(t).events[pd.event].result = result;
    }
}

std::optional<int32_t> Runner::scripted(int32_t code) {
    std::optional<int32_t> out;
    for (size_t i = 0; i < cfg.rules.size(); i++) {
        const Rule &r = cfg.rules[i];
        if (code < r.first || code > r.last) {
            continue;
        }
        // The count goes up on every matching call, even if an earlier rule has already answered,
        // so the increment must stay on the left of the test. With from_call 3 the rule answers
        // from the third matching call on. The first rule that is due wins, and the counts run
        // across all processes.
        if (++rule_calls[i] >= r.from_call && !out) {
            out = r.result;
        }
    }
    return out;
}

// Sends the planned signals due now; gives the last one sent.
std::optional<int> Runner::send_signals(pid_t pid, Tracee &t, const std::string &raw, long pause,
                                        bool held) {
    std::optional<int> sent;
    for (size_t i = 0; i < cfg.signals.size(); i++) {
        const Signal &s = cfg.signals[i];
        // A signal with at_pause 0 is not sent at any pause, and one without when_held is not sent
        // to a held process.
        bool due = held ? s.when_held : s.at_pause > 0 && s.at_pause == pause;
        if (!due || t.fired[i] || !title_matches(s.title, raw)) {
            continue;
        }
        // Marked for this process alone: each process that matches gets the signal, but only once.
        t.fired[i] = true;
        Event &e = add(t, Kind::signal_sent, "");
        e.signo = s.signo;
        e.text = held ? "held" : "pause " + std::to_string(pause);
        // The target is in a call stop now, so the signal acts after it is resumed. Its delivery
        // is then recorded as a separate event.
        kill(pid, s.signo);
        sent = s.signo;
    }
    return sent;
}

// Scripted rules come first and can override any code. Otherwise 0 holds the caller, 1 counts a
// flush, the tunable codes read or set a value, and the rest are refused with -EINVAL.
void Runner::on_korvane(pid_t pid, Tracee &t, const uint64_t *args) {
    int32_t code = static_cast<int32_t>(args[0]);
    uint32_t data = static_cast<uint32_t>(args[1]);
    std::string raw = title_of(pid, t);
    size_t index;
    {
        Event &e = add_call(t, Kind::korvane, "korvane");
        e.code = code;
        e.data = data;
        e.raw_title = raw;
        // Kept because send_signals may add events after this one before the hold is done.
        index = process(t).events.size() - 1;
    }
    std::optional<int32_t> answer = scripted(code);
    if (answer) {
        process(t).events[index].injected = true;
    } else if (code == 0) {
        if (cfg.daemon_result) {
            answer = *cfg.daemon_result;
        } else {
            // Kept inside the kernel as a real pause: signals then act as they would on a
            // process sleeping in the kernel, an ignored one is dropped, a fatal one kills.
            set_call(pid, i386::pause);
            // Makes on_exit leave the result alone if a signal wakes the pause.
            t.pending->hold = true;
            t.held = true;
            t.held_event = static_cast<int>(index);
            process(t).events[index].held = true;
            // Keeps finished() from counting the process as settled until the signal has had its
            // effect.
            t.signalled = send_signals(pid, t, raw, 0, true).has_value();
            return;
        }
    } else if (code == 1) {
        report.flushes++;
        answer = 0;
    } else if (code >= first_tunable_code && code <= last_tunable_code) {
        // Codes 4 and 5 both give index 1: 4 copies the value to the caller's address in data, and
        // 5 stores data as the new value.
        int32_t &value = report.tunables[(code - 2) / 2];
        if (code % 2 == 0) {
            answer = write_mem(pid, data, &value, sizeof value) ? 0 : -EFAULT;
        } else {
            value = static_cast<int32_t>(data);
            answer = 0;
        }
    } else {
        answer = -EINVAL;
    }
    skip(pid, t, *answer);
}

bool Runner::on_pause(pid_t pid, Tracee &t, uint64_t nr, const uint64_t *args) {
    bool time64 = nr == i386::clock_nanosleep_time64;
    // nanosleep has no flags; its second argument is an address and must not be tested for this
    // bit.
    bool absolute = nr != i386::nanosleep && (args[1] & TIMER_ABSTIME) != 0;
    // The clock_nanosleep calls take a clock and flags first, which moves the two addresses to the
    // third and fourth place.
    uint64_t req = nr == i386::nanosleep ? args[0] : args[2];
    uint64_t rem = nr == i386::nanosleep ? args[1] : args[3];
    int64_t sec = 0, nsec = 0;
    bool readable;
    if (time64) {
        int64_t ts[2];
        readable = read_mem(pid, req, ts, sizeof ts);
        // A 32-bit caller's nanoseconds are the low half; the kernel ignores the padding.
        sec = ts[0];
        nsec = static_cast<int32_t>(ts[1]);
    } else {
        int32_t ts[2];
        readable = read_mem(pid, req, ts, sizeof ts);
        sec = ts[0];
        nsec = ts[1];
    }
    if (!readable) {
        // The event then shows zeros. readable is kept to answer -EFAULT below.
        sec = nsec = 0;
    }
    std::string raw = title_of(pid, t);
    {
        Event &e = add_call(t, Kind::pause,
                            nr == i386::nanosleep ? "nanosleep"
                            : time64              ? "clock_nanosleep_time64"
                                                  : "clock_nanosleep");
        e.sec = sec;
        e.nsec = nsec;
        e.absolute = absolute;
        e.raw_title = raw;
    }
    long n = ++t.pauses;
    std::optional<int> sent = send_signals(pid, t, raw, n, false);
    // With park_after 2 the third pause is the one left stopped. A signal sent at this pause
    // prevents the parking, as a stopped process could not act on it.
    if (!sent && cfg.park_after > 0 && n > cfg.park_after) {
        t.parked = true;
        // No exit will follow, so the event keeps no result, which timeline() shows as parked.
        t.pending.reset();
        return false;
    }
    // The call goes through as a real sleep, and on_exit records what the kernel returns.
    if (!cfg.instant_pauses) {
        return true;
    }
    int64_t answer = 0;
    // A bad address or an invalid time is refused before an interruption is considered. If none of
    // the cases applies, the answer stays 0, a pause slept to its end.
    if (!readable) {
        answer = -EFAULT;
    } else if (sec < 0 || nsec < 0 || nsec >= 1000000000) {
        answer = -EINVAL;
    } else if (cfg.interrupt_pauses || (sent && std::string(disposition(pid, *sent)) == "caught")) {
        answer = -EINTR;
        // No time has passed, so the whole request is what remains. An absolute sleep has no
        // remainder to report.
        if (rem != 0 && !absolute) {
            bool ok;
            if (time64) {
                int64_t left[2] = {sec, nsec};
                ok = write_mem(pid, rem, left, sizeof left);
            } else {
                int32_t left[2] = {static_cast<int32_t>(sec), static_cast<int32_t>(nsec)};
                ok = write_mem(pid, rem, left, sizeof left);
            }
            if (!ok) {
                answer = -EFAULT;
            }
        }
    }
    skip(pid, t, answer);
    return true;
}

void Runner::on_fork(pid_t pid, Tracee &t, bool i386, uint64_t nr, const uint64_t *args) {
    uint64_t flags = 0;
    bool is_clone = nr == (i386 ? uint64_t{i386::clone} : uint64_t{x64::clone});
    if (is_clone) {
        flags = args[0];
    } else if (nr == i386::clone3) { // the same number on both
        // clone3 takes the address of a structure whose first field is the 64-bit flags. If it
        // cannot be read, flags stays 0 and the call counts as a fork.
        read_mem(pid, args[0], &flags, sizeof flags);
    }
    if (flags & clone_thread) {
        return; // a thread, not a fork
    }
    long n = ++report.forks;
    const char *name = is_clone                                ? "clone"
                       : nr == i386::clone3                    ? "clone3"
                       : (nr == i386::fork || nr == x64::fork) ? "fork"
                                                               : "vfork";
    Event &e = add_call(t, Kind::fork, name);
    // Forks are counted from 1 across all processes, and the failed one is in the count. -EAGAIN
    // is what a real fork gives at a process limit.
    if (n == cfg.fail_fork) {
        e.injected = true;
        skip(pid, t, -EAGAIN);
    }
}

Report Runner::go() {
    struct sigaction dfl {
    }, old_chld{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGCHLD, &dfl,
              &old_chld); // an ignored SIGCHLD would reap the children behind our back
    sigset_t chld, old_mask;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    // sigtimedwait in wait_for_child needs the signal blocked. The old mask is put back by
    // restore.
    pthread_sigmask(SIG_BLOCK, &chld, &old_mask);
    int old_subreaper = 0;
    prctl(PR_GET_CHILD_SUBREAPER, &old_subreaper);
    // Orphans of the run are then handed to this process and not to init, so finish() can find
    // them. The children are listed before the start for the same reason: whatever appears later
    // belongs to the run.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    earlier_children = children_of_self();
    start_time = Clock::now();

    auto restore = [&] {
        stop_flag = 0; // a request made before the run began still ends it; one made after is void
        prctl(PR_SET_CHILD_SUBREAPER, old_subreaper);
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
        sigaction(SIGCHLD, &old_chld, nullptr);
    };
    try {
        root = start();
        // Registered before the loop, so that the program's first stop finds its entry with
        // started already false.
        tracee(root, getpid()).started = false;
        loop();
        finish();
    } catch (...) {
        // An error on the way must not leave processes running, so they are killed before the
        // caller's settings come back and the exception goes on.
        finish();
        restore();
        throw;
    }
    restore();
    return report;
}

std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string event_json(const Process &p, const Event &e) {
    std::ostringstream o;
    o << "{\"event\":" << json_string(kind_name(e.kind)) << ",\"seq\":" << e.seq
      << ",\"usec\":" << e.usec << ",\"pid\":" << p.pid << ",\"ppid\":" << p.ppid;
    if (!e.call.empty()) {
        o << ",\"call\":" << json_string(e.call);
    }
    switch (e.kind) {
    case Kind::close:
    case Kind::write:
        o << ",\"fd\":" << e.fd;
        break;
    case Kind::sigaction:
    case Kind::signal:
        o << ",\"signal\":" << e.signo << ",\"handler\":" << json_string(e.handler);
        break;
    case Kind::signal_sent:
        o << ",\"signal\":" << e.signo;
        break;
    case Kind::korvane:
        o << ",\"code\":" << e.code << ",\"data\":" << e.data
          << ",\"held\":" << (e.held ? "true" : "false");
        break;
    case Kind::pause:
        o << ",\"sec\":" << e.sec << ",\"nsec\":" << e.nsec
          << ",\"absolute\":" << (e.absolute ? "true" : "false");
        break;
    case Kind::exit:
        o << ",\"status\":" << e.status;
        break;
    default:
        break;
    }
    // A write of no bytes still shows its empty text.
    if (!e.text.empty() || e.kind == Kind::write) {
        o << ",\"text\":" << json_string(e.text);
    }
    if (e.result) {
        o << ",\"result\":" << *e.result;
    }
    if (e.injected) {
        o << ",\"injected\":true";
    }
    if (!e.raw_title.empty()) {
        o << ",\"title\":" << json_string(e.title())
          << ",\"raw_title\":" << json_string(e.raw_title);
    }
    o << "}\n";
    return o.str();
}

} // namespace

// err is a positive errno value and is negated here, as the kernel returns errors. answer() and
// answer_range() take the result as it is.
Rule refuse(int32_t code, int err, long from_call) {
    return Rule{code, code, -err, from_call};
}

Rule refuse_range(int32_t first, int32_t last, int err, long from_call) {
    return Rule{first, last, -err, from_call};
}

Rule refuse_all(int err, long from_call) {
    return Rule{INT32_MIN, INT32_MAX, -err, from_call};
}

Rule answer(int32_t code, int32_t result, long from_call) {
    return Rule{code, code, result, from_call};
}

Rule answer_range(int32_t first, int32_t last, int32_t result, long from_call) {
    return Rule{first, last, result, from_call};
}

Signal signal_at_pause(int signo, int n, std::string title) {
    return Signal{signo, n, false, std::move(title)};
}

Signal signal_when_held(int signo, std::string title) {
    return Signal{signo, 0, true, std::move(title)};
}

std::string Event::title() const {
    return readable_title(raw_title);
}

bool Process::has_title(std::string_view title) const {
    return std::find(titles.begin(), titles.end(), title) != titles.end();
}

// The pointers lead into this process's events, so they hold only while the record exists and its
// list is not changed.
std::vector<const Event *> Process::of(Kind kind) const {
    std::vector<const Event *> out;
    for (const Event &e : events) {
        if (e.kind == kind) {
            out.push_back(&e);
        }
    }
    return out;
}

const Event *Process::first(Kind kind) const {
    for (const Event &e : events) {
        if (e.kind == kind) {
            return &e;
        }
    }
    return nullptr;
}

const Process *Report::find(std::string_view title) const {
    for (const Process &p : processes) {
        // Matches a title the process had at any time, not just its last, and must match it whole.
        if (p.has_title(title)) {
            return &p;
        }
    }
    return nullptr;
}

std::vector<const Process *> Report::find_all(std::string_view title) const {
    std::vector<const Process *> out;
    for (const Process &p : processes) {
        if (p.has_title(title)) {
            out.push_back(&p);
        }
    }
    return out;
}

// Gives the first process with this id if the id was used again during the run.
const Process *Report::find_pid(pid_t pid) const {
    for (const Process &p : processes) {
        if (p.pid == pid) {
            return &p;
        }
    }
    return nullptr;
}

std::vector<const Process *> Report::children(pid_t pid) const {
    std::vector<const Process *> out;
    for (const Process &p : processes) {
        if (p.ppid == pid) {
            out.push_back(&p);
        }
    }
    return out;
}

std::vector<const Event *> Report::all(Kind kind) const {
    std::vector<const Event *> out;
    for (const Process &p : processes) {
        for (const Event *e : p.of(kind)) {
            out.push_back(e);
        }
    }
    // The events were gathered process by process; seq restores the order in which they were
    // recorded.
    std::sort(out.begin(), out.end(),
              [](const Event *a, const Event *b) { return a->seq < b->seq; });
    return out;
}

Report run(const Config &config) {
    return Runner(config).go();
}

void request_stop() {
    stop_flag = 1;
}

std::string readable_title(std::string_view raw) {
    // Drops the trailing NULs, then turns the inner ones into spaces: "a\0b\0" becomes "a b". With
    // nothing but NULs, find_last_not_of gives npos, npos + 1 is 0, and the title is empty.
    std::string s(raw.substr(0, raw.find_last_not_of('\0') + 1));
    std::replace(s.begin(), s.end(), '\0', ' ');
    return s;
}

// In the order of the enumerations.
const char *const kind_names[] = {"exec",   "close",   "chdir",       "sigaction", "fork",
                                  "setsid", "geteuid", "pause",       "korvane",   "sync",
                                  "write",  "exit",    "signal_sent", "signal"};
// Indexed by the value of Fate, so a change in that enumeration must be made here too.
const char *const fate_names[] = {"running", "exited", "killed", "parked", "held", "killed_at_end"};

const char *kind_name(Kind kind) {
    return kind_names[static_cast<int>(kind)];
}

const char *fate_name(Fate fate) {
    return fate_names[static_cast<int>(fate)];
}

// One JSON object per line: the events in order of seq, then a line for each process, then a
// closing line with the totals.
std::string to_json_lines(const Report &report) {
    std::vector<std::pair<const Process *, const Event *>> events;
    for (const Process &p : report.processes) {
        for (const Event &e : p.events) {
            events.emplace_back(&p, &e);
        }
    }
    std::sort(events.begin(), events.end(),
              [](const auto &a, const auto &b) { return a.second->seq < b.second->seq; });
    std::string out;
    for (const auto &[p, e] : events) {
        out += event_json(*p, *e);
    }
    for (const Process &p : report.processes) {
        std::ostringstream o;
        o << "{\"event\":\"process\",\"pid\":" << p.pid << ",\"ppid\":" << p.ppid
          << ",\"fate\":" << json_string(fate_name(p.fate)) << ",\"status\":" << p.status
          << ",\"titles\":[";
        for (size_t i = 0; i < p.titles.size(); i++) {
            o << (i ? "," : "") << json_string(p.titles[i]);
        }
        o << "]}\n";
        out += o.str();
    }
    std::ostringstream o;
    o << "{\"event\":\"end\",\"status\":" << report.status << ",\"tunables\":[";
    for (int i = 0; i < tunable_count; i++) {
        o << (i ? "," : "") << report.tunables[i];
    }
    o << "],\"flushes\":" << report.flushes << ",\"forks\":" << report.forks
      << ",\"deadline_passed\":" << (report.deadline_passed ? "true" : "false")
      << ",\"stopped\":" << (report.stopped ? "true" : "false") << "}\n";
    return out + o.str();
}

std::string summary(const Report &report) {
    std::ostringstream o;
    o << "korvane-sim: status " << report.status << ", " << report.processes.size()
      << " processes, " << report.flushes << " flushes, " << report.forks << " forks";
    if (report.deadline_passed) {
        o << ", deadline passed";
    }
    if (report.stopped) {
        o << ", stopped";
    }
    o << "\n  tunables:";
    for (int32_t v : report.tunables) {
        o << ' ' << v;
    }
    o << '\n';
    for (const Process &p : report.processes) {
        // The last entry is the newest title to appear, not always the current one, as a repeated
        // title is not added again.
        o << "  pid " << p.pid << " (parent " << p.ppid << ") \""
          << (p.titles.empty() ? "" : p.titles.back()) << "\": " << fate_name(p.fate);
        if (p.fate == Fate::exited || p.fate == Fate::killed) {
            o << ' ' << p.status;
        }
        o << "; " << p.of(Kind::korvane).size() << " kernel calls, " << p.of(Kind::pause).size()
          << " pauses, " << p.of(Kind::fork).size() << " forks, " << p.of(Kind::signal).size()
          << " signals\n";
    }
    return o.str();
}

// "SIGTERM" and so on.
static std::string signal_name(int signo) {
    // Null for a number without a name, in which case the number itself is printed.
    const char *abbrev = sigabbrev_np(signo);
    return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(signo);
}

std::string timeline(const Report &report) {
    std::ostringstream o;
    for (const Process &p : report.processes) {
        o << "pid " << p.pid << " (parent " << p.ppid << "), " << fate_name(p.fate);
        if (p.fate == Fate::exited || p.fate == Fate::killed) {
            o << ' ' << p.status;
        }
        o << '\n';
        // A run of closes is shown as one line.
        int first_close = -1, last_close = -1;
        std::string last_title;
        auto show_closes = [&] {
            // Shows a single close by its number and closes of 3, 4 and 5 as "close 3 ... 5".
            // Setting first_close to -1 marks that no run is open.
            if (first_close == last_close) {
                o << "  close " << first_close << '\n';
            } else {
                o << "  close " << first_close << " ... " << last_close << '\n';
            }
            first_close = -1;
        };
        for (const Event &e : p.events) {
            if (e.kind == Kind::close) {
                first_close = first_close < 0 ? e.fd : first_close;
                last_close = e.fd;
                continue;
            }
            if (first_close >= 0) {
                show_closes();
            }
            std::ostringstream line;
            switch (e.kind) {
            case Kind::close: // shown by show_closes
                break;
            case Kind::exec:
                line << "exec " << e.text;
                break;
            case Kind::chdir:
                line << "chdir " << e.text;
                break;
            case Kind::sigaction:
                line << "signal " << signal_name(e.signo) << " -> " << e.handler;
                break;
            case Kind::fork:
                line << "fork = " << e.result.value_or(0) << (e.injected ? " (made to fail)" : "");
                break;
            case Kind::setsid:
                line << "setsid";
                break;
            case Kind::geteuid:
                line << "geteuid = " << e.result.value_or(0);
                break;
            case Kind::pause:
                // A pause without a result did not reach its exit.
                line << "pause " << e.sec << " s" << (e.result ? "" : " (parked here)");
                break;
            case Kind::korvane:
                line << "korvane(" << e.code << ", " << e.data << ")";
                if (e.held) {
                    line << " held";
                } else if (e.result) {
                    line << " = " << *e.result;
                }
                break;
            case Kind::sync:
                line << "sync";
                break;
            case Kind::write:
                line << "write " << e.fd << ", " << e.text.size() << " bytes";
                break;
            case Kind::exit:
                line << "exit " << e.status;
                break;
            case Kind::signal_sent:
                line << "sent " << signal_name(e.signo) << " at " << e.text;
                break;
            case Kind::signal:
                line << signal_name(e.signo) << ": " << e.handler;
                break;
            }
            o << "  " << line.str();
            // The title is shown only where it differs from the last one shown for this process.
            if ((e.kind == Kind::korvane || e.kind == Kind::pause) && e.title() != last_title) {
                last_title = e.title();
                // Fills up to column 28: a line of 20 characters gets 8 spaces, and one of 28 or
                // more gets a single space.
                o << std::string(line.str().size() < 28 ? 28 - line.str().size() : 1, ' ')
                  << "title \"" << last_title << '"';
            }
            o << '\n';
        }
    }
    return o.str();
}

} // namespace ksim
