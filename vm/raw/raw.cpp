// korvane-vm-raw SEED CALLER: makes the raw calls 134 of the script that SEED makes for CALLER
// (vm/common/generate.h) and prints, a line for each, what they answered and what they left in
// memory; held flush daemons, the signals sent to them and what a new daemon then gets. The
// test guest runs it on its kernel as CALLER; the host runs it under the simulator with CALLER's
// id and rights faked. Where the kernels agree, the two print the same lines. It ends with the
// line "end" and status 0; 2 for a bad command line.
//
// What it waits for, it waits for without timing: a daemon is asleep once it sleeps (in its call,
// or waiting in a handler: off the run queue, with a wait channel) with no signal pending that it
// could take, stopped or continued once its parent is told so (as it is also when a tracer holds
// the daemon), and gone once it is reaped; a signal that ends it at once is waited for until it
// has.
//
// korvane-vm-raw --lines SEED FIRST COUNT prints COUNT of the command lines SEED makes, from
// line FIRST on, as the guest's init makes them: the host's comparison prints the same.
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "trace/calls.h"
#include "trace/proc.h"
#include "trace/tracer.h"
#include "vm/common/generate.h"

namespace {

constexpr long nr_korvane = ktrace::number_of(ktrace::Arch::i386, ktrace::Kind::korvane);
// How long any one thing is waited for before the line says so.
constexpr long long give_up_ms = 10000;

void say(const std::string &line) {
    std::string text = line + "\n";
    for (size_t done = 0; done < text.size();) {
        ssize_t n = write(1, text.data() + done, text.size() - done);
        if (n <= 0) {
            _exit(4);
        }
        done += (size_t)n;
    }
}

std::string number(long long v) {
    return std::to_string(v);
}

// The call's answer as "RESULT ERRNO" (errno 0 unless the result is negative).
std::string call(int32_t code, uintptr_t data) {
    errno = 0;
    long r = syscall(nr_korvane, code, data);
    return number(r) + " " + number(r < 0 ? errno : 0);
}

long long now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

void nap() {
    timespec t{0, 1000000};
    nanosleep(&t, nullptr);
}

// Whether pid sleeps in the kernel with no signal pending that it could take now: in the
// call, for a daemon. Its state alone does not tell: one preempted as it was about to sleep
// shows 'S' while it still runs, on its way on (a release read, a call refused). The kernel
// names a wait channel only for one that is off its run queue.
bool asleep(pid_t pid) {
    std::optional<ktrace::Stat> stat = ktrace::stat_of(pid);
    return stat && stat->state == 'S' && ktrace::pending_signals(pid) == 0 &&
           ktrace::proc_file(pid, "wchan") != "0";
}

// The memory the data words point into: a writable int, a writable page followed by one that
// can only be read, and a page that can be neither read nor written.
struct areas {
    long page = 0;
    unsigned char *base = nullptr;

    bool make() {
        page = sysconf(_SC_PAGESIZE);
        void *p =
            // cppcheck-suppress invalidFunctionArg ; an anonymous mapping takes -1
            mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            return false;
        }
        base = static_cast<unsigned char *>(p);
        return mprotect(base + 2 * page, page, PROT_READ) == 0 &&
               mprotect(base + 3 * page, page, PROT_NONE) == 0;
    }
    int32_t *good() const {
        return (int32_t *)(base + 64);
    }
    unsigned char *page_end() const {
        return base + 2 * page;
    }
    uintptr_t address(const raw_call &c) const {
        switch (c.kind) {
        case data_kind::value:
            return (uint32_t)c.value;
        case data_kind::good:
            return (uintptr_t)good();
        case data_kind::null:
            return 0;
        case data_kind::page_end:
            return (uintptr_t)(page_end() - c.value);
        case data_kind::read_only:
            return (uintptr_t)(base + 2 * page + 64);
        case data_kind::no_access:
            return (uintptr_t)(base + 3 * page + 64);
        case data_kind::unmapped:
            return 0x1000;
        case data_kind::high:
            return 0xc0000000u;
        case data_kind::top:
            return 0xfffffffcu;
        }
        return 0;
    }
};

std::string hex(const unsigned char *bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

// ---- Processes ----

// A child that may be held in the call, as its parent sees it.
struct child {
    pid_t pid = 0;
    bool ended = false;
    bool stopped = false;
    bool continued = false; // told so since the last act
    std::string end;        // "exit N" or "signal N"
};

// Takes in what the kernel tells the parent of c: its end, its stops, its continuing.
void look(child &c) {
    for (;;) {
        siginfo_t info{};
        if (c.ended ||
            waitid(P_PID, (id_t)c.pid, &info, WEXITED | WSTOPPED | WCONTINUED | WNOHANG) != 0 ||
            info.si_pid != c.pid) {
            return;
        }
        using Type = ktrace::WaitStatus::Type;
        switch (info.si_code) {
        case CLD_EXITED:
            c.ended = true;
            c.end = ktrace::end_text({Type::exited, info.si_status});
            break;
        case CLD_KILLED:
        case CLD_DUMPED:
            c.ended = true;
            c.end = ktrace::end_text({Type::killed, info.si_status});
            break;
        case CLD_STOPPED:
            c.stopped = true;
            break;
        case CLD_CONTINUED:
            c.stopped = false;
            c.continued = true;
            break;
        default:
            break;
        }
    }
}

// How a child settles after what was done to it.
enum class then {
    any,       // held, stopped or ended
    continues, // it was stopped and sent SIGCONT: not before it is told to have continued
    ends,      // it was sent a signal that ends it now: only once it has ended
};

// Where c is once it has settled: "asleep" (a daemon: in its call, or in a handler's wait),
// "stopped" or "ended ...".
std::string settle(child &c, then next = then::any) {
    bool continuing = next == then::continues;
    for (long long until = now_ms() + give_up_ms; now_ms() < until; nap()) {
        look(c);
        if (c.ended) {
            return "ended " + c.end;
        }
        if (next == then::ends) {
            continue;
        }
        // Stopped, it takes no signal but SIGKILL until it is continued.
        if (c.stopped && !continuing) {
            return "stopped";
        }
        if (!c.stopped && (!continuing || c.continued) && asleep(c.pid)) {
            return "asleep";
        }
    }
    return "unsettled";
}

// Kills c and waits for its end; a line says so if it did not come.
void kill_and_reap(child &c) {
    if (!c.ended) {
        kill(c.pid, SIGKILL);
        for (long long until = now_ms() + give_up_ms; !c.ended && now_ms() < until; nap()) {
            look(c);
        }
        if (!c.ended) {
            say("a process killed had not ended after " + number(give_up_ms / 1000) + " s");
        }
    }
}

// What is written to a pipe whose read end is fd, so far.
std::string drain(int fd) {
    std::string s;
    char buf[256];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        s.append(buf, (size_t)n);
    }
    return s;
}

int pipe_out = -1;   // the holder's end of its pipe
int release_in = -1; // where a daemon that waits reads its release
daemon_scene ways;   // the holder's
sigjmp_buf back;     // where a holder whose handler jumps lands

void tell(const std::string &s) {
    if (write(pipe_out, s.data(), s.size()) < 0) {
        _exit(5);
    }
}

void wait_for_release() {
    char c;
    while (read(release_in, &c, 1) < 0 && errno == EINTR) {
    }
}

void on_usr1(int) {
    int saved = errno;
    tell("1");
    if (ways.jumps) {
        siglongjmp(back, 1);
    }
    if (ways.waits) {
        wait_for_release();
    }
    if (ways.again) {
        tell("r" + call(0, 0)); // only if the call, made again, returns
    }
    errno = saved;
}

void on_usr2(int) {
    int saved = errno;
    tell("2");
    errno = saved;
}

// Another process calls code 0: "held" if the kernel keeps it, else the answer. One that is
// held is killed, or, with kept, left held and added to it.
std::string claim(std::vector<child> *kept = nullptr) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return "no pipe";
    }
    child c;
    c.pid = fork();
    if (c.pid == 0) {
        pipe_out = fds[1];
        tell(call(0, 0));
        _exit(0);
    }
    close(fds[1]);
    std::string where = settle(c);
    std::string answer = drain(fds[0]);
    close(fds[0]);
    bool held = where == "asleep" && answer.empty();
    if (held && kept) {
        kept->push_back(c);
    } else {
        kill_and_reap(c);
    }
    return held ? "held" : answer.empty() ? where : answer;
}

// The holder: its handlers as ways says, then code 0; it ends with status 3 should the call
// return. One whose handler jumps out waits for a release and calls code 0 again.
[[noreturn]] void hold(int report, int release) {
    pipe_out = report;
    release_in = release;
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = ways.restart ? SA_RESTART : 0;
    sa.sa_handler = on_usr1;
    sigaction(SIGUSR1, &sa, nullptr);
    sa.sa_handler = on_usr2;
    sigaction(SIGUSR2, &sa, nullptr);
    signal(SIGHUP, SIG_IGN);
    if (ways.jumps && sigsetjmp(back, 1) != 0) {
        tell("J");
        wait_for_release();
    }
    tell("R" + call(0, 0)); // only if the call returns
    _exit(3);
}

// ---- The steps ----

void run_call(const std::string &line, const raw_call &rc, const areas &mem) {
    if (rc.code == 0) {
        say(line + ": " + claim());
        return;
    }
    *mem.good() = 0x5a5a5a5a;
    memset(mem.page_end() - 8, 0xaa, 8);
    std::string answer = call(rc.code, mem.address(rc));
    if (rc.kind == data_kind::good) {
        answer += " value " + number(*mem.good());
    } else if (rc.kind == data_kind::page_end) {
        answer += " bytes " + hex(mem.page_end() - 8, 8);
    }
    say(line + ": " + answer);
}

// A scenario's processes: the holder, what it says, its release, and those that took its place.
struct scene {
    child holder;
    int said = -1;    // the read end of the holder's pipe
    int release = -1; // the write end of its release
    std::vector<child> takers;
};

std::string act_outcome(daemon_act act, scene &sc) {
    static const int signals[] = {SIGUSR1, SIGUSR2, SIGHUP, SIGSTOP, SIGCONT, 0,      0,
                                  0,       0,       0,      SIGTERM, SIGINT,  SIGKILL};
    static_assert(std::size(signals) == (size_t)daemon_act::kill + 1, "a signal for every act");
    child &holder = sc.holder;
    std::string answer;
    if (act == daemon_act::claim) {
        answer = claim() + "; ";
    } else if (act == daemon_act::take) {
        answer = claim(&sc.takers) + "; ";
    } else if (act == daemon_act::release) {
        answer = write(sc.release, "x", 1) == 1 ? "" : "no release; ";
    } else if (act == daemon_act::flush) {
        answer = call(1, 0) + "; ";
    } else if (act == daemon_act::read) {
        int32_t v = -1;
        answer = call(14, (uintptr_t)&v);
        answer += " value " + number(v) + "; ";
    }
    int signo = signals[(int)act];
    if (holder.ended) {
        return answer + "no daemon";
    }
    // A stopped daemon keeps a fatal signal pending, SIGKILL apart, until it is continued.
    bool fatal = act == daemon_act::kill ||
                 (!holder.stopped && (act == daemon_act::term || act == daemon_act::intr));
    then next = fatal                                ? then::ends
                : signo == SIGCONT && holder.stopped ? then::continues
                                                     : then::any;
    holder.continued = false;
    if (signo != 0 && kill(holder.pid, signo) != 0) {
        return answer + "kill errno " + number(errno);
    }
    std::string where = settle(holder, next);
    std::string said = drain(sc.said);
    return answer + "daemon " + where + (said.empty() ? "" : " said " + said);
}

void run_daemon(const std::string &line, const daemon_scene &d) {
    int said[2], release[2];
    if (pipe2(said, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(release, O_CLOEXEC) != 0) {
        say(line + ": no pipe");
        return;
    }
    scene sc;
    ways = d;
    sc.holder.pid = fork();
    if (sc.holder.pid == 0) {
        hold(said[1], release[0]);
    }
    close(said[1]);
    close(release[0]);
    sc.said = said[0];
    sc.release = release[1];
    std::string where = settle(sc.holder);
    std::string first = drain(sc.said);
    say(line + ": daemon " + where + (first.empty() ? "" : " said " + first));
    for (size_t k = 0; k < d.acts.size(); k++) {
        say(line + " #" + number((long long)k + 1) + " " + act_name(d.acts[k]) + ": " +
            act_outcome(d.acts[k], sc));
    }
    // Left stopped, it is continued: a fatal signal it kept pending ends it then.
    if (!sc.holder.ended && sc.holder.stopped) {
        say(line + " then cont: " + act_outcome(daemon_act::cont, sc));
    }
    if (!sc.holder.ended) {
        kill_and_reap(sc.holder);
        say(line + ": daemon still there, killed");
    }
    for (child &t : sc.takers) {
        kill_and_reap(t);
    }
    close(sc.said);
    close(sc.release);
    say(line + " next: " + claim());
}

} // namespace

int main(int argc, char **argv) {
    caller who = caller::root;
    uint64_t seed = 0, first = 0, count = 0;
    if (argc == 5 && strcmp(argv[1], "--lines") == 0 && whole_number(argv[2], seed) &&
        whole_number(argv[3], first) && whole_number(argv[4], count)) {
        for (uint64_t k = first; k < first + count; k++) {
            say(listed(generate_line(seed, (long)k)));
        }
        return 0;
    }
    if (argc != 3 || !whole_number(argv[1], seed) || !caller_named(argv[2], who)) {
        say("usage: korvane-vm-raw SEED CALLER | --lines SEED FIRST COUNT");
        return 2;
    }
    // Whatever it was started with, its signals act as the kernel makes them act by default.
    for (int s = 1; s < NSIG; s++) {
        signal(s, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    areas mem;
    if (!mem.make()) {
        say("no memory to point at");
        return 1;
    }
    std::vector<raw_step> steps = generate_raw(seed, who);
    for (size_t i = 0; i < steps.size(); i++) {
        std::string line = number((long long)i + 1) + " " + describe(steps[i]);
        if (steps[i].daemon) {
            run_daemon(line, steps[i].held);
        } else {
            run_call(line, steps[i].call, mem);
        }
    }
    say("end");
    return 0;
}
